// Strict number parsing: the whole text must be the number (no blanks, no
// unit). Errors read `parsing "<text>": invalid syntax` or
// `parsing "<text>": value out of range`.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/utils/error.h"

namespace vestro {

[[nodiscard]] Result<int64_t> ParseInt64(std::string_view text);
[[nodiscard]] Result<int32_t> ParseInt32(std::string_view text);
[[nodiscard]] Result<uint64_t> ParseUint64(std::string_view text);
// Accepts decimal and exponent forms, "inf" and "nan" as the C library does.
[[nodiscard]] Result<double> ParseFloat64(std::string_view text);
// Out of the float range is an error.
[[nodiscard]] Result<float> ParseFloat32(std::string_view text);

// 64-bit arithmetic that wraps around on overflow (two's complement)
// instead of being undefined: figures computed from numbers a command
// printed, however large.
constexpr int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t WrappingMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace vestro
