// Where the host's fixed paths live.
//
// Every path under /proc, /sys, /dev, /etc, /var and /run that the agent
// reads is resolved here. Each root can be moved with an environment variable
// (HOST_PROC, HOST_SYS, HOST_DEV, HOST_ETC, HOST_VAR, HOST_RUN): a containerised
// agent points them at the host's mounts, tests point them at fixture trees.
// Unset or empty means the real path. HOST_ROOT moves the host's whole file
// tree ("/"): a containerised agent reaches the host's mount points through
// it (statvfs of every mounted filesystem); it is not used by `Resolve`.
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vestro {

class HostPaths {
 public:
  enum Root { kProc, kSys, kDev, kEtc, kVar, kRun, kHostRoot, kRootCount };

  // Real paths everywhere.
  HostPaths();
  // Roots taken from the HOST_* environment variables.
  static HostPaths FromEnvironment();

  // Replaces one root (tests).
  HostPaths& With(Root root, std::string path);

  // Maps an absolute host path to where it is found: "/proc/meminfo" with
  // HOST_PROC=/x gives "/x/meminfo". Paths outside the six roots are
  // returned unchanged (HOST_ROOT does not apply).
  std::string Resolve(std::string_view path) const;

  std::string Proc(std::string_view rel = {}) const { return Join(kProc, rel); }
  std::string Sys(std::string_view rel = {}) const { return Join(kSys, rel); }
  std::string Dev(std::string_view rel = {}) const { return Join(kDev, rel); }
  std::string Etc(std::string_view rel = {}) const { return Join(kEtc, rel); }
  std::string Var(std::string_view rel = {}) const { return Join(kVar, rel); }
  std::string Run(std::string_view rel = {}) const { return Join(kRun, rel); }
  // Any absolute host path under the host's root: "/mnt/data" with
  // HOST_ROOT=/host/root gives "/host/root/mnt/data"; unmoved, the path itself.
  std::string HostRoot(std::string_view abs = {}) const { return Join(kHostRoot, abs); }

  // True when the /proc root is moved (the agent watches a host other than
  // its own view: a container, or a fixture tree).
  bool ProcMoved() const;

 private:
  std::string Join(Root root, std::string_view rel) const;
  std::array<std::string, kRootCount> roots_;
};

// The process-wide paths, read from the environment on first use.
const HostPaths& DefaultHostPaths();

}  // namespace vestro
