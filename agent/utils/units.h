// Item-id hashing used by the collectors. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vestro {

// First 10 lower-case hex digits of the MD5 of `text`.
std::string CreateHashKey(std::string_view text);

// Full 32-digit lower-case hex MD5 of `text`.
std::string Md5Hex(std::string_view text);

}  // namespace vestro
