// MD5 (RFC 1321) of a byte string, computed here rather than through a
// crypto library: the agent only needs it to derive stable item ids, and
// initialising a crypto library's providers costs milliseconds per process.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vestro {

// The 16-byte MD5 digest of `data`.
std::array<uint8_t, 16> Md5(std::string_view data);

}  // namespace vestro
