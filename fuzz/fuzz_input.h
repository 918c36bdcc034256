// Shared bits of the fuzz targets: the input as text, and a few values
// derived from it for the parameters that are not text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vestro::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A small number taken from the input, so the same run also varies the
// non-text parameters without a selector byte in front of every seed.
inline size_t SmallNumber(std::string_view text, size_t limit) {
  size_t h = text.size();
  if (!text.empty()) h += static_cast<unsigned char>(text.back());
  return limit == 0 ? 0 : h % limit;
}

// Keeps a computed value alive so the call is not dropped.
template <typename T>
inline void Keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

}  // namespace vestro::fuzz
