#include "agent/system/linux/pressure_parser.h"

#include "agent/utils/strings.h"

namespace vestro {
namespace {

bool IsAvgChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The first "avg60=" in `line` followed by at least one digit or dot, and
// the run of digits and dots after it; empty when there is none.
std::string_view FindAvg60(std::string_view line) {
  constexpr std::string_view kKey = "avg60=";
  for (size_t pos = line.find(kKey); pos != std::string_view::npos;
       pos = line.find(kKey, pos + 1)) {
    size_t start = pos + kKey.size();
    size_t end = start;
    while (end < line.size() && IsAvgChar(line[end])) ++end;
    if (end > start) return line.substr(start, end - start);
  }
  return {};
}

}  // namespace

PsiValues ParsePsi(std::string_view text) {
  PsiValues values;
  for (std::string_view line : Lines(text)) {
    std::string_view avg = FindAvg60(line);
    if (avg.empty()) continue;
    if (line.starts_with("some")) {
      values.some = std::string(avg);
    } else if (line.starts_with("full")) {
      values.full = std::string(avg);
    }
  }
  return values;
}

}  // namespace vestro
