#pragma once
// Debug dumps of a finished scan, for tuning the detector outside the
// application. They never change the scan or its answer and never report a
// failure: a file that cannot be created is skipped, a failed write leaves a
// shorter file.
#include <cstdint>
#include <string>
#include <vector>

#include "detect/types.hpp"

namespace vls::detect {

inline constexpr std::size_t STREAM_HEADER_BYTES = 20;
inline constexpr std::size_t STREAM_FRAME_BYTES = 6;
inline constexpr std::size_t STREAM_HIT_BYTES = 8 + FINGERPRINT_LEN;
inline constexpr std::size_t STREAM_BUFFER_BYTES = 8192;

// Text: one line "{frame} {hit count}\n" per result, each line its own write.
void dump_peaks(const std::string& path, const std::vector<FrameResult>& results);

// Binary, little-endian, packed:
//   header  f64 fps | u32 1024 | u32 roi width | u32 template width
//   frame   u32 index | u16 n | n hits
//   hit     u16 x | u16 y | f32 score | 1024 fingerprint bytes (zeros when the
//           hit has no full fingerprint)
// Values too wide for their field are saturated at the field's maximum; a
// frame with more than 65535 hits records its first 65535, so the count
// always matches the records that follow and the file stays readable.
void dump_stream(const std::string& path, const std::vector<FrameResult>& results, double fps,
                 std::uint64_t roi_width, std::uint64_t template_width);

// What a finished scan does with its sorted results: reads VLS_DUMP_PEAKS
// and writes the text dump when it is set, then likewise VLS_DUMP_STREAM.
void write_scan_dumps(const std::vector<FrameResult>& results, double fps, std::uint64_t roi_width,
                      std::uint64_t template_width);

}  // namespace vls::detect
