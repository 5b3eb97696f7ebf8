#pragma once
// One template match for the tracker and dump tests.
#include <cstdint>
#include <utility>

#include "detect/types.hpp"

namespace vls::detect::test_hits {

inline FrameHit frame_hit(std::uint64_t x, std::uint64_t y, float score, Bytes fingerprint = {}) {
    FrameHit hit;
    hit.x = x;
    hit.y = y;
    hit.score = score;
    hit.fingerprint = std::move(fingerprint);
    return hit;
}

}  // namespace vls::detect::test_hits
