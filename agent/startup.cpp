#include "agent/startup.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/logger/logger.h"
#include "agent/manager/manager.h"
#include "agent/utils/strings.h"
#include "agent/utils/termination_signals.h"

namespace vestro {

namespace {

constexpr std::string_view kDebugHelp =
    "debug mode: test connection, collect one minute of samples, send immediately and exit";
constexpr std::string_view kDebugAliasHelp = "alias for -d";

std::string Usage(std::string_view program) {
  // Flags in name order; a one-letter flag keeps its help on the same line.
  std::string out = "Usage of " + EscapeControl(program) + ":\n";
  out += "  -d\t" + std::string(kDebugHelp) + "\n";
  out += "  -debug\n    \t" + std::string(kDebugAliasHelp) + "\n";
  return out;
}

// Only these spellings count, so "tRUE" and an empty text give nullopt, which the caller reports
// as an error.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

enum class ParseOutcome { kOk, kHelp, kError };

// One or two leading dashes, an optional "=value"; parsing stops at the
// first argument that is not a flag, or after "--".
ParseOutcome ParseFlags(const std::vector<std::string_view>& args, bool& debug,
                        std::string& error) {
  for (std::string_view arg : args) {
    if (arg.size() < 2 || arg[0] != '-') return ParseOutcome::kOk;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) return ParseOutcome::kOk;  // "--"
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error = "bad flag syntax: " + EscapeControl(arg);
      return ParseOutcome::kError;
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return ParseOutcome::kHelp;
    if (name != "d" && name != "debug") {
      error = "flag provided but not defined: -" + EscapeControl(name);
      return ParseOutcome::kError;
    }
    if (value) {
      auto b = ParseBool(*value);
      if (!b) {
        error = "invalid boolean value " + Quote(*value) + " for -" + EscapeControl(name) +
                ": parse error";
        return ParseOutcome::kError;
      }
      debug = *b;
    } else {
      debug = true;
    }
  }
  return ParseOutcome::kOk;
}

// The console lines of start-up carry values from the command line and the
// configuration file (paths, server addresses, errors quoting them): each
// value is escaped as in log lines (EscapeControl), the line's own text and
// line end are not.
void Out(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  // Flushing each line matters because the service ends through _Exit, which does not write out
  // buffered output.
  std::fflush(stdout);
}

void Err(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void ConfigureAllocator() { mallopt(M_ARENA_MAX, 2); }

int RunAgent(int argc, char** argv) {
  std::string_view program = argc > 0 ? argv[0] : "vestro-agent";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  bool debug_flag = false;
  std::string flag_error;
  switch (ParseFlags(args, debug_flag, flag_error)) {
    case ParseOutcome::kHelp:
      Out(Usage(program));
      return 0;
    case ParseOutcome::kError:
      Err(flag_error + "\n" + Usage(program));
      return 2;
    case ParseOutcome::kOk:
      break;
  }

  auto loaded = LoadConfig();
  if (!loaded) {
    Err("Error loading configuration: " + EscapeControl(loaded.error().message) + "\n");
    return 1;
  }
  AgentConfig config = std::move(*loaded);
  if (debug_flag) config.Debug = true;

  // The service stops on SIGTERM or SIGINT. The signals are blocked before
  // any other thread starts; the object lives until the process exits.
  TerminationSignals* signals = nullptr;
  if (!config.Debug) {
    signals = new TerminationSignals([] {
      Out("Exiting agent.\n");
      std::_Exit(0);
    });
  }

  if (config.Debug) {
    Init("debug", {}, "", true);
  } else {
    const auto& logging = *config.LoggingConfig;
    Init(logging.level, logging.debug_components, logging.file, logging.timestamp);
    StartTrimming(logging.max_lines,
                  {logging.file, "/var/log/vestro-agent.log", "/var/log/vestro-agent.err"});
  }

  if (config.Debug) {
    Out("[DEBUG] Debug mode enabled - will test connection and send data immediately\n");
  }
  if (config.Servers.empty()) {
    Out("No target servers configured.\n");
    return 0;
  }
  Out("Target Servers:\n");
  for (const auto& address : GetServersWithPorts(config)) {
    Out("  - " + EscapeControl(address) + "\n");
  }
  if (config.TLS) Out("TLS: Secure connections enabled\n");

  auto manager = NewManager(config);
  if (!manager) {
    // Without a host identity nothing the agent sends could be attributed.
    Err("Cannot establish the host identity: " + EscapeControl(manager.error().message) + "\n");
    return 1;
  }
  if (config.Debug) {
    if (auto st = (*manager)->RunDebugMode(); !st) {
      Err("Debug run failed: " + EscapeControl(st.error().message) + "\n");
      return 1;
    }
    return 0;
  }
  (*manager)->Init();
  Manager* running = manager->get();
  signals->OnStop([running] { running->StopManager(); });
  (*manager)->StartManager();
  Out("Exiting agent.\n");
  std::fflush(stderr);
  // Passes abandoned by the stop may still be collecting: they are not
  // waited for.
  std::_Exit(0);
}

}  // namespace vestro
