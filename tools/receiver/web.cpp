// The receiver's web view: HTTP routes and the SQLite reads behind them.
// See web.h for the endpoints.
#include "tools/receiver/web.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/utils/numbers.h"

namespace vestro::receiver {

// Serves a small HTTP site over the receiver's SQLite file: a page, a chart script and JSON
// answers about agents. WebView::Start registers the handlers, binds the port and runs the accept
// loop on its own thread; Stop ends that loop and joins the thread. Each API request opens its own
// read-only Db, checks which tables exist, runs its queries and turns the rows into JSON, so the
// pool threads share no connection. Errors travel up as Result and become a Reply with an error
// object, which Send writes out.
extern const char kWebPage[];  // web_page.html, embedded at build time

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// SQLite reading
// ---------------------------------------------------------------------------

using Param = std::variant<std::string, int64_t>;

// One read-only connection; lives for one request.
class Db {
 public:
  // Rows finalises its statements before returning, so none is left open here; sqlite3_close
  // refuses to close a connection that still has unfinalised statements.
  ~Db() {
    if (db_ != nullptr) sqlite3_close(db_);
  }

  [[nodiscard]] static Result<std::unique_ptr<Db>> Open(const std::string& path) {
    auto db = std::unique_ptr<Db>(new Db());
    // NOMUTEX drops SQLite's per-connection locking, so a Db must stay with one thread at a time.
    // Each request makes its own.
    int rc = sqlite3_open_v2(path.c_str(), &db->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and the message is read from
      // it; the handle is null only if it could not be allocated. The destructor closes the handle
      // on this path too.
      std::string why = db->db_ != nullptr ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc);
      return Fail("cannot open the database " + path + ": " + why);
    }
    // A read that meets a lock retries for up to 2000 ms before it fails with a busy error, which
    // the routes answer as 503.
    sqlite3_busy_timeout(db->db_, 2000);
    // SQLite opens files lazily, so this first query is also what detects a file that is not a
    // database. The names are read once: a table created later in the same request stays unknown
    // to Has.
    auto tables = db->Rows("SELECT name FROM sqlite_master WHERE type = 'table'", {});
    if (!tables) return Fail(Wrap("cannot read the database " + path, tables.error()));
    for (const auto& row : *tables) db->tables_.insert(row[0].get<std::string>());
    return db;
  }

  // Endpoints ask this before querying, so a table that does not exist yet gives an empty result
  // where the SQL would fail with "no such table".
  bool Has(const std::string& table) const { return tables_.contains(table); }

  // Each row as a JSON array of its columns (integer, real, text or null).
  [[nodiscard]] Result<std::vector<json>> Rows(const std::string& sql,
                                               const std::vector<Param>& params,
                                               std::vector<std::string>* names = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return Fail(sqlite3_errmsg(db_));
    }
    // Finalises the statement on every way out, including the early error return in the step loop.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, sqlite3_finalize);
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers bound parameters from 1, so params[0] fills the first question mark. The
      // order of params must match the order of the placeholders in the SQL.
      int index = static_cast<int>(i) + 1;
      if (const auto* s = std::get_if<std::string>(&params[i])) {
        sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(stmt, index, std::get<int64_t>(params[i]));
      }
    }
    const int columns = sqlite3_column_count(stmt);
    // Filled before the first step, so the caller gets the column names even when the query
    // returns no rows.
    if (names != nullptr) {
      names->clear();
      for (int c = 0; c < columns; ++c) names->emplace_back(sqlite3_column_name(stmt, c));
    }
    std::vector<json> rows;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(sqlite3_errmsg(db_));
      json row = json::array();
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: row.push_back(sqlite3_column_int64(stmt, c)); break;
          case SQLITE_FLOAT: row.push_back(sqlite3_column_double(stmt, c)); break;
          case SQLITE_NULL: row.push_back(nullptr); break;
          // Text and blobs both land here. The text is fetched before the byte count because
          // fetching may convert the value and change its size; using the count keeps embedded
          // zero bytes.
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            row.push_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
          }
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  Db() = default;
  sqlite3* db_ = nullptr;
  std::set<std::string> tables_;
};

// Table and column names cannot be bound as parameters, so they are quoted as SQL identifiers with
// inner quotes doubled: a"b becomes "a""b". Use it for names only; values go through params.
std::string Quote(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// A null or numeric column becomes an empty string, where a plain get would throw.
std::string Str(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Reads a column holding a JSON array of ids as text. Parsing runs with exceptions off, so
// malformed text yields a discarded value that fails the is_array test and gives an empty list;
// elements that are not strings are skipped.
std::vector<std::string> IdList(const json& text) {
  std::vector<std::string> out;
  if (!text.is_string()) return out;
  json parsed = json::parse(text.get<std::string>(), nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// An HTTP answer before it is written.
struct Reply {
  int status = 200;
  json body;
};

Reply Problem(int status, std::string message) { return {status, json{{"error", message}}}; }

// A failed read of a present database: the storage may be changing it.
Reply ReadProblem(const Error& error) { return Problem(503, error.message); }

// ---------------------------------------------------------------------------
// Endpoints
// ---------------------------------------------------------------------------

Result<json> Agents(Db& db) {
  std::map<std::string, json> agents;
  // Returns the agent's record, creating it with defaults on first use. Both queries below go
  // through it, so an agent found only in calls is still listed, with a null host name. References
  // into a std::map stay valid when other agents are added.
  auto entry = [&](const std::string& id) -> json& {
    auto [it, fresh] = agents.try_emplace(id);
    if (fresh) {
      it->second = json{{"id", id},          {"host_name", nullptr}, {"first_ms", nullptr},
                        {"last_ms", nullptr}, {"last_call_ms", nullptr},
                        {"calls", json::object()}, {"failed_calls", 0}};
    }
    return it->second;
  };
  if (db.Has("agents")) {
    auto rows = db.Rows("SELECT agent_id, host_name, first_ms, last_ms FROM agents", {});
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) {
      if (!r[0].is_string()) continue;
      json& a = entry(r[0].get<std::string>());
      a["host_name"] = r[1];
      a["first_ms"] = r[2];
      a["last_ms"] = r[3];
    }
  }
  if (db.Has("calls")) {
    // A comparison is 0 or 1 in SQLite, so the SUM counts failed calls: OK, UNAVAILABLE, OK gives
    // 1. It is NULL when every status in the group is NULL, hence the is_number test below.
    auto rows = db.Rows(
        "SELECT agent_id, method, COUNT(*), MAX(received_ms), SUM(status <> 'OK') FROM calls "
        "WHERE agent_id IS NOT NULL GROUP BY agent_id, method",
        {});
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) {
      json& a = entry(r[0].get<std::string>());
      a["calls"][Str(r[1])] = r[2];
      // Rows are grouped by method, so the agent's last call is the largest of the per-method
      // maxima, and failed_calls likewise adds up over the methods.
      if (r[3].is_number() && (a["last_call_ms"].is_null() || r[3] > a["last_call_ms"])) {
        a["last_call_ms"] = r[3];
      }
      if (r[4].is_number()) a["failed_calls"] = a["failed_calls"].get<int64_t>() + r[4].get<int64_t>();
    }
  }
  json out = json::array();
  for (auto& [id, a] : agents) out.push_back(std::move(a));
  return out;
}

// One row in any of the three tables is enough, so an agent with calls but no topology is still
// known. LIMIT 1 stops at the first match.
bool KnownAgent(Db& db, const std::string& agent) {
  for (const char* table : {"agents", "calls", "topology"}) {
    if (!db.Has(table)) continue;
    auto rows = db.Rows(std::string("SELECT 1 FROM ") + table + " WHERE agent_id = ? LIMIT 1",
                        {agent});
    if (rows && !rows->empty()) return true;
  }
  return false;
}

// One row of sample_tables. Several tables may carry the same message; Tree gathers them under one
// kind, while Metrics reports each table separately.
struct SampleTable {
  std::string table;
  std::string message;
  std::string field;
};

// The sample tables present, in the order of sample_tables.
Result<std::vector<SampleTable>> SampleTables(Db& db) {
  std::vector<SampleTable> out;
  if (!db.Has("sample_tables")) return out;
  auto rows = db.Rows("SELECT table_name, message, field FROM sample_tables ORDER BY rowid", {});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    SampleTable t{Str(r[0]), Str(r[1]), Str(r[2])};
    // Drops entries whose table is not in the database, so callers can query every table returned
    // without checking again.
    if (!t.table.empty() && db.Has(t.table)) out.push_back(std::move(t));
  }
  return out;
}

// One topology row. The times stay as JSON so that a NULL passes through to the answer as null.
// The id lists are as stored and may name items that do not exist.
struct Item {
  std::string label;
  std::string subsystem;
  std::vector<std::string> parents;
  std::vector<std::string> children;
  json first_ms;
  json last_ms;
};

Result<std::map<std::string, Item>> Items(Db& db, const std::string& agent) {
  std::map<std::string, Item> items;
  if (!db.Has("topology")) return items;
  auto rows = db.Rows(
      "SELECT item_id, label, subsystem, parents, children, first_ms, last_ms FROM topology "
      "WHERE agent_id = ?",
      {agent});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    items[Str(r[0])] = Item{Str(r[1]), Str(r[2]), IdList(r[3]), IdList(r[4]), r[5], r[6]};
  }
  return items;
}

// Builds the item forest in stages: which items have samples of which message, the parent-child
// edges, the roots, then the nested JSON. The flat list of kinds is returned beside the tree.
Result<json> Tree(Db& db, const std::string& agent) {
  auto items = Items(db, agent);
  if (!items) return Fail(items.error());
  auto tables = SampleTables(db);
  if (!tables) return Fail(tables.error());

  // Which items have samples of which message.
  std::map<std::string, std::set<std::string>> kinds_of_item;
  std::vector<std::string> messages;  // in sample_tables order
  std::map<std::string, json> kinds;
  std::map<std::string, std::set<std::string>> items_of_kind;
  for (const auto& t : *tables) {
    auto rows = db.Rows("SELECT DISTINCT item_id FROM " + Quote(t.table) + " WHERE agent_id = ?",
                        {agent});
    if (!rows) return Fail(rows.error());
    // The first table of a message creates its kind and supplies the field; further tables only
    // add their name. Because the item ids are kept in sets, an item with rows in two tables of
    // one message counts once.
    if (!kinds.contains(t.message)) {
      messages.push_back(t.message);
      kinds[t.message] = json{{"message", t.message}, {"field", t.field}, {"tables", json::array()}};
    }
    kinds[t.message]["tables"].push_back(t.table);
    for (const auto& r : *rows) {
      kinds_of_item[Str(r[0])].insert(t.message);
      items_of_kind[t.message].insert(Str(r[0]));
    }
  }

  // An edge may be recorded on either end, so both lists are merged; A naming child B and B naming
  // parent A give one edge. Self references and ids without a topology row are dropped, which the
  // items->at calls below rely on.
  std::map<std::string, std::set<std::string>> children;
  for (const auto& [id, item] : *items) {
    for (const auto& p : item.parents) {
      if (items->contains(p) && p != id) children[p].insert(id);
    }
    for (const auto& c : item.children) {
      if (items->contains(c) && c != id) children[id].insert(c);
    }
  }
  // Sorts siblings and roots by subsystem, then label; the id breaks ties, so equal labels still
  // come out in a fixed order.
  auto order = [&](const std::string& a, const std::string& b) {
    const Item& x = items->at(a);
    const Item& y = items->at(b);
    return std::tie(x.subsystem, x.label, a) < std::tie(y.subsystem, y.label, b);
  };
  std::vector<std::string> path;  // guards against cycles
  // Recursive: an item with two parents appears in full under both. Only a child that is already
  // an ancestor of the current node is left out, so with A and B naming each other as children, A
  // shows B and B shows no children.
  std::function<json(const std::string&)> node = [&](const std::string& id) {
    const Item& item = items->at(id);
    json kinds_json = json::array();
    for (const auto& m : messages) {
      if (kinds_of_item[id].contains(m)) kinds_json.push_back(m);
    }
    json n{{"id", id},
           {"label", item.label},
           {"subsystem", item.subsystem},
           {"first_ms", item.first_ms},
           {"last_ms", item.last_ms},
           {"kinds", kinds_json},
           {"children", json::array()}};
    path.push_back(id);
    std::vector<std::string> kids(children[id].begin(), children[id].end());
    std::sort(kids.begin(), kids.end(), order);
    for (const auto& c : kids) {
      if (std::find(path.begin(), path.end(), c) == path.end()) n["children"].push_back(node(c));
    }
    // Leaves only the ancestors of the node being built on the path. Without the pop, an item
    // already shown in one branch would vanish from its siblings' branches.
    path.pop_back();
    return n;
  };
  std::set<std::string> below;  // items with a known parent
  for (const auto& [parent, kids] : children) below.insert(kids.begin(), kids.end());
  std::vector<std::string> roots;
  for (const auto& [id, item] : *items) {
    if (!below.contains(id)) roots.push_back(id);
  }
  // Items only reachable through a cycle still show up, as roots.
  std::set<std::string> seen;
  // Marks everything reachable from an item. Stopping at an item already seen is what ends the
  // recursion on a cycle.
  std::function<void(const std::string&)> mark = [&](const std::string& id) {
    if (!seen.insert(id).second) return;
    for (const auto& c : children[id]) mark(c);
  };
  for (const auto& r : roots) mark(r);
  for (const auto& [id, item] : *items) {
    // In a cycle between A and B, both have a parent, so neither is a root yet. A comes first by
    // id and becomes one; marking from it covers B, which is then not added a second time.
    if (!seen.contains(id)) {
      roots.push_back(id);
      mark(id);
    }
  }
  // Sorted only now, because the roots taken from cycles were appended in id order.
  std::sort(roots.begin(), roots.end(), order);
  json tree = json::array();
  for (const auto& r : roots) tree.push_back(node(r));

  json kinds_out = json::array();
  for (const auto& m : messages) {
    json k = kinds[m];
    k["items"] = items_of_kind[m].size();
    kinds_out.push_back(std::move(k));
  }
  return json{{"tree", std::move(tree)}, {"kinds", std::move(kinds_out)}};
}

// An item without a topology row is not an error: the answer keeps its null label, subsystem and
// record, and any properties stored for it are still listed.
Result<json> Properties(Db& db, const std::string& agent, const std::string& item_id) {
  json out{{"item_id", item_id}, {"label", nullptr},       {"subsystem", nullptr},
           {"parents", json::array()}, {"record", nullptr}, {"properties", json::array()}};
  if (db.Has("topology")) {
    auto rows = db.Rows(
        "SELECT label, subsystem, parents, record FROM topology WHERE agent_id = ? AND item_id = ?",
        {agent, item_id});
    if (!rows) return Fail(rows.error());
    if (!rows->empty()) {
      const json& r = rows->front();
      out["label"] = r[0];
      out["subsystem"] = r[1];
      out["parents"] = IdList(r[2]);
      if (r[3].is_string()) {
        json record = json::parse(r[3].get<std::string>(), nullptr, false);
        // A record that does not parse as JSON leaves the field null and the rest of the answer
        // intact.
        if (!record.is_discarded()) out["record"] = std::move(record);
      }
    }
  }
  if (db.Has("properties")) {
    auto rows = db.Rows(
        "SELECT key, value, first_ms, last_ms FROM properties WHERE agent_id = ? AND item_id = ? "
        "ORDER BY key",
        {agent, item_id});
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) {
      out["properties"].push_back(
          json{{"key", r[0]}, {"value", r[1]}, {"first_ms", r[2]}, {"last_ms", r[3]}});
    }
  }
  return out;
}

// Looks for a fragment anywhere in the declared column type, ignoring case: bigint matches INT and
// float matches FLOA, while TEXT matches none. Metrics plots only columns that pass.
bool NumericType(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(), ::toupper);
  for (const char* t : {"INT", "REAL", "FLOA", "DOUB", "NUM", "DEC"}) {
    if (type.find(t) != std::string::npos) return true;
  }
  return false;
}

// Exactly one of item and kind must be set; AgentRoute checks this before calling Metrics. The
// limit applies to each item in each table, not to the whole answer.
struct MetricsQuery {
  std::string item;  // one item, every message ...
  std::string kind;  // ... or every item of one message
  std::optional<int64_t> since;
  int64_t limit = 2000;
};

Result<json> Metrics(Db& db, const std::string& agent, const MetricsQuery& q) {
  auto tables = SampleTables(db);
  if (!tables) return Fail(tables.error());
  auto items = Items(db, agent);
  if (!items) return Fail(items.error());
  json metrics = json::array();
  for (const auto& t : *tables) {
    if (!q.kind.empty() && t.message != q.kind) continue;
    // In a table_info row, index 1 is the column name and index 2 its declared type. Reading the
    // columns from the database lets new numeric columns appear without a change here.
    auto info = db.Rows("PRAGMA table_info(" + Quote(t.table) + ")", {});
    if (!info) return Fail(info.error());
    std::vector<std::string> columns;
    for (const auto& r : *info) {
      std::string name = Str(r[1]);
      if (name == "agent_id" || name == "item_id" || name == "time") continue;
      if (NumericType(Str(r[2]))) columns.push_back(name);
    }
    if (columns.empty()) continue;

    // A single requested item is not looked up first; in tables without rows for it, the query
    // returns nothing and its series are dropped.
    std::vector<std::string> item_ids;
    if (!q.item.empty()) {
      item_ids.push_back(q.item);
    } else {
      auto rows = db.Rows("SELECT DISTINCT item_id FROM " + Quote(t.table) +
                              " WHERE agent_id = ? ORDER BY item_id",
                          {agent});
      if (!rows) return Fail(rows.error());
      for (const auto& r : *rows) item_ids.push_back(Str(r[0]));
    }

    // Time is selected first, so the value of columns[c] sits at index c + 1 of each row.
    std::string select = "SELECT time";
    for (const auto& c : columns) select += ", " + Quote(c);
    select += " FROM " + Quote(t.table) + " WHERE agent_id = ? AND item_id = ?";
    if (q.since) select += " AND time >= ?";
    // Descending order with a limit keeps the newest rows, and the reverse below restores
    // ascending time. With times 1 to 5 and a limit of 2, the query returns 5, 4 and the series
    // holds 4, 5.
    select += " ORDER BY time DESC LIMIT ?";

    // column -> series of each item
    std::vector<json> series(columns.size(), json::array());
    for (const auto& id : item_ids) {
      // The order follows the placeholders: agent, item, since when given, then the limit. The
      // since condition and its value must be added together.
      std::vector<Param> params{agent, id};
      if (q.since) params.emplace_back(*q.since);
      params.emplace_back(q.limit);
      auto rows = db.Rows(select, params);
      if (!rows) return Fail(rows.error());
      std::reverse(rows->begin(), rows->end());
      auto found = items->find(id);
      // An item that has samples but no topology row is labelled with its id.
      std::string label = found != items->end() ? found->second.label : id;
      for (size_t c = 0; c < columns.size(); ++c) {
        json points = json::array();
        for (const auto& r : *rows) {
          // A NULL sample is skipped, not drawn as zero, so the columns of one table can have
          // series of different lengths.
          if (r[0].is_number() && r[c + 1].is_number()) points.push_back(json::array({r[0], r[c + 1]}));
        }
        if (!points.empty()) {
          series[c].push_back(json{{"item_id", id}, {"label", label}, {"points", std::move(points)}});
        }
      }
    }
    for (size_t c = 0; c < columns.size(); ++c) {
      if (series[c].empty()) continue;
      metrics.push_back(json{{"table", t.table},
                             {"message", t.message},
                             {"field", t.field},
                             {"column", columns[c]},
                             {"series", std::move(series[c])}});
    }
  }
  return json{{"metrics", std::move(metrics)}};
}

// Returns the newest entries first; the id settles the order of entries with the same time, so the
// limit cuts at a definite place.
Result<json> KernelLog(Db& db, const std::string& agent, int64_t limit) {
  json out = json::array();
  if (!db.Has("kernel_log")) return out;
  auto rows = db.Rows(
      "SELECT id, item_id, time, level, message, metadata, received_ms FROM kernel_log "
      "WHERE agent_id = ? ORDER BY time DESC, id DESC LIMIT ?",
      {agent, limit});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    out.push_back(json{{"id", r[0]},      {"item_id", r[1]},  {"time", r[2]},
                       {"level", r[3]},   {"message", r[4]}, {"metadata", r[5]},
                       {"received_ms", r[6]}});
  }
  return out;
}

Result<json> Snapshots(Db& db, const std::string& agent, int64_t limit) {
  json out = json::array();
  if (!db.Has("snapshots")) return out;
  auto rows = db.Rows(
      "SELECT id, item_id, time, reason, received_ms FROM snapshots WHERE agent_id = ? "
      "ORDER BY time DESC, id DESC LIMIT ?",
      {agent, limit});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    json s{{"id", r[0]},     {"item_id", r[1]},     {"time", r[2]},
           {"reason", r[3]}, {"received_ms", r[4]}, {"processes", json::array()}};
    if (db.Has("snapshot_processes") && r[0].is_number()) {
      std::vector<std::string> names;
      // Selects every column and names the JSON fields after them, so the process columns need not
      // be known here. This runs once per snapshot, so the snapshot limit also bounds the number
      // of queries.
      auto procs = db.Rows("SELECT * FROM snapshot_processes WHERE snapshot_id = ? ORDER BY rowid",
                           {r[0].get<int64_t>()}, &names);
      if (!procs) return Fail(procs.error());
      for (const auto& p : *procs) {
        json proc = json::object();
        for (size_t c = 0; c < names.size(); ++c) {
          // Left out because each process is already nested inside its snapshot.
          if (names[c] != "snapshot_id") proc[names[c]] = p[c];
        }
        s["processes"].push_back(std::move(proc));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A bounded positive integer parameter: `fallback` when absent, nullopt when bad.
std::optional<int64_t> Limit(const httplib::Request& req, const char* name, int64_t fallback,
                             int64_t most) {
  if (!req.has_param(name)) return fallback;
  auto v = ParseInt64(req.get_param_value(name));
  if (!v || *v <= 0) return std::nullopt;
  // Too large a value is lowered, not refused: with a most of 20000, 50000 becomes 20000. Zero,
  // negative or unparsable values return nullopt, which the callers answer with 400.
  return std::min(*v, most);
}

// Checks run from the page name to the database, the agent and the parameters, so an unknown page
// is a 404 even when the database cannot be opened. Bad parameters give 400 and failed reads 503.
Reply AgentRoute(const std::string& db_path, const std::string& agent, const std::string& what,
                 const httplib::Request& req) {
  static const std::set<std::string> kRoutes = {"tree", "properties", "metrics", "kernel_log",
                                                "snapshots"};
  if (!kRoutes.contains(what)) return Problem(404, "no such page");
  auto db = Db::Open(db_path);
  if (!db) return ReadProblem(db.error());
  if (!KnownAgent(**db, agent)) return Problem(404, "unknown agent " + agent);
  Result<json> body;
  if (what == "tree") {
    body = Tree(**db, agent);
  } else if (what == "properties") {
    if (!req.has_param("item")) return Problem(400, "the item parameter is missing");
    body = Properties(**db, agent, req.get_param_value("item"));
  } else if (what == "metrics") {
    MetricsQuery q;
    q.item = req.get_param_value("item");
    q.kind = req.get_param_value("kind");
    // True when both are empty or both are given, so only a request with exactly one of them goes
    // on. An absent parameter reads as an empty string.
    if (q.item.empty() == q.kind.empty()) return Problem(400, "give one of item and kind");
    if (req.has_param("since")) {
      auto since = ParseInt64(req.get_param_value("since"));
      if (!since) return Problem(400, "bad since (Unix seconds)");
      q.since = *since;
    }
    auto limit = Limit(req, "limit", 2000, 20000);
    if (!limit) return Problem(400, "bad limit");
    q.limit = *limit;
    body = Metrics(**db, agent, q);
  } else if (what == "kernel_log") {
    auto limit = Limit(req, "limit", 200, 5000);
    if (!limit) return Problem(400, "bad limit");
    body = KernelLog(**db, agent, *limit);
  } else {
    auto limit = Limit(req, "limit", 20, 500);
    if (!limit) return Problem(400, "bad limit");
    body = Snapshots(**db, agent, *limit);
  }
  if (!body) return ReadProblem(body.error());
  return {200, std::move(*body)};
}

void Send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_header("Cache-Control", "no-store");
  // The replace handler puts the Unicode replacement character in place of invalid UTF-8. By
  // default dump would throw on such bytes, which stored text may contain.
  res.set_content(reply.body.dump(-1, ' ', false, json::error_handler_t::replace),
                  "application/json");
}

// Splits ADDR:PORT ([ADDR]:PORT); nullopt when malformed.
std::optional<std::pair<std::string, int>> SplitAddress(const std::string& address) {
  // The last colon separates the port, so IPv6 works with or without brackets: [::1]:8080 gives
  // ::1 and 8080. Port 0 is accepted and lets Start take any free port.
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = ParseInt32(std::string_view(address).substr(colon + 1));
  if (host.empty() || !port || *port < 0 || *port > 65535) return std::nullopt;
  return std::make_pair(host, *port);
}

// Why binding host:port fails, found by trying it (the HTTP library only
// says that it failed).
std::string BindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return gai_strerror(rc);
  // Stays as the answer when every attempt here succeeds, for instance because the port has been
  // freed meanwhile. Otherwise the last failing address decides the message.
  std::string why = "cannot bind";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int yes = 1;
    // Matches the option set on the server's own socket, so that this trial bind meets the same
    // conditions.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1) != 0) {
      // Must come before close, which may overwrite errno.
      why = std::strerror(errno);
    }
    close(fd);
  }
  freeaddrinfo(found);
  return why;
}

}  // namespace

// The accept thread uses the server and the flag through a reference, so an Impl may be destroyed
// only after that thread has been joined; Stop sees to this.
struct WebView::Impl {
  WebOptions options;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listen_returned{false};
};

WebView::~WebView() { Stop(); }

// Puts back the brackets that SplitAddress removed from an IPv6 host. The port is the one actually
// bound, also when port 0 was asked for.
std::string WebView::url() const {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return "http://" + host + ":" + std::to_string(port_) + "/";
}

void WebView::Stop() {
  if (!impl_) return;
  // Stopping the server makes the accept loop return; joining first would wait forever. Resetting
  // impl_ last turns a second call, such as the destructor's after an explicit Stop, into a no-op.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();
}

Result<std::unique_ptr<WebView>> WebView::Start(WebOptions options) {
  // Built before options is moved into the Impl below, since it needs the address.
  const std::string failure = "cannot listen on " + options.address + " for the web view";
  auto split = SplitAddress(options.address);
  if (!split) return Fail(failure + ": expected ADDR:PORT");

  auto view = std::unique_ptr<WebView>(new WebView());
  view->impl_ = std::make_unique<Impl>();
  view->impl_->options = std::move(options);
  view->host_ = split->first;
  Impl& impl = *view->impl_;
  auto& server = impl.server;
  const std::string db_path = impl.options.db_path;
  const std::string chart_js = impl.options.chart_js_path;

  server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  // The library's default adds SO_REUSEPORT, with which a second server on a
  // taken port binds as well and steals half the requests.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(kWebPage, "text/html; charset=utf-8");
  });
  server.Get("/chart.min.js", [chart_js](const httplib::Request&, httplib::Response& res) {
    // Opened on every request, so a script installed while the receiver runs is served without a
    // restart.
    std::ifstream in(chart_js, std::ios::binary);
    if (!in) {
      res.status = 404;
      res.set_content("Chart.js is missing: install libjs-chart.js (" + chart_js + ")\n",
                      "text/plain");
      return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(text.str(), "application/javascript");
  });
  server.Get("/api/agents", [db_path](const httplib::Request&, httplib::Response& res) {
    auto db = Db::Open(db_path);
    if (!db) return Send(res, ReadProblem(db.error()));
    auto agents = Agents(**db);
    Send(res, agents ? Reply{200, std::move(*agents)} : ReadProblem(agents.error()));
  });
  server.Get(R"(/api/agents/([^/]+)/([a-z_]+))",
             [db_path](const httplib::Request& req, httplib::Response& res) {
               Send(res, AgentRoute(db_path, req.matches[1], req.matches[2], req));
             });
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Runs for error statuses; an answer that already has a body, such as an API error or the
    // missing chart script, is kept as it is.
    if (!res.body.empty()) return;
    if (res.status == 404) {
      res.set_content(json{{"error", "no such page: " + req.path}}.dump(), "application/json");
    }
  });

  int port = split->second;
  bool bound = false;
  if (port == 0) {
    port = server.bind_to_any_port(split->first);
    bound = port > 0;
  } else {
    bound = server.bind_to_port(split->first, port);
  }
  // Passes the port that was asked for, since the variable port holds the library's failure value
  // after a failed bind to any port. Returning here destroys the view, and Stop copes with a
  // thread that was never started.
  if (!bound) return Fail(failure + ": " + BindFailure(split->first, split->second));
  view->port_ = port;
  impl.thread = std::thread([&impl] {
    impl.server.listen_after_bind();
    // Ends the wait below if the loop finishes before is_running was ever seen as true; without
    // the flag Start would spin forever.
    impl.listen_returned = true;
  });
  // The library's stop() does nothing before its accept loop has started, so
  // the view is handed out only once it runs (or has ended already).
  while (!server.is_running() && !impl.listen_returned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return view;
}

}  // namespace vestro::receiver
