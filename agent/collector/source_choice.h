// Which way a collector gathers one of its sources: an in-process reader of
// the kernel's files and system calls (the default), or the command whose
// output the reader reproduces (with `collection.use_commands`, and on a host
// that lacks the reader's source).
//
// A collector keeps one `SourceChoice` per source and asks `UseReader()`
// before each reading. When a reader finds its source missing (a file an old
// kernel does not have, a mount a container lacks, a device it may not open)
// the collector calls `FallBack`: one WARN says why, and the command serves
// that source for the rest of the agent's life. A reader that finds its
// source but bad data in it does not fall back: it reports what the command
// path reports for the same defect.
//
// Thread safety: any thread may call any member at any time.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "agent/logger/logger.h"
#include "agent/system/host_context.h"
#include "agent/utils/error.h"

namespace vestro {

class SourceChoice {
 public:
  // `source` names what the reader reads ("/proc/stat"), `command` the
  // command that stands in for it ("vmstat 60 2").
  SourceChoice(const HostContext& host, std::string source, std::string command);

  bool UseReader() const { return !use_command_.load(std::memory_order_acquire); }

  // The reader found its source missing: logs, once, "Cannot read <source>
  // (<why>); using `<command>` instead" and serves the source through the
  // command from now on.
  void FallBack(const Logger& logger, const Error& why);

  const std::string& command() const { return command_; }

 private:
  std::string source_;
  std::string command_;
  std::atomic<bool> use_command_;
  std::once_flag logged_;
};

}  // namespace vestro
