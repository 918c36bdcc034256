// Error values shared by every component.
//
// Operations that can fail return `Result<T>` (a std::expected). An `Error`
// carries the message text exactly as the agent words it; wrapping builds
// "outer text: cause text", so a message reads from the outermost context
// down to the root cause. Nothing is thrown across component boundaries.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vestro {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

// "outer: cause".
inline Error Wrap(std::string_view outer, const Error& cause) {
  std::string text(outer);
  text += ": ";
  text += cause.message;
  return Error(std::move(text));
}

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace vestro
