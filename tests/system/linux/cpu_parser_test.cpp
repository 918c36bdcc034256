/*
 * Checks how CPU figures get from raw text to reported metrics. The parsing cases feed vmstat,
 * core count and load average text to the parsers and compare both value and problem text, since a
 * bad field is reported beside the good ones; vmstat text with too few lines is an error instead.
 * The computing cases build parser results by hand through small helpers, then check the derived
 * shares and which keys stay out when a source is missing. The tests share no state and can run in
 * any order.
 */
#include "agent/system/linux/cpu_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/utils/strings.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

// One capture under cpu/ with the complete result expected from it; `problems` is compared in
// order as well as in content.
struct VmstatCase {
  std::string fixture;
  CpuIntMetrics want;
  std::vector<std::string> problems;
};

class VmstatCaptureTest : public ::testing::TestWithParam<VmstatCase> {};

TEST_P(VmstatCaptureTest, ReadsTheIntervalReport) {
  const VmstatCase& c = GetParam();
  // The loop below reads through views into this string, so it has to outlive the loop.
  std::string text = Fixture("cpu/" + c.fixture);
  // The runner hands the output over trimmed; the raw text must read the same.
  for (std::string_view input : {std::string_view(text), TrimSpace(text)}) {
    auto stats = ParseVmstat(input);
    // Stops here on failure, because the next lines dereference the result.
    ASSERT_TRUE(stats.has_value()) << stats.error().message;
    // Compares whole maps, so an unexpected extra key fails the test just as a missing one does.
    EXPECT_EQ(stats->values, c.want);
    EXPECT_EQ(stats->problems, c.problems);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, VmstatCaptureTest,
    ::testing::Values(
        // procps-ng 3.3 with a steal column: the second report, not the first.
        VmstatCase{"vmstat_procps3_st.txt",
                   {{"blocked_processes", 0},
                    {"cpu_usr", 2},
                    {"cpu_sys", 1},
                    {"cpu_idle", 97},
                    {"cpu_wait", 0},
                    {"st_cpu", 0}},
                   {}},
        // procps-ng 4 adds the guest column "gu", which is not used.
        VmstatCase{"vmstat_procps4_gu.txt",
                   {{"blocked_processes", 2},
                    {"cpu_usr", 22},
                    {"cpu_sys", 6},
                    {"cpu_idle", 61},
                    {"cpu_wait", 11},
                    {"st_cpu", 0}},
                   {}},
        // Old procps without steal: no "st_cpu".
        VmstatCase{"vmstat_no_st.txt",
                   {{"blocked_processes", 0},
                    {"cpu_usr", 4},
                    {"cpu_sys", 2},
                    {"cpu_idle", 93},
                    {"cpu_wait", 1}},
                   {}},
        // A shared-processor partition with wide memory columns and steal.
        VmstatCase{"vmstat_power_lpar.txt",
                   {{"blocked_processes", 3},
                    {"cpu_usr", 35},
                    {"cpu_sys", 9},
                    {"cpu_idle", 41},
                    {"cpu_wait", 8},
                    {"st_cpu", 7}},
                   {}},
        // A report line cut short: the columns without a value are left out.
        VmstatCase{"vmstat_short_line.txt",
                   {{"blocked_processes", 1}, {"cpu_usr", 12}, {"cpu_sys", 4}},
                   {}},
        // Values that are not 32-bit integers are left out, each with a line.
        VmstatCase{"vmstat_bad_value.txt",
                   {{"cpu_usr", 20}, {"cpu_sys", 3}, {"cpu_idle", 70}},
                   {"Failed to parse stat x: parsing \"x\": invalid syntax",
                    "Failed to parse stat 4.5: parsing \"4.5\": invalid syntax",
                    "Failed to parse stat 3000000000: parsing \"3000000000\": value out of "
                    "range"}}),
    [](const auto& info) {
      // gtest allows no dot in a parameter name, so the extension goes: "vmstat_no_st.txt" becomes
      // "vmstat_no_st". Two fixtures that differ only after the first dot would clash.
      std::string name = info.param.fixture.substr(0, info.param.fixture.find('.'));
      return name;
    });

TEST(ParseVmstat, TooFewLinesFailWithTheWholeText) {
  std::string headings = Fixture("cpu/vmstat_headings_only.txt");
  // Trimming comes first because rfind would otherwise hit the newline at the very end and cut
  // nothing off. What remains lacks the second report, the one the parser reads.
  std::string since_boot = std::string(TrimSpace(Fixture("cpu/vmstat_procps3_st.txt")));
  since_boot = since_boot.substr(0, since_boot.rfind('\n') + 1);  // ends after line three
  for (const std::string& text : {headings, std::string(TrimSpace(headings)), std::string(),
                                  std::string("\n\n"), since_boot}) {
    auto stats = ParseVmstat(text);
    ASSERT_FALSE(stats.has_value()) << text;
    // The message carries the input unchanged, blank lines and trailing newline included.
    EXPECT_EQ(stats.error().message, "unexpected vmstat output: " + text);
  }
}

TEST(CpuMetricKeyOf, MapsTheUsedHeadings) {
  EXPECT_EQ(CpuMetricKeyOf("us"), "cpu_usr");
  EXPECT_EQ(CpuMetricKeyOf("b"), "blocked_processes");
  EXPECT_EQ(CpuMetricKeyOf("st"), "st_cpu");
  // A heading that is not used maps to an empty key, not to an error.
  EXPECT_EQ(CpuMetricKeyOf("r"), "");
  EXPECT_EQ(CpuMetricKeyOf("gu"), "");
}

TEST(ParseCoreCount, Table) {
  struct Case {
    std::string text;
    std::optional<int32_t> count;
    std::string problem;
  };
  // Blanks around the number are dropped before parsing, which is why "eight\n" is quoted without
  // its newline. 99999999999 is a valid number but exceeds the 32-bit maximum of 2147483647.
  const Case cases[] = {
      {"8", 8, ""},
      {" 4\n", 4, ""},
      {"", std::nullopt, "Failed to parse core count : parsing \"\": invalid syntax"},
      {"eight\n", std::nullopt,
       "Failed to parse core count eight: parsing \"eight\": invalid syntax"},
      {"99999999999", std::nullopt,
       "Failed to parse core count 99999999999: parsing \"99999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    // A bad count is no error result: `count` stays empty and `problem` says why.
    CoreCount got = ParseCoreCount(c.text);
    EXPECT_EQ(got.count, c.count) << c.text;
    EXPECT_EQ(got.problem, c.problem) << c.text;
  }
}

TEST(ParseLoadAverage, Table) {
  struct Case {
    std::string text;
    std::optional<float> load;
    std::string problem;
  };
  // Only the first field counts. Text without any field is quoted untrimmed, unlike a field that
  // does not parse. 1e39 is beyond a float's range of about 3.4e38, while 1e30 fits a float but no
  // integer type the load could be cut to.
  const Case cases[] = {
      {Fixture("cpu/loadavg.txt"), 0.29f, ""},
      {"12.50 3.00 1.00 9/800 4242\n", 12.5f, ""},
      {"", std::nullopt, "Unexpected loadavg output: "},
      {" \n", std::nullopt, "Unexpected loadavg output:  \n"},
      {"abc 0.1 0.1", std::nullopt,
       "Failed to parse load avg abc: parsing \"abc\": invalid syntax"},
      {"1e39 1 1", std::nullopt,
       "Failed to parse load avg 1e39: parsing \"1e39\": value out of range"},
      // No integer load can be formed from this one.
      {"1e30 1 1", std::nullopt,
       "Failed to parse load avg 1e30: parsing \"1e30\": value out of range"},
  };
  for (const Case& c : cases) {
    LoadAverage got = ParseLoadAverage(c.text);
    // The float is compared exactly, so the parser has to round 0.29 to the same single-precision
    // value as the literal 0.29f.
    EXPECT_EQ(got.load, c.load) << c.text;
    EXPECT_EQ(got.problem, c.problem) << c.text;
  }
  // Neither has an integer load, whether or not the number parser takes them.
  for (std::string text : {"nan 1 1", "inf 1 1", "-inf 1 1"}) {
    LoadAverage got = ParseLoadAverage(text);
    EXPECT_FALSE(got.load.has_value()) << text;
    std::string field = text.substr(0, text.find(' '));
    // rfind with position 0 is a starts-with check. The reason after the prefix is left open,
    // since it depends on whether the number parser accepts the word.
    EXPECT_EQ(
        got.problem.rfind("Failed to parse load avg " + field + ": parsing \"" + field + "\": ", 0),
        0u)
        << got.problem;
  }
}

// These helpers stand in for parser results, so the computing tests do not depend on any text
// format. The two "No" variants have an empty value and a problem text, as a failed parse would.
VmstatStats Vmstat(CpuIntMetrics values) { return VmstatStats{std::move(values), {}}; }
CoreCount Cores(int32_t n) { return CoreCount{n, {}}; }
CoreCount NoCores() { return CoreCount{std::nullopt, "Failed to parse core count"}; }
LoadAverage Load(float v) { return LoadAverage{v, {}}; }
LoadAverage NoLoad() { return LoadAverage{std::nullopt, "Unexpected loadavg output: "}; }

TEST(ComputeCpuMetrics, IdleIsTheRestWithoutSteal) {
  CpuMetrics m = ComputeCpuMetrics(
      Vmstat({{"cpu_usr", 10}, {"cpu_sys", 5}, {"cpu_idle", 80}, {"cpu_wait", 0}, {"st_cpu", 5}}),
      Cores(4), Load(1.0f));
  // Idle is computed as 100 - 10 - 5 - 0 = 85 and replaces the 80 from vmstat; the 5 of steal thus
  // counts as idle but is still reported under its own key.
  EXPECT_EQ(m.values.at("cpu_idle"), 85);
  EXPECT_EQ(m.values.at("cpu_util"), 15);
  EXPECT_EQ(m.values.at("st_cpu"), 5);
  EXPECT_EQ(m.cpu_util, 15.0);
}

TEST(ComputeCpuMetrics, CoreUsageCountsUtilAndWait) {
  CpuMetrics m = ComputeCpuMetrics(Vmstat({{"cpu_usr", 12}, {"cpu_sys", 3}, {"cpu_wait", 2}}),
                                   Cores(8), Load(0.5f));
  EXPECT_EQ(m.values.at("cpu_util"), 15);
  EXPECT_EQ(m.values.at("logical_processors"), 8);
  // (12 + 3 + 2) percent of 8 processors is 1.36. The wait share is in here but not in cpu_util,
  // which stays 15.
  EXPECT_EQ(m.cpu_core, "1.36");
}

TEST(ComputeCpuMetrics, LoadIsScaledFromSinglePrecision) {
  // 0.29 in single precision lies just below 0.29, so the share is 28.
  CpuMetrics m = ComputeCpuMetrics(Vmstat({}), Cores(1), ParseLoadAverage("0.29 0.1 0.1 1/2 3"));
  // The load is cut to an integer, not rounded: 0.29 gives 0, and 6.5 further down gives 6.
  EXPECT_EQ(m.values.at("load_avrg"), 0);
  EXPECT_EQ(m.values.at("load_avrg_perc"), 28);

  m = ComputeCpuMetrics(Vmstat({}), Cores(4), Load(6.5f));
  EXPECT_EQ(m.values.at("load_avrg"), 6);
  // 6.5 / 4 * 100 = 162.5, cut to 162. A share above 100 is passed on without a cap.
  EXPECT_EQ(m.values.at("load_avrg_perc"), 162);
}

TEST(ComputeCpuMetrics, WithoutUsableCoreCountTheLoadShareIsLeftOut) {
  CpuMetrics m =
      ComputeCpuMetrics(Vmstat({{"cpu_usr", 30}, {"cpu_wait", 10}}), NoCores(), Load(2.75f));
  EXPECT_FALSE(m.values.contains("logical_processors"));
  EXPECT_FALSE(m.values.contains("load_avrg_perc"));
  EXPECT_EQ(m.values.at("load_avrg"), 2);
  // Without a core count the figure falls back to zero, although usage and wait add up to 40 here.
  EXPECT_EQ(m.cpu_core, "0.00");

  // A count of zero did parse, so it is reported, but it cannot serve as a divisor for the load
  // share.
  m = ComputeCpuMetrics(Vmstat({}), Cores(0), Load(2.75f));
  EXPECT_EQ(m.values.at("logical_processors"), 0);
  EXPECT_FALSE(m.values.contains("load_avrg_perc"));
}

TEST(ComputeCpuMetrics, MissingSourcesLeaveTheirKeysOut) {
  // Nothing parsed: only the three derived values are there.
  CpuMetrics m = ComputeCpuMetrics(Vmstat({}), NoCores(), NoLoad());
  // With no usage and no wait, idle is 100 - 0. The third derived value is the string cpu_core,
  // kept outside this map.
  EXPECT_EQ(m.values, (CpuIntMetrics{{"cpu_idle", 100}, {"cpu_util", 0}}));
  EXPECT_EQ(m.cpu_core, "0.00");

  // A missing wait column counts as 0 in the idle share.
  m = ComputeCpuMetrics(Vmstat({{"cpu_usr", 12}, {"cpu_sys", 4}, {"blocked_processes", 1}}),
                        Cores(2), NoLoad());
  EXPECT_EQ(m.values, (CpuIntMetrics{{"blocked_processes", 1},
                                     {"cpu_idle", 84},
                                     {"cpu_sys", 4},
                                     {"cpu_usr", 12},
                                     {"cpu_util", 16},
                                     {"logical_processors", 2}}));
  // (12 + 4 + 0) percent of 2 processors is 0.32.
  EXPECT_EQ(m.cpu_core, "0.32");
}

// The input is deliberately out of order, so the expected text shows the sorting; a negative value
// keeps its sign.
TEST(FormatCpuMetricMap, KeysInAscendingOrder) {
  EXPECT_EQ(FormatCpuMetricMap({{"cpu_usr", 12}, {"cpu_sys", 3}, {"cpu_idle", -1}}),
            "map[cpu_idle:-1 cpu_sys:3 cpu_usr:12]");
  EXPECT_EQ(FormatCpuMetricMap({}), "map[]");
}

}  // namespace
}  // namespace vestro
