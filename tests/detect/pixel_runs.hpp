#pragma once
// Gray pixels written as runs of one value, for the filter and template tests.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "detect/types.hpp"

namespace vls::detect::test_pixels {

inline Bytes repeat(std::initializer_list<std::pair<std::uint8_t, std::size_t>> runs) {
    Bytes out;
    for (auto [value, times] : runs) out.insert(out.end(), times, value);
    return out;
}

}  // namespace vls::detect::test_pixels
