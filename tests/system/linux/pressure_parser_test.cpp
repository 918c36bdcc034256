/*
 * Checks how pressure text becomes two avg60 figures, one from the "some" line and one from the
 * "full" line. The figures stay strings, so "0.00" is kept as written, while an empty string means
 * that no figure was found. A second test pins the order of the source table.
 */
#include "agent/system/linux/pressure_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

TEST(ParsePsiTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string some;
    std::string full;
  };
  // A line counts when its kind is the very first thing on it: "total avg60=9.99" and " full
  // avg60=1.00", with its leading blank, give nothing, so that case yields only "3.00".
  const std::vector<Case> cases = {
      {"both lines", Fixture("pressure/kernel-6.1/proc/pressure/io"), "12.34", "10.90"},
      {"zeros kept as written", Fixture("pressure/kernel-6.1/proc/pressure/cpu"), "1.25", "0.00"},
      {"cpu before 5.13 has no full line", Fixture("pressure/kernel-5.4/proc/pressure/cpu"), "5.02",
       ""},
      {"empty file", "", "", ""},
      {"no final newline", "some avg10=0.10 avg60=0.20 avg300=0.30 total=1", "0.20", ""},
      {"later line of the same kind wins",
       "some avg10=0.00 avg60=1.00 avg300=0.00 total=1\n"
       "some avg10=0.00 avg60=2.00 avg300=0.00 total=2\n",
       "2.00", ""},
      {"other lines ignored", "total avg60=9.99\n full avg60=1.00\nsome avg60=3.00\n", "3.00", ""},
      {"no avg60 on the line", "some avg10=0.00 avg300=0.00 total=1\nfull avg60=\n", "", ""},
      {"first avg60 with digits counts", "some avg60=x avg60=4.50 total=1\n", "4.50", ""},
      {"carriage returns", "some avg10=0.00 avg60=0.75 total=1\r\nfull avg60=0.25\r\n", "0.75",
       "0.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PsiValues v = ParsePsi(c.text);
    EXPECT_EQ(v.some, c.some);
    EXPECT_EQ(v.full, c.full);
  }
}

TEST(PsiSourcesTest, CpuIoMemoryInThisOrder) {
  // Fatal, because the checks below index up to 2.
  ASSERT_EQ(kPsiSources.size(), 3u);
  EXPECT_EQ(kPsiSources[0].path, "/proc/pressure/cpu");
  EXPECT_EQ(kPsiSources[1].full_key, "psi_io_full");
  EXPECT_EQ(kPsiSources[2].some_key, "psi_memory_some");
}

}  // namespace
}  // namespace vestro
