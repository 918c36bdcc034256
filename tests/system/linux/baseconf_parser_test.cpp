/*
 * Checks the text parsers behind the host's base configuration: CPU facts, clock speed,
 * distribution name and uptime. Each test feeds captured listings or short literal texts to free
 * functions and compares whole results, so no command runs and no state passes between tests. Text
 * the parsers cannot use shows up in three ways here: an absent optional, an error holding the
 * input, or a neutral value such as an empty name or a zero uptime.
 */
#include "agent/system/linux/baseconf_parser.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vestro {
namespace {

using testing::Fixture;

TEST(BaseconfParserTest, LscpuCaptures) {
  struct Case {
    std::string fixture;
    ConfigurationMetrics properties;
    std::optional<std::string> cpu_mhz;
  };
  const std::vector<Case> cases = {
      {"baseconf/lscpu_kvm_rhel8.txt",
       {{"architecture", "x86_64"},
        {"cores_per_socket", "1"},
        {"cpu_count", "4"},
        {"hypervisor_vendor", "KVM"},
        {"model_name", "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz"},
        {"sockets", "4"},
        {"threads_per_core", "1"}},
       "2394.454"},
      // Nested layout of newer lscpu: indented labels, no "CPU MHz" line,
      // "CPU max MHz" and "BIOS Model name" must not be taken for it.
      {"baseconf/lscpu_baremetal_debian12.txt",
       {{"architecture", "x86_64"},
        {"cores_per_socket", "8"},
        {"cpu_count", "8"},
        {"model_name", "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz"},
        {"sockets", "1"},
        {"threads_per_core", "1"}},
       std::nullopt},
      {"baseconf/lscpu_power9_lpar.txt",
       {{"architecture", "ppc64le"},
        {"cores_per_socket", "2"},
        {"cpu_count", "16"},
        {"hypervisor_vendor", "pHyp"},
        {"model_name", "POWER9 (architected), altivec supported"},
        {"sockets", "1"},
        {"threads_per_core", "8"}},
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fixture);
    LscpuFacts facts = ParseLscpu(Fixture(tc.fixture));
    // The whole map is compared, so a label missing from the listing must leave its key out: the
    // bare-metal host has no hypervisor_vendor entry, not an empty one.
    EXPECT_EQ(facts.properties, tc.properties);
    EXPECT_EQ(facts.cpu_mhz, tc.cpu_mhz);
  }
}

TEST(BaseconfParserTest, LscpuLaterLabelWinsAndOddLinesAreIgnored) {
  // Lines are split at the first colon only, which keeps "Vendor: Model X" whole, and a repeated
  // label overwrites the earlier one (2, then 4). A "CPU MHz" label without a value gives an empty
  // string, while an absent label gives nullopt.
  LscpuFacts facts = ParseLscpu(
      "CPU(s): 2\n"
      "no colon on this line\n"
      "Model name:   first\n"
      "CPU(s):\t4\n"
      "Model name: Vendor: Model X\n"
      "CPU MHz:\n");
  EXPECT_EQ(facts.properties,
            (ConfigurationMetrics{{"cpu_count", "4"}, {"model_name", "Vendor: Model X"}}));
  EXPECT_EQ(facts.cpu_mhz, "");
}

TEST(BaseconfParserTest, FormatCpuMhz) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The whole text must be a number: "1e3" passes as 1000.00, but a trailing unit fails. Results
  // carry two decimals, padded for "800" and shortened for 2394.454.
  const std::vector<Case> cases = {
      {"2394.454", "2394.45"},
      {"3000.0000", "3000.00"},
      {"800", "800.00"},
      {"1e3", "1000.00"},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"2394.45 MHz", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto got = FormatCpuMhz(tc.in);
    if (tc.out) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *tc.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "parsing \"" + tc.in + "\": invalid syntax");
    }
  }
}

TEST(BaseconfParserTest, LscpuMhzTable) {
  EXPECT_EQ(ParseLscpuMhzTable(Fixture("baseconf/lscpu_e_mhz.txt")), "3000.0000");
  EXPECT_EQ(ParseLscpuMhzTable(Fixture("baseconf/lscpu_e_mhz_dash.txt")), "-");
  EXPECT_EQ(ParseLscpuMhzTable(Fixture("baseconf/lscpu_e_mhz_heading_only.txt")), std::nullopt);
  EXPECT_EQ(ParseLscpuMhzTable(""), std::nullopt);
  // Only the row right below the heading counts. A blank one ends the search, although a usable
  // number follows it.
  EXPECT_EQ(ParseLscpuMhzTable("MHZ\n   \n3000.0000"), std::nullopt);
}

TEST(BaseconfParserTest, OsReleasePrettyName) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"debian", Fixture("baseconf/host_debian/etc/os-release"), "Debian GNU/Linux 12 (bookworm)"},
      {"no pretty name", "NAME=\"Alpine Linux\"\nID=alpine\n", ""},
      {"empty file", "", ""},
      {"unquoted", "PRETTY_NAME=Arch Linux\n", "Arch Linux"},
      {"last wins", "PRETTY_NAME=\"Old\"\nPRETTY_NAME=\"New\"\n", "New"},
      {"value holding '='", "PRETTY_NAME=\"Build=42 Linux\"\n", "Build=42 Linux"},
      {"other keys containing the name", "CPE_PRETTY_NAME=\"x\"\n# PRETTY_NAME=\"y\"\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ParseOsReleasePrettyName(tc.text), tc.want);
  }
}

TEST(BaseconfParserTest, Uptime) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Fractions of a second are dropped: 93784.52 is 86400 + 7200 + 180 + 4, and 86399.99 stays one
  // second short of a day. Text that is not a number, and values that are negative, not finite or
  // too large, all count as zero.
  const std::vector<Case> cases = {
      {Fixture("baseconf/host_rhel/proc/uptime"), "1d 2h 3m 4s"},  // 93784.52
      {"86399.99 10.00\n", "0d 23h 59m 59s"},
      {"86400.00 10.00\n", "1d 0h 0m 0s"},
      {"3600.00 7190.12\n", "0d 1h 0m 0s"},
      {"31536000.5 0\n", "365d 0h 0m 0s"},
      {"", "0d 0h 0m 0s"},
      {"abc 12", "0d 0h 0m 0s"},
      {"nan 0", "0d 0h 0m 0s"},
      {"inf 0", "0d 0h 0m 0s"},
      {"-5 0", "0d 0h 0m 0s"},
      {"1e300 0", "0d 0h 0m 0s"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(FormatUptime(ParseUptimeSeconds(tc.text)), tc.want);
  }
}

}  // namespace
}  // namespace vestro
