/*
 * Tests the parsers for `zpool` text and the ZpoolTool that finds and runs the command. Status
 * text becomes a table of pools, vdevs and disks plus a set of faulted disks, while iostat and
 * list text become rows. Since vdev names repeat between pools, the Index functions then key those
 * rows by pool and name. A ZpoolTool has to succeed in Locate() before it runs anything, because
 * the path found there starts every command line. Most tests use literal text, fixtures or a fake
 * runner; the lookup tests also touch real files, PATH and the real `which`.
 */
#include "agent/system/linux/zfs/zfs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <cstdlib>
#include <filesystem>

#include "agent/utils/look_path.h"
#include "agent/utils/strings.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::TempDir;
using namespace std::chrono_literals;

// --- zpool status -----------------------------------------------------------

TEST(ParseZPoolStatusTest, TwoPoolsWithMirrorsLogsAndCache) {
  ZFSMapping m = ParseZPoolStatus(Fixture("zfs/status_two_pools.txt"));
  ZfsTable want = {
      {"backup", {{"mirror-0", {"sdc", "sdd"}}}},
      {"tank",
       {{"mirror-0", {"sda", "sdb"}},
        {"mirror-1", {"sde", "sdf"}},
        {"logs", {"nvme0n1p1"}},
        {"cache", {"nvme0n1p2"}}}},
  };
  EXPECT_EQ(m.Table, want);
  // OFFLINE and DEGRADED rows are not faulted; the pool row "backup" is
  // DEGRADED, not FAULTED.
  EXPECT_EQ(m.FaultedDisks, (std::set<std::string>{"sdd"}));
}

// With no deeper rows under them, sdg and sdh become vdevs with empty disk lists. This is why such
// pools yield volumes but no disks in the collectors.
TEST(ParseZPoolStatusTest, PlainDisksAreVdevsWithoutDisks) {
  ZFSMapping m = ParseZPoolStatus(Fixture("zfs/status_plain_disks.txt"));
  ZfsTable want = {{"scratch", {{"sdg", {}}, {"sdh", {}}}}};
  EXPECT_EQ(m.Table, want);
  EXPECT_TRUE(m.FaultedDisks.empty());
}

// The name becomes part of the generated test name, so it must be unique and made of characters
// that are valid in an identifier.
struct TreeCase {
  std::string name;
  std::string text;
  ZfsTable want;
};

class StatusTreeTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(StatusTreeTest, Tree) {
  EXPECT_EQ(ParseZPoolStatus(GetParam().text).Table, GetParam().want);
}

// Indentation decides the role of a row. In "Blanks", mirror-0 at 3 sets the vdev level, so sda at
// 5 is a disk. Then cache at 1 becomes a vdev and lowers the level to 1, so sdc at 3 is a disk of
// cache, although mirror-0 at the same depth was a vdev. The pool's own row is not filed as a
// vdev.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTreeTest,
    ::testing::Values(
        // Blanks only: mirror-0 indented by three, disks by five, cache by one.
        TreeCase{"Blanks",
                 "  pool: tank\nconfig:\n\n NAME STATE\n tank ONLINE\n   mirror-0 ONLINE\n"
                 "     sda ONLINE\n     sdb ONLINE\n cache\n   sdc ONLINE\n\nerrors: none\n",
                 {{"tank", {{"mirror-0", {"sda", "sdb"}}, {"cache", {"sdc"}}}}}},
        // Once the section row has lowered the vdev level, a mirror under
        // "logs" and its members all become disks of "logs".
        TreeCase{"MirrorUnderLogs",
                 "  pool: tank\nconfig:\n\tNAME STATE\n\ttank ONLINE\n\t  mirror-0 ONLINE\n"
                 "\t    sda ONLINE\n\tlogs\n\t  mirror-1 ONLINE\n\t    nvme0 ONLINE\n"
                 "\t    nvme1 ONLINE\n",
                 {{"tank", {{"mirror-0", {"sda"}}, {"logs", {"mirror-1", "nvme0", "nvme1"}}}}}},
        // Rows after "errors:" are not read as tree rows.
        TreeCase{"ErrorsEndsTheTree",
                 "  pool: tank\nconfig:\n\ttank ONLINE\n\t  sda ONLINE\nerrors: Permanent errors "
                 "have been detected in the following files:\n\t  tank/data:<0x1>\n",
                 {{"tank", {{"sda", {}}}}}},
        // A config section without a pool heading files nothing.
        TreeCase{"NoPoolHeading", "config:\n\ttank ONLINE\n\t  sda ONLINE\n", {}},
        // A pool heading without a name is ignored.
        TreeCase{"PoolHeadingWithoutName", "  pool:\nconfig:\n\tx ONLINE\n\t  sda ONLINE\n", {}},
        // Status and action texts before "config:" are not rows.
        TreeCase{"HeadingsBeforeConfig",
                 "  pool: p\n state: ONLINE\nstatus: Some supported features are not enabled.\n"
                 "\tThe pool can still be used.\naction: Enable all features using "
                 "'zpool upgrade'.\nconfig:\n\tp ONLINE\n\t  raidz1-0 ONLINE\n\t    a ONLINE\n"
                 "\t    b ONLINE\n\t    c ONLINE\n",
                 {{"p", {{"raidz1-0", {"a", "b", "c"}}}}}}),
    [](const auto& info) { return info.param.name; });

struct FaultCase {
  std::string line;
  bool faulted;
};

TEST(ParseZPoolStatusTest, FaultedRowsNeedTheWholeWord) {
  // FAULTED must be the field right after the name and must end at a word boundary. A hyphen ends
  // the word, so "FAULTED-x" matches; a letter, digit or underscore continues it, so those rows do
  // not. In the last two rows the word follows ONLINE or has no name before it.
  const std::vector<FaultCase> cases = {
      {"  sdb      FAULTED      0     0     0  too many errors", true},
      {"\t    sdb  FAULTED", true},
      {"sdb FAULTED-x", true},
      {"  sdb      FAULTEDX     0     0     0", false},
      {"  sdb      FAULTED1", false},
      {"  sdb      FAULTED_", false},
      {"  sdb      ONLINE  FAULTED", false},
      {"  FAULTED", false},
  };
  for (const auto& c : cases) {
    // The line stands alone without pool or config headings, so finding faulted disks does not
    // depend on the tree being read.
    ZFSMapping m = ParseZPoolStatus(c.line + "\n");
    EXPECT_EQ(m.FaultedDisks.contains("sdb"), c.faulted) << c.line;
  }
}

// The phrase may stand anywhere in the text, with any run of blanks or tabs between "no" and
// "pools". At least one blank is needed and case matters, so "nopools" and "No pools" are both
// refused.
TEST(SaysNoPoolsTest, Cases) {
  EXPECT_TRUE(SaysNoPools(Fixture("zfs/status_no_pools.txt")));
  EXPECT_TRUE(SaysNoPools("there are no \t pools here"));
  EXPECT_FALSE(SaysNoPools("nopools"));
  EXPECT_FALSE(SaysNoPools("No pools available"));
  EXPECT_FALSE(SaysNoPools(Fixture("zfs/status_two_pools.txt")));
}

// --- zpool iostat -------------------------------------------------------------

TEST(ParsePoolIOStatOutputTest, UsesTheSecondReport) {
  // The first report of `zpool iostat` averages over the time since boot or import; only the
  // second covers the requested interval. The pool count passed in tells the parser how many rows
  // one report has.
  auto r = ParsePoolIOStatOutput(Fixture("zfs/iostat_hp_two_pools.txt"), 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r["backup"], (PoolIOStatEntry{"5", "21", "524288", "2097152"}));
  EXPECT_EQ(r["tank"], (PoolIOStatEntry{"1", "2", "16384", "32768"}));
}

// Two pools are expected but there is one non-blank line, so there is no first report to skip and
// the row is used as it is. The entry holds fields four to seven, the rates.
TEST(ParsePoolIOStatOutputTest, FewerLinesThanPoolsAreUsedWhole) {
  auto r = ParsePoolIOStatOutput("tank\t1\t2\t3\t4\t5\t6\n\n", 2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["tank"], (PoolIOStatEntry{"3", "4", "5", "6"}));
}

TEST(ParsePoolIOStatOutputTest, ShortLinesSkippedRepeatedNamesKeepTheLast) {
  // The first row has six fields and needs seven, so it is skipped. The other two share a name,
  // and the later one, 7 to 10, wins.
  auto r =
      ParsePoolIOStatOutput("a\t1\t2\t3\t4\t5\na\t1\t2\t3\t4\t5\t6\na\t1\t2\t7\t8\t9\t10\n", 3);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["a"], (PoolIOStatEntry{"7", "8", "9", "10"}));
}

TEST(ParseVdevIOStatOutputTest, SecondHalfOfTheNonBlankLines) {
  // 9 non-blank lines: the last 5 are read.
  std::string text;
  // Half of nine, rounded down, is four, so d0 to d3 are skipped and d4 to d8 remain. The blank
  // line after each row shows that blanks are left out of the count.
  for (int i = 0; i < 9; ++i) text += "d" + std::to_string(i) + "\t1\t2\t3\t4\t5\t6\n\n";
  auto rows = ParseVdevIOStatOutput(text);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.front().Name, "d4");
  EXPECT_EQ(rows.back().Name, "d8");

  // Half of one rounds down to zero, so a single line is kept.
  auto one = ParseVdevIOStatOutput("only\t1\t2\t3\t4\t5\t6");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (VdevIOStatEntry{"only", "1", "2", "3", "4", "5", "6"}));
}

TEST(ParseVdevIOStatOutputTest, TwoPoolsKeepBothMirrorRows) {
  auto rows = ParseVdevIOStatOutput(Fixture("zfs/iostat_vhp_two_pools.txt"));
  // Two pool rows, three mirrors and eight disks. The logs and cache sections have no row of their
  // own, although their devices do.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0], (VdevIOStatEntry{"backup", "1208925819614", "2776803831074", "5", "20",
                                      "500000", "2000000"}));
  // Rows are returned as a list in output order because both pools have a mirror-0; a map by name
  // alone would lose one of them.
  EXPECT_EQ(rows[1].Name, "mirror-0");
  EXPECT_EQ(rows[1].ReadOps, "5");
  EXPECT_EQ(rows[5].Name, "mirror-0");
  EXPECT_EQ(rows[5].ReadOps, "2");
  EXPECT_EQ(rows[12].Name, "nvme0n1p2");
}

// Walks the rows in order and remembers the last pool row seen. The set of pool names is what
// tells a pool row from a vdev or disk row, so an incomplete set would file rows under the wrong
// pool.
TEST(IndexVdevRowsByPoolTest, RowsBelongToThePoolAboveThem) {
  auto rows = ParseVdevIOStatOutput(Fixture("zfs/iostat_vhp_two_pools.txt"));
  auto index = IndexVdevRowsByPool(rows, {"backup", "tank"});
  EXPECT_EQ(index.at({"backup", "mirror-0"}).ReadOps, "5");
  EXPECT_EQ(index.at({"tank", "mirror-0"}).ReadOps, "2");
  EXPECT_EQ(index.at({"tank", "nvme0n1p1"}).WriteOps, "1");
  EXPECT_EQ(index.at({"backup", "sdd"}).ReadOps, "3");
  EXPECT_FALSE(index.contains({"tank", "sdd"}));
  // Pool rows are not items.
  EXPECT_FALSE(index.contains({"backup", "backup"}));

  // Rows before any pool row fall under "".
  auto loose =
      IndexVdevRowsByPool({VdevIOStatEntry{"sdz", "-", "-", "1", "2", "3", "4"}}, {"tank"});
  // The row is kept under an empty pool name instead of being dropped, and so cannot be mistaken
  // for an item of tank.
  EXPECT_TRUE(loose.contains({"", "sdz"}));
}

// --- zpool list ---------------------------------------------------------------

TEST(ParsePoolListTest, RowsOfMoreThanNineFields) {
  // The added row has exactly nine fields and is dropped, since health is the tenth.
  auto pools =
      ParsePoolList(Fixture("zfs/list_hp_two_pools.txt") + "short\t1\t2\t3\t-\t-\t3\t33\t1.00\n");
  ASSERT_EQ(pools.size(), 2u);
  // The entry takes name, size, allocated and free from fields one to four, fragmentation and
  // percent used from fields seven and eight, and health from field ten. The columns in between
  // are not kept.
  EXPECT_EQ(pools[0], (PoolListEntry{"backup", "3985729650688", "1208925819614", "2776803831074",
                                     "12", "30", "DEGRADED"}));
  EXPECT_EQ(pools[1].Name, "tank");
  EXPECT_EQ(pools[1].Health, "ONLINE");
}

TEST(ParsePoolNamesTest, FirstFieldOfEveryLine) {
  EXPECT_EQ(ParsePoolNames(Fixture("zfs/list_h_two_pools.txt")),
            (std::set<std::string>{"backup", "tank"}));
  // Blank lines add nothing, not even an empty name.
  EXPECT_TRUE(ParsePoolNames("\n  \n").empty());
}

TEST(ParseZfsSizesTest, VdevAndDiskRowsByPool) {
  auto sizes =
      IndexZfsSizes(ParseZfsSizes(Fixture("zfs/list_vhp_two_pools.txt"), {"backup", "tank"}));
  EXPECT_EQ(sizes.at({"backup", "mirror-0"}), "3712.0");
  EXPECT_EQ(sizes.at({"tank", "mirror-0"}), "1.0");
  EXPECT_EQ(sizes.at({"tank", "mirror-1"}), "0.5");
  EXPECT_EQ(sizes.at({"backup", "sdc"}), "3726.0");
  // Section rows ("logs", "cache") do not start a pool of their own.
  EXPECT_EQ(sizes.at({"tank", "nvme0n1p1"}), "16.0");
  EXPECT_EQ(sizes.at({"tank", "nvme0n1p2"}), "50.0");
  // Pool rows are not read as items.
  EXPECT_FALSE(sizes.contains({"tank", "tank"}));
  // Three mirrors and eight disks make eleven, which leaves no room for pool or section rows.
  EXPECT_EQ(sizes.size(), 11u);
}

TEST(ParseZfsSizesTest, UnparsableSizesAreLeftOut) {
  // Row a has "-" for a size and the first b has no size field, so neither is kept. The last row
  // is separated by blanks instead of tabs and still counts: 2147483648 bytes are 2.0 GiB.
  auto rows = ParseZfsSizes("p\t1\n\ta\t-\n\tb\n b 2147483648\n", {"p"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pool, "p");
  EXPECT_EQ(rows[0].name, "b");
  EXPECT_EQ(rows[0].gib, "2.0");
}

TEST(BytesToGiBTest, OneDecimal) {
  EXPECT_EQ(BytesToGiB("1073741824"), "1.0");
  EXPECT_EQ(BytesToGiB("1610612736"), "1.5");
  // Zero is a real size and is printed; nullopt is reserved for text that is not a number.
  EXPECT_EQ(BytesToGiB("0"), "0.0");
  EXPECT_EQ(BytesToGiB("-"), std::nullopt);
  EXPECT_EQ(BytesToGiB(""), std::nullopt);
  // Many floating-point parsers accept "nan", so it needs refusing explicitly or it could end up
  // as a size.
  EXPECT_EQ(BytesToGiB("nan"), std::nullopt);
}

TEST(ZfsTableDocumentTest, PoolsVdevsDisks) {
  ZfsTable t = {{"tank", {{"mirror-0", {"sdb", "sda"}}, {"cache", {}}}}, {"b", {}}};
  // Pools and vdevs are sorted by name, but disks keep the order given, here sdb before sda. Empty
  // levels still appear, as {} for a pool without vdevs and [] for a vdev without disks.
  EXPECT_EQ(ZfsTableDocument(t),
            R"({"b":{"vdevs":{}},"tank":{"vdevs":{"cache":[],"mirror-0":["sdb","sda"]}}})");
}

TEST(ZfsTimestampTest, UnixSeconds) {
  // The fraction is cut off, not rounded: 999 milliseconds past the second still gives that
  // second.
  EXPECT_EQ(ZfsTimestamp(TimePoint(std::chrono::seconds(1765000000)) + 999ms), "1765000000");
}

// --- the step rule and the command ---------------------------------------------

TEST(EffectiveZfsStepTest, ZeroOrLessMeansSixty) {
  EXPECT_EQ(EffectiveZfsStep(0), 60);
  EXPECT_EQ(EffectiveZfsStep(-5), 60);
  EXPECT_EQ(EffectiveZfsStep(30), 30);
  // Sixty is a fallback for unusable values and not an upper limit, so 120 passes through
  // unchanged.
  EXPECT_EQ(EffectiveZfsStep(120), 120);
}

TEST(ZpoolToolTest, LocateKeepsThePath) {
  FakeCommandRunner runner;
  ZpoolTool tool(runner);
  // No answer is set yet, so the lookup fails. The error text is the caller's own, which is how
  // each collector reports a message with its own wording.
  EXPECT_EQ(tool.Locate("not found").error().message, "not found");
  // Success with empty output has to be treated as a failure, or an empty path would be run later.
  runner.Set("which zpool", "");
  EXPECT_EQ(tool.Locate("not found").error().message, "not found");
  runner.Set("which zpool", "/usr/sbin/zpool");
  ASSERT_TRUE(tool.Locate("not found").has_value());
  EXPECT_EQ(tool.path(), "/usr/sbin/zpool");
}

TEST(ZpoolToolTest, RunsArgumentVectors) {
  FakeCommandRunner runner;
  // The blank in the directory name matters: a command line split by a shell would break there,
  // while an argument vector keeps the path whole.
  runner.Set("which zpool", "/opt/zfs bin/zpool");
  runner.Set("/opt/zfs bin/zpool list -Hp", "tank");
  ZpoolTool tool(runner);
  ASSERT_TRUE(tool.Locate("x").has_value());
  EXPECT_EQ(tool.Run({"list", "-Hp"}).value(), "tank");
  // The path is one argument: no shell ever sees it.
  for (const auto& call : runner.calls()) EXPECT_EQ(call.find("2>"), std::string::npos);
}

TEST(ZpoolToolTest, IostatRunsInTheBackgroundWithADeadline) {
  FakeCommandRunner runner;
  runner.Set("which zpool", "/usr/sbin/zpool");
  runner.Set("/usr/sbin/zpool iostat -Hp 30 2", "pool report");
  runner.SetFailure("/usr/sbin/zpool iostat -vHp 30 2", "exit status 1");
  ZpoolTool tool(runner);
  ASSERT_TRUE(tool.Locate("x").has_value());

  // get() blocks until the background run has ended. Output and error come back together in one
  // result, so a caller can start the run, do other work and collect both later.
  IostatResult pool = tool.LaunchPoolIOStat(30).get();
  EXPECT_FALSE(pool.err);
  EXPECT_EQ(pool.output, "pool report");
  // The deadline is the step plus 30 seconds. Two reports 30 seconds apart need about one step to
  // arrive, and the rest is margin.
  EXPECT_EQ(runner.LastOptions("/usr/sbin/zpool iostat -Hp 30 2").timeout,
            std::chrono::milliseconds(60s));

  IostatResult vdev = tool.LaunchVdevIOStat(30).get();
  ASSERT_TRUE(vdev.err);
  // A failed run is reported in the result, with a prefix put before the runner's own message.
  EXPECT_EQ(vdev.err->message, "command execution failed: exit status 1");
  EXPECT_EQ(ZpoolTool::IostatTimeout(60), std::chrono::milliseconds(90s));
}


// ---------------------------------------------------------------------------
// Finding the command
// ---------------------------------------------------------------------------

TEST(WhichInProcessTest, FirstExecutableRegularFileOnThePath) {
  // Sets up one candidate per rule: a holds a file without execute permission, b a directory named
  // zpool, and c and d proper executables. The search must pass over the first two and stop at c.
  TempDir dir;
  dir.Write("a/zpool", "not executable");
  dir.Write("b/zpool/x", "a directory");
  dir.Write("c/zpool", "#!/bin/sh\n");
  dir.Write("d/zpool", "#!/bin/sh\n");
  std::filesystem::permissions(dir.Join("c/zpool"), std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir.Join("d/zpool"), std::filesystem::perms::owner_all);
  const std::string a = dir.Join("a"), b = dir.Join("b"), c = dir.Join("c"), d = dir.Join("d");
  EXPECT_EQ(WhichInProcess("zpool", (a + ":" + b + ":" + c + ":" + d).c_str()), c + "/zpool");
  // `which` pastes the entry as it is, a final slash included.
  EXPECT_EQ(WhichInProcess("zpool", (d + "/").c_str()), d + "//zpool");
  // With only unsuitable candidates on the path the result is empty; it does not fall back to the
  // first name match.
  EXPECT_FALSE(WhichInProcess("zpool", (a + ":" + b).c_str()).has_value());
  // An empty or unset PATH finds nothing (not even in the working directory).
  EXPECT_FALSE(WhichInProcess("zpool", "").has_value());
  // getenv() returns null for an unset variable, so the function has to accept that directly.
  EXPECT_FALSE(WhichInProcess("zpool", nullptr).has_value());
}

TEST(ZpoolToolTest, LocateRunsWhichOnlyWithUseCommands) {
  FakeCommandRunner runner;
  runner.Set("which zpool", "/usr/sbin/zpool\n");
  // The second argument selects the lookup: true runs `which` through the runner, false searches
  // PATH within the process. The trailing newline of the command's output must not end up in the
  // stored path.
  ZpoolTool by_command(runner, true);
  ASSERT_TRUE(by_command.Locate("none").has_value());
  EXPECT_EQ(by_command.path(), "/usr/sbin/zpool");
  EXPECT_EQ(runner.CountCalls("which zpool"), 1);

  ZpoolTool in_process(runner, false);
  auto status = in_process.Locate("zfs command not found");
  const char* path = std::getenv("PATH");
  // Whether zpool is installed depends on the machine, so the expectation is computed from the
  // same PATH instead of being fixed. Either outcome is then checked for the path or for the error
  // text.
  auto want = WhichInProcess("zpool", path);
  EXPECT_EQ(status.has_value(), want.has_value());
  if (want) EXPECT_EQ(in_process.path(), *want);
  if (!status) EXPECT_EQ(status.error().message, "zfs command not found");
  // Still one call, the one made by the first tool: the in-process lookup never went through the
  // runner.
  EXPECT_EQ(runner.CountCalls("which zpool"), 1);
  // The copy for a pass keeps the choice.
  EXPECT_EQ(in_process.WithRunner(runner).path(), in_process.path());
}

TEST(ZpoolToolLiveTest, InProcessLookupPrintsWhatWhichPrints) {
  if (!IsOnPath("which")) GTEST_SKIP() << "no which here";
  // zpool itself is rarely installed; programs that are (and one that is
  // not) show the same search.
  for (const char* program : {"sh", "zpool", "vestro-no-such-program"}) {
    // Runs the real `which`, so both lookups search the environment of this test process.
    auto printed = DefaultCommandRunner().Run({"which", program});
    auto found = WhichInProcess(program, std::getenv("PATH"));
    // For a missing program `which` may fail or may print nothing; both count as not found here.
    EXPECT_EQ(found.has_value(), printed.has_value() && !printed->empty()) << program;
    // The output of `which` ends with a newline, which is trimmed before comparing.
    if (found && printed) EXPECT_EQ(*found, std::string(TrimSpace(*printed))) << program;
  }
}

}  // namespace
}  // namespace vestro
