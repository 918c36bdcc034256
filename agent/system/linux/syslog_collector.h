// The kernel log collector: the registry's `SyslogCollector` on Linux.
//
// Once an hour it reads the kernel's serious messages from the ring buffer
// with `dmesg --time-format=iso --level=<level>` for the levels "alert",
// "crit", "err", "warn" and "emerg" (in that order) and returns the messages
// stamped within the hour before the gathering as `SyslogEntry` records of
// the host: level by level, each level's entries newest first. Passes less
// than an hour after the previous gathering (or after construction) return
// an empty list, so the first gathering happens one hour after start.
//
// Availability: construction runs the probe `dmesg --time-format=iso
// --level=err`; `IsAvailable` is its result, turned false by a failed
// gathering and true again by a successful one. A `dmesg` without ISO
// timestamps (or without the right to read the ring buffer) fails the probe
// and every gathering. A failed gathering returns the runner's error (the
// entries of earlier levels are dropped with it); the next try comes an hour
// later. Lines whose timestamp does not parse are logged and skipped.
//
// Commands run as argument vectors through the context's runner; time comes
// from the context's clock.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: `Collect` and `IsAvailable` may be called from
// several threads; calls run one after the other.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"

namespace vestro {

class LinuxSyslogCollector final : public SyslogCollector {
 public:
  // Runs the availability probe; the first gathering is due one hour from
  // the clock's now.
  LinuxSyslogCollector(const HostContext& host, std::string host_uuid, Logger logger);

  [[nodiscard]] Result<std::vector<SyslogEntry>> Collect() override;
  bool IsAvailable() override;

 private:
  void CheckAvailability();

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  std::mutex mu_;  // guards last_run_ and available_; serialises Collect
  TimePoint last_run_;
  bool available_ = false;
};

std::unique_ptr<LinuxSyslogCollector> NewLinuxSyslogCollector(
    const HostContext& host, std::string host_uuid, Logger logger = GetLogger("linux_syslog"));

}  // namespace vestro
