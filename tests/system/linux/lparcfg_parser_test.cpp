/*
 * Checks two text parsers for IBM Power partition details. ParseLparcfg turns key=value lines into
 * a LinuxPowerIdentity, or nullopt when no line yields a usable value; ParsePartitionName takes
 * one labelled value out of lparstat-style output and falls back to an empty string.
 */
#include "agent/system/linux/lparcfg_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

TEST(ParseLparcfgTest, Rules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<LinuxPowerIdentity> want;
  };
  // The third field is empty in each expected identity, since these texts never fill it. A vendor
  // prefix ends at the comma and inner blanks go, so "IBM, 12 34" becomes "1234".
  const std::vector<Case> cases = {
      {"captured POWER9", Fixture("identity/power9/proc/ppc64/lparcfg"),
       LinuxPowerIdentity{"9009-42A", "78ABCDE", "", "7"}},
      {"pSeries with dashed serial", Fixture("identity/pseries/proc/ppc64/lparcfg"),
       LinuxPowerIdentity{"Linux", "02-1A2B3C", "", "0"}},
      {"blanks removed, short serial kept, id trimmed",
       "  system_type=IBM, 8286 -42A \nserial_number=IBM, 12 34\npartition_id=  12 \n",
       LinuxPowerIdentity{"8286-42A", "1234", "", "12"}},
      {"serial of exactly seven kept", "serial_number=1234567\n",
       LinuxPowerIdentity{"", "1234567", "", ""}},
      {"long dashed serial kept whole", "serial_number=IBM,0278-ABCDEFGH\n",
       LinuxPowerIdentity{"", "0278-ABCDEFGH", "", ""}},
      {"later line overwrites", "partition_id=1\npartition_id=2\n",
       LinuxPowerIdentity{"", "", "", "2"}},
      {"no usable key", "lparcfg 1.9\n\nserial_number=\npartition_entitled_capacity=100\n",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLparcfg(c.text), c.want);
  }
}

TEST(ParsePartitionNameTest, FirstPartitionNameLine) {
  EXPECT_EQ(ParsePartitionName(Fixture("identity/power9/lparstat_i.txt")), "lpar7-prod");
  // The value starts after the first colon, so "a:b" keeps its own; the later matching line is
  // ignored.
  EXPECT_EQ(ParsePartitionName("Partition Name: a:b\nPartition Name : second\n"), "a:b");
  EXPECT_EQ(ParsePartitionName("Partition Name\nNode Name : x\n"), "");
  EXPECT_EQ(ParsePartitionName(""), "");
}

}  // namespace
}  // namespace vestro
