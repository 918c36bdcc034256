// The kilobyte conversions of the filesystem figures. They never fail: bad
// input gives "0" and a line on standard output naming the problem
// ("Error converting KB to Bytes: <cause>", "Error converting KB to GB:
// <cause>"), which is why they are not among the pure helpers of units.h.
#pragma once

#include <string>
#include <string_view>

namespace vestro {

// Base-10 kilobytes -> bytes as base-10 text; "0" on bad input.
std::string ConvertKbToBytes(std::string_view kb);

// Kilobytes -> gigabytes with two decimals; "0" on bad input.
std::string ConvertKbToGb(std::string_view kb);

}  // namespace vestro
