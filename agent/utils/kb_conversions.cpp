/*
 * Both conversions parse the whole text strictly, so "12 kB" prints the error line and gives "0".
 */
#include "agent/utils/kb_conversions.h"

#include <cstdint>
#include <cstdio>

#include <fmt/printf.h>

#include "agent/utils/numbers.h"

namespace vestro {

std::string ConvertKbToBytes(std::string_view kb) {
  auto v = ParseInt64(kb);
  if (!v) {
    std::fputs(("Error converting KB to Bytes: " + v.error().message + "\n").c_str(), stdout);
    std::fflush(stdout);
    return "0";
  }
  return std::to_string(WrappingMul(*v, 1024));
}

std::string ConvertKbToGb(std::string_view kb) {
  auto v = ParseFloat64(kb);
  if (!v) {
    std::fputs(("Error converting KB to GB: " + v.error().message + "\n").c_str(), stdout);
    std::fflush(stdout);
    return "0";
  }
  // The divisor is 1024 * 1024, so "1572864" gives "1.50".
  return fmt::sprintf("%.2f", *v / 1048576.0);
}

}  // namespace vestro
