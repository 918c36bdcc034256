// Item-id hashing and kilobyte conversions used by the collectors.
// Pure functions; the conversions never fail (bad input gives "0" and a line
// on standard output naming the problem).
#pragma once

#include <string>
#include <string_view>

namespace vestro {

// First 10 lower-case hex digits of the MD5 of `text`.
std::string CreateHashKey(std::string_view text);

// Full 32-digit lower-case hex MD5 of `text`.
std::string Md5Hex(std::string_view text);

// Base-10 kilobytes -> bytes as base-10 text; "0" on bad input.
std::string ConvertKbToBytes(std::string_view kb);

// Kilobytes -> gigabytes with two decimals; "0" on bad input.
std::string ConvertKbToGb(std::string_view kb);

}  // namespace vestro
