// vestro-receiver: a recording LinuxService server for trying the agent out
// and for end-to-end tests. Every call it receives is printed as one JSON line
// (to standard output, or appended to --record FILE) and, with --db FILE,
// kept in an SQLite database.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"
#include "tools/receiver/receiver.h"
#include "tools/receiver/web.h"

namespace {

// `main` sets none of the defaults named in this text: they are the initial values in Options, so
// a change there has to be made here too.
constexpr std::string_view kUsage = R"(Usage: vestro-receiver [options]
  --listen ADDR              address to serve on (default 127.0.0.1:8164; port 0 picks one)
  --record FILE              append the recorded calls to FILE (default: standard output)
  --db FILE                  also keep every call in the SQLite database FILE (created when
                             missing; tables calls, agents, topology, properties, kernel_log,
                             snapshots, snapshot_processes, one per metric sample kind and
                             sample_tables listing those); one receiver per file
  --interval SECONDS         send_interval_seconds of the Initialize reply (default 300)
  --offset SECONDS           send_offset_seconds of the Initialize reply (default 0)
  --resolved-agent-id ID     resolved_agent_id of the Initialize reply
  --self-mon-uuid UUID       self_mon_uuid of the Initialize reply
  --mapping-item ID          answer GetAgentMappingInfo with found and this item id
  --fail METHOD[,METHOD...]  answer these methods with UNAVAILABLE
  --fail-code METHOD=CODE    answer METHOD with this gRPC status code (3 INVALID_ARGUMENT,
                             9 FAILED_PRECONDITION, 14 UNAVAILABLE, ...; repeatable)
  --refuse-for SECONDS       answer every call with UNAVAILABLE for this long after the
                             start, then normally (a server that is away for a while)
  --delay METHOD=MS          hold the reply of METHOD back for MS milliseconds (repeatable)
  --max-receive-mb N         refuse a request above N MiB (1 to 2047, default 64), as a server
                             with that message limit does (4 is gRPC's default): gRPC answers
                             it with RESOURCE_EXHAUSTED ("Received message larger than max
                             ..."); such a call is not recorded
  --tls-cert FILE            serve TLS with this certificate (PEM) ...
  --tls-key FILE             ... and this key (PEM)
  --port-file FILE           write the port in use to FILE once serving
  --http ADDR:PORT           serve a web view of the stored calls on ADDR:PORT (e.g.
                             127.0.0.1:8080; needs --db: the page reads the database)
)";

// Gives back 2, the exit status for a bad command line; what fails after parsing exits with 1. The
// text goes to standard error because standard output may carry the recorded lines.
int UsageError(const std::string& message) {
  std::cerr << "vestro-receiver: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using vestro::receiver::Options;
  Options options;
  // Nothing in the program reads the in-memory window: each call is printed
  // (and stored with --db), then let go.
  options.keep_calls = 0;
  std::string record_file;
  std::string port_file;
  std::string http_address;
  // Apart from the help flags, an option takes two arguments, itself and its value. Options are
  // applied as they are read, so `--help` after a bad option is not reached.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return UsageError("missing value for " + std::string(arg));
    // Steps over the value, so the loop's own increment lands on the next option. The value is
    // taken whatever it looks like: `--db --http` names a database file "--http".
    std::string value = argv[++i];
    // Leaves `out` untouched when the value does not parse.
    auto as_int = [&](int32_t& out) {
      auto v = vestro::ParseInt32(value);
      if (!v) return false;
      out = *v;
      return true;
    };
    if (arg == "--listen")
      options.address = value;
    else if (arg == "--record")
      record_file = value;
    else if (arg == "--db")
      options.db_file = value;
    else if (arg == "--port-file")
      port_file = value;
    else if (arg == "--http")
      http_address = value;
    else if (arg == "--interval") {
      if (!as_int(options.replies.send_interval_seconds)) return UsageError("bad --interval");
    } else if (arg == "--offset") {
      if (!as_int(options.replies.send_offset_seconds)) return UsageError("bad --offset");
    } else if (arg == "--resolved-agent-id")
      options.replies.resolved_agent_id = value;
    else if (arg == "--self-mon-uuid")
      options.replies.self_mon_uuid = value;
    else if (arg == "--mapping-item") {
      // Giving the option is what turns `found` on, even with an empty id.
      options.replies.mapping_found = true;
      options.replies.mapping_item_id = value;
    } else if (arg == "--fail") {
      for (auto m : vestro::Split(value, ',')) {
        // Skips the gap in "A,,B" or after a trailing comma. Names are not checked against the
        // service: a misspelt one simply matches no call.
        if (!m.empty()) options.fail_methods.emplace(m);
      }
    } else if (arg == "--delay") {
      auto eq = value.find('=');
      // Has to come before the `substr` below: `npos + 1` is 0, which would parse the whole text
      // as the number. With "Initialize=250", `eq` is 10, the name is the first 10 characters and
      // the delay 250 ms.
      if (eq == std::string::npos) return UsageError("bad --delay (METHOD=MS)");
      auto ms = vestro::ParseInt64(std::string_view(value).substr(eq + 1));
      if (!ms || *ms < 0) return UsageError("bad --delay (METHOD=MS)");
      options.delays[value.substr(0, eq)] = std::chrono::milliseconds(*ms);
    } else if (arg == "--fail-code") {
      auto eq = value.find('=');
      if (eq == std::string::npos) return UsageError("bad --fail-code (METHOD=CODE)");
      auto code = vestro::ParseInt32(std::string_view(value).substr(eq + 1));
      // gRPC's codes run from 0 (OK) to 16 (UNAUTHENTICATED). 0 is accepted but fails nothing, and
      // `--fail` for the same method still applies; any other code here wins over `--fail`.
      if (!code || *code < 0 || *code > 16) return UsageError("bad --fail-code (METHOD=CODE)");
      options.fail_codes[value.substr(0, eq)] = *code;
    } else if (arg == "--refuse-for") {
      auto secs = vestro::ParseInt64(value);
      if (!secs || *secs < 0) return UsageError("bad --refuse-for (SECONDS)");
      options.refuse_for = std::chrono::seconds(*secs);
    } else if (arg == "--max-receive-mb") {
      auto mb = vestro::ParseInt32(value);
      if (!mb || *mb < 1 || *mb > 2047) return UsageError("bad --max-receive-mb (1 to 2047)");
      // MiB to bytes: 4 becomes 4194304. The bound of 2047 gives 2146435072, which still fits an
      // int32; 2048 would not.
      options.max_receive_bytes = *mb << 20;
    } else if (arg == "--tls-cert")
      options.tls_cert_file = value;
    else if (arg == "--tls-key")
      options.tls_key_file = value;
    else
      return UsageError("unknown option " + std::string(arg));
  }

  // The web view reads what --db stores.
  if (!http_address.empty() && options.db_file.empty()) {
    // Checked after the loop, so `--http` may come before `--db`.
    return UsageError("--http needs --db FILE (the web view shows the stored calls)");
  }

  // Static, so the sink below can use both without capturing them, and they outlive `receiver`,
  // whose handler threads call the sink.
  static std::mutex out_mu;
  static std::ofstream record;
  if (!record_file.empty()) {
    record.open(record_file, std::ios::app);
    if (!record) {
      std::cerr << "vestro-receiver: cannot open " << record_file << "\n";
      return 1;
    }
  }
  // Calls are handled concurrently and the receiver calls the sink without holding its own lock,
  // so this mutex is what keeps lines whole. The flush lets a reader see each call at once.
  options.sink = [](const std::string& line) {
    std::lock_guard lock(out_mu);
    std::ostream& out = record.is_open() ? static_cast<std::ostream&>(record) : std::cout;
    out << line << '\n';
    out.flush();
  };

  // Block the termination signals so that a waiting thread can take them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must precede `Receiver::Start`: new threads inherit the mask, and one with the signals
  // unblocked could take SIGTERM with its default action, ending the process without the shutdown
  // below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Copied now because `options` is moved from on the next line and the web view needs the path
  // later.
  const std::string db_file = options.db_file;
  auto receiver = vestro::receiver::Receiver::Start(std::move(options));
  if (!receiver) {
    std::cerr << "vestro-receiver: " << receiver.error().message << "\n";
    return 1;
  }
  std::cerr << "vestro-receiver: listening on port " << (*receiver)->port() << "\n";
  std::unique_ptr<vestro::receiver::WebView> web;
  if (!http_address.empty()) {
    // Comes after the receiver, whose start has already opened the database.
    auto started = vestro::receiver::WebView::Start({.address = http_address, .db_path = db_file});
    if (!started) {
      std::cerr << "vestro-receiver: " << started.error().message << "\n";
      (*receiver)->Shutdown();
      return 1;
    }
    web = std::move(*started);
    std::cerr << "vestro-receiver: web view on " << web->url() << "\n";
  }
  if (!port_file.empty()) {
    // Written last, so whoever waits for the file finds the receiver and the web view already up.
    // This is the port really bound, also when port 0 was asked for.
    std::ofstream(port_file) << (*receiver)->port() << "\n";
  }
  int sig = 0;
  // A signal that came during startup is still pending, being blocked, and ends this wait at once.
  sigwait(&signals, &sig);
  // The web view stops first; the receiver's shutdown then wakes delayed replies, gives running
  // calls up to two seconds and flushes the store.
  if (web) web->Stop();
  (*receiver)->Shutdown();
  return 0;
}
