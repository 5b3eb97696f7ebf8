#pragma once
// The filter that cuts a rectangle out of decoded frames, exact to the pixel.
#include <string>
#include <string_view>

#include "media/frame.hpp"

namespace vls {

// ffmpeg filter text that turns each frame into exactly the pixels of `roi`
// (w x h, from x, y) in the pixel format `pix_fmt`, the same pixels a
// conversion of the whole frame would give there, whatever the parity of
// the four values.
std::string exact_crop_filter(const Roi& roi, std::string_view pix_fmt);

}  // namespace vls
