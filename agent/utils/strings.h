// Small text helpers used across the agent (trimming, splitting, Go-style
// rendering of lists and durations for log lines).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vestro {

// Removes leading and trailing blanks, tabs, carriage returns, newlines,
// vertical tabs and form feeds.
std::string_view TrimSpace(std::string_view text);

// Splits at runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view text);

// Splits at every occurrence of `sep` (empty fields kept).
std::vector<std::string_view> Split(std::string_view text, char sep);

// Splits into lines at '\n'; a final newline does not add an empty line.
std::vector<std::string_view> Lines(std::string_view text);

// "[a b c]": the elements in square brackets separated by single blanks.
std::string FormatList(const std::vector<std::string>& items);

// A duration written as hours, minutes and seconds the way operators read it
// in log lines: "1h0m0s", "2m0s", "1.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// `text` in double quotes, with quotes, backslashes and control characters
// escaped.
std::string Quote(std::string_view text);

// `lines` for a log line: each `Quote`d, separated by ", ", the first `most`
// only, then " and N more".
std::string QuotedLines(const std::vector<std::string>& lines, size_t most = 5);

std::string ToLower(std::string_view text);

// `text` with every occurrence of `what` (not empty) removed.
std::string RemoveAll(std::string_view text, std::string_view what);

// `text` as valid UTF-8: every byte that does not belong to a well-formed
// sequence (overlong forms, surrogates and code points past U+10FFFF
// included) is replaced by U+FFFD. Text that is already valid comes back
// unchanged.
std::string ToValidUtf8(std::string text);

// `text` with every "\xHH" (a backslash, an "x" and two hexadecimal digits)
// replaced by the byte it stands for, in one pass from the left, so that a
// decoded backslash never starts another escape. Undoes the escapes lsblk
// and swapon write into names (they write a backslash that could be read as
// one as "\x5c"). Every other byte stays as it is.
std::string DecodeHexEscapes(std::string_view text);

}  // namespace vestro
