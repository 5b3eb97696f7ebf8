#include "media/crop.hpp"

#include <cstdint>

namespace vls {

std::string exact_crop_filter(const Roi& roi, std::string_view pix_fmt) {
    // A plain crop of 4:2:0 video rounds all four values down to even ones.
    // With exact=1 the luma is right, but an odd x or y starts the chroma
    // half a sample off and an odd size converts differently, so the colours
    // of the cut differ from those of the whole frame. So: cut the smallest
    // rectangle on even bounds that holds the area (chroma samples stay
    // whole), convert it, then cut the area exactly where each pixel carries
    // its own value. The first cut is kept inside the frame, for frames of
    // odd size.
    const std::uint64_t x0 = roi.x & ~std::uint64_t{1};
    const std::uint64_t y0 = roi.y & ~std::uint64_t{1};
    const std::uint64_t dx = roi.x - x0;
    const std::uint64_t dy = roi.y - y0;
    const std::uint64_t w0 = (dx + roi.w + 1) & ~std::uint64_t{1};
    const std::uint64_t h0 = (dy + roi.h + 1) & ~std::uint64_t{1};
    const std::string x0s = std::to_string(x0), y0s = std::to_string(y0);
    // "\," keeps the comma inside the expression instead of ending the filter.
    return "crop=w=min(" + std::to_string(w0) + "\\,iw-" + x0s + "):h=min(" + std::to_string(h0) + "\\,ih-" + y0s +
           "):x=" + x0s + ":y=" + y0s + ":exact=1,format=" + std::string(pix_fmt) + ",crop=" + std::to_string(roi.w) +
           ":" + std::to_string(roi.h) + ":" + std::to_string(dx) + ":" + std::to_string(dy) + ":exact=1";
}

}  // namespace vls
