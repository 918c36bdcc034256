/*
 * Reads the host's mount table and probes its mount points without letting a hung call block a
 * pass for good. DfReader::Read parses the table, resolves UUID-named devices, has MountProber
 * probe the targets and passes everything to RenderDf. MountProber runs the calls on a pool worker
 * while the caller sleeps until a deadline that restarts with each new call. Caller and workers
 * share a Batch per pass and a Shared that outlives the prober, both guarded by one mutex. A
 * worker that overruns is replaced by raising the batch's generation, and its path stays marked
 * until the call returns.
 */
#include "agent/system/linux/filesystem_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

MountProbe RealProbe(const std::string& path) {
  MountProbe p;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // Each errno is saved before the next call can overwrite it. statvfs runs even when stat
    // failed, because RenderDf uses the two results separately.
    p.stat_error = errno;
  } else {
    p.dev = st.st_dev;
  }
  struct statvfs v {};
  if (statvfs(path.c_str(), &v) != 0) {
    p.statvfs_error = errno;
  } else {
    p.frsize = v.f_frsize;
    p.bsize = v.f_bsize;
    p.blocks = v.f_blocks;
    p.bfree = v.f_bfree;
    p.bavail = v.f_bavail;
  }
  return p;
}

std::optional<std::string> RealResolve(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it is copied and then released
  // with free.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// `abs` under `root` ("/" leaves it as it is).
std::string UnderRoot(const std::string& root, const std::string& abs) {
  if (root == "/" || root.empty()) return abs;
  // Trailing slashes are dropped because `abs` brings its own: "/host/" and "/mnt" give
  // "/host/mnt".
  std::string out = root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + abs;
}

}  // namespace

MountSyscalls RealMountSyscalls() { return MountSyscalls{RealProbe, RealResolve}; }

// --- MountProber -------------------------------------------------------------

struct MountProber::Shared {
  // Guards the set below and the batches of all passes. It is never held during a probe call, so a
  // hung call cannot block other threads.
  mutable std::mutex mu;
  mutable std::condition_variable returned;  // a call has returned
  // Shared by all passes, so a path still stuck from an earlier pass, or being probed by a
  // concurrent one, is not called again.
  std::set<std::string> outstanding;         // paths whose call is running
  ProbeFn probe;
  Clock* clock = nullptr;
  Logger logger;
};

// One `Probe` call. Guarded by Shared::mu.
struct MountProber::Batch {
  std::vector<std::string> paths;
  size_t next = 0;     // the next path to claim
  // Raising it retires the running worker, which compares it with its own number each time it
  // holds the lock again.
  int generation = 0;  // the worker allowed to go on
  uint64_t calls = 0;  // calls started so far
  bool in_call = false;
  std::string current;  // the path of the running call
  TimePoint started;    // when it started
  bool done = false;
  std::map<std::string, MountProbe> results;
  std::stop_source progress;  // wakes the waiting caller
};

MountProber::MountProber(ProbeFn probe, Clock& clock, Logger logger,
                         std::chrono::milliseconds deadline, WorkerPool& pool)
    : shared_(std::make_shared<Shared>()), clock_(clock), deadline_(deadline), pool_(pool) {
  shared_->probe = std::move(probe);
  shared_->clock = &clock;
  shared_->logger = std::move(logger);
}

// Calls left behind keep the shared state alive until they return.
MountProber::~MountProber() = default;

void MountProber::Work(std::shared_ptr<Shared> shared, std::shared_ptr<Batch> batch,
                       int generation) {
  // Held except during the probe call, so the caller sees claims and results as complete steps.
  std::unique_lock lock(shared->mu);
  while (batch->generation == generation) {
    while (batch->next < batch->paths.size() &&
           shared->outstanding.contains(batch->paths[batch->next])) {
      // A skipped path gets no result, and RenderDf then treats the mount as absent.
      ++batch->next;  // its earlier call has not returned: skipped
    }
    if (batch->next >= batch->paths.size()) {
      batch->done = true;
      batch->progress.request_stop();
      return;
    }
    const std::string path = batch->paths[batch->next++];
    // Claimed under the same lock that checked the set, so two workers cannot call the same path
    // at once.
    shared->outstanding.insert(path);
    batch->in_call = true;
    batch->current = path;
    batch->started = shared->clock->Now();
    ++batch->calls;
    // Wakes the caller, which sees the higher call count and measures the deadline from this
    // call's start.
    batch->progress.request_stop();
    lock.unlock();
    MountProbe result = shared->probe(path);
    lock.lock();
    // Done before the generation check, so that a worker left behind still frees its path for
    // later passes.
    shared->outstanding.erase(path);
    shared->returned.notify_all();
    // A late result is dropped. The worker must not touch `in_call` here, as the flag now belongs
    // to its successor.
    if (batch->generation != generation) return;  // left behind: the pass is gone
    batch->in_call = false;
    batch->results[path] = result;
  }
}

std::map<std::string, MountProbe> MountProber::Probe(const std::vector<std::string>& paths) {
  auto batch = std::make_shared<Batch>();
  // The views point into `paths`, which stays unchanged for the whole call.
  std::set<std::string_view> seen;
  for (const std::string& p : paths) {
    if (seen.insert(p).second) batch->paths.push_back(p);
  }
  if (batch->paths.empty()) return {};

  std::unique_lock lock(shared_->mu);
  batch->started = clock_.Now();
  auto start_worker = [&](int generation) {
    try {
      // The task holds its own references to both states, because a hung one may run on after this
      // call, and even the prober, has ended.
      pool_.Submit([shared = shared_, batch, generation] { Work(shared, batch, generation); });
      return true;
    } catch (const std::system_error& e) {
      shared_->logger.Error("Cannot start a thread for statvfs: %s", e.what());
      return false;
    }
  };
  if (!start_worker(0)) return {};

  while (!batch->done) {
    // Compared after the sleep: a different count means the worker moved on to another call, so
    // the old deadline no longer applies.
    const uint64_t calls = batch->calls;
    const TimePoint deadline =
        batch->started + std::chrono::duration_cast<WallClock::duration>(deadline_);
    // A stop source stays stopped once used, so each round needs a new one. It is replaced before
    // the lock is released, which means a worker's signal cannot fall between the check and the
    // sleep.
    batch->progress = std::stop_source();
    std::stop_token token = batch->progress.get_token();
    lock.unlock();
    clock_.SleepUntil(deadline, token);
    lock.lock();
    if (batch->done || batch->calls != calls) continue;
    const TimePoint now = clock_.Now();
    // An early wake-up goes back to sleeping until the same deadline.
    if (now < deadline) continue;
    if (!batch->in_call) {
      batch->started = now;  // the worker has not begun yet: give it time
      continue;
    }
    shared_->logger.Warn(
        "statvfs of %s has not returned within %d seconds; leaving it out until it does",
        batch->current,
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(deadline_).count()));
    // With paths a, b and c and a hung call on b, `next` is already 2, so the new worker goes on
    // with c and the result holds a and c.
    const int generation = ++batch->generation;
    batch->in_call = false;
    batch->started = now;
    // Without a new worker the figures gathered so far are still returned.
    if (!start_worker(generation)) break;
  }
  return batch->results;
}

size_t MountProber::Outstanding() const {
  std::lock_guard lock(shared_->mu);
  // Includes a call that a running pass is still waiting for.
  return shared_->outstanding.size();
}

void MountProber::WaitUntilNoneOutstanding() const {
  std::unique_lock lock(shared_->mu);
  // The condition is tested before waiting, so this returns at once when nothing is running.
  shared_->returned.wait(lock, [&] { return shared_->outstanding.empty(); });
}

// --- DfReader ----------------------------------------------------------------

DfReader::DfReader(const HostPaths& paths, Clock& clock, Logger logger, MountSyscalls syscalls,
                   std::chrono::milliseconds deadline)
    : paths_(paths),
      logger_(logger),
      syscalls_(std::move(syscalls)),
      prober_(
          // Copies only: a call left behind may outlive the reader.
          [probe = syscalls_.probe, root = paths.HostRoot()](const std::string& target) {
            // The root is added only for the system call. Results stay keyed by the plain target,
            // which is how RenderDf looks them up.
            return probe(UnderRoot(root, target));
          },
          clock, std::move(logger), deadline) {}

std::string DfReader::MountTablePath() const {
  return paths_.ProcMoved() ? paths_.Proc("1/mountinfo") : paths_.Proc("self/mountinfo");
}

std::expected<std::vector<DfRow>, DfReadFailure> DfReader::Read(bool local_only) {
  const std::string table = MountTablePath();
  // Opened only to learn the errno, which decides whether the caller is told that the source is
  // missing. ReadFile then opens the table again.
  int fd = open(table.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Error why("open " + table + ": " + ToLower(std::strerror(err)));
    return std::unexpected(DfReadFailure{why, err == ENOENT || err == EACCES || err == ENOTDIR});
  }
  close(fd);
  auto text = ReadFile(table);
  if (!text) return std::unexpected(DfReadFailure{text.error(), false});

  std::vector<std::string> unreadable;
  const std::vector<MountEntry> mounts = ParseMountinfo(*text, &unreadable);
  if (!unreadable.empty()) {
    logger_.Warn("%s: %d line(s) that do not read as a mount, left out: %s", table,
                 static_cast<int>(unreadable.size()), QuotedLines(unreadable));
  }
  std::vector<std::string> targets;
  targets.reserve(mounts.size());
  std::map<std::string, std::string> resolved;
  const std::string root = paths_.HostRoot();
  for (const MountEntry& m : mounts) {
    // The same filter as in RenderDf, so every mount it wants figures for is probed.
    if (!DfConsiders(m, local_only) || !m.target.starts_with('/')) continue;
    targets.push_back(m.target);
    // Each device is looked up once, even when it is mounted several times, as long as the first
    // lookup succeeded. The function may be empty, in which case names are shown unresolved.
    if (m.source.starts_with('/') && HasUuidSuffix(m.source) && !resolved.contains(m.source) &&
        syscalls_.resolve) {
      auto link = syscalls_.resolve(UnderRoot(root, m.source));
      if (!link) continue;
      std::string name = *link;
      if (root != "/" && !root.empty()) {
        std::string base = root;
        while (!base.empty() && base.back() == '/') base.pop_back();
        // The slash is part of the comparison so that "/hostile/x" does not pass for a path under
        // "/host".
        if (!name.starts_with(base + "/")) continue;  // outside the host's tree
        // Back to the host's view: with the root "/host", "/host/dev/dm-0" becomes "/dev/dm-0".
        name.erase(0, base.size());
      }
      resolved[m.source] = name;
    }
  }
  DfListing listing = RenderDf(mounts, prober_.Probe(targets), local_only, resolved);
  // df exits non-zero when one mount point cannot be read (a dead sshfs or
  // NFS mount: EIO, ENOTCONN), and the pass would lose every file system for
  // it. The reader leaves out only that mount point, with an ERROR naming
  // it, and reports the others.
  if (!listing.errors.empty() && !listing.text.empty()) {
    for (const std::string& e : listing.errors) {
      logger_.Error("Failed to read filesystem %s; left out of this pass", e);
    }
    listing.errors.clear();
  }
  if (!listing.errors.empty()) {
    std::string why;
    for (const std::string& e : listing.errors) why += (why.empty() ? "" : "; ") + e;
    return std::unexpected(DfReadFailure{Error(why), false});
  }
  return std::move(listing.rows);
}

std::optional<std::vector<DfMountName>> DfReader::MountNames() const {
  auto text = ReadFile(MountTablePath());
  if (!text) return std::nullopt;
  // Unreadable lines are dropped without a warning here, as no list is passed to collect them.
  return DfMountNames(ParseMountinfo(*text));
}

}  // namespace vestro
