/*
 * A one-way switch from reader to command: it starts at the host's setting, and `FallBack` can
 * only turn it on, however many threads call it.
 */
#include "agent/collector/source_choice.h"

#include <utility>

namespace vestro {

SourceChoice::SourceChoice(const HostContext& host, std::string source, std::string command)
    : source_(std::move(source)), command_(std::move(command)), use_command_(host.use_commands) {}

void SourceChoice::FallBack(const Logger& logger, const Error& why) {
  use_command_.store(true, std::memory_order_release);
  std::call_once(logged_, [&] {
    logger.Warn("Cannot read %s (%s); using `%s` instead", source_, why.message, command_);
  });
}

}  // namespace vestro
