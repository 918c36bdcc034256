// The host side of the in-process filesystem reader: reads the mount table
// and asks the kernel about each mount point (stat(2), statvfs(2), the links
// of UUID-named devices), and hands the results to the pure reader
// (filesystem_reader.h), which renders what `df -kP` / `df -klP` prints.
//
// Mount table: /proc/self/mountinfo, the table df itself reads; with a moved
// /proc root (an agent in a container, HOST_PROC) the host's table,
// $HOST_PROC/1/mountinfo. Mount points, and device links, are reached
// through the host's root (HOST_ROOT, `HostPaths::HostRoot`).
//
// A statvfs on a dead network server can block for good. `MountProber` runs
// the calls on a worker, one mount point after another, and waits for each
// at most `deadline` (on the `Clock`): a call still running then is left
// behind, its mount point is skipped with one WARN, and the remaining ones go
// to a fresh worker. Until that call returns the mount point is skipped
// without a new call, so at most one call per mount point is ever
// outstanding and hung calls hold one thread each, no more.
//
// A line of the mount table that does not read as a mount is left out, as
// df leaves it out, with one WARN per pass naming it.
//
// Failures of `DfReader::Read`: the mount table missing or unreadable
// (ENOENT, EACCES, ENOTDIR) is `source_missing` (the caller falls back to
// `df`); other read errors, nothing to list and an empty table are reported
// as plain failures. A mount point whose statvfs fails otherwise than
// ENOENT/EACCES (EIO, ENOTCONN: a dead network mount) would make df exit
// non-zero and lose the whole listing; the reader leaves out that mount
// point alone, logging an ERROR naming it, and fails only when nothing else
// is left to list.
//
// Thread safety: `MountProber` and `DfReader` may be used from any number of
// threads; the probe and resolve functions must be too.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/logger/logger.h"
#include "agent/system/linux/filesystem_parser.h"
#include "agent/system/linux/filesystem_reader.h"
#include "agent/utils/clock.h"
#include "agent/utils/error.h"
#include "agent/utils/host_paths.h"
#include "agent/utils/worker_pool.h"

namespace vestro {

inline constexpr std::chrono::milliseconds kMountProbeDeadline = std::chrono::seconds(10);

// The system calls the reader makes, replaceable in tests.
struct MountSyscalls {
  // stat(2) and statvfs(2) of a path.
  std::function<MountProbe(const std::string& path)> probe;
  // The path a symbolic link resolves to, every component existing; nullopt
  // when it does not resolve.
  std::function<std::optional<std::string>(const std::string& path)> resolve;
};

// The real calls.
MountSyscalls RealMountSyscalls();

class MountProber {
 public:
  using ProbeFn = std::function<MountProbe(const std::string& path)>;
  MountProber(ProbeFn probe, Clock& clock, Logger logger,
              std::chrono::milliseconds deadline = kMountProbeDeadline,
              WorkerPool& pool = SharedWorkers());
  ~MountProber();
  MountProber(const MountProber&) = delete;
  MountProber& operator=(const MountProber&) = delete;

  // Probes every path, in order, and returns the figures of those whose
  // call returned in time. A path named twice is probed once.
  std::map<std::string, MountProbe> Probe(const std::vector<std::string>& paths);

  // Calls left behind that have not returned yet.
  size_t Outstanding() const;
  // Blocks until no call is outstanding (tests).
  void WaitUntilNoneOutstanding() const;

 private:
  struct Shared;
  struct Batch;
  static void Work(std::shared_ptr<Shared> shared, std::shared_ptr<Batch> batch, int generation);

  std::shared_ptr<Shared> shared_;
  Clock& clock_;
  std::chrono::milliseconds deadline_;
  WorkerPool& pool_;
};

struct DfReadFailure {
  Error error;
  bool source_missing = false;
};

class DfReader {
 public:
  // `paths` and `clock` outlive the reader.
  DfReader(const HostPaths& paths, Clock& clock, Logger logger,
           MountSyscalls syscalls = RealMountSyscalls(),
           std::chrono::milliseconds deadline = kMountProbeDeadline);

  // The mount table this host is read from.
  std::string MountTablePath() const;

  // What `df -kP` (`local_only` false) or `df -klP` would list, as parsed
  // records.
  [[nodiscard]] std::expected<std::vector<DfRow>, DfReadFailure> Read(bool local_only);

  // The names of the mount table, for reading what `df` prints
  // (`ParseDf`); nothing when the table cannot be read.
  std::optional<std::vector<DfMountName>> MountNames() const;

  MountProber& prober() { return prober_; }

 private:
  const HostPaths& paths_;
  Logger logger_;
  MountSyscalls syscalls_;
  MountProber prober_;
};

}  // namespace vestro
