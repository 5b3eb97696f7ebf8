/*
 * Limits a server's connection count to half of what the soft descriptor limit leaves after the
 * descriptors open now, counted from /proc/self/fd, and the reserve.
 */
#include "shell/window/descriptor_budget.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace vls::window {
namespace {

// The descriptors open now; 0 when the system does not tell.
std::size_t open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    std::size_t n = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // less the listing's own
}

}  // namespace

std::size_t connections_within_descriptor_limit(std::size_t wanted, std::size_t reserve) {
    wanted = std::max<std::size_t>(wanted, 1);
    rlimit limit{};
    // When there is no readable limit, or the limit is unlimited, the whole of wanted is granted.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const std::size_t taken = open_descriptors() + reserve;
    if (limit.rlim_cur <= taken) return 1;
    // For example, a limit of 1024 with 100 open and a reserve of 24 leaves (1024−124)/2 = 450,
    // which is then capped at wanted.
    return std::clamp<std::size_t>((limit.rlim_cur - taken) / 2, 1, wanted);
}

}  // namespace vls::window
