/*
 * Runs the collector that maps LVM volume groups to their underlying disks, and the BlockDevices
 * helpers, against a made-up host. FakeHost supplies temporary /sys and /dev trees, scripted lsblk
 * output, a settable clock and a HostState. A collector test fills these in, calls Collect, then
 * compares the JSON stored under linux_volgroup_list and, where it matters, the WWN list left in
 * the state. Two tests move the clock to pin the hourly schedule; the last two call BlockDevices
 * directly, with no lsblk output involved.
 */
#include "agent/system/linux/lvm_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/system/linux/lvm_devices.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;
using namespace std::chrono_literals;

constexpr char kHost[] = "Linux_5f3c9a";
// Serves both to script the runner and to count its calls, so it has to stay in step with the
// command the collector issues.
constexpr char kLsblk[] = "/bin/lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT";

// 2024-05-01 10:00:00 UTC.
const TimePoint kStart = TimePoint(std::chrono::seconds(1714557600));

// A host whose /sys and /dev live in a temporary tree, with a fake clock and
// runner and its own host identity.
struct FakeHost {
  TempDir dir;
  FakeCommandRunner runner;
  FakeClock clock{kStart};
  HostPaths paths;
  HostContext ctx;
  HostState state;
  // Built from state, so it must stay declared after it: members are initialized in declaration
  // order.
  PassContext pass{state};

  FakeHost() {
    paths.With(HostPaths::kSys, dir.Join("sys")).With(HostPaths::kDev, dir.Join("dev"));
    // ctx points at members of this same object, so a copied FakeHost would still refer to the
    // original's runner, clock and paths.
    ctx.runner = &runner;
    ctx.clock = &clock;
    ctx.paths = &paths;
    // ById only creates the link itself, which fails if its directory does not exist.
    std::filesystem::create_directories(dir.Join("dev/disk/by-id"));
  }
  // /sys/block/<dev>/<rel> holding `text`.
  void SysFile(const std::string& dev, const std::string& rel, const std::string& text) {
    dir.Write("sys/block/" + dev + "/" + rel, text);
  }
  // An entry of /sys/block/<dev>/slaves (or holders), a link as the kernel makes it.
  void Link(const std::string& dev, const std::string& kind, const std::string& entry) {
    std::filesystem::path at = dir.Join("sys/block/" + dev + "/" + kind);
    std::filesystem::create_directories(at);
    // Nothing is created at the link's target, so the entry dangles; the tests rely on its name
    // alone. Creating the same entry twice would throw.
    std::filesystem::create_symlink("../../../devices/virtual/block/" + entry, at / entry);
  }
  // A device-mapper device with its name and lower devices.
  void Dm(const std::string& dm, const std::string& name, const std::vector<std::string>& slaves,
          const std::string& uuid = "") {
    SysFile(dm, "dm/name", name + "\n");
    // With no uuid given, the file is absent rather than empty.
    if (!uuid.empty()) SysFile(dm, "dm/uuid", uuid + "\n");
    for (const auto& s : slaves) Link(dm, "slaves", s);
  }
  // A /dev/disk/by-id link.
  void ById(const std::string& name, const std::string& target) {
    std::filesystem::create_symlink(target, dir.Join("dev/disk/by-id/" + name));
  }

  // The machine of the fixture lvm/lsblk_pairs.
  void StandardTree() {
    runner.Set(kLsblk, Fixture("lvm/lsblk_pairs"));
    Dm("dm-0", "vg0-root", {"sda2"});
    Dm("dm-1", "vg0-swap", {"sda2"});
    // The "mpath-" prefix of the uuid marks this map as multipath, so it is reported as a disk
    // itself instead of being replaced by sdb and sdc.
    Dm("dm-2", "mpatha", {"sdb", "sdc"}, "mpath-3600508b4000156d700012000000b0000");
    // A single hyphen separates group from volume and a doubled one stands for a literal hyphen,
    // so this name splits into "my-vg" and "my-lv".
    Dm("dm-3", "my--vg-my--lv", {"dm-2"}, "LVM-Wq3kX0aBcD");
    Dm("dm-4", "abc", {"sdd"});
    Dm("dm-5", "luks-1f2e", {"sdd"}, "CRYPT-LUKS2-1f2e8a-luks-1f2e");
    Dm("dm-6", "vgsec-home", {"dm-5"});
    // The digits are upper case on purpose: WWNs are reported in lower case.
    ById("wwn-0x5000C500A1B2C3D4", "../../sdb");
    ById("wwn-0x5000C500A1B2C3D4-part1", "../../sdb1");
    ById("ata-ST2000DM008-2FR102_ZFL1ABCD", "../../sda");
    ById("wwn-0x5000c500ffff0001", "../../sda");  // a whole-disk link of sda, not sda2
    SysFile("sda", "device/wwid", "naa.5000C500FFFF0001\n");
    SysFile("sdc", "device/wwid", "naa.600508B1001C\n");
  }
};

TEST(LinuxLVMCollectorTest, Identity) {
  FakeHost host;
  auto c = NewLinuxLVMCollector(host.ctx, kHost);
  EXPECT_EQ(c->Name(), "linux_lvm");
  EXPECT_EQ(c->GetEntityType(), "server");
  // No lsblk output has been scripted at this point, so initialization must succeed without it.
  EXPECT_TRUE(c->TryInit().has_value());
}

TEST(LinuxLVMCollectorTest, VolumeGroupsOfTheFixtureMachine) {
  FakeHost host;
  host.StandardTree();
  // A leftover from an earlier pass; a successful Collect replaces the list instead of adding to
  // it.
  host.state.SetLVMWWNs({"stale"});
  auto c = NewLinuxLVMCollector(host.ctx, kHost);
  auto r = c->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  // vg0-root and vg0-swap sit on the partition sda2, which has no WWN of its
  // own; my--vg-my--lv sits on the multipath map mpatha (paths sdb, sdc),
  // listed once with the WWN of the last path; abc is no LVM name; the
  // encrypted layer under vgsec-home adds no disk.
  EXPECT_EQ(r->configurations.GetValue(kHost, "linux_volgroup_list"),
            R"({"my-vg":{"disks":{"/dev/mapper/mpatha":"600508b1001c"},)"
            R"("logical_volumes":{"my-lv":{"disks":["/dev/mapper/mpatha"],)"
            R"("filesystem":"/srv/data"}}},)"
            R"("vg0":{"disks":{"/dev/sda2":"-"},"logical_volumes":{)"
            R"("root":{"disks":["/dev/sda2"],"filesystem":"/"},)"
            R"("swap":{"disks":["/dev/sda2"],"filesystem":"[SWAP]"}}},)"
            R"("vgsec":{"disks":{},"logical_volumes":{"home":{"disks":[],"filesystem":"/home"}}}})");
  EXPECT_EQ(r->configurations.size(), 1u);
  EXPECT_EQ(r->metrics.Size(), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_TRUE(r->architectures.empty());
  // The "-" placeholder of sda2 is not recorded as a WWN, so a single entry remains.
  EXPECT_EQ(host.state.GetLVMWWNs(), (std::vector<std::string>{"600508b1001c"}));
}

TEST(LinuxLVMCollectorTest, UnreadableSysEntries) {
  FakeHost host;
  host.runner.Set(kLsblk,
                  R"(NAME="vg9-lv" KNAME="dm-7" TYPE="lvm" MOUNTPOINT="")"
                  "\n"
                  R"(NAME="vg9-gone" KNAME="dm-8" TYPE="lvm" MOUNTPOINT="/gone")"
                  "\n"
                  R"(NAME="evil" KNAME="../../../etc" TYPE="lvm" MOUNTPOINT="")"
                  "\n"
                  R"(NAME="vg9-mp" KNAME="dm-9" TYPE="lvm" MOUNTPOINT="/mp")");
  // Without lower devices to follow, the volume is reported on its own node, /dev/dm-7, with "-"
  // as WWN.
  host.SysFile("dm-7", "dm/name", "vg9-lv\n");  // no slaves directory
  // dm-8 has no dm/name at all: left out.
  host.dir.Write("etc/dm/name", "vg9-escaped\n");  // never read: the name is refused
  host.Dm("dm-9", "vg9-mp", {"dm-10"});
  // With no paths there is no WWN to take, yet the map is still listed, under its mapper name and
  // with "-".
  host.SysFile("dm-10", "dm/uuid", "mpath-3600a");  // a multipath map without paths
  host.SysFile("dm-10", "dm/name", "mpathz");
  auto c = NewLinuxLVMCollector(host.ctx, kHost);
  auto r = c->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->configurations.GetValue(kHost, "linux_volgroup_list"),
            R"({"vg9":{"disks":{"/dev/dm-7":"-","/dev/mapper/mpathz":"-"},"logical_volumes":{)"
            R"("lv":{"disks":["/dev/dm-7"],"filesystem":"-"},)"
            R"("mp":{"disks":["/dev/mapper/mpathz"],"filesystem":"/mp"}}}})");
  EXPECT_TRUE(host.state.GetLVMWWNs().empty());
}

TEST(LinuxLVMCollectorTest, NoVolumeGroupsGivesAnEmptyObject) {
  FakeHost host;
  host.runner.Set(kLsblk, Fixture("lvm/lsblk_no_lvm"));
  // Finding no volume groups is a successful result, so it must clear this entry, unlike a failed
  // lsblk run.
  host.state.SetLVMWWNs({"stale"});
  auto c = NewLinuxLVMCollector(host.ctx, kHost);
  auto r = c->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->configurations.GetValue(kHost, "linux_volgroup_list"), "{}");
  EXPECT_TRUE(host.state.GetLVMWWNs().empty());
}

TEST(LinuxLVMCollectorTest, LsblkFailures) {
  struct Case {
    bool fails;
    std::string output;
    std::string error;
  };
  // The output member is the failure text when fails is true and the command's standard output
  // otherwise; the second case is a command that succeeds but prints nothing.
  const std::vector<Case> cases = {
      {true, "exit status 32", "failed to execute lsblk: command execution failed: exit status 32"},
      {false, "", "no output from lsblk command"},
  };
  for (const Case& c : cases) {
    FakeHost host;
    if (c.fails) {
      host.runner.SetFailure(kLsblk, c.output);
    } else {
      host.runner.Set(kLsblk, c.output);
    }
    // A failed pass must leave the WWNs of the last good one in place.
    host.state.SetLVMWWNs({"kept"});
    LogCapture logs;
    auto collector = NewLinuxLVMCollector(host.ctx, kHost, logs.Get("linux_lvm"));
    auto r = collector->Collect(host.pass);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_NE(logs.Err().find("[ERROR] [linux_lvm] LVM collection failed: " + c.error + "\n"),
              std::string::npos)
        << logs.Err();
    EXPECT_EQ(host.state.GetLVMWWNs(), (std::vector<std::string>{"kept"}));

    // The failed pass counts as a run: the next try is an hour later.
    host.runner.Set(kLsblk, Fixture("lvm/lsblk_no_lvm"));
    // At 59 minutes the pass is skipped: it succeeds with no configurations and does not run
    // lsblk. One more minute makes the full hour.
    host.clock.Advance(59min);
    auto quiet = collector->Collect(host.pass);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->configurations.empty());
    host.clock.Advance(1min);
    auto again = collector->Collect(host.pass);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->configurations.GetValue(kHost, "linux_volgroup_list"), "{}");
    // The failed run and the one at 60 minutes; the skipped pass adds none.
    EXPECT_EQ(host.runner.CountCalls(kLsblk), 2);
  }
}

TEST(LinuxLVMCollectorTest, RunsOnTheFirstPassAndThenHourly) {
  FakeHost host;
  host.StandardTree();
  LogCapture logs({"linux_lvm"});
  auto c = NewLinuxLVMCollector(host.ctx, kHost, logs.Get("linux_lvm"));
  struct Step {
    std::chrono::minutes at;  // since the start
    bool works;
  };
  // Each working pass restarts the hour. After the run at 120 the clock reads 90, earlier than the
  // last run, so that pass works; 100 is then only 10 minutes on, and 150 is exactly 60.
  const std::vector<Step> steps = {
      {0min, true}, {10min, false}, {50min, false}, {60min, true}, {61min, false},
      {119min, false}, {120min, true},
      {90min, true},  // the clock was set back: the pass works and restarts the hour
      {100min, false}, {150min, true},
  };
  int runs = 0;
  for (const Step& s : steps) {
    host.clock.Set(kStart + s.at);
    auto r = c->Collect(host.pass);
    ASSERT_TRUE(r.has_value());
    // A skipped pass is still a success, so what tells it apart is the missing value, not an
    // error.
    EXPECT_EQ(r->configurations.GetValue(kHost, "linux_volgroup_list").has_value(), s.works)
        << s.at.count();
    runs += s.works;
    EXPECT_EQ(host.runner.CountCalls(kLsblk), runs) << s.at.count();
  }
  size_t lines = 0;
  const std::string out = logs.Out();
  // Counts the debug message over the whole log, since it must appear once per working pass and
  // not on skipped ones.
  for (size_t p = out.find("[DEBUG] [linux_lvm] Collecting LVM configuration metrics\n");
       p != std::string::npos;
       p = out.find("[DEBUG] [linux_lvm] Collecting LVM configuration metrics\n", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(runs));
}

// --- the device helpers -----------------------------------------------------

TEST(BlockDevicesTest, WwnLinkAndWwidFileRules) {
  FakeHost host;
  host.ById("wwn-0x5000C500A1B2C3D4", "../../sdb");
  host.ById("wwn-0x5000C500A1B2C3D4-part1", "../../sdb1");
  // Leading zeros belong to the identifier: only "wwn-0x" is removed, giving "0000aaaa".
  host.ById("wwn-0x0000aaaa", "../../sdf");
  host.ById("wwn-0x0000bbbb", "../../sdf");  // later in name order: not used
  host.ById("wwn-0x6001405deadbeef", "/dev/sdg");  // an absolute target is compared whole
  host.SysFile("sdb", "device/wwid", "naa.ffff\n");  // a link wins over the wwid file
  host.SysFile("sdc", "device/wwid", "naa.600508B1001C\n");
  // A file holding only blanks counts as no WWN and gives "-".
  host.SysFile("sdd", "device/wwid", "  \n");
  host.SysFile("vdb", "device/wwid", "naa.1234\n");  // only sd devices read the file
  // Only a "naa." prefix is stripped; other text is kept, inner blanks included, and lowercased.
  host.SysFile("sde", "device/wwid", "t10.ATA QEMU HARDDISK");
  BlockDevices block(host.paths);
  struct Case {
    std::string dev;
    std::string want;
  };
  // A device may be given with or without "/dev/". The partition sdb1 gets "-" although a "-part1"
  // link points at it, because partition links are not used.
  const std::vector<Case> cases = {
      {"/dev/sdb", "5000c500a1b2c3d4"}, {"sdb", "5000c500a1b2c3d4"},
      {"/dev/sdb1", "-"},               {"/dev/sdc", "600508b1001c"},
      {"/dev/sdd", "-"},                {"/dev/vdb", "-"},
      {"/dev/sde", "t10.ata qemu harddisk"},
      {"/dev/sdf", "0000aaaa"},         {"/dev/sdg", "-"},
      {"/dev/nvme0n1", "-"},            {"/dev/../../etc", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(block.GetWWN(c.dev), c.want) << c.dev;
}

TEST(BlockDevicesTest, ParentsOfADeviceMapperDevice) {
  FakeHost host;
  // Covers the kinds of lower device together: partitions and a plain disk are kept, loop0 and the
  // encrypted dm-5 are dropped, and the multipath dm-2 is kept under its mapper name.
  host.Dm("dm-3", "vg-lv", {"sda2", "nvme0n1p3", "vdb", "loop0", "dm-2", "dm-5"});
  host.Dm("dm-2", "mpatha", {"sdb", "sdc"}, "mpath-3600a");
  host.Dm("dm-5", "crypt", {"sdd"}, "CRYPT-LUKS2-xyz");
  host.ById("wwn-0x5000aaaa", "../../sdb");
  host.ById("wwn-0x5000bbbb", "../../sdc");
  BlockDevices block(host.paths);
  // The two lists run in parallel and are ordered by device path, not by slave order. mpatha
  // appears once per path, each time with that path's WWN; the collector's JSON folds such repeats
  // into one disk.
  EXPECT_EQ(block.ResolveParents("dm-3"),
            (DeviceParents{{"/dev/mapper/mpatha", "/dev/mapper/mpatha", "/dev/nvme0n1p3",
                            "/dev/sda2", "/dev/vdb"},
                           {"5000aaaa", "5000bbbb", "-", "-", "-"}}));
  // A device absent from /sys resolves to itself with "unknown", which differs from the "-" of a
  // known parent without a WWN.
  EXPECT_EQ(block.ResolveParents("dm-99"), (DeviceParents{{"/dev/dm-99"}, {"unknown"}}));
  EXPECT_EQ(block.DmName("dm-3"), "vg-lv");
  EXPECT_FALSE(block.DmName("dm-99").has_value());
}

}  // namespace
}  // namespace vestro
