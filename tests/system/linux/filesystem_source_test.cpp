/*
 * Checks how filesystem figures are gathered from a host: a prober runs the calls on a worker pool
 * under a deadline, and a reader joins the mount table with the results into df rows. A hang is
 * staged with a probe that blocks on a gate and a fake clock moved by hand, so no test waits for
 * real time. The blocked call must have entered the gate before the clock moves. The reader tests
 * use fake system calls and a temporary proc tree to see which paths are asked for and how
 * failures are told apart.
 */
#include "agent/system/linux/filesystem_source.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "system/linux/filesystem_fixture.h"

namespace vestro {
namespace {

using ::vestro::testing::LogCapture;
using ::vestro::testing::TempDir;
using namespace std::chrono_literals;

// A probe whose call for one path blocks while the gate is closed.
class GatedProbe {
 public:
  explicit GatedProbe(std::string blocked) : blocked_(std::move(blocked)) {}

  // Can run on several pool threads at once, so the counters are touched only under mu_.
  MountProbe operator()(const std::string& path) {
    std::unique_lock lock(mu_);
    ++calls_[path];
    if (path == blocked_) {
      ++entered_;
      cv_.notify_all();
      // Waiting releases mu_, so calls for other paths get through while this one hangs.
      cv_.wait(lock, [&] { return open_; });
    }
    // Device and block count are both the path's length, which ties a result to its path: "/dead"
    // gives 5 blocks.
    return MountProbe{.dev = path.size(), .frsize = 4096, .blocks = path.size()};
  }

  // Returns once n calls for the blocked path have started. entered_ only grows, so n counts from
  // construction and not from the previous wait.
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  // Nothing sets open_ back to false, so later calls for the blocked path return at once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Calls(const std::string& path) {
    std::lock_guard lock(mu_);
    return calls_[path];
  }

 private:
  std::string blocked_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  int entered_ = 0;
  bool open_ = false;
};

// A std::map iterates in key order, so the names come back sorted whatever order they were probed
// in.
std::vector<std::string> Keys(const std::map<std::string, MountProbe>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MountProberTest, AHungCallIsLeftBehindOnceAndItsMountSkippedUntilItReturns) {
  FakeClock clock(TimePoint{} + 1000h);
  // The clock, gate, pool and logs sit outside the inner block so that they outlive the prober,
  // which uses them.
  GatedProbe gate("/dead");
  WorkerPool pool;
  LogCapture logs;
  {
    MountProber prober([&](const std::string& p) { return gate(p); }, clock,
                       logs.Get("linux_filesystem"), 10s, pool);
    const std::vector<std::string> paths = {"/a", "/dead", "/b"};

    // Pass 1: /dead hangs; at its deadline the others are still probed.
    std::map<std::string, MountProbe> first;
    // Probe does not return before the deadline, so it needs its own thread while the test moves
    // the clock. `first` is read only after the join.
    std::thread pass([&] { first = prober.Probe(paths); });
    gate.WaitEntered(1);
    // Moving the clock before /dead has been entered could put the jump ahead of the deadline's
    // start, and the pass would then wait for a time that never comes.
    clock.Advance(10s);
    pass.join();
    EXPECT_EQ(Keys(first), (std::vector<std::string>{"/a", "/b"}));
    // The pass has given up on the call, but the call is still blocked in the gate and still
    // counted.
    EXPECT_EQ(prober.Outstanding(), 1u);

    // Passes 2 and 3: skipped without a new call and without a new WARN.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Keys(prober.Probe(paths)), (std::vector<std::string>{"/a", "/b"}));
    }
    EXPECT_EQ(gate.Calls("/dead"), 1);
    EXPECT_EQ(gate.Calls("/a"), 3);
    EXPECT_EQ(Count(logs.Err(), "[WARN] [linux_filesystem] statvfs of /dead has not returned "
                                "within 10 seconds; leaving it out until it does\n"),
              1u)
        << logs.Err();

    // The call returns: the next pass asks again and gets it.
    gate.Open();
    // Opening the gate only lets the old call finish on its own thread. Without this wait the next
    // pass could still find it outstanding and skip /dead again.
    prober.WaitUntilNoneOutstanding();
    auto last = prober.Probe(paths);
    EXPECT_EQ(Keys(last), (std::vector<std::string>{"/a", "/b", "/dead"}));
    EXPECT_EQ(last["/dead"].blocks, 5u);
    EXPECT_EQ(gate.Calls("/dead"), 2);
  }
  // Counted after the prober is gone, so a warning logged while it is destroyed would show up too.
  EXPECT_EQ(Count(logs.Err(), "WARN"), 1u);
}

TEST(MountProberTest, CallsThatReturnNeedNoClockAndRepeatsAreProbedOnce) {
  FakeClock clock(TimePoint{} + 1000h);
  // No path below equals "/none", so the gate never blocks here.
  GatedProbe gate("/none");
  WorkerPool pool;
  MountProber prober([&](const std::string& p) { return gate(p); }, clock, GetLogger("t"), 10s,
                     pool);
  auto got = prober.Probe({"/x", "/y", "/x"});
  EXPECT_EQ(Keys(got), (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(gate.Calls("/x"), 1);
  EXPECT_TRUE(prober.Probe({}).empty());
  EXPECT_EQ(prober.Outstanding(), 0u);
}

// The reader over a host tree: the mount table by the /proc root, every
// mount point and device link through the host's root.
TEST(DfReaderTest, ReadsTheTableOfTheWatchedHostThroughItsRoot) {
  TempDir dir;
  dir.Write("proc/1/mountinfo",
            "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
            "2 1 253:0 / /srv rw - ext4 /dev/mapper/luks-3f2a6c1e-8b4d-4e6f-9a1b-2c3d4e5f6a7b rw\n");
  // A decoy: with a moved /proc root the table of process 1 must be used, and reading this one
  // would show up as /dev/wrong.
  dir.Write("proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/wrong rw\n");
  HostPaths paths = HostPaths().With(HostPaths::kProc, dir.Join("proc"))
                        .With(HostPaths::kHostRoot, "/host/root/");
  std::vector<std::string> probed;
  std::mutex mu;
  MountSyscalls calls{
      [&](const std::string& path) {
        // Probes may arrive from pool threads, so the list needs the lock.
        std::lock_guard lock(mu);
        probed.push_back(path);
        return MountProbe{.dev = path.size(), .frsize = 1024, .blocks = 8, .bfree = 4, .bavail = 4};
      },
      [](const std::string& path) -> std::optional<std::string> {
        // The link target comes back with the host root in front. The row must show /dev/dm-0, so
        // the reader has to strip that prefix.
        if (path.starts_with("/host/root/dev/mapper/")) return "/host/root/dev/dm-0";
        return std::nullopt;
      }};
  FakeClock clock(TimePoint{} + 1000h);
  DfReader reader(paths, clock, GetLogger("t"), calls);
  EXPECT_EQ(reader.MountTablePath(), dir.Join("proc") + "/1/mountinfo");
  auto rows = reader.Read(true);
  ASSERT_TRUE(rows.has_value()) << rows.error().error.message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].device, "/dev/sda1");
  EXPECT_EQ((*rows)[1].device, "/dev/dm-0");
  EXPECT_EQ((*rows)[1].mount_point, "/srv");
  // The root ends in a slash, yet /srv is probed without a doubled one.
  EXPECT_EQ(probed, (std::vector<std::string>{"/host/root/", "/host/root/srv"}));

  // Unmoved, the agent's own table.
  EXPECT_EQ(DfReader(HostPaths(), clock, GetLogger("t")).MountTablePath(),
            "/proc/self/mountinfo");
}

TEST(DfReaderTest, MissingTableIsAMissingSourceBadDataIsNot) {
  TempDir dir;
  FakeClock clock(TimePoint{} + 1000h);
  // The link resolver is left empty; no mount in these cases has a UUID-named device.
  MountSyscalls calls{[](const std::string&) {
                        return MountProbe{.stat_error = ENOTCONN, .statvfs_error = ENOTCONN};
                      },
                      {}};
  struct Case {
    const char* mountinfo;  // nullptr: no file
    bool missing;
    std::string error;
  };
  // Only a table that cannot be opened counts as a missing source. One that opens but yields no
  // mounts, or lists a mount whose stat fails, is an ordinary error.
  const std::vector<Case> cases = {
      {nullptr, true, "open " + dir.Join("proc") + "/1/mountinfo: no such file or directory"},
      {"", false, "cannot read table of mounted file systems"},
      {"garbled\x01\xff line\n", false, "cannot read table of mounted file systems"},
      {"1 0 0:50 / /stale rw - fuse.sshfs me@host:/srv rw\n", false,
       "/stale: Transport endpoint is not connected"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's table, so the nullptr case really has no file.
    std::filesystem::remove_all(dir.Join("proc"));
    if (c.mountinfo != nullptr) dir.Write("proc/1/mountinfo", c.mountinfo);
    HostPaths paths = HostPaths().With(HostPaths::kProc, dir.Join("proc"));
    DfReader reader(paths, clock, GetLogger("t"), calls);
    // Remote mounts are asked for as well: a local-only read would leave the sshfs mount out, and
    // its error would never appear.
    auto rows = reader.Read(false);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().source_missing, c.missing) << c.error;
    EXPECT_EQ(rows.error().error.message, c.error);
  }
}

}  // namespace
}  // namespace vestro
