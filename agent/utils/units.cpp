/*
 * Renders an MD5 digest as lower-case hex text, whole or cut to a short key.
 */
#include "agent/utils/units.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "agent/utils/md5.h"
#include "agent/utils/numbers.h"

namespace vestro {

std::string Md5Hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t byte : Md5(text)) {
    // High half first: 0x3a becomes "3a", so 16 bytes fill the 32 reserved characters.
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

std::string CreateHashKey(std::string_view text) { return Md5Hex(text).substr(0, 10); }

}  // namespace vestro
