#pragma once
// Matches and frame results for the tracker and dump tests.
#include <cstdint>
#include <utility>
#include <vector>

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

inline FrameResult frame_result(std::uint64_t frame, std::vector<FrameHit> hits = {}) {
    FrameResult result;
    result.frame = frame;
    result.hits = std::move(hits);
    return result;
}

}  // namespace vls::detect::test_hits
