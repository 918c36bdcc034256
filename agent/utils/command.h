// Running host commands.
//
// Collectors never start processes themselves: they are handed a
// `CommandRunner`. `ProcessRunner` is the real one (posix_spawn, own process
// group, standard input empty, standard error discarded); tests hand in a
// fake that answers from a table.
//
// Every command has a deadline (two minutes unless the caller gives its own,
// e.g. a sampling run gets its sampling time plus a margin). At the deadline
// the whole process group is killed and the call fails with
// "command execution failed: timed out after ...". A failure to start, a
// non-zero exit status or death by a signal fails with
// "command execution failed: <cause>" and no output.
//
// Thread safety: runners are safe to use from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/utils/error.h"

namespace vestro {

inline constexpr std::chrono::milliseconds kDefaultCommandTimeout = std::chrono::minutes(2);
// A command printing more than this is stopped and reported as failed.
inline constexpr std::size_t kMaxCommandOutput = 64u << 20;

struct CommandOptions {
  std::chrono::milliseconds timeout = kDefaultCommandTimeout;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs argv[0] (looked up on PATH) with the remaining arguments and returns
  // its standard output with surrounding white space removed, as valid UTF-8
  // (see `ToValidUtf8`).
  [[nodiscard]] Result<std::string> Run(const std::vector<std::string>& argv,
                                        const CommandOptions& options = {});

  // Runs a command line as `bash -c <line>` would. A line without shell
  // syntax (see `NeedsShell`) runs as its words without the shell: the
  // shell would only have started that same program with those arguments.
  [[nodiscard]] Result<std::string> ExecuteCmdCommand(std::string_view line,
                                                      const CommandOptions& options = {});

  // Splits `text` at runs of white space and runs it without a shell.
  // Empty or blank text fails with "empty command".
  [[nodiscard]] Result<std::string> ExecuteArgs(std::string_view text,
                                                const CommandOptions& options = {});

  // Runs the line through the shell and hands the output to `parser`
  // (output text -> Result<T>). A failing command is returned unchanged.
  template <typename Parser>
  [[nodiscard]] auto ExecuteAndParse(std::string_view line, Parser&& parser,
                                     const CommandOptions& options = {})
      -> std::invoke_result_t<Parser, const std::string&> {
    auto out = ExecuteCmdCommand(line, options);
    if (!out) return std::unexpected(out.error());
    return parser(*out);
  }

 protected:
  // Runs the command and returns its raw standard output.
  [[nodiscard]] virtual Result<std::string> Execute(const std::vector<std::string>& argv,
                                                    const CommandOptions& options) = 0;
};

class ProcessRunner final : public CommandRunner {
 protected:
  Result<std::string> Execute(const std::vector<std::string>& argv,
                              const CommandOptions& options) override;
};

// Whether `bash -c line` does more than start a program found on PATH with
// the line's blank-separated words as arguments: any quoting, expansion,
// redirection, pipe, list, grouping, glob, comment or tilde, a first word
// that is an assignment, a shell keyword or a builtin, or an empty line.
bool NeedsShell(std::string_view line);

// The process-wide real runner.
CommandRunner& DefaultCommandRunner();

}  // namespace vestro
