#include "agent/utils/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "agent/utils/strings.h"

namespace vestro {

namespace {

std::unexpected<Error> Syntax(std::string_view text) {
  return Fail("parsing " + Quote(text) + ": invalid syntax");
}
std::unexpected<Error> Range(std::string_view text) {
  return Fail("parsing " + Quote(text) + ": value out of range");
}

template <typename T>
Result<T> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts no leading '+'; one sign is allowed by the strict form.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return Syntax(text);
  }
  if (digits.empty() || digits.front() == '+') return Syntax(text);
  if constexpr (std::is_unsigned_v<T>) {
    if (digits.front() == '-') return Syntax(text);
  }
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return Range(text);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return Syntax(text);
  return value;
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) { return ParseInteger<int64_t>(text); }
Result<int32_t> ParseInt32(std::string_view text) { return ParseInteger<int32_t>(text); }
Result<uint64_t> ParseUint64(std::string_view text) { return ParseInteger<uint64_t>(text); }

namespace {

template <typename T>
Result<T> ParseFloating(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) return Syntax(text);
  }
  if (body.empty()) return Syntax(text);
  T value = 0;
  // Parsed straight into T: one rounding, to the nearest value of that type.
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) return Range(text);
  if (ec != std::errc() || ptr != body.data() + body.size()) return Syntax(text);
  return value;
}

}  // namespace

Result<double> ParseFloat64(std::string_view text) { return ParseFloating<double>(text); }

Result<float> ParseFloat32(std::string_view text) {
  auto v = ParseFloating<float>(text);
  // A metric value is a decimal or exponent number; infinities and NaN are
  // not values a server can store.
  if (v && !std::isfinite(*v)) return Syntax(text);
  return v;
}

}  // namespace vestro
