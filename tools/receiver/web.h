// The receiver's web view: a small HTTP server that shows what the receiver
// stored in its SQLite database (`vestro-receiver --db FILE --http ADDR:PORT`).
//
// It only reads: every request opens its own read-only connection to the
// database (the receiver writes in WAL mode, so reads run beside the writer),
// and a database or table that does not exist yet reads as empty.
//
// Pages and files:
//   GET /                  the page (agents, item tree, properties, charts,
//                          kernel log, process snapshots; follows new calls by
//                          polling the JSON below every few seconds). Opens an
//                          agent and an item directly with ?agent=ID&item=ID,
//                          or all items of one sample message with
//                          ?agent=ID&kind=MESSAGE.
//   GET /chart.min.js      Chart.js, from Debian's libjs-chart.js
//
// JSON endpoints (times: *_ms Unix milliseconds, `time` the samples' own Unix
// seconds; unknown agent: 404 {"error":...}; bad parameter: 400):
//   GET /api/agents
//       [{"id","host_name","first_ms","last_ms","last_call_ms",
//         "calls":{"METHOD":count,...},"failed_calls":n}]
//   GET /api/agents/ID/tree
//       {"tree":[{"id","label","subsystem","first_ms","last_ms",
//                 "kinds":[MESSAGE...],"children":[...same...]}],
//        "kinds":[{"message","field","tables":[...],"items":n}]}
//       Each item sits under each of its parents (an item whose parents are
//       all unknown is a root); "kinds" lists the sample messages an item has
//       samples of.
//   GET /api/agents/ID/properties?item=ITEM
//       {"item_id","label","subsystem","parents":[...],"record":{...}|null,
//        "properties":[{"key","value","first_ms","last_ms"}]}   (by key)
//   GET /api/agents/ID/metrics?item=ITEM | ?kind=MESSAGE  [&since=S&limit=N]
//       {"metrics":[{"table","message","field","column",
//                    "series":[{"item_id","label","points":[[time,value],...]}]}]}
//       One entry per numeric column of the sample tables (sample_tables)
//       that has a value; the series of several items of one message share
//       the entry. Points in time order, the latest N per series (default
//       2000), from `since` on when given.
//   GET /api/agents/ID/kernel_log[?limit=N]
//       [{"id","item_id","time","level","message","metadata","received_ms"}]
//       newest first, at most N (default 200, at most 5000).
//   GET /api/agents/ID/snapshots[?limit=N]
//       [{"id","item_id","time","reason","received_ms","processes":[{...}]}]
//       newest first, at most N (default 20, at most 500); each process with
//       the columns of snapshot_processes.
// Anything else: 404.
//
// Failures: Start fails with "cannot listen on ADDR:PORT for the web view:
// REASON" when the address is bad or taken. A request on a database that
// cannot be opened or read answers 503 {"error":...}.
// Thread safety: Start, port and Stop from one thread; requests are served on
// the view's own threads.
#pragma once

#include <memory>
#include <string>

#include "agent/utils/error.h"

namespace vestro::receiver {

inline constexpr const char* kChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";

struct WebOptions {
  std::string address;  // ADDR:PORT ([ADDR]:PORT for IPv6); port 0 picks one
  std::string db_path;
  std::string chart_js_path = kChartJsPath;
};

class WebView {
 public:
  ~WebView();
  [[nodiscard]] static Result<std::unique_ptr<WebView>> Start(WebOptions options);

  int port() const { return port_; }
  // http://ADDR:PORT/ with the port in use.
  std::string url() const;
  // Stops serving; waits for the requests in flight.
  void Stop();

  struct Impl;

 private:
  WebView() = default;
  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_ = 0;
};

}  // namespace vestro::receiver
