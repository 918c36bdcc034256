/*
 * Checks that block device facts read from /sys, /proc, /dev and /run match what lsblk reports for
 * the same host. Fixture trees are read through ReadBlockDeviceFacts and turned into records,
 * which are compared with the parsers' records for listings captured with each tree. The same
 * comparison is then made one level up, by running the LVM and multipath collectors once on the
 * reader path and once on the command path. Further tests cover the caching of a reading within a
 * pass, the lasting switch to lsblk when a source is missing, and a live comparison on the machine
 * running the tests.
 */
#include "agent/system/linux/block_device_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "agent/collector/pass_context.h"
#include "agent/system/linux/lsblk_parser.h"
#include "agent/system/linux/lsblk_reader.h"
#include "agent/system/linux/lvm_collector.h"
#include "agent/system/linux/multipath_collector.h"
#include "agent/utils/look_path.h"
#include "agent/utils/strings.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::FixturePath;
using ::vestro::testing::LogCapture;
using namespace std::chrono_literals;

constexpr char kHost[] = "Linux_5f3c9a";
// The fake runner finds its canned output by the full command line, and the call counts use the
// same text. These strings must therefore match the collectors' commands exactly, including the
// /bin/ prefix that two of them have and the third lacks.
constexpr char kLvmLsblk[] = "/bin/lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT";
constexpr char kDisksLsblk[] = "lsblk -b -o NAME,SIZE -dn";
constexpr char kPairsLsblk[] = "/bin/lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT,WWN";

const TimePoint kStart = TimePoint(std::chrono::seconds(1714557600));

// The roots of a fixture host of tests/fixtures/lvm/native.
HostPaths NativeHost(const std::string& name) {
  const std::string root = FixturePath("lvm/native/" + name);
  HostPaths paths;
  // All four roots are moved into the fixture. One left at its default would mix the state of the
  // machine running the test into the host's facts.
  paths.With(HostPaths::kSys, root + "/sys")
      .With(HostPaths::kProc, root + "/proc")
      .With(HostPaths::kDev, root + "/dev")
      .With(HostPaths::kRun, root + "/run");
  return paths;
}

std::string Capture(const std::string& host, const std::string& form) {
  return std::string(TrimSpace(Fixture("lvm/native/" + host + "/" + form)));
}

class BlockDeviceSourceTest : public ::testing::TestWithParam<const char*> {};

// The files read from a host tree give the records the parsers give for
// the listings captured with it.
TEST_P(BlockDeviceSourceTest, ReadsTheHostTheListingsWereTakenFrom) {
  const HostPaths paths = NativeHost(GetParam());
  auto facts = ReadBlockDeviceFacts(paths);
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  auto lvm = ReadLsblkLvmDevices(*facts);
  auto lvm_want = ParseLsblkLvmDevices(Capture(GetParam(), "lsblk_pairs_lvm"));
  // The volume group reading can fail for a host, and then both sides must fail. Comparing
  // has_value() first also makes it valid to dereference both results below.
  ASSERT_EQ(lvm.has_value(), lvm_want.has_value());
  if (lvm) {
    EXPECT_EQ(*lvm, *lvm_want);
  }
  EXPECT_EQ(ReadLsblkWwnDisks(*facts), ParseLsblkWwnDisks(Capture(GetParam(), "lsblk_pairs_wwn")));
  EXPECT_EQ(ReadLsblkDisks(*facts, {}), ParseLsblkDisks(Capture(GetParam(), "lsblk_disks"), {}));
  EXPECT_EQ(ReadPhysicalDisks(*facts), ParsePhysicalDisks(Capture(GetParam(), "lsblk_d")));
}

INSTANTIATE_TEST_SUITE_P(Hosts, BlockDeviceSourceTest,
                         ::testing::Values("vm", "lvm_wwn", "multipath", "odd"));

// The end-to-end fixture host (tests/fixtures/host) with the mount and swap
// tables its fake lsblk's listings were taken with: the reader gives what
// the fake prints.
TEST(BlockDeviceSourceTest, EndToEndHostAgreesWithItsFakeLsblk) {
  const std::string host = FixturePath("host");
  HostPaths paths;
  // The mount and swap tables come from a different tree than the other three roots, because they
  // have to belong to the moment the listings were captured.
  paths.With(HostPaths::kSys, host + "/sys")
      .With(HostPaths::kDev, host + "/dev")
      .With(HostPaths::kRun, host + "/run")
      .With(HostPaths::kProc, FixturePath("lvm/native/e2e_host/proc"));
  auto facts = ReadBlockDeviceFacts(paths);
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  auto lvm = ReadLsblkLvmDevices(*facts);
  ASSERT_TRUE(lvm.has_value());
  EXPECT_EQ(*lvm, *ParseLsblkLvmDevices(Capture("e2e_host", "lsblk_pairs_lvm")));
  EXPECT_EQ(ReadLsblkWwnDisks(*facts), ParseLsblkWwnDisks(Capture("e2e_host", "lsblk_pairs_wwn")));
  // The same name set goes to the reader and to the parser, so this also covers a non-empty second
  // argument, which the parameterised hosts above leave empty.
  EXPECT_EQ(ReadLsblkDisks(*facts, {"sdb"}),
            ParseLsblkDisks(Capture("e2e_host", "lsblk_disks"), {"sdb"}));
  EXPECT_EQ(ReadPhysicalDisks(*facts), ParsePhysicalDisks(Capture("e2e_host", "lsblk_d")));
}

TEST(BlockDeviceSourceErrorsTest, MissingSysBlockOrMountTableIsAMissingSource) {
  // Starting from a complete host and moving a single root away means the error can only come from
  // that root. The message names the exact path tried, /block under the sys root or /1/mountinfo
  // under the proc root.
  HostPaths no_sys = NativeHost("vm");
  no_sys.With(HostPaths::kSys, FixturePath("lvm/native/absent"));
  auto a = ReadBlockDeviceFacts(no_sys);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message,
            "open " + FixturePath("lvm/native/absent") + "/block: no such file or directory");

  HostPaths no_proc = NativeHost("vm");
  no_proc.With(HostPaths::kProc, FixturePath("lvm/native/absent"));
  auto b = ReadBlockDeviceFacts(no_proc);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "open " + FixturePath("lvm/native/absent") +
                                   "/1/mountinfo: no such file or directory");

  // No /proc/swaps (a kernel without swap) and no udev records are no
  // missing source.
  ::vestro::testing::TempDir dir;
  // This is the smallest tree the reader accepts: one disk with its dev and size files, and a
  // mountinfo that exists but is empty. The run and dev directories are never created. The disk is
  // reported by the number in its dev file, 8:0.
  dir.Write("sys/block/sda/dev", "8:0\n");
  dir.Write("sys/block/sda/size", "8\n");
  dir.Write("proc/1/mountinfo", "");
  HostPaths bare;
  bare.With(HostPaths::kSys, dir.Join("sys"))
      .With(HostPaths::kProc, dir.Join("proc"))
      .With(HostPaths::kRun, dir.Join("run"))
      .With(HostPaths::kDev, dir.Join("dev"));
  auto c = ReadBlockDeviceFacts(bare);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(ReadPhysicalDisks(*c), (std::set<std::string>{"8:0"}));
}

TEST(BlockDeviceSourceLiveTest, ReaderAndCommandsAgreeOnThisMachine) {
  if (!IsOnPath("lsblk")) GTEST_SKIP() << "no lsblk on this machine";
  if (access("/sys/block", R_OK) != 0) GTEST_SKIP() << "no /sys/block";
  ProcessRunner runner;
  const HostPaths real;
  // Back to back; block devices have no counters that move, so the two
  // must agree unless a device or a mount came or went in between: then
  // one more round.
  for (int round = 0; round < 2; ++round) {
    auto pairs_lvm = runner.Run({"lsblk", "-P", "-o", "NAME,KNAME,TYPE,MOUNTPOINT"});
    auto pairs_wwn = runner.Run({"lsblk", "-P", "-o", "NAME,KNAME,TYPE,MOUNTPOINT,WWN"});
    auto disks = runner.Run({"lsblk", "-b", "-o", "NAME,SIZE", "-dn"});
    auto d = runner.Run({"lsblk", "-d"});
    auto facts = ReadBlockDeviceFacts(real);
    // A command that fails here ends the test at once, since the outputs are dereferenced by the
    // comparison below.
    ASSERT_TRUE(pairs_lvm && pairs_wwn && disks && d);
    ASSERT_TRUE(facts.has_value()) << facts.error().message;
    auto lvm = ReadLsblkLvmDevices(*facts);
    auto lvm_want = ParseLsblkLvmDevices(*pairs_lvm);
    // The has_value() comparison has to come first: once it holds, a present lvm means lvm_want is
    // present too, and both can be dereferenced. When both are absent, the pair counts as equal.
    const bool same = lvm.has_value() == lvm_want.has_value() && (!lvm || *lvm == *lvm_want) &&
                      ReadLsblkWwnDisks(*facts) == ParseLsblkWwnDisks(*pairs_wwn) &&
                      ReadLsblkDisks(*facts, {}) == ParseLsblkDisks(*disks, {}) &&
                      ReadPhysicalDisks(*facts) == ParsePhysicalDisks(*d);
    if (same) return;
    // A mismatch in the first round is let through without a word. Only a second one in a row
    // fails the test, with the listings printed to show what differed.
    if (round == 1) {
      ADD_FAILURE() << "lsblk -P:\n" << *pairs_wwn << "\nlsblk -d:\n" << *d;
    }
  }
}

// A host of tests/fixtures/lvm/native with a fake runner that knows the
// listings captured with it.
struct NativeRig {
  explicit NativeRig(const std::string& name, bool use_commands)
      : paths(NativeHost(name)) {
    runner.Set(kLvmLsblk, Capture(name, "lsblk_pairs_lvm"));
    runner.Set(kDisksLsblk, Capture(name, "lsblk_disks"));
    runner.Set(kPairsLsblk, Capture(name, "lsblk_pairs_wwn"));
    // The context holds plain pointers to the rig's own members. The rig must outlive each
    // collector built from it and must not be copied or moved, and a later change to paths or
    // clock is seen by collectors that already exist.
    ctx.runner = &runner;
    ctx.clock = &clock;
    ctx.paths = &paths;
    ctx.use_commands = use_commands;
  }
  // Sums the three known command lines only, so an lsblk call with other arguments would not be
  // counted here.
  int LsblkCalls() const {
    return runner.CountCalls(kLvmLsblk) + runner.CountCalls(kDisksLsblk) +
           runner.CountCalls(kPairsLsblk);
  }

  FakeCommandRunner runner;
  FakeClock clock{kStart};
  HostPaths paths;
  HostContext ctx;
  LogCapture logs;
};

std::unique_ptr<LinuxMultipathCollector> Multipath(NativeRig& rig) {
  // The predicate answers false for any name, which keeps the result independent of what is
  // installed on the machine running the test.
  return NewLinuxMultipathCollector(rig.ctx, kHost, rig.logs.Get("linux_multipath"),
                                    [](const std::string&) { return false; });
}

class LsblkCollectorsTest : public ::testing::TestWithParam<const char*> {};

// The reader path over a host tree and the command path over the listings
// captured with it deliver the same properties and WWN lists; the reader
// path runs no lsblk.
TEST_P(LsblkCollectorsTest, ReaderAndCommandPathsDeliverTheSame) {
  NativeRig readers(GetParam(), false);
  NativeRig commands(GetParam(), true);

  // Each path gets a pass of its own, shared by its LVM and multipath collectors. The WWN lists
  // they leave in the pass state can then be compared at the end without one path seeing the
  // other's entries.
  StandalonePass pass_r;
  StandalonePass pass_c;
  auto lvm_r = NewLinuxLVMCollector(readers.ctx, kHost, readers.logs.Get("linux_lvm"))
                   ->Collect(pass_r.pass());
  auto lvm_c = NewLinuxLVMCollector(commands.ctx, kHost, commands.logs.Get("linux_lvm"))
                   ->Collect(pass_c.pass());
  ASSERT_EQ(lvm_r.has_value(), lvm_c.has_value());
  if (lvm_r) EXPECT_EQ(lvm_r->configurations.items(), lvm_c->configurations.items());

  auto mp_r = Multipath(readers)->Collect(pass_r.pass());
  auto mp_c = Multipath(commands)->Collect(pass_c.pass());
  ASSERT_TRUE(mp_r.has_value() && mp_c.has_value());
  EXPECT_EQ(mp_r->configurations.items(), mp_c->configurations.items());
  // Two empty results would compare equal as well, so this makes sure there was something to
  // compare.
  EXPECT_FALSE(mp_r->configurations.items().empty());

  EXPECT_EQ(pass_r.state().GetLVMWWNs(), pass_c.state().GetLVMWWNs());
  EXPECT_EQ(pass_r.state().GetDiskWWNs(), pass_c.state().GetDiskWWNs());
  EXPECT_EQ(readers.LsblkCalls(), 0);
  // One call for each of the three captured listings: the volume group pairs, the disk sizes and
  // the pairs with WWN.
  EXPECT_EQ(commands.LsblkCalls(), 3);
  EXPECT_EQ(readers.logs.Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Hosts, LsblkCollectorsTest,
                         ::testing::Values("vm", "lvm_wwn", "multipath", "odd"));

TEST(LsblkCollectorsTest, OneReadingOfTheBlockDevicesServesThePass) {
  StandalonePass pass;
  int reads = 0;
  auto read = [&]() -> Result<BlockDeviceFacts> {
    ++reads;
    return BlockDeviceFacts{};
  };
  auto first = pass.pass().BlockDevices(read);
  auto second = pass.pass().BlockDevices(read);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Equal pointers show that the second caller gets the very object read for the first, not an
  // equal copy.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(reads, 1);

  StandalonePass failing;
  auto fail = [&]() -> Result<BlockDeviceFacts> {
    ++reads;
    return Fail("open /sys/block: no such file or directory");
  };
  EXPECT_FALSE(failing.pass().BlockDevices(fail).has_value());
  EXPECT_FALSE(failing.pass().BlockDevices(fail).has_value());
  // The counter stood at 1 after the successful pass and rises by one only, although the failing
  // reader was offered twice. A failure is kept for the rest of the pass just like a success, so
  // collectors sharing a pass do not retry the source.
  EXPECT_EQ(reads, 2);
}

TEST(LsblkCollectorsTest, MissingSysBlockFallsBackToLsblkForGood) {
  NativeRig rig("lvm_wwn", false);
  rig.paths.With(HostPaths::kSys, FixturePath("lvm/native/absent"));
  // Both collectors are built once and used for both passes. The choice of the command path has to
  // live in the collector, because each pass brings fresh state.
  auto lvm = NewLinuxLVMCollector(rig.ctx, kHost, rig.logs.Get("linux_lvm"));
  auto mp = Multipath(rig);

  StandalonePass first;
  ASSERT_TRUE(lvm->Collect(first.pass()).has_value());
  ASSERT_TRUE(mp->Collect(first.pass()).has_value());
  EXPECT_EQ(rig.runner.CountCalls(kLvmLsblk), 1);
  EXPECT_EQ(rig.runner.CountCalls(kDisksLsblk), 1);
  EXPECT_EQ(rig.runner.CountCalls(kPairsLsblk), 1);
  const std::string why =
      "(open " + FixturePath("lvm/native/absent") + "/block: no such file or directory)";
  // Each collector warns under its own name, even though both meet the same failure in the same
  // pass.
  EXPECT_EQ(rig.logs.Err(),
            "[WARN] [linux_lvm] Cannot read /sys/block " + why +
                "; using `/bin/lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT` instead\n"
                "[WARN] [linux_multipath] Cannot read /sys/block " +
                why + "; using `lsblk` instead\n");

  // The source is back; the commands stay, and nothing more is said.
  rig.paths.With(HostPaths::kSys, FixturePath("lvm/native/lvm_wwn/sys"));
  rig.clock.Advance(1h);
  StandalonePass second;
  ASSERT_TRUE(lvm->Collect(second.pass()).has_value());
  ASSERT_TRUE(mp->Collect(second.pass()).has_value());
  EXPECT_EQ(rig.runner.CountCalls(kLvmLsblk), 2);
  EXPECT_EQ(rig.runner.CountCalls(kDisksLsblk), 2);
  EXPECT_EQ(rig.runner.CountCalls(kPairsLsblk), 2);
  const std::string err = rig.logs.Err();
  size_t warns = 0;
  // Counts the warnings over both passes. The search resumes one character after each hit, so it
  // moves forward and ends at npos; two hits mean the second pass added none.
  for (size_t at = err.find("[WARN]"); at != std::string::npos; at = err.find("[WARN]", at + 1)) {
    ++warns;
  }
  EXPECT_EQ(warns, 2u);
}

TEST(LsblkCollectorsTest, ReaderListingNothingFailsTheVolumeGroupPassAsEmptyOutputDoes) {
  ::vestro::testing::TempDir dir;
  // The block directory exists but is empty, so the reading succeeds with no devices. That is
  // different from a missing directory: the collector reports an error and does not turn to lsblk,
  // which the zero call count below confirms.
  std::filesystem::create_directories(dir.Join("sys/block"));
  dir.Write("proc/1/mountinfo", "");
  NativeRig rig("vm", false);
  rig.paths.With(HostPaths::kSys, dir.Join("sys")).With(HostPaths::kProc, dir.Join("proc"));
  auto r = NewLinuxLVMCollector(rig.ctx, kHost, rig.logs.Get("linux_lvm"))->Collect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no output from lsblk command");
  EXPECT_EQ(rig.logs.Err(),
            "[ERROR] [linux_lvm] LVM collection failed: no output from lsblk command\n");
  EXPECT_EQ(rig.LsblkCalls(), 0);
}

}  // namespace
}  // namespace vestro
