#include "agent/system/linux/filesystem_collector.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_command_runner.h"
#include "support/test_support.h"
#include "system/linux/filesystem_fixture.h"

namespace vestro {
namespace {

namespace fs = std::filesystem;
using ::vestro::testing::CaptureFd;
using ::vestro::testing::FakeCommandRunner;
using ::vestro::testing::Fixture;
using ::vestro::testing::FixturePath;
using ::vestro::testing::LoadNativeFs;
using ::vestro::testing::LogCapture;
using ::vestro::testing::NativeFsFixture;
using ::vestro::testing::TempDir;

constexpr char kHost[] = "Linux_5f3c9a";

// The search restarts one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// A directory tree standing in for the directories of PATH.
struct BinTree {
  TempDir dir;

  // An executable regular file at `rel`.
  std::string Program(const std::string& rel) {
    std::string path = dir.Write(rel, "#!/bin/sh\n");
    // The mode becomes 0750. The execute bits matter, as LookPath passes over a df that cannot be
    // run.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
  }
  // A symbolic link at `rel` pointing to `target` (as written).
  void Link(const std::string& rel, const std::string& target) {
    // create_symlink does not make missing directories, so the parent has to exist first. The
    // target is not checked and may be created later.
    fs::create_directories(fs::path(dir.Join(rel)).parent_path());
    fs::create_symlink(target, dir.Join(rel));
  }
  std::string Dir(const std::string& rel) const { return dir.Join(rel); }
};

// ctx points at the runner in the same object, so a FakeHost must stay where it was built and not
// be copied or moved.
struct FakeHost {
  FakeCommandRunner runner;
  HostContext ctx;
  FakeHost() { ctx.runner = &runner; }
};

// Turns {"df", "-klP"} into "df -klP", the form in which the fake runner keys and records
// commands.
std::string Join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// An unknown id gives an empty map rather than a null dereference, so a missing entity shows up as
// a failed comparison.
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
  // Relative targets are resolved from the directory of the link: from chain/alt this one reaches
  // chain/bb/bin/busybox, and the next, from chain/usr/bin, reaches chain/alt/df.
  t.Link("chain/alt/df", "../bb/bin/busybox");
  t.Link("chain/usr/bin/df", "../../alt/df");
  // A link whose own name says busybox but which ends at coreutils.
  t.Program("fake/coreutils/df");
  // Only the end of the chain may count. Matching "busybox" in any link name on the way would
  // wrongly choose "df -kP" for this tree.
  t.Link("fake/bin/busybox-df", "../coreutils/df");
  t.Link("fake/usr/bin/df", "../../bin/busybox-df");

  struct Case {
    std::string path;
    std::string want;
  };
  // The two forms differ in -l, which limits df to local filesystems and is dropped when the
  // program behind the name is busybox.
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
  // Entry a holds a directory called df, b a file without execute permission, and the third entry
  // is empty. None of them may end the search before c is reached.
  auto found = LookPath("df", t.Dir("a") + ":" + t.Dir("b") + "::" + t.Dir("c"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, t.Dir("c") + "/df");
}

TEST(DfCommandTest, MissingDfIsTheLookupError) {
  BinTree t;
  t.Program("bin/ls");
  // A search directory that does not exist is passed over like one without df, so the error names
  // the program and not the directory.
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
  // Only the form without -l is given an answer, and the recorded calls below confirm that it was
  // the one run.
  host.runner.Set("df -kP", Fixture("filesystem/df_kP_busybox"));
  // The last argument is the search path used in place of PATH, which keeps the machine's own df
  // out of the test.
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

  // The ids are spelled out instead of being computed with FilesystemItemId, so a change to the id
  // scheme fails here even though the function and the collector would still agree.
  const std::string root = std::string(kHost) + "_d79dd925c9_0ff313c230";
  const std::string tmp = std::string(kHost) + "_cb6925acad_580181600e";
  // Byte values are df's 1024-byte blocks times 1024: 490617784 blocks give 502392610816. The
  // usage is df's own column, used over used plus available, rounded up: 192158023680 /
  // 476752674816 is 40.3 %, shown as 41.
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
  // Four entities with six metrics each make 24.
  EXPECT_EQ(r->metrics.Size(), (std::pair<size_t, size_t>{4, 24}));

  EXPECT_EQ(r->configurations.GetValue(root, "filesystem"), "/dev/nvme0n1p2");
  EXPECT_EQ(r->configurations.GetValue(root, "mount_point"), "/");
  EXPECT_EQ(r->configurations.GetValue(tmp, "mount_point"), "/tmp");
  // The host carries one table of all kept filesystems as JSON text. Its sizes are in units of
  // 2^30 bytes with two decimals, so 502392610816 becomes "467.89". The keys 0, 1, 5 and 9 are row
  // numbers of the df output, and the gaps are rows that were left out.
  EXPECT_EQ(r->configurations.GetValue(kHost, "FS"),
            R"({"0":{"available":"1.56","label":"tmpfs","mounted_on":"/run","total":"1.56",)"
            R"("usage":"1","used":"0.00"},)"
            R"("1":{"available":"265.05","label":"/dev/nvme0n1p2","mounted_on":"/",)"
            R"("total":"467.89","usage":"41","used":"178.96"},)"
            R"("5":{"available":"0.49","label":"/dev/nvme0n1p1","mounted_on":"/boot/efi",)"
            R"("total":"0.50","usage":"2","used":"0.01"},)"
            R"("9":{"available":"16.00","label":"tmpfs","mounted_on":"/tmp","total":"16.00",)"
            R"("usage":"0","used":"0.00"}})");
  // Four filesystems plus the host itself, which carries the FS table.
  EXPECT_EQ(r->configurations.size(), 5u);

  ASSERT_EQ(r->architectures.size(), 4u);
  // Topology follows the df rows without the gaps: /run, /, /boot/efi, /tmp. Root is therefore
  // entry 1 and /tmp entry 3, although its table key is "9".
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
  // nlohmann::json iterates object keys in string order, not in numeric or insertion order. With
  // these one-digit keys the two agree; "10" would come before "2".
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
  // The tests that read DEBUG lines pass the logger's name here, while the others construct
  // LogCapture without it.
  LogCapture logs({"linux_filesystem"});
  auto c = NewLinuxFilesystemCollector(host.ctx, kHost, logs.Get("linux_filesystem"), t.Dir("bin"));
  // Conversion errors are written to standard output and not to the logger, so descriptor 1 is
  // captured around Collect. Finish comes before the first assertion that can leave the test.
  CaptureFd out(1);
  auto r = c->Collect();
  std::string console = out.Finish();
  ASSERT_TRUE(r.has_value());

  std::vector<std::string> mounts;
  for (const Architecture& a : r->architectures) mounts.push_back(a.GetLabel());
  // "-" values and a total of "0" are left out; "00", a mount point with a
  // blank (whole), /dev/sr10 and a garbled size column are reported.
  EXPECT_EQ(mounts,
            (std::vector<std::string>{"/mnt/zeros", "/mnt/My Files", "/mnt/disc", "/mnt/garbled"}));
  const std::string garbled = FilesystemItemId(kHost, "/mnt/garbled", "/dev/sdg1");
  // A size that does not parse becomes 0 and the row stays. The zero check looks at the text of
  // the column, which is why "0" drops a row while "00" and a garbled value do not. The used
  // column is converted on its own: 1024 blocks give 1048576.
  EXPECT_EQ(Metrics(*r, garbled)["fs_total"], "0");
  EXPECT_EQ(Metrics(*r, garbled)["fs_used"], "1048576");
  EXPECT_NE(console.find("Error converting KB to Bytes:"), std::string::npos);
  EXPECT_NE(console.find("Error converting KB to GB:"), std::string::npos);

  const std::string log = logs.Out();
  // A row that is dropped leaves three DEBUG lines: the mount point, the raw df row with its
  // blanks, and the check that failed.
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
  // Odd rows are a matter for DEBUG only; none of them may raise a warning or an error.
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
  // The value logged tells which check hit: the first one names the device, here /dev/sr0, and the
  // second the mount point, here /run/lock.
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
  // Two empty results would also compare equal, so the count makes the comparison above
  // meaningful.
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
  // The only data row is a loop device, which is filtered out. The text also ends without a
  // newline, as the last line of the output may.
  host.runner.Set("df -klP",
                  "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                  "/dev/loop0 65536 65536 0 100% /snap/core20/2318");
  auto c =
      NewLinuxFilesystemCollector(host.ctx, kHost, GetLogger("linux_filesystem"), t.Dir("bin"));
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value());
  // The table is still written as an empty object when nothing is kept, so the property does not
  // vanish from the host.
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
  // One case fails before any command is run, the other when df exits with status 1. The error
  // returned is the bare reason, and the log line puts the failed step in front of it.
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


// --- the in-process reader ------------------------------------------------------

// The reader's system calls answered from a fixture's figures.
MountSyscalls FixtureCalls(const NativeFsFixture& fx, std::atomic<int>* probes = nullptr) {
  // Both lambdas own copies of the fixture's maps, so the fixture may be a temporary. The counter
  // is kept as a pointer and has to outlive the collector.
  return MountSyscalls{
      [figures = fx.probes, probes](const std::string& path) {
        if (probes != nullptr) ++*probes;
        auto it = figures.find(path);
        // A path without figures answers ENOENT to both calls, as if the mount point did not
        // exist.
        return it != figures.end() ? it->second : MountProbe{.stat_error = ENOENT,
                                                             .statvfs_error = ENOENT};
      },
      [links = fx.links](const std::string& path) -> std::optional<std::string> {
        auto it = links.find(path);
        // No value means that the path is not a symbolic link in this fixture.
        if (it == links.end()) return std::nullopt;
        return it->second;
      }};
}

// What a collector result holds, in one comparable form.
struct Summary {
  std::map<std::string, std::map<std::string, std::string>> metrics;
  // Kept as the raw JSON text, so two results are equal only if row keys, number formats and key
  // order match as well.
  std::string fs;
  // Only the number is kept: two results with equally many but different properties would still
  // compare equal on this field.
  size_t properties = 0;
  // One "id label" string per entry in the order reported, so a different order counts as a
  // difference.
  std::vector<std::string> topology;
  bool operator==(const Summary&) const = default;
};

// The table is looked up under kHost, so only results of collectors made for that host can be
// summarized. A missing table becomes an empty string.
Summary Summarize(const CollectResult& r) {
  Summary s;
  for (const std::string& id : r.metrics.GetAllEntities()) s.metrics[id] = Metrics(r, id);
  s.fs = r.configurations.GetValue(kHost, "FS").value_or("");
  s.properties = r.configurations.size();
  for (const Architecture& a : r.architectures) s.topology.push_back(a.GetItemID() + " " + a.GetLabel());
  return s;
}

// The reader over a fixture host gives the collector the metrics, properties
// and topology the command gives over the df output of the same host state,
// in both forms; the reader starts no process. The command reads what df's
// text leaves in doubt with the same mount table.
TEST(LinuxFilesystemCollectorTest, ReaderReportsWhatTheCommandReports) {
  BinTree t;
  t.Program("coreutils/df");
  t.Program("bb/busybox");
  t.Link("busybox/df", "../bb/busybox");
  // An empty mountinfo means that the table comes from the loaded fixture and is written to a
  // temporary /proc. For those cases df stays empty as well, because the fixture brings its own
  // output.
  struct Case {
    std::string fixture, form;
    std::string mountinfo;  // a /proc root holding 1/mountinfo
    std::string df;         // the command's output
    size_t reported;
  };
  const std::vector<Case> cases = {
      // The end-to-end fixture host and its fake df.
      {"fixture_host", "klP", FixturePath("host/proc"), Fixture("filesystem/df_klP_ubuntu"), 4},
      {"mixed", "klP", "", "", 8},
      {"mixed", "kP", "", "", 10},
      {"this_host", "klP", "", "", 3},
      // Blanks, a tab and a backslash in names, and names holding figures.
      {"names", "klP", "", "", 10},
      {"names", "kP", "", "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + " -" + c.form);
    // fixture_host is put together by hand from the probes file and the df text of its case; the
    // other fixtures are loaded whole for the given form.
    NativeFsFixture fx = c.fixture == "fixture_host" ? NativeFsFixture{} : LoadNativeFs(c.fixture, c.form);
    if (c.fixture == "fixture_host") {
      fx.probes = ::vestro::testing::ParseProbes(Fixture("filesystem/native/fixture_host/statvfs"));
      fx.df = c.df;
    }
    TempDir proc;
    std::string proc_root = c.mountinfo;
    if (proc_root.empty()) {
      proc.Write("1/mountinfo", fx.mountinfo);
      proc_root = proc.path().string();
    }
    // The search path decides the form: the busybox link leads to "-kP" and the plain program to
    // "-klP". Both collectors get the same one, otherwise they would not cover the same
    // filesystems.
    const std::string search = t.Dir(c.form == "kP" ? "busybox" : "coreutils");
    HostPaths paths = HostPaths().With(HostPaths::kProc, proc_root);

    FakeHost reader_host;
    reader_host.ctx.paths = &paths;
    reader_host.ctx.use_commands = false;
    auto reader = NewLinuxFilesystemCollector(reader_host.ctx, kHost, GetLogger("linux_filesystem"),
                                              search, FixtureCalls(fx));
    auto by_reader = reader->Collect();
    ASSERT_TRUE(by_reader.has_value()) << by_reader.error().message;
    EXPECT_TRUE(reader_host.runner.calls().empty());

    FakeHost command_host;
    command_host.ctx.paths = &paths;
    // The runner knows just the form under test.
    command_host.runner.Set("df -" + c.form, fx.df);
    auto command = NewLinuxFilesystemCollector(command_host.ctx, kHost,
                                               GetLogger("linux_filesystem"), search);
    auto by_command = command->Collect();
    ASSERT_TRUE(by_command.has_value()) << by_command.error().message;

    EXPECT_EQ(Summarize(*by_reader), Summarize(*by_command));
    // Equality alone would also hold if both sides dropped the same mounts, so the number is
    // pinned too. For "mixed" it is 8 with -l and 10 without.
    EXPECT_EQ(by_reader->architectures.size(), c.reported);
  }
}

// Two tmpfs mounts at "/x y" (8 MiB) and "/x z" (16 MiB), a device "my dev"
// and the rest of the "names" host (a tab, a backslash, blanks on both
// sides of the figures, names holding figures): on either path every mount
// is an item of its own, under its whole names, with its own figures.
TEST(LinuxFilesystemCollectorTest, HostileNamesGiveItemsOfTheirOwnOnBothPaths) {
  BinTree t;
  t.Program("bin/df");
  const NativeFsFixture fx = LoadNativeFs("names", "klP");
  TempDir proc;
  proc.Write("1/mountinfo", fx.mountinfo);
  HostPaths paths = HostPaths().With(HostPaths::kProc, proc.path().string());
  struct Want {
    std::string device, mount_point, total, used, usage;
  };
  // Splitting at blanks would turn "/x y" and "/x z" into the same "/x". Nothing is used on these
  // mounts, so the available bytes below are compared with the total.
  const std::vector<Want> want = {
      {"tmpfs", "/x y", "8388608", "0", "0"},
      {"tmpfs", "/x z", "16777216", "0", "0"},
      {"my dev", "/data", "4194304", "0", "0"},
      {"/dev/my disk", "/srv/both sides", "2097152", "0", "0"},
      {"tmpfs", "/mnt/back\\slash", "1048576", "0", "0"},
      {"tab\tdev", "/mnt/tab\tx", "1048576", "0", "0"},
      {"odd dev", "/srv/m 1 2 3 4% /y", "1048576", "0", "0"},
      {"dev 1 2 3 4% /z", "/n", "1048576", "0", "0"},
  };
  for (bool use_commands : {false, true}) {
    SCOPED_TRACE(use_commands ? "df" : "reader");
    FakeHost host;
    host.ctx.paths = &paths;
    host.ctx.use_commands = use_commands;
    // The answer is set for the reader's turn as well, and the call count below shows that it is
    // not asked for there.
    host.runner.Set("df -klP", fx.df);
    LogCapture logs;
    auto c = NewLinuxFilesystemCollector(host.ctx, kHost, logs.Get("linux_filesystem"),
                                         t.Dir("bin"), FixtureCalls(fx));
    auto r = c->Collect();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(host.runner.calls().size(), use_commands ? 1u : 0u);
    EXPECT_EQ(r->architectures.size(), 10u);  // with / and /usr
    std::set<std::string> ids;
    for (const Want& w : want) {
      SCOPED_TRACE(w.mount_point);
      const std::string id = FilesystemItemId(kHost, w.mount_point, w.device);
      ids.insert(id);
      // operator[] on this map adds an empty string for a missing name, so an absent metric fails
      // its comparison instead of throwing.
      auto m = Metrics(*r, id);
      EXPECT_EQ(m["filesystem"], w.device);
      EXPECT_EQ(m["mount_point"], w.mount_point);
      EXPECT_EQ(m["fs_total"], w.total);
      EXPECT_EQ(m["fs_used"], w.used);
      EXPECT_EQ(m["fs_available"], w.total);
      EXPECT_EQ(m["fs_usage"], w.usage);
      EXPECT_EQ(r->configurations.GetValue(id, "mount_point"), w.mount_point);
      EXPECT_EQ(r->configurations.GetValue(id, "filesystem"), w.device);
    }
    // A set drops duplicates, so the sizes match only if no two mounts share an id.
    EXPECT_EQ(ids.size(), want.size());
    auto table = nlohmann::json::parse(r->configurations.GetValue(kHost, "FS").value_or("{}"));
    // Rows 0 and 1 belong to / and /usr. 8 MiB is 0.0078 of 2^30 bytes and is written as "0.01".
    EXPECT_EQ(table["2"]["mounted_on"], "/x y");
    EXPECT_EQ(table["2"]["total"], "0.01");
    EXPECT_EQ(table["4"]["label"], "my dev");
    // Nothing was guessed or left out.
    EXPECT_EQ(logs.Err(), "");
  }
}

// What df's text leaves in doubt, without a mount table to tell: the line
// is reported with the shortest device and named in one WARN; a line whose
// names cannot be made out is left out and named in one WARN, its control
// characters escaped. One WARN of each per pass, naming every such line.
TEST(LinuxFilesystemCollectorTest, NamesNotMadeOutAreNamedOncePerPass) {
  BinTree t;
  t.Program("bin/df");
  TempDir empty_proc;  // no mount table here
  HostPaths paths = HostPaths().With(HostPaths::kProc, empty_proc.path().string());
  FakeHost host;
  host.ctx.paths = &paths;
  // "odd dev 1024 0 1024 0% /srv/m 1 2 3 4% /y" has two runs of figures, so the device could be
  // "odd dev" or everything up to "/srv/m". The shortest is taken. The same rule makes the next
  // line device "dev" at "/z 1024 0 1024 0% /n". The literal is split after \x01 because the "de"
  // of "dev" would otherwise be read as further hex digits.
  host.runner.Set("df -klP",
                  std::string("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                              "/dev/sda1 1000 10 990 1% /\n"
                              "my\x01"
                              "dev has no figures at all /mnt/x y\n"
                              "odd dev 1024 0 1024 0% /srv/m 1 2 3 4% /y\n"
                              "dev 1 2 3 4% /z 1024 0 1024 0% /n\n"
                              "/dev/sdb1 a b c d e /mnt/b"));
  LogCapture logs;
  auto c = NewLinuxFilesystemCollector(host.ctx, kHost, logs.Get("linux_filesystem"), t.Dir("bin"));
  for (int pass = 1; pass <= 2; ++pass) {
    auto r = c->Collect();
    ASSERT_TRUE(r.has_value());
    std::vector<std::string> labels;
    for (const Architecture& a : r->architectures) labels.push_back(a.GetLabel());
    EXPECT_EQ(labels,
              (std::vector<std::string>{"/", "/srv/m 1 2 3 4% /y", "/z 1024 0 1024 0% /n"}));
    const std::string err = logs.Err();
    // The captured log grows over both passes, so the expected counts are multiplied by the pass
    // number: 2 warnings after the first, 4 after the second.
    EXPECT_EQ(CountOf(err, "[WARN]"), 2u * pass) << err;
    EXPECT_EQ(CountOf(err,
                      "[WARN] [linux_filesystem] Cannot make out device and mount point in 2 "
                      "df line(s); left out: \"my\\x01dev has no figures at all /mnt/x y\", "
                      "\"/dev/sdb1 a b c d e /mnt/b\"\n"),
              static_cast<size_t>(pass))
        << err;
    EXPECT_EQ(CountOf(err,
                      "[WARN] [linux_filesystem] 2 df line(s) read more than one way, and "
                      "the mount table does not tell which is right; reported with the "
                      "shortest device name: \"odd dev 1024 0 1024 0% /srv/m 1 2 3 4% /y\", "
                      "\"dev 1 2 3 4% /z 1024 0 1024 0% /n\"\n"),
              static_cast<size_t>(pass))
        << err;
  }
}

// A mount table line the reader cannot read is left out, as df leaves it
// out, and named in one WARN per pass.
TEST(LinuxFilesystemCollectorTest, ReaderNamesMountTableLinesItCannotRead) {
  BinTree t;
  t.Program("bin/df");
  TempDir proc;
  // The second line lacks the lone "-" that separates the optional fields from the filesystem
  // type, so it does not parse. The blank line at the end is not counted, as the warning speaks of
  // 1 line. The literal is split because "b" would otherwise extend \x02.
  proc.Write("1/mountinfo",
             "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
             "2 1 8:2 / /a\x02"
             "b rw ext4 /dev/sda2 rw\n"
             "\n");
  HostPaths paths = HostPaths().With(HostPaths::kProc, proc.path().string());
  NativeFsFixture fx;
  // The device number agrees with the 8:1 in the table line for "/".
  fx.probes["/"] =
      MountProbe{.dev = makedev(8, 1), .frsize = 4096, .blocks = 10, .bfree = 5, .bavail = 5};
  FakeHost host;
  host.ctx.paths = &paths;
  host.ctx.use_commands = false;
  LogCapture logs;
  auto c = NewLinuxFilesystemCollector(host.ctx, kHost, logs.Get("linux_filesystem"), t.Dir("bin"),
                                       FixtureCalls(fx));
  auto r = c->Collect();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->architectures.size(), 1u);
  const std::string table = proc.Join("1/mountinfo");
  // Equal first and last positions mean at most one warning; the check that follows proves there
  // is one.
  EXPECT_EQ(logs.Err().find("[WARN]"), logs.Err().rfind("[WARN]")) << logs.Err();
  EXPECT_NE(logs.Err().find("[WARN] [linux_filesystem] " + table +
                            ": 1 line(s) that do not read as a mount, left out: "
                            "\"2 1 8:2 / /a\\x02b rw ext4 /dev/sda2 rw\"\n"),
            std::string::npos)
      << logs.Err();
}

TEST(LinuxFilesystemCollectorTest, MissingMountTableFallsBackToDfForGood) {
  BinTree t;
  t.Program("bin/df");
  TempDir empty_proc;
  HostPaths paths = HostPaths().With(HostPaths::kProc, empty_proc.path().string());
  FakeHost host;
  host.ctx.paths = &paths;
  host.ctx.use_commands = false;
  host.runner.Set("df -klP", Fixture("filesystem/df_klP_ubuntu"));
  std::atomic<int> probes = 0;
  LogCapture logs;
  auto c = NewLinuxFilesystemCollector(host.ctx, kHost, logs.Get("linux_filesystem"), t.Dir("bin"),
                                       FixtureCalls({}, &probes));
  // Without a mount table the reader gives way to df within the same pass, so this first result is
  // already complete.
  auto first = c->Collect();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->architectures.size(), 4u);
  // The table appears later: the command stays.
  empty_proc.Write("1/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
  ASSERT_TRUE(c->Collect().has_value());
  // Both passes ran df even though the table was there for the second: the switch is made once and
  // kept for the life of the collector.
  EXPECT_EQ(host.runner.calls(), (std::vector<std::string>{"df -klP", "df -klP"}));
  // The reader gave up before asking for figures of any mount.
  EXPECT_EQ(probes.load(), 0);
  const std::string table = empty_proc.Join("1/mountinfo");
  EXPECT_NE(logs.Err().find("[WARN] [linux_filesystem] Cannot read " + table + " (open " + table +
                            ": no such file or directory); using `df` instead\n"),
            std::string::npos)
      << logs.Err();
  // The second pass does not repeat the warning.
  EXPECT_EQ(logs.Err().find("WARN"), logs.Err().rfind("WARN"));  // once
}

TEST(LinuxFilesystemCollectorTest, UseCommandsRunsDfAndAnUnreadableMountIsLeftOut) {
  BinTree t;
  t.Program("bb/busybox");
  t.Link("sbin/df", "../bb/busybox");
  TempDir proc;
  proc.Write("1/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                            "2 1 0:50 / /stale rw - fuse.sshfs me@host:/srv rw\n");
  HostPaths paths = HostPaths().With(HostPaths::kProc, proc.path().string());
  NativeFsFixture fx;
  fx.probes["/"] = MountProbe{.dev = makedev(8, 1), .frsize = 4096, .blocks = 10, .bfree = 5,
                              .bavail = 5};
  // ENOTCONN from both calls is what a network mount in user space gives once its server process
  // is gone.
  fx.probes["/stale"] = MountProbe{.stat_error = ENOTCONN, .statvfs_error = ENOTCONN};

  for (bool use_commands : {true, false}) {
    SCOPED_TRACE(use_commands);
    FakeHost host;
    host.ctx.paths = &paths;
    host.ctx.use_commands = use_commands;
    host.runner.Set("df -kP", Fixture("filesystem/df_kP_busybox"));
    std::atomic<int> probes = 0;
    LogCapture logs;
    auto c = NewLinuxFilesystemCollector(host.ctx, kHost, logs.Get("linux_filesystem"),
                                         t.Dir("sbin"), FixtureCalls(fx, &probes));
    auto r = c->Collect();
    if (use_commands) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(host.runner.calls(), std::vector<std::string>{"df -kP"});
      // With use_commands set the supplied system calls are not touched.
      EXPECT_EQ(probes.load(), 0);
      continue;
    }
    // df -kP would stat the stale sshfs mount and exit 1, losing every file
    // system of the pass: the reader leaves out only that mount, says so,
    // and does not run df in its place.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->architectures.size(), 1u);
    EXPECT_EQ(r->architectures[0].GetLabel(), "/");
    // A mount that cannot be read is no reason to switch to df; only the missing table in
    // MissingMountTableFallsBackToDfForGood is.
    EXPECT_TRUE(host.runner.calls().empty());
    EXPECT_NE(logs.Err().find("[ERROR] [linux_filesystem] Failed to read filesystem /stale: "
                              "Transport endpoint is not connected; left out of this pass\n"),
              std::string::npos)
        << logs.Err();
  }

  // With nothing else to show, the pass fails with the reason, as df does.
  fx.probes["/"] = MountProbe{.stat_error = EIO, .statvfs_error = EIO};
  FakeHost host;
  host.ctx.paths = &paths;
  host.ctx.use_commands = false;
  LogCapture logs;
  auto c = NewLinuxFilesystemCollector(host.ctx, kHost, logs.Get("linux_filesystem"),
                                       t.Dir("sbin"), FixtureCalls(fx));
  auto r = c->Collect();
  ASSERT_FALSE(r.has_value());
  // The error gives one reason per mount, joined by "; ", so a failed pass still tells which
  // mounts were unreadable.
  EXPECT_EQ(r.error().message,
            "/: Input/output error; /stale: Transport endpoint is not connected");
  EXPECT_TRUE(host.runner.calls().empty());
}

// This machine: the real df and the reader back to back. Sizes in use may
// move in between; nothing else may differ.
TEST(LinuxFilesystemCollectorTest, LiveReaderMatchesDfOnThisMachine) {
  // getenv returns null when PATH is unset, and a string must not be built from null.
  auto command = DfCommandFor(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  if (!command) GTEST_SKIP() << "no df here";
  if (!fs::exists("/proc/self/mountinfo")) GTEST_SKIP() << "no /proc/self/mountinfo";
  HostPaths paths;
  HostContext by_df;
  by_df.paths = &paths;
  by_df.use_commands = true;
  // Copied from by_df, so both contexts share the same paths and differ only in where the figures
  // come from.
  HostContext by_reader = by_df;
  by_reader.use_commands = false;
  // Search path and system calls are left at their defaults here.
  auto df = NewLinuxFilesystemCollector(by_df, kHost);
  auto reader = NewLinuxFilesystemCollector(by_reader, kHost);
  auto a = df->Collect();
  auto b = reader->Collect();
  // df may fail for reasons of this machine, and then there is nothing to compare with. This has
  // to be settled before *a is read below.
  if (!a) GTEST_SKIP() << "df fails here: " << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;

  Summary want = Summarize(*a);
  Summary got = Summarize(*b);
  EXPECT_EQ(got.topology, want.topology);
  EXPECT_EQ(got.properties, want.properties);
  // Must hold before the loop: got.metrics[id] inserts an empty entry for an unknown id.
  ASSERT_EQ(got.metrics.size(), want.metrics.size());
  for (auto& [id, metrics] : want.metrics) {
    SCOPED_TRACE(id);
    auto& other = got.metrics[id];
    for (const char* moving : {"fs_used", "fs_available", "fs_usage"}) {
      EXPECT_EQ(other.count(moving), metrics.count(moving));
      const double x = std::stod(metrics[moving]), y = std::stod(other[moving]);
      const double total = std::stod(metrics["fs_total"]);
      // Usage may move by one percentage point, and sizes by 1 % of the total plus one byte, so
      // for a total of 100000 bytes the limit is 1001. The extra byte keeps the limit above zero
      // for tiny totals.
      EXPECT_LE(std::abs(x - y), std::string(moving) == "fs_usage" ? 1.0 : total * 0.01 + 1);
      // Taking the moving values out of both maps leaves names and total, which are then compared
      // exactly.
      metrics.erase(moving);
      other.erase(moving);
    }
    EXPECT_EQ(other, metrics);
  }
  // The table texts cannot be compared whole, since used and available may differ. Each row is
  // reduced to key, label, mount point and total.
  auto rows = [](const std::string& fs_json) {
    std::vector<std::string> keys;
    // The parsed table needs a name of its own: items() refers to the object, and a temporary
    // would be gone before the loop body runs.
    const nlohmann::json table = nlohmann::json::parse(fs_json);
    for (const auto& [key, row] : table.items()) {
      keys.push_back(key + " " + row["label"].get<std::string>() + " " +
                     row["mounted_on"].get<std::string>() + " " + row["total"].get<std::string>());
    }
    return keys;
  };
  EXPECT_EQ(rows(got.fs), rows(want.fs));
}

}  // namespace
}  // namespace vestro
