#include "agent/system/linux/filesystem_collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro {
namespace {

namespace fs = std::filesystem;
using ::vestro::testing::CaptureFd;
using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;

constexpr char kHost[] = "Linux_5f3c9a";

// A directory tree standing in for the directories of PATH.
struct BinTree {
  TempDir dir;

  // An executable regular file at `rel`.
  std::string Program(const std::string& rel) {
    std::string path = dir.Write(rel, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
  }
  // A symbolic link at `rel` pointing to `target` (as written).
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(dir.Join(rel)).parent_path());
    fs::create_symlink(target, dir.Join(rel));
  }
  std::string Dir(const std::string& rel) const { return dir.Join(rel); }
};

struct FakeHost {
  FakeCommandRunner runner;
  HostContext ctx;
  FakeHost() { ctx.runner = &runner; }
};

std::string Join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::map<std::string, std::string> Metrics(const CollectResult& r,
                                           const std::string& id) {
  std::map<std::string, std::string> out;
  const MetricSet* set = r.metrics.GetEntity(id);
  if (set == nullptr) return out;
  for (const auto& [name, metric] : set->metrics()) out[name] = metric->Value;
  return out;
}

// --- choosing the df command ---------------------------------------------------

TEST(DfCommandTest, BusyboxOnlyWhenTheFoundDfResolvesToIt) {
  BinTree t;
  // A plain coreutils df.
  t.Program("plain/bin/df");
  // df -> ../../alt/df -> ../bb/bin/busybox: a chain of two links.
  t.Program("chain/bb/bin/busybox");
  t.Link("chain/alt/df", "../bb/bin/busybox");
  t.Link("chain/usr/bin/df", "../../alt/df");
  // A link whose own name says busybox but which ends at coreutils.
  t.Program("fake/coreutils/df");
  t.Link("fake/bin/busybox-df", "../coreutils/df");
  t.Link("fake/usr/bin/df", "../../bin/busybox-df");

  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {t.Dir("plain/bin"), "df -klP"},
      {t.Dir("chain/usr/bin"), "df -kP"},
      {t.Dir("fake/usr/bin"), "df -klP"},
      // The first directory holding df decides.
      {t.Dir("plain/bin") + ":" + t.Dir("chain/usr/bin"), "df -klP"},
      {t.Dir("chain/usr/bin") + ":" + t.Dir("plain/bin"), "df -kP"},
  };
  for (const Case& c : cases) {
    auto cmd = DfCommandFor(c.path);
    ASSERT_TRUE(cmd.has_value()) << c.path << ": " << cmd.error().message;
    EXPECT_EQ(Join(*cmd), c.want) << c.path;
  }
}

TEST(DfCommandTest, LookupSkipsDirectoriesAndFilesThatCannotRun) {
  BinTree t;
  fs::create_directories(t.Dir("a/df"));    // a directory named df
  t.dir.Write("b/df", "not executable\n");  // mode 0644
  t.Program("c/df");
  auto found = LookPath("df", t.Dir("a") + ":" + t.Dir("b") + "::" + t.Dir("c"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, t.Dir("c") + "/df");
}

TEST(DfCommandTest, MissingDfIsTheLookupError) {
  BinTree t;
  t.Program("bin/ls");
  auto cmd = DfCommandFor(t.Dir("bin") + ":" + t.Dir("nonexistent"));
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error().message, "exec: \"df\": executable file not found in $PATH");
  EXPECT_FALSE(DfCommandFor("").has_value());
}

// --- Collect -----------------------------------------------------------------

TEST(LinuxFilesystemCollectorTest, Identity) {
  FakeHost host;
  auto c = NewLinuxFilesystemCollector(host.ctx, kHost);
  EXPECT_EQ(c->Name(), "linux_fs");
  EXPECT_EQ(c->GetEntityType(), "filesystem");
  EXPECT_TRUE(c->TryInit().has_value());
}

TEST(LinuxFilesystemCollectorTest, BusyboxHostRunsDfWithoutTheLocalFlag) {
  BinTree t;
  t.Program("bb/busybox");
  t.Link("sbin/df", "../bb/busybox");
  FakeHost host;
  host.runner.Set("df -kP", Fixture("filesystem/df_kP_busybox"));
  auto c =
      NewLinuxFilesystemCollector(host.ctx, kHost, GetLogger("linux_filesystem"), t.Dir("sbin"));
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(host.runner.calls(), std::vector<std::string>{"df -kP"});
  // overlay and shm are left out; tmpfs on /dev ("/dev" without a slash),
  // the bind-mounted /etc/hosts and /proc/acpi stay.
  std::vector<std::string> labels;
  for (const Architecture& a : r->architectures) labels.push_back(a.GetLabel());
  EXPECT_EQ(labels, (std::vector<std::string>{"/dev", "/etc/hosts", "/proc/acpi"}));
}

TEST(LinuxFilesystemCollectorTest, ReportsEveryKeptFilesystem) {
  BinTree t;
  t.Program("bin/df");
  FakeHost host;
  host.runner.Set("df -klP", Fixture("filesystem/df_klP_ubuntu"));
  auto c =
      NewLinuxFilesystemCollector(host.ctx, kHost, GetLogger("linux_filesystem"), t.Dir("bin"));
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(host.runner.calls(), std::vector<std::string>{"df -klP"});

  const std::string root = std::string(kHost) + "_d79dd925c9_0ff313c230";
  const std::string tmp = std::string(kHost) + "_cb6925acad_580181600e";
  std::map<std::string, std::string> want_root = {
      {"filesystem", "/dev/nvme0n1p2"}, {"fs_total", "502392610816"}, {"fs_used", "192158023680"},
      {"fs_available", "284594651136"}, {"fs_usage", "41"},           {"mount_point", "/"},
  };
  EXPECT_EQ(Metrics(*r, root), want_root);
  std::map<std::string, std::string> want_tmp = {
      {"filesystem", "tmpfs"},         {"fs_total", "17179869184"}, {"fs_used", "0"},
      {"fs_available", "17179869184"}, {"fs_usage", "0"},           {"mount_point", "/tmp"},
  };
  EXPECT_EQ(Metrics(*r, tmp), want_tmp);
  EXPECT_EQ(r->metrics.Size(), (std::pair<size_t, size_t>{4, 24}));

  EXPECT_EQ(r->configurations.GetValue(root, "filesystem"), "/dev/nvme0n1p2");
  EXPECT_EQ(r->configurations.GetValue(root, "mount_point"), "/");
  EXPECT_EQ(r->configurations.GetValue(tmp, "mount_point"), "/tmp");
  EXPECT_EQ(r->configurations.GetValue(kHost, "FS"),
            R"({"0":{"available":"1.56","label":"tmpfs","mounted_on":"/run","total":"1.56",)"
            R"("usage":"1","used":"0.00"},)"
            R"("1":{"available":"265.05","label":"/dev/nvme0n1p2","mounted_on":"/",)"
            R"("total":"467.89","usage":"41","used":"178.96"},)"
            R"("5":{"available":"0.49","label":"/dev/nvme0n1p1","mounted_on":"/boot/efi",)"
            R"("total":"0.50","usage":"2","used":"0.01"},)"
            R"("9":{"available":"16.00","label":"tmpfs","mounted_on":"/tmp","total":"16.00",)"
            R"("usage":"0","used":"0.00"}})");
  EXPECT_EQ(r->configurations.size(), 5u);

  ASSERT_EQ(r->architectures.size(), 4u);
  const Architecture& a = r->architectures[1];
  EXPECT_EQ(a.GetItemID(), root);
  EXPECT_EQ(a.GetLabel(), "/");
  EXPECT_EQ(a.GetObjectID(), "linux");
  EXPECT_EQ(a.GetHWType(), "linux");
  EXPECT_EQ(a.GetSubsystem(), "fs");
  EXPECT_EQ(a.GetAgentType(), "linux");
  EXPECT_EQ(a.GetParents(), std::vector<std::string>{kHost});
  EXPECT_TRUE(a.GetChildren().empty());
  EXPECT_EQ(r->architectures[3].GetItemID(), tmp);
}

TEST(LinuxFilesystemCollectorTest, TableIsKeyedByTheRowNumbersOfTheKeptRows) {
  BinTree t;
  t.Program("bin/df");
  FakeHost host;
  host.runner.Set("df -klP", Fixture("filesystem/df_rownumbers"));
  auto c =
      NewLinuxFilesystemCollector(host.ctx, kHost, GetLogger("linux_filesystem"), t.Dir("bin"));
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  auto table = nlohmann::json::parse(*r->configurations.GetValue(kHost, "FS"));
  std::vector<std::string> keys;
  for (const auto& [key, row] : table.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "3"}));
  EXPECT_EQ(table["3"]["mounted_on"], "/data");
  EXPECT_EQ(table["3"]["label"], "/dev/sdb1");
  EXPECT_EQ(table["3"]["total"], "98.31");
  EXPECT_EQ(table["3"]["used"], "50.00");
  EXPECT_EQ(table["3"]["available"], "43.29");
  EXPECT_EQ(table["3"]["usage"], "54");
}

TEST(LinuxFilesystemCollectorTest, OddRowsAndTheirDebugLines) {
  BinTree t;
  t.Program("bin/df");
  FakeHost host;
  host.runner.Set("df -klP", Fixture("filesystem/df_odd_rows"));
  LogCapture logs({"linux_filesystem"});
  auto c = NewLinuxFilesystemCollector(host.ctx, kHost, logs.Get("linux_filesystem"), t.Dir("bin"));
  CaptureFd out(1);
  auto r = c->Collect();
  std::string console = out.Finish();
  ASSERT_TRUE(r.has_value());

  std::vector<std::string> mounts;
  for (const Architecture& a : r->architectures) mounts.push_back(a.GetLabel());
  // "-" values and a total of "0" are left out; "00", a mount point cut at
  // its blank, /dev/sr10 and a garbled size column are reported.
  EXPECT_EQ(mounts,
            (std::vector<std::string>{"/mnt/zeros", "/mnt/My", "/mnt/disc", "/mnt/garbled"}));
  const std::string garbled = FilesystemItemId(kHost, "/mnt/garbled", "/dev/sdg1");
  EXPECT_EQ(Metrics(*r, garbled)["fs_total"], "0");
  EXPECT_EQ(Metrics(*r, garbled)["fs_used"], "1048576");
  EXPECT_NE(console.find("Error converting KB to Bytes:"), std::string::npos);
  EXPECT_NE(console.find("Error converting KB to GB:"), std::string::npos);

  const std::string log = logs.Out();
  EXPECT_NE(log.find("[DEBUG] [linux_filesystem] Skipping filesystem: /mnt/unknown\n"),
            std::string::npos);
  EXPECT_NE(log.find("[DEBUG] [linux_filesystem] Row: /dev/sdc1         10485760    -     -"
                     "      - /mnt/unknown\n"),
            std::string::npos);
  EXPECT_NE(log.find("[DEBUG] [linux_filesystem] Didn't pass check for missing values\n"),
            std::string::npos);
  EXPECT_NE(log.find("[DEBUG] [linux_filesystem] Skipping filesystem: /mnt/empty\n"),
            std::string::npos);
  EXPECT_NE(log.find("[DEBUG] [linux_filesystem] Didn't pass check for zero values\n"),
            std::string::npos);
  EXPECT_NE(log.find("fewer than six fields: /dev/mapper/vg0-lv_home\n"), std::string::npos);
  EXPECT_TRUE(logs.Err().empty());
}

TEST(LinuxFilesystemCollectorTest, SkipChecksLogTheValueThatHit) {
  BinTree t;
  t.Program("bin/df");
  FakeHost host;
  host.runner.Set("df -klP", Fixture("filesystem/df_klP_ubuntu"));
  LogCapture logs({"linux_filesystem"});
  auto c = NewLinuxFilesystemCollector(host.ctx, kHost, logs.Get("linux_filesystem"), t.Dir("bin"));
  ASSERT_TRUE(c->Collect().has_value());
  const std::string log = logs.Out();
  for (const char* line : {
           "Skipping filesystem: /dev/sr0\n",
           "Didn't pass shouldSkip first check\n",
           "Skipping filesystem: /run/lock\n",
           "Didn't pass shouldSkip second check\n",
           "Row: /dev/loop12          76544     76544         0     100% /snap/lxd/29351\n",
       }) {
    EXPECT_NE(log.find(std::string("[DEBUG] [linux_filesystem] ") + line), std::string::npos)
        << line;
  }
}

TEST(LinuxFilesystemCollectorTest, ItemIdsAreStableAcrossPasses) {
  BinTree t;
  t.Program("bin/df");
  FakeHost host;
  host.runner.Set("df -klP", Fixture("filesystem/df_klP_ubuntu"));
  auto c =
      NewLinuxFilesystemCollector(host.ctx, kHost, GetLogger("linux_filesystem"), t.Dir("bin"));
  auto first = c->Collect();
  auto second = c->Collect();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->metrics.GetAllEntities(), second->metrics.GetAllEntities());
  EXPECT_EQ(first->metrics.GetAllEntities().size(), 4u);
  // A second collector for the same host names them the same way.
  auto other =
      NewLinuxFilesystemCollector(host.ctx, kHost, GetLogger("linux_filesystem"), t.Dir("bin"));
  auto third = other->Collect();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(first->metrics.GetAllEntities(), third->metrics.GetAllEntities());
}

TEST(LinuxFilesystemCollectorTest, NoKeptRowGivesAnEmptyTable) {
  BinTree t;
  t.Program("bin/df");
  FakeHost host;
  host.runner.Set("df -klP",
                  "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                  "/dev/loop0 65536 65536 0 100% /snap/core20/2318");
  auto c =
      NewLinuxFilesystemCollector(host.ctx, kHost, GetLogger("linux_filesystem"), t.Dir("bin"));
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->configurations.GetValue(kHost, "FS"), "{}");
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_TRUE(r->architectures.empty());
}

TEST(LinuxFilesystemCollectorTest, FailuresFailThePass) {
  BinTree t;
  t.Program("bin/df");
  t.Program("empty/ls");
  struct Case {
    std::string path;
    bool df_fails;
    std::string error;
    std::string log;
  };
  const std::vector<Case> cases = {
      {t.Dir("empty"), false, "exec: \"df\": executable file not found in $PATH",
       "[ERROR] [linux_filesystem] Error getting df command: exec: \"df\": executable file not "
       "found in $PATH\n"},
      {t.Dir("bin"), true, "command execution failed: exit status 1",
       "[ERROR] [linux_filesystem] Failed to execute df command: command execution failed: exit "
       "status 1\n"},
  };
  for (const Case& c : cases) {
    FakeHost host;
    if (c.df_fails) host.runner.SetFailure("df -klP");
    LogCapture logs;
    auto collector =
        NewLinuxFilesystemCollector(host.ctx, kHost, logs.Get("linux_filesystem"), c.path);
    auto r = collector->Collect();
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_NE(logs.Err().find(c.log), std::string::npos) << logs.Err();
  }
}

}  // namespace
}  // namespace vestro
