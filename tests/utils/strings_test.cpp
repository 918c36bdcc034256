#include "agent/utils/strings.h"

#include <gtest/gtest.h>

namespace vestro {
namespace {

TEST(ToValidUtf8Test, RepairsOnlyWhatIsNotUtf8) {
  const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii\n", "plain ascii\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBE", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBE"},
      {"Latin-1 caf\xE9!", "Latin-1 caf" + kBad + "!"},
      {"\xFF\xFE", kBad + kBad},
      {"\xC0\xAF", kBad + kBad},                  // overlong "/"
      {"\xE0\x80\xAF", kBad + kBad + kBad},       // overlong, three bytes
      {"\xED\xA0\x80", kBad + kBad + kBad},       // a surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // past U+10FFFF
      {"cut \xE2\x82", "cut " + kBad + kBad},    // truncated at the end
      {"\xE2\x82x", kBad + kBad + "x"},          // truncated in the middle
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.want) << c.in;
}

TEST(DecodeHexEscapesTest, EveryEscapeOnceFromTheLeft) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"/dev/sda", "/dev/sda"},
      {"/mnt/my dir\\x09tab", "/mnt/my dir\ttab"},
      {"caf\\xc3\\xA9", "caf\xc3\xa9"},
      {"a\\x5cxb", "a\\xb"},  // an escaped backslash starts no escape
      {"a\\x5cx41", "a\\x41"},
      {"\\x00end", std::string("\0end", 4)},
      {"a\\b \\x4 \\xg1 \\x", "a\\b \\x4 \\xg1 \\x"},  // not escapes: as they are
      {"\\x41\\x42", "AB"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHexEscapes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vestro
