#pragma once
// How many connections a server of this process may hold within the
// process's descriptor limit, so that serving never takes the last
// descriptors that the rest of the application needs.
#include <cstddef>

namespace vls::window {

// At most `wanted`, at least 1: each connection is counted at two
// descriptors (its socket and the file it streams), from what the soft
// RLIMIT_NOFILE leaves beside the descriptors open now and `reserve` more
// kept free for the rest of the process (its files, its children's pipes).
std::size_t connections_within_descriptor_limit(std::size_t wanted, std::size_t reserve);

}  // namespace vls::window
