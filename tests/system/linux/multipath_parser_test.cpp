/*
 * Checks the parsing half of multipath support as text in, values out. Raw command text is split
 * from its exit-status trailer, freed of a stray first line and parsed into maps with paths; the
 * path words then decide a class per path, a status per map and one health component for the host.
 * Several tests feed parser results to the builders, so a parser change shows up in them as well.
 */
#include "agent/system/linux/multipath_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::Fixture;

PathState Path(std::string disk, std::string status_words) {
  PathStatusWords w = SplitPathStatus(status_words);
  return {std::move(disk), w.dmState, w.checker, w.offlineState};
}

// The first word is the dm state, the last the offline state, and whatever lies between is the
// checker state, joined by single spaces. That keeps the two-word "i/o pending" together. A lone
// word counts as the dm state.
TEST(SplitPathStatusTest, Table) {
  struct Case {
    std::string text;
    PathStatusWords want;
  };
  const std::vector<Case> cases = {
      {"", {"", "", ""}},
      {"active", {"active", "", ""}},
      {"active running", {"active", "", "running"}},
      {"active ready running", {"active", "ready", "running"}},
      {"active i/o  pending running", {"active", "i/o pending", "running"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitPathStatus(c.text), c.want) << c.text;
}

// Rules run from worst to best: offline, failed or a bad checker first, then pending or undefined,
// then ready and ghost. An OK class needs all three words to fit, so "enabled" instead of
// "active", or a missing offline word, ends as unknown.
TEST(ClassifyPathStatusTest, FirstMatchingRuleDecides) {
  struct Case {
    std::string dm, checker, offline;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"active", "ready", "offline", kPathError},       // offline beats everything
      {"failed", "ready", "running", kPathError},
      {"active", "faulty", "running", kPathError},
      {"active", "shaky", "running", kPathError},
      {"active", "i/o timeout", "running", kPathError},
      {"active", "delayed", "running", kPathError},
      {"failed", "i/o pending", "running", kPathError},  // failed before pending
      {"active", "i/o pending", "running", kPathUnknown},
      {"active", "undef", "running", kPathUnknown},
      {"active", "", "running", kPathUnknown},
      {"active", "ready", "running", kPathOkActive},
      {" ACTIVE ", "Ready", "RUNNING", kPathOkActive},   // trimmed, any case
      {"active", "ghost", "running", kPathOkStandby},
      {"enabled", "ready", "running", kPathUnknown},
      {"active", "ready", "", kPathUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyPathStatus(c.dm, c.checker, c.offline), c.want)
        << c.dm << "/" << c.checker << "/" << c.offline;
  }
}

// An active path is required: with none, two standby paths or an empty list give Critical. With
// one, the map is OK if the rest are active or standby, and Warning if any is in error or unknown.
TEST(MultipathDeviceStatusTest, Table) {
  struct Case {
    std::vector<PathState> paths;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {{Path("sdb", "active ready running"), Path("sdc", "active ghost running")}, kDeviceOk},
      {{Path("sdb", "active ready running"), Path("sdc", "failed faulty offline")},
       kDeviceWarning},
      {{Path("sdb", "active ready running"), Path("sdc", "")}, kDeviceWarning},
      {{Path("sdb", "active ghost running"), Path("sdc", "active ghost running")},
       kDeviceCritical},
      {{}, kDeviceCritical},
      {{Path("sdb", "active ready running")}, kDeviceOk},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(MultipathDeviceStatus(cases[i].paths), cases[i].want) << "case " << i;
  }
}

TEST(ParseMultipathOutputTest, ReadsMapsPathsAndGroupLines) {
  auto devices = ParseMultipathOutput(Fixture("multipath/multipath_ll"));
  ASSERT_EQ(devices.size(), 3u);
  const MultipathDevice& a = devices[0];
  EXPECT_EQ(a.alias, "mpatha");
  EXPECT_EQ(a.wwid, "3600508b4000156d700012000000b0000");
  EXPECT_EQ(a.dmDevice, "dm-2");
  EXPECT_EQ(a.attributes, "size=20G features='1 queue_if_no_path' hwhandler='1 alua' wp=rw");
  // Group lines lose the tree drawing but keep their inner spacing, such as the two blanks after
  // 8:16, and policy and path lines stay in output order.
  EXPECT_EQ(a.groupLines, (std::vector<std::string>{
                              "policy='service-time 0' prio=50 status=active",
                              "1:0:0:1 sdb 8:16  active ready running",
                              "policy='service-time 0' prio=10 status=enabled",
                              "2:0:0:1 sdc 8:32  failed faulty offline",
                          }));
  EXPECT_EQ(a.memberDisks, (std::vector<std::string>{"sdb", "sdc"}));
  EXPECT_EQ(a.paths, (std::vector<PathState>{{"sdb", "active", "ready", "running"},
                                             {"sdc", "failed", "faulty", "offline"}}));
  EXPECT_EQ(devices[1].alias, "mpathb");
  EXPECT_EQ(devices[1].dmDevice, "dm-3");
  EXPECT_EQ(devices[2].paths[1], (PathState{"sdg", "active", "i/o pending", "running"}));
}

TEST(ParseMultipathOutputTest, HeadersWithCreatePrefixWithoutAliasAndWithoutPaths) {
  auto devices = ParseMultipathOutput(StripStrayTopologyLine(Fixture("multipath/multipathd_topology")));
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].alias, "mpathd");
  EXPECT_EQ(devices[0].wwid, "36001405a6b7e7c2d4f14b0c9f3d8e1a2");
  // A header with no alias uses the WWID for both fields, so health reasons have a name to print.
  EXPECT_EQ(devices[1].alias, "36001405f00dfeed0000000000000beef");
  EXPECT_EQ(devices[1].wwid, "36001405f00dfeed0000000000000beef");
  EXPECT_EQ(devices[1].dmDevice, "dm-6");
  EXPECT_EQ(devices[1].memberDisks, (std::vector<std::string>{"sdj"}));
  EXPECT_EQ(devices[2].alias, "mpathe");
  EXPECT_TRUE(devices[2].paths.empty());
  EXPECT_TRUE(devices[2].groupLines.empty());
}

// Lines before the first header belong to no map: the early size line does not become mpathx's
// attributes, and sdz is not a path. The unknown last line is skipped too. sdq without status
// words is kept, with empty states that classify as unknown.
TEST(ParseMultipathOutputTest, PathLineWithoutStatusWordsAndLinesBeforeAnyMap) {
  auto devices = ParseMultipathOutput(
      "size=1G features='0'\n"
      "  `- 0:0:0:9 sdz 65:144 active ready running\n"
      "mpathx (3600) dm-9 X,Y\n"
      "`- 1:0:0:1 sdq 65:0\n"
      "garbage line\n");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].attributes, "");
  ASSERT_EQ(devices[0].paths.size(), 1u);
  EXPECT_EQ(devices[0].paths[0], (PathState{"sdq", "", "", ""}));
  EXPECT_EQ(ClassifyPathStatus("", "", ""), kPathUnknown);
  EXPECT_EQ(devices[0].groupLines, (std::vector<std::string>{"1:0:0:1 sdq 65:0"}));
  EXPECT_TRUE(ParseMultipathOutput("").empty());
}

// The first line goes only if it does not look like a map header and more text follows. Headers
// with "create:" or without an alias stay, as do a lone message and an empty first line.
TEST(StripStrayTopologyLineTest, Table) {
  const std::string body = "mpatha (3600a) dm-2 X,Y\nsize=1G";
  EXPECT_EQ(StripStrayTopologyLine("Dec 15 08:55:58 | warning\n" + body), body);
  EXPECT_EQ(StripStrayTopologyLine(body), body);
  EXPECT_EQ(StripStrayTopologyLine("create: mpatha (3600a) dm-2 X\nsize=1G"),
            "create: mpatha (3600a) dm-2 X\nsize=1G");
  EXPECT_EQ(StripStrayTopologyLine("3600a dm-2 X\nsize=1G"), "3600a dm-2 X\nsize=1G");
  EXPECT_EQ(StripStrayTopologyLine("only a message"), "only a message");
  EXPECT_EQ(StripStrayTopologyLine("\n" + body), "\n" + body);
}

TEST(BuildMultipathDataTest, EntriesByWwidAndMembers) {
  auto devices = ParseMultipathOutput(Fixture("multipath/multipath_ll"));
  // A map without a WWID is keyed by its dm device, here dm-9, so it does not end up under an
  // empty key; the wwid field in its JSON stays empty.
  MultipathDevice no_wwid;
  no_wwid.alias = "odd";
  no_wwid.dmDevice = "dm-9";
  devices.push_back(no_wwid);
  MultipathData data = BuildMultipathData(devices);
  ASSERT_EQ(data.entries.size(), 4u);
  const MultipathEntry& a = data.entries.at("3600508b4000156d700012000000b0000");
  EXPECT_EQ(a.Status, "Warning");
  EXPECT_EQ(a.Paths,
            "policy='service-time 0' prio=50 status=active/1:0:0:1 sdb 8:16  active ready "
            "running/policy='service-time 0' prio=10 status=enabled/2:0:0:1 sdc 8:32  failed "
            "faulty offline/");
  EXPECT_EQ(data.entries.at("3600a098038303053453f463045727a41").Status, "Critical");
  EXPECT_EQ(data.entries.at("dm-9").Paths, "");
  EXPECT_EQ(data.entries.at("dm-9").Status, "Critical");
  EXPECT_EQ(data.members,
            (std::set<std::string, std::less<>>{"sdb", "sdc", "sdd", "sde", "sdf", "sdg"}));
  EXPECT_EQ(nlohmann::json(data.entries.at("dm-9")).dump(),
            R"({"alias":"odd","attributes":"","paths":"","status":"Critical","wwid":""})");
}

// Standby folds into "OK" here: sdd is a ghost path and reads "OK" although its map mpathb is
// Critical. The map status has to be used to tell active from standby.
TEST(BuildDiskMpathInfoTest, PathClassPerDisk) {
  auto info = BuildDiskMpathInfo(ParseMultipathOutput(Fixture("multipath/multipath_ll")));
  EXPECT_EQ(info.at("sdb"), (MpathInfo{"3600508b4000156d700012000000b0000", "mpatha", "OK"}));
  EXPECT_EQ(info.at("sdc").PathInfo, "ERROR");
  EXPECT_EQ(info.at("sdd").PathInfo, "OK");
  EXPECT_EQ(info.at("sdg").PathInfo, "UNKNOWN");
}

// The flag says whether the topology could be read; false wins even when devices are passed. One
// Critical map makes the result "error", Warning maps alone make it "warning", and OK maps are not
// named.
TEST(BuildMultipathHealthTest, Table) {
  auto fixture = ParseMultipathOutput(Fixture("multipath/multipath_ll"));
  // mpatha Warning, mpathb Critical, mpathc Warning.
  EXPECT_EQ(BuildMultipathHealth(fixture, true),
            (HealthComponent{"error", "Critical: mpathb; Warning: mpatha, mpathc"}));
  EXPECT_EQ(BuildMultipathHealth(fixture, false),
            (HealthComponent{"unknown", "cannot read multipath topology"}));
  EXPECT_EQ(BuildMultipathHealth({}, true), (HealthComponent{"ok", "no multipath devices"}));

  auto warn_only = ParseMultipathOutput(
      "mpathz (3600z) dm-1 X\n`- 0:0:0:1 sdb 8:16 active ready running\n"
      "`- 0:0:0:2 sdc 8:32 failed faulty offline\n"
      "mpathy (3600y) dm-2 X\n`- 0:0:0:3 sdd 8:48 active ready running\n");
  EXPECT_EQ(BuildMultipathHealth(warn_only, true), (HealthComponent{"warning", "Warning: mpathz"}));

  // A map without paths is not counted.
  auto healthy = ParseMultipathOutput(
      "mpathy (3600y) dm-2 X\n`- 0:0:0:3 sdd 8:48 active ready running\n"
      "3600w dm-3 X\n`- 0:0:0:4 sde 8:64 active ghost running\n"
      "`- 0:0:0:5 sdf 8:80 active ready running\n"
      "mpathq (3600q) dm-4 X\nsize=1G\n");
  // mpathy and 3600w count, mpathq does not: with no paths it would be Critical on its own and
  // spoil the result.
  EXPECT_EQ(BuildMultipathHealth(healthy, true), (HealthComponent{"ok", "all 2 disks OK"}));
}

// A disk outside any map has no mpath key at all rather than a null, while an empty path_info
// inside a map is still written.
TEST(DiskWWNEntryTest, MpathKeyOnlyWhenPartOfAMap) {
  EXPECT_EQ(nlohmann::json(DiskWWNEntry{"-", "5000c500a1b2c3d4", std::nullopt}).dump(),
            R"({"filesystem":"-","wwn":"5000c500a1b2c3d4"})");
  EXPECT_EQ(nlohmann::json(DiskWWNEntry{"/data", "-", MpathInfo{"3600a", "/dev/mapper/m", ""}})
                .dump(),
            R"({"filesystem":"/data","mpath":{"mpath_name":"/dev/mapper/m","mpath_wwn":"3600a",)"
            R"("path_info":""},"wwn":"-"})");
  EXPECT_EQ(nlohmann::json(DiskInfo{480103981056u, "sda"}).dump(),
            R"({"disk_space":480103981056,"path_disk":"sda"})");
}

// Status -1 means no usable exit code. With no trailer the text is kept whole; with an unreadable
// number such as "abc" the trailer is still cut off.
TEST(SplitCombinedOutputTest, Table) {
  struct Case {
    std::string text;
    std::string output;
    int status;
  };
  const std::vector<Case> cases = {
      {"mpatha (3600a) dm-2 X\nsize=1G\n#status 0", "mpatha (3600a) dm-2 X\nsize=1G", 0},
      {"need to be root\n#status 1", "need to be root", 1},
      {"#status 0", "", 0},
      {"no trailer", "no trailer", -1},
      {"x\n#status abc", "x", -1},
      {"", "", -1},
  };
  for (const Case& c : cases) {
    CombinedOutput got = SplitCombinedOutput(c.text);
    EXPECT_EQ(got.output, c.output) << c.text;
    EXPECT_EQ(got.status, c.status) << c.text;
  }
}

}  // namespace
}  // namespace vestro
