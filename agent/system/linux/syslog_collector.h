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
// Source: by default the records of /dev/kmsg (under the context's Dev
// root), read once per gathering without blocking and split by level in
// process, giving what the five `dmesg` runs would give; the probe only
// opens the device. Where the device is missing or may not be opened (a
// container, kernel.dmesg_restrict for an agent that is not root) the
// collector warns once and runs `dmesg` from then on, as it does with
// `use_commands`. Commands run as argument vectors through the context's
// runner; time comes from the context's clock, the boot second (for the
// records' times) from the kernel's clocks unless a test hands in its own.
//
// Ownership: the objects referenced by the `HostContext` outlive the
// collector. Thread safety: `Collect` and `IsAvailable` may be called from
// several threads; calls run one after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/collector/collector.h"
#include "agent/collector/source_choice.h"
#include "agent/logger/logger.h"
#include "agent/system/extendables/system_uuid.h"
#include "agent/system/host_context.h"

namespace vestro {

class LinuxSyslogCollector final : public SyslogCollector {
 public:
  // Runs the availability probe; the first gathering is due one hour from
  // the clock's now.
  // `boot_seconds`: the boot second as dmesg reckons it (null: from the
  // kernel's clocks).
  LinuxSyslogCollector(const HostContext& host, std::string host_uuid, Logger logger,
                       std::function<int64_t()> boot_seconds = nullptr);

  [[nodiscard]] Result<std::vector<SyslogEntry>> Collect() override;
  bool IsAvailable() override;

 private:
  void CheckAvailability();
  // The five levels from one read of /dev/kmsg; nullopt when the device is
  // missing (the command serves from now on).
  std::optional<Result<std::vector<SyslogEntry>>> CollectFromKmsg(int64_t window_start);
  [[nodiscard]] Result<std::vector<SyslogEntry>> CollectFromCommand(int64_t window_start);

  HostContext host_;
  SystemUUID uuid_;
  Logger logger_;
  std::function<int64_t()> boot_seconds_;
  SourceChoice kmsg_;
  std::mutex mu_;  // guards last_run_ and available_; serialises Collect
  TimePoint last_run_;
  bool available_ = false;
};

std::unique_ptr<LinuxSyslogCollector> NewLinuxSyslogCollector(
    const HostContext& host, std::string host_uuid, Logger logger = GetLogger("linux_syslog"));

}  // namespace vestro
