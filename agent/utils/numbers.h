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

}  // namespace vestro
