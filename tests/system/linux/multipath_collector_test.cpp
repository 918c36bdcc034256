/*
 * Runs the multipath collector end to end against a scripted host: commands get canned answers,
 * /sys and /dev are temporary directories, and tests move the clock by hand. A test typically
 * scripts a FakeHost, builds a collector from it, calls Collect with the host's pass, and reads
 * back the JSON documents, the disk WWNs in HostState and the runner's call history. The topology
 * sources are tried in order: daemon, plain multipath -ll, then sudo. What a collector learns
 * about them carries over to its later passes, which must lie twenty minutes apart to do any work.
 */
#include "agent/system/linux/multipath_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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
// These texts are what the runner is scripted and counted by, so they have to match the
// collector's command lines character for character.
constexpr char kLsblkDisks[] = "lsblk -b -o NAME,SIZE -dn";
constexpr char kLsblkPairs[] = "/bin/lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT,WWN";
constexpr char kPlain[] = "multipath -ll";
constexpr char kSudo[] = "sudo -n multipath -ll";
const std::string kDaemon(kMultipathdTopologyLine);

// 2024-05-01 10:00:00 UTC.
const TimePoint kStart = TimePoint(std::chrono::seconds(1714557600));

// The answer of the daemon's shell line for `text` and exit status `status`.
std::string DaemonAnswer(const std::string& text, int status) {
  // DaemonAnswer("need to be root", 1) gives "need to be root\n#status 1". The command itself
  // counts as having run, and the failure is visible only in that trailer.
  return text + "\n#status " + std::to_string(status);
}

// A host whose /sys and /dev live in a temporary tree, with a fake clock,
// runner and PATH, and its own host identity.
struct FakeHost {
  TempDir dir;
  FakeCommandRunner runner;
  FakeClock clock{kStart};
  HostPaths paths;
  HostContext ctx;
  // Programs the PATH check will find, compared as exact strings: the daemon is looked up by its
  // full path, the other two by bare name.
  std::set<std::string> on_path = {"multipath", "sudo", "/usr/sbin/multipathd"};
  HostState state;
  // Declared after state because members are initialised in this order and pass is built from it.
  PassContext pass{state};

  FakeHost() {
    paths.With(HostPaths::kSys, dir.Join("sys")).With(HostPaths::kDev, dir.Join("dev"));
    // ctx points into this same object, as the PATH lambda does, so a FakeHost must stay where it
    // is and outlive its collectors.
    ctx.runner = &runner;
    ctx.clock = &clock;
    ctx.paths = &paths;
    std::filesystem::create_directories(dir.Join("dev/disk/by-id"));
  }
  std::unique_ptr<LinuxMultipathCollector> Collector(Logger logger = GetLogger("linux_multipath")) {
    return NewLinuxMultipathCollector(ctx, kHost, std::move(logger),
                                      [this](const std::string& p) { return on_path.contains(p); });
  }
  void SysFile(const std::string& dev, const std::string& rel, const std::string& text) {
    dir.Write("sys/block/" + dev + "/" + rel, text);
  }
  // `disk` is a path of the multipath map `dm` named `name` with uuid `uuid`.
  void Holder(const std::string& disk, const std::string& dm, const std::string& name,
              const std::string& uuid) {
    std::filesystem::path at = dir.Join("sys/block/" + disk + "/holders");
    std::filesystem::create_directories(at);
    // Relative to holders, "../../dm-2" lands on sys/block/dm-2, the directory where the uuid and
    // name are then written. A second call with the same disk and map would throw, as the link
    // already exists.
    std::filesystem::create_symlink("../../" + dm, at / dm);
    SysFile(dm, "dm/uuid", uuid + "\n");
    SysFile(dm, "dm/name", name + "\n");
  }
  void ById(const std::string& name, const std::string& target) {
    // The link may dangle: no test creates a dev/sda, so the name at the end of the target has to
    // tell which disk is meant.
    std::filesystem::create_symlink(target, dir.Join("dev/disk/by-id/" + name));
  }

  // The fixture machine: disks of multipath/lsblk_disks, maps of
  // multipath/multipath_ll, pairs of multipath/lsblk_pairs.
  void StandardMachine() {
    runner.Set(kLsblkDisks, Fixture("multipath/lsblk_disks"));
    runner.Set(kLsblkPairs, Fixture("multipath/lsblk_pairs"));
    runner.Set(kPlain, Fixture("multipath/multipath_ll"));
    // The daemon line fails to run at all here, so tests that do not script it anew fall through
    // to multipath -ll.
    runner.SetFailure(kDaemon, "exit status 1");
    // Mixed case, a partition link and two links for one NVMe disk: the pass has to reduce them to
    // one lower-case WWN per disk.
    ById("wwn-0x5000C500A1B2C3D4", "../../sda");
    ById("wwn-0x5000C500A1B2C3D4-part1", "../../sda1");
    ById("nvme-eui.002538b471b2c3d4", "../../nvme0n1");
    ById("wwn-0x002538b471b2c3d4", "../../nvme0n1");
    Holder("sdb", "dm-2", "mpatha", "mpath-3600508B4000156D700012000000B0000");
    Holder("sdc", "dm-2", "mpatha", "mpath-3600508B4000156D700012000000B0000");
  }
};

// "<absent>" tells a key that was not written from one holding empty text or "{}". Parsing it as
// JSON throws, so a missing document cannot pass for a valid one.
std::string Value(const CollectResult& r, const std::string& key) {
  return r.configurations.GetValue(kHost, key).value_or("<absent>");
}

TEST(LinuxMultipathCollectorTest, Identity) {
  FakeHost host;
  auto c = host.Collector();
  EXPECT_EQ(c->Name(), "linux_multipath");
  EXPECT_EQ(c->GetEntityType(), "server");
  EXPECT_TRUE(c->TryInit().has_value());
}

TEST(LinuxMultipathCollectorTest, FullPassOfTheFixtureMachine) {
  FakeHost host;
  host.StandardMachine();
  // A leftover that has to vanish: the pass replaces the list instead of adding to it.
  host.state.SetDiskWWNs({"stale"});
  auto c = host.Collector();
  auto r = c->Collect(host.pass);
  ASSERT_TRUE(r.has_value());

  // sdb..sdg are multipath paths; zd0 and sr0 are left out; sr, zdx, loop0
  // and zram0 stay. Keys are the lsblk line numbers.
  EXPECT_EQ(Value(*r, "disk_table"),
            R"({"0":{"disk_space":480103981056,"path_disk":"sda"},)"
            R"("3":{"disk_space":1000204886016,"path_disk":"nvme0n1"},)"
            R"("6":{"disk_space":2147483648,"path_disk":"sr"},)"
            R"("7":{"disk_space":4096,"path_disk":"zdx"},)"
            R"("8":{"disk_space":67108864,"path_disk":"loop0"},)"
            R"("9":{"disk_space":4294967296,"path_disk":"zram0"}})");
  // The sum covers just the six disks listed in disk_table, 1486818430976 bytes; adding the paths
  // of a map as well would count the same storage more than once.
  EXPECT_EQ(Value(*r, "disk_space"), std::to_string(480103981056ULL + 1000204886016ULL +
                                                    2147483648ULL + 4096ULL + 67108864ULL +
                                                    4294967296ULL));
  // Entries are keyed by WWID and come out in key order. mpathb is Critical with both paths up
  // because ghost paths are standby and none is active; mpathc is Warning because sdg is still
  // pending.
  EXPECT_EQ(
      Value(*r, "MULTILIN"),
      R"({"36005076801810523e000000000000104":{"alias":"mpathc",)"
      R"("attributes":"size=10G features='1 queue_if_no_path' hwhandler='1 alua' wp=rw",)"
      R"("paths":"policy='service-time 0' prio=50 status=active/5:0:0:3 sdf 8:80  active ready )"
      R"(running/policy='service-time 0' prio=10 status=enabled/6:0:0:3 sdg 8:96  active i/o )"
      R"(pending running/","status":"Warning","wwid":"36005076801810523e000000000000104"},)"
      R"("3600508b4000156d700012000000b0000":{"alias":"mpatha",)"
      R"("attributes":"size=20G features='1 queue_if_no_path' hwhandler='1 alua' wp=rw",)"
      R"("paths":"policy='service-time 0' prio=50 status=active/1:0:0:1 sdb 8:16  active ready )"
      R"(running/policy='service-time 0' prio=10 status=enabled/2:0:0:1 sdc 8:32  failed faulty )"
      R"(offline/","status":"Warning","wwid":"3600508b4000156d700012000000b0000"},)"
      R"("3600a098038303053453f463045727a41":{"alias":"mpathb",)"
      R"("attributes":"size=50G features='3 queue_if_no_path pg_init_retries 50' hwhandler='1 )"
      R"(alua' wp=rw","paths":"policy='service-time 0' prio=10 status=enabled/3:0:0:2 sdd 8:48  )"
      R"(active ghost running/4:0:0:2 sde 8:64  active ghost running/","status":"Critical",)"
      R"("wwid":"3600a098038303053453f463045727a41"}})");
  EXPECT_EQ(Value(*r, "health_status"),
            R"({"components":{"Multipath":{"reason":"Critical: mpathb; Warning: mpatha, mpathc",)"
            R"("status":"error"}},"data":"Multipath: Critical: mpathb; Warning: mpatha, mpathc",)"
            R"("status":"error"})");
  // The WWN shown here and the one in HostState can differ: nvme0n1 has "-" in this document but
  // 002538b471b2c3d4 in the state. sdb and sdc each carry the map plus their own path class.
  EXPECT_EQ(Value(*r, "disk_wwn_topo"),
            R"({"/dev/nvme0n1":{"filesystem":"/data","wwn":"-"},)"
            R"("/dev/sda":{"filesystem":"-","wwn":"5000c500a1b2c3d4"},)"
            R"("/dev/sdb":{"filesystem":"-","mpath":{"mpath_name":"/dev/mapper/mpatha",)"
            R"("mpath_wwn":"3600508b4000156d700012000000b0000","path_info":"OK"},)"
            R"("wwn":"600508b4000156d700012000000b0000"},)"
            R"("/dev/sdc":{"filesystem":"-","mpath":{"mpath_name":"/dev/mapper/mpatha",)"
            R"("mpath_wwn":"3600508b4000156d700012000000b0000","path_info":"ERROR"},)"
            R"("wwn":"600508b4000156d700012000000b0000"}})");
  EXPECT_EQ(r->configurations.GetConfsByUUID(kHost)->size(), 5u);
  EXPECT_EQ(r->configurations.size(), 1u);
  EXPECT_EQ(r->metrics.Size(), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_TRUE(r->architectures.empty());
  // The list is in disk order, not sorted: sda comes before nvme0n1 although its WWN sorts after.
  EXPECT_EQ(host.state.GetDiskWWNs(),
            (std::vector<std::string>{"5000c500a1b2c3d4", "002538b471b2c3d4"}));
  EXPECT_EQ(host.runner.CountCalls(kSudo), 0);
}

// sda gets its WWN from the by-id link and sdb from device/wwid; both reduce to 5000c500a1b2c3d4,
// so the list keeps one. The sizes still add up for all three disks: 1000 + 2000 + 3000 = 6000.
TEST(LinuxMultipathCollectorTest, TwoDisksWithOneWwnAreListedOnce) {
  FakeHost host;
  host.runner.Set(kLsblkDisks, "sda 1000\nsdb 2000\nsdc 3000");
  host.runner.Set(kLsblkPairs, "");
  host.on_path.clear();
  host.ById("wwn-0x5000c500a1b2c3d4", "../../sda");
  host.SysFile("sdb", "device/wwid", "naa.5000C500A1B2C3D4\n");
  host.SysFile("sdc", "device/wwid", "naa.600508B1001C\n");
  auto r = host.Collector()->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(host.state.GetDiskWWNs(),
            (std::vector<std::string>{"5000c500a1b2c3d4", "600508b1001c"}));
  EXPECT_EQ(Value(*r, "disk_space"), "6000");
  EXPECT_EQ(Value(*r, "disk_wwn_topo"), "{}");
}

TEST(LinuxMultipathCollectorTest, DaemonTopologyWithAStrayFirstLine) {
  FakeHost host;
  host.StandardMachine();
  host.runner.Set(kDaemon, DaemonAnswer(Fixture("multipath/multipathd_topology"), 0));
  auto r = host.Collector()->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(host.runner.CountCalls(kPlain), 0);
  // The stray warning line is gone; the map without paths is in MULTILIN but
  // not in the health count.
  auto multilin = nlohmann::json::parse(Value(*r, "MULTILIN"));
  EXPECT_EQ(multilin.size(), 3u);
  EXPECT_EQ(multilin["36001405a6b7e7c2d4f14b0c9f3d8e1a2"]["alias"], "mpathd");
  EXPECT_EQ(multilin["36001405f00dfeed0000000000000beef"]["status"], "OK");
  EXPECT_EQ(multilin["3600140500000000000000000000000ee"]["status"], "Critical");
  EXPECT_EQ(multilin["3600140500000000000000000000000ee"]["paths"], "");
  auto health = nlohmann::json::parse(Value(*r, "health_status"));
  EXPECT_EQ(health["status"], "ok");
  // The word "disks" counts maps here: two of the three have paths and both are OK.
  EXPECT_EQ(health["data"], "Multipath: all 2 disks OK");
}

// The refusal is remembered by the collector, so the same c must serve both passes; a new
// collector would ask the daemon again.
TEST(LinuxMultipathCollectorTest, DaemonNeedingRootIsNeverAskedAgain) {
  FakeHost host;
  host.StandardMachine();
  host.runner.Set(kDaemon, DaemonAnswer("need to be root", 1));
  LogCapture logs;
  auto c = host.Collector(logs.Get("linux_multipath"));
  auto r = c->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(Value(*r, "MULTILIN"), "<absent>");  // from multipath -ll
  EXPECT_NE(logs.Out().find("[INFO] [linux_multipath] multipathd show maps topology requires "
                            "root; will not retry\n"),
            std::string::npos)
      << logs.Out();

  // Even when the daemon would answer now, it is not asked again.
  host.runner.Set(kDaemon, DaemonAnswer(Fixture("multipath/multipathd_topology"), 0));
  host.clock.Advance(20min);
  ASSERT_TRUE(c->Collect(host.pass).has_value());
  EXPECT_EQ(host.runner.CountCalls(kDaemon), 1);
  EXPECT_EQ(host.runner.CountCalls(kPlain), 2);
}

// Status 0 would normally mean usable output, so the text has to be checked for the refusal before
// the status decides.
TEST(LinuxMultipathCollectorTest, RootRefusalIsRecognisedWhateverTheStatusAndCase) {
  for (const std::string& answer :
       {DaemonAnswer("Need To Be Root", 0), DaemonAnswer("multipathd: need to be root", 1)}) {
    FakeHost host;
    host.StandardMachine();
    host.runner.Set(kDaemon, answer);
    auto c = host.Collector();
    ASSERT_TRUE(c->Collect(host.pass).has_value());
    host.clock.Advance(20min);
    ASSERT_TRUE(c->Collect(host.pass).has_value());
    EXPECT_EQ(host.runner.CountCalls(kDaemon), 1) << answer;
  }
}

TEST(LinuxMultipathCollectorTest, FailingDaemonIsAskedEveryPass) {
  FakeHost host;
  host.StandardMachine();
  // The text would parse as one map, so finding three maps in MULTILIN shows that it was thrown
  // away and the multipath -ll fixture used.
  host.runner.Set(kDaemon, DaemonAnswer("mpatha (3600a) dm-2 X\nsize=1G", 1));
  LogCapture logs({"linux_multipath"});
  auto c = host.Collector(logs.Get("linux_multipath"));
  auto r = c->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  // A failure status discards the text; multipath -ll answers instead.
  EXPECT_EQ(nlohmann::json::parse(Value(*r, "MULTILIN")).size(), 3u);
  EXPECT_NE(logs.Out().find("[DEBUG] [linux_multipath] multipathd show maps topology failed: "
                            "exit status 1\n"),
            std::string::npos)
      << logs.Out();
  host.clock.Advance(20min);
  ASSERT_TRUE(c->Collect(host.pass).has_value());
  // Unlike a root refusal, this failure is not remembered, so the second pass asks again.
  EXPECT_EQ(host.runner.CountCalls(kDaemon), 2);
}

// The switch needs both halves: the plain command fails and sudo answers. From then on the
// collector goes straight to sudo, and a later sudo failure does not bring the plain command back.
TEST(LinuxMultipathCollectorTest, PlainCommandFailingAndSudoWorkingSwitchesForGood) {
  FakeHost host;
  host.StandardMachine();
  host.runner.SetFailure(kPlain, "exit status 1");
  host.runner.Set(kSudo, Fixture("multipath/multipath_ll"));
  LogCapture logs;
  auto c = host.Collector(logs.Get("linux_multipath"));
  auto r = c->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(nlohmann::json::parse(Value(*r, "health_status"))["status"], "error");
  EXPECT_NE(logs.Out().find("[INFO] [linux_multipath] multipath -ll requires sudo, using "
                            "'sudo -n multipath -ll' from now on\n"),
            std::string::npos)
      << logs.Out();

  // Later passes use sudo at once, even if the plain command would work.
  host.runner.Set(kPlain, "");
  for (int pass = 0; pass < 2; ++pass) {
    host.clock.Advance(20min);
    auto again = c->Collect(host.pass);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(Value(*again, "MULTILIN"), "<absent>");
  }
  EXPECT_EQ(host.runner.CountCalls(kPlain), 1);
  // One call from the switching pass and two from the loop.
  EXPECT_EQ(host.runner.CountCalls(kSudo), 3);

  // When sudo fails later, the topology is unreadable (and sudo stays).
  host.runner.SetFailure(kSudo, "exit status 1");
  host.clock.Advance(20min);
  auto failed = c->Collect(host.pass);
  // An unreadable topology does not fail the pass; it is reported as "unknown", and MULTILIN is
  // left out so that no map data stands beside it.
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(Value(*failed, "health_status"),
            R"({"components":{"Multipath":{"reason":"cannot read multipath topology",)"
            R"("status":"unknown"}},"data":"Multipath: cannot read multipath topology",)"
            R"("status":"unknown"})");
  EXPECT_EQ(Value(*failed, "MULTILIN"), "<absent>");
  EXPECT_NE(logs.Err().find("[WARN] [linux_multipath] Failed to execute 'sudo -n multipath -ll': "
                            "command execution failed: exit status 1\n"),
            std::string::npos)
      << logs.Err();
  EXPECT_EQ(host.runner.CountCalls(kPlain), 1);
}

TEST(LinuxMultipathCollectorTest, UnreadableTopology) {
  struct Case {
    std::string name;
    bool sudo_on_path;
    // Holds for the first pass only; the count is compared before the second one starts.
    int sudo_calls;
  };
  const std::vector<Case> cases = {
      {"sudo fails too", true, 1},
      {"no sudo", false, 0},
  };
  for (const Case& tc : cases) {
    FakeHost host;
    host.StandardMachine();
    // Without sudo on PATH the command is not even started, hence zero calls rather than one
    // failed call.
    if (!tc.sudo_on_path) host.on_path.erase("sudo");
    host.runner.SetFailure(kPlain, "exit status 1");
    host.runner.SetFailure(kSudo, "exit status 1");
    auto c = host.Collector();
    auto r = c->Collect(host.pass);
    ASSERT_TRUE(r.has_value()) << tc.name;
    EXPECT_EQ(nlohmann::json::parse(Value(*r, "health_status"))["components"]["Multipath"],
              nlohmann::json::parse(
                  R"({"status":"unknown","reason":"cannot read multipath topology"})"))
        << tc.name;
    EXPECT_EQ(Value(*r, "MULTILIN"), "<absent>") << tc.name;
    // No disk is excluded as a multipath member.
    auto table = nlohmann::json::parse(Value(*r, "disk_table"));
    // Nine rows against six in the full pass: the member list comes from the topology, so without
    // it the paths are listed like ordinary disks.
    EXPECT_EQ(table.size(), 9u) << tc.name;
    EXPECT_EQ(table["1"]["path_disk"], "sdb") << tc.name;
    EXPECT_EQ(host.runner.CountCalls(kSudo), tc.sudo_calls) << tc.name;

    // sudo was not adopted: the next pass tries the plain command first again.
    host.clock.Advance(20min);
    ASSERT_TRUE(c->Collect(host.pass).has_value());
    EXPECT_EQ(host.runner.CountCalls(kPlain), 2) << tc.name;
  }
}

// A missing tool is a healthy answer, "ok" with no multipath devices, unlike a tool that fails,
// which gives "unknown". The runner could still answer multipath -ll, so the zero counts come from
// the PATH check alone.
TEST(LinuxMultipathCollectorTest, NoMultipathTool) {
  FakeHost host;
  host.StandardMachine();
  host.on_path.clear();
  auto r = host.Collector()->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  // Nothing is started to ask a daemon that is not installed.
  EXPECT_EQ(host.runner.CountCalls(kDaemon), 0);
  EXPECT_EQ(Value(*r, "health_status"),
            R"({"components":{"Multipath":{"reason":"no multipath devices","status":"ok"}},)"
            R"("data":"Multipath: no multipath devices","status":"ok"})");
  EXPECT_EQ(Value(*r, "MULTILIN"), "<absent>");
  EXPECT_EQ(host.runner.CountCalls(kPlain), 0);
  EXPECT_EQ(host.runner.CountCalls(kSudo), 0);
  EXPECT_NE(Value(*r, "disk_table").find(R"("path_disk":"sdb")"), std::string::npos);
}

// Skipped passes succeed with empty configurations rather than an error. The boundary is
// inclusive: 19 minutes after the last working pass nothing runs, 20 minutes after it the commands
// run again.
TEST(LinuxMultipathCollectorTest, TwoPassesWithinTwentyMinutesRunNothing) {
  FakeHost host;
  host.StandardMachine();
  auto c = host.Collector();
  ASSERT_TRUE(c->Collect(host.pass).has_value());
  const size_t calls = host.runner.calls().size();
  for (auto at : {1min, 19min}) {
    host.clock.Set(kStart + at);
    auto r = c->Collect(host.pass);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->configurations.empty()) << at.count();
    EXPECT_EQ(host.runner.calls().size(), calls) << at.count();
  }
  host.clock.Set(kStart + 20min);
  auto r = c->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->configurations.empty());
  EXPECT_GT(host.runner.calls().size(), calls);
  // A clock set back does not stall the collector.
  host.clock.Set(kStart + 5min);
  // The last working pass was at 20 minutes, so the elapsed time is now -15 minutes; a plain "less
  // than 20" test would skip until the clock caught up.
  auto back = c->Collect(host.pass);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->configurations.empty());
}

// The pass cannot do without the disk list: when this command fails, Collect returns the error
// before any other command runs. The failed attempt still starts the twenty-minute wait, so a
// broken lsblk is not retried on every call.
TEST(LinuxMultipathCollectorTest, LsblkFailingFailsThePassAndWaits) {
  FakeHost host;
  host.StandardMachine();
  host.runner.SetFailure(kLsblkDisks, "exit status 32");
  LogCapture logs;
  auto c = host.Collector(logs.Get("linux_multipath"));
  auto r = c->Collect(host.pass);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "command execution failed: exit status 32");
  EXPECT_NE(logs.Err().find("[ERROR] [linux_multipath] Failed to execute lsblk command: command "
                            "execution failed: exit status 32\n"),
            std::string::npos)
      << logs.Err();
  EXPECT_EQ(host.runner.calls(), (std::vector<std::string>{kLsblkDisks}));
  host.runner.Set(kLsblkDisks, Fixture("multipath/lsblk_disks"));
  host.clock.Advance(19min);
  ASSERT_TRUE(c->Collect(host.pass).has_value());
  EXPECT_EQ(host.runner.CountCalls(kLsblkDisks), 1);
  host.clock.Advance(1min);
  ASSERT_TRUE(c->Collect(host.pass).has_value());
  EXPECT_EQ(host.runner.CountCalls(kLsblkDisks), 2);
}

// The second lsblk call is optional by contrast: only disk_wwn_topo is lost. The WWN list in
// HostState is still filled, so it does not depend on that call.
TEST(LinuxMultipathCollectorTest, FailingWwnTopologyIsLeftOut) {
  FakeHost host;
  host.StandardMachine();
  host.runner.SetFailure(kLsblkPairs, "exit status 1");
  LogCapture logs;
  auto r = host.Collector(logs.Get("linux_multipath"))->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Value(*r, "disk_wwn_topo"), "<absent>");
  EXPECT_NE(Value(*r, "disk_table"), "<absent>");
  EXPECT_NE(Value(*r, "health_status"), "<absent>");
  EXPECT_NE(logs.Err().find("[ERROR] [linux_multipath] disk_wwn_topo collection failed: failed "
                            "to execute lsblk: command execution failed: exit status 1\n"),
            std::string::npos)
      << logs.Err();
  EXPECT_EQ(host.state.GetDiskWWNs(),
            (std::vector<std::string>{"5000c500a1b2c3d4", "002538b471b2c3d4"}));
}

TEST(LinuxMultipathCollectorTest, HealthDocumentOnlyWhenTheRecordHasOne) {
  FakeHost host;
  host.StandardMachine();
  // Another check's component is part of the same document.
  (void)host.state.Health().Set("Raid", HealthComponent{"warning", "degraded md0"});
  // The Raid component must be set before Collect, since the document is put together during the
  // pass. Its "warning" does not lower the overall "error", the worse of the two, and its reason
  // follows Multipath's in data.
  auto r = host.Collector()->Collect(host.pass);
  ASSERT_TRUE(r.has_value());
  auto health = nlohmann::json::parse(Value(*r, "health_status"));
  EXPECT_EQ(health["status"], "error");
  EXPECT_EQ(health["data"],
            "Multipath: Critical: mpathb; Warning: mpatha, mpathc; Raid: degraded md0");
}

}  // namespace
}  // namespace vestro
