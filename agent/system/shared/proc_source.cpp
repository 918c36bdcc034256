/*
 * Scans the process directories under /proc once into an in-memory table and derives two kinds of
 * records from it. `ScanProcesses` first gathers the facts shared by every row, then lists and
 * sorts the PIDs, reads three texts per process and hands them to `ReadProcRow`. User and terminal
 * names are cached for the duration of one scan; only the text locale lives for the whole process.
 * `PassProcessTable` gets the scan through the pass and separates a missing source, which triggers
 * the fallback, from bad data, which is returned as an error. The two `...FromTable` functions
 * then filter and convert the finished table without touching /proc again.
 */
#include "agent/system/shared/proc_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "agent/utils/file.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

// ps looks at this much of a command line.
constexpr size_t kCmdlineLimit = 128 * 1024;

// The character set ps would escape text for: that of the locale the
// agent's environment names (ps is started with the same environment).
struct TextLocale {
  bool utf8 = false;
  // Stays null when the locale cannot be created; `utf8` is then false too.
  locale_t loc = static_cast<locale_t>(nullptr);
};

// Built on first use, under the language's thread-safe initialisation of local statics, and kept
// until exit. `newlocale` with "" reads the environment without changing the process-wide locale.
const TextLocale& AgentTextLocale() {
  static const TextLocale text = [] {
    TextLocale t;
    t.loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
    if (t.loc == static_cast<locale_t>(nullptr)) return t;
    const char* codeset = nl_langinfo_l(CODESET, t.loc);
    t.utf8 = codeset != nullptr && strcasecmp(codeset, "UTF-8") == 0;
    return t;
  }();
  return text;
}

// Needs a non-null `loc`. That holds because `ScanProcesses` installs this function only when
// `utf8` is true, which requires a created locale.
bool LocalePrintable(char32_t c) {
  return iswprint_l(static_cast<wint_t>(c), AgentTextLocale().loc) != 0;
}

// Reads up to `limit` bytes of `name` under the directory `dir`; the errno
// of the failure, or 0.
int ReadAt(int dir, const char* name, size_t limit, std::string& out) {
  out.clear();
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[4096];
  int err = 0;
  // A single read may return less than the file holds, so reading goes on until end of file or the
  // limit. After an error `out` may hold a partial text, so callers must check the result first.
  while (out.size() < limit) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return err;
}

std::optional<std::string> UserName(uint32_t uid) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(1024);
  while (true) {
    const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // The buffer doubles from 1 KiB up to 1 MiB while the entry does not fit. At 1 MiB a further
    // ERANGE falls through and counts as no name.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    // `pw_name` points into `buf`, so it is copied before the buffer goes away.
    return std::string(found->pw_name);
  }
}

// Names the terminals of one scan.
class TtyNamer {
 public:
  explicit TtyNamer(const HostPaths& paths) : paths_(paths) {}

  const std::string& Name(uint32_t tty_nr) {
    auto it = names_.find(tty_nr);
    if (it != names_.end()) return it->second;
    // A "?" result is cached as well. References to map elements survive later insertions, so the
    // returned one stays valid as long as the namer.
    return names_.emplace(tty_nr, Find(tty_nr)).first->second;
  }

 private:
  std::string Find(uint32_t tty_nr) {
    if (tty_nr == 0) return "?";
    // Read only when the first process with a terminal turns up. A failed read is stored as an
    // empty list, so it is not tried again for each device.
    if (!drivers_) {
      auto text = ReadFile(paths_.Proc("tty/drivers"));
      drivers_ = text ? ParseTtyDrivers(*text) : std::vector<TtyDriver>{};
    }
    // The number holds the low 8 minor bits in bits 0-7, the major in bits 8-19 and the remaining
    // minor bits from bit 20 up. For example, 34819 (0x8803) gives major 136 and minor 3.
    const dev_t want = makedev((tty_nr >> 8) & 0xfff, (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00));
    for (const std::string& path : TtyCandidates(tty_nr, *drivers_)) {
      struct stat st{};
      // The node is checked at its resolved location, but the column is made from the unresolved
      // path, so a relocated root does not show up in the name.
      if (stat(paths_.Resolve(path).c_str(), &st) == 0 && st.st_rdev == want) {
        return TtyColumn(path);
      }
    }
    // The node cannot be checked here; the kernel's numbering names it.
    if (auto guess = TtyGuess(tty_nr)) return TtyColumn(*guess);
    return "?";
  }

  const HostPaths& paths_;
  std::optional<std::vector<TtyDriver>> drivers_;
  std::map<uint32_t, std::string> names_;
};

}  // namespace

ProcessScan ScanProcesses(const HostPaths& paths) {
  ProcessScan scan;
  auto table = std::make_shared<ProcessTable>();
  ProcHostFacts& facts = table->facts;
  const long hz = sysconf(_SC_CLK_TCK);
  facts.ticks_per_second = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  facts.utf8 = AgentTextLocale().utf8;
  if (facts.utf8) facts.printable = LocalePrintable;

  const std::string proc = paths.Proc();
  DIR* dir = opendir(proc.c_str());
  if (dir == nullptr) {
    scan.error = Error("open " + proc + ": " + ToLower(std::strerror(errno)));
    scan.source_missing = true;
    return scan;
  }
  auto uptime = ReadFile(paths.Proc("uptime"));
  // Skipped when uptime failed, and the error below is chosen in the same order, so
  // `meminfo.error()` is consulted only after uptime was read.
  auto meminfo = uptime ? ReadFile(paths.Proc("meminfo")) : Result<std::string>{};
  if (!uptime || !meminfo) {
    closedir(dir);
    scan.error = !uptime ? uptime.error() : meminfo.error();
    scan.source_missing = true;
    return scan;
  }
  auto pid_max = ReadFile(paths.Proc("sys/kernel/pid_max"));
  facts.pid_width = PidWidth(pid_max ? *pid_max : std::string());
  auto boot = BootTicks(*uptime, facts.ticks_per_second);
  auto total = MemTotalKb(*meminfo);
  // `source_missing` stays false here, which makes `PassProcessTable` return the error instead of
  // falling back.
  if (!boot || !total) {
    closedir(dir);
    scan.error = Error(!boot ? "no uptime in " + paths.Proc("uptime")
                             : "no MemTotal in " + paths.Proc("meminfo"));
    return scan;
  }
  facts.boot_ticks = *boot;
  facts.mem_total_kb = *total;

  std::vector<int> pids;
  while (const dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    // Drops entries such as "self" early; the check of `*end` below then rejects names with
    // anything after the digits.
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    if (*end == '\0' && pid > 0 && pid <= INT32_MAX) pids.push_back(static_cast<int>(pid));
  }
  // This descriptor belongs to `dir`, so `dir` must stay open until the loop over the PIDs is
  // done.
  const int proc_fd = dirfd(dir);
  std::sort(pids.begin(), pids.end());

  std::map<uint32_t, std::string> users;
  TtyNamer ttys(paths);
  std::string stat, status, cmdline;
  table->processes.reserve(pids.size());
  for (int pid : pids) {
    const std::string name = std::to_string(pid);
    // Opening the directory once ties all three reads to the same process: if it exits and its PID
    // is reused, the reads fail instead of mixing two processes.
    const int pid_fd = openat(proc_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pid_fd < 0) continue;  // gone since the listing
    // An empty stat counts as a vanished process, not as an unreadable one. An empty cmdline is
    // accepted, since kernel threads have none.
    const bool read = ReadAt(pid_fd, "stat", 4096, stat) == 0 && !stat.empty() &&
                      ReadAt(pid_fd, "status", 64 * 1024, status) == 0 &&
                      ReadAt(pid_fd, "cmdline", kCmdlineLimit, cmdline) == 0;
    close(pid_fd);
    if (!read) continue;  // gone or not ours to read: ps shows it neither
    std::optional<ProcRow> row = ReadProcRow(stat, status, cmdline, facts);
    if (!row) {
      ++table->unreadable;
      continue;
    }
    ProcessEntry& entry = table->processes.emplace_back();
    auto user = users.find(row->euid);
    if (user == users.end()) {
      std::optional<std::string> n = UserName(row->euid);
      // The view refers to the local `n`, which outlives the call; the map keeps the finished
      // column, also for a uid without a name.
      user = users.emplace(row->euid, UserColumn(n ? std::optional<std::string_view>(*n)
                                                    : std::nullopt,
                                                  row->euid))
                 .first;
    }
    entry.user = user->second;
    entry.tty = ttys.Name(row->tty_nr);
    entry.row = std::move(*row);
  }
  closedir(dir);
  // Set only here, so a non-null `table` means the scan ran to its end.
  scan.table = std::move(table);
  return scan;
}

std::vector<ProcessInfo> PsSnapshotFromTable(const ProcessTable& table, TimePoint now) {
  std::vector<ProcessInfo> out;
  out.reserve(table.processes.size());
  for (const ProcessEntry& e : table.processes) {
    // Uses the facts stored with the table, so the records match the width and character set the
    // rows were built with. Rows without a record are dropped, so the result may be shorter than
    // the table.
    if (auto p = PsSnapshotRecord(e.row, e.user, e.tty, table.facts.pid_width, table.facts.utf8,
                                  now)) {
      out.push_back(std::move(*p));
    }
  }
  return out;
}

std::vector<ProcessSample> JobListingFromTable(const ProcessTable& table) {
  std::vector<ProcessSample> out;
  out.reserve(table.processes.size());
  for (const ProcessEntry& e : table.processes) {
    if (auto s = JobRecord(e.row, e.user, table.facts.pid_width, table.facts.utf8)) {
      out.push_back(std::move(*s));
    }
  }
  return out;
}

Result<std::shared_ptr<const ProcessTable>> PassProcessTable(PassContext& pass,
                                                             const HostPaths& paths,
                                                             SourceChoice& choice,
                                                             const Logger& logger) {
  std::shared_ptr<const ProcessScan> scan = pass.Processes(
      [&paths] { return std::make_shared<const ProcessScan>(ScanProcesses(paths)); });
  if (scan->table) {
    if (scan->table->unreadable > 0) {
      logger.Error("Left out %d processes whose /proc/<pid>/stat did not parse",
                   scan->table->unreadable);
    }
    return scan->table;
  }
  // Bad data ends here as an error, so a null table always means that `choice` has fallen back.
  if (!scan->source_missing) return Fail(scan->error);
  choice.FallBack(logger, scan->error);
  return nullptr;
}

}  // namespace vestro
