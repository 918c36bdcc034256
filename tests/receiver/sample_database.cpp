// A small receiver database for the web view's tests (see sample_database.h).
#include "receiver/sample_database.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace vestro::testing {
namespace {

constexpr const char* kSchema = R"(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS calls(id INTEGER PRIMARY KEY, method TEXT NOT NULL, agent_id TEXT,
  received_ms INTEGER NOT NULL, status TEXT NOT NULL, size INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS agents(agent_id TEXT PRIMARY KEY, host_name TEXT, first_ms INTEGER,
  last_ms INTEGER);
CREATE TABLE IF NOT EXISTS topology(agent_id TEXT, item_id TEXT, label TEXT, subsystem TEXT,
  parents TEXT, children TEXT, record TEXT, first_ms INTEGER, last_ms INTEGER,
  PRIMARY KEY(agent_id, item_id));
CREATE TABLE IF NOT EXISTS properties(agent_id TEXT, item_id TEXT, key TEXT, value TEXT,
  first_ms INTEGER, last_ms INTEGER, PRIMARY KEY(agent_id, item_id, key));
CREATE TABLE IF NOT EXISTS kernel_log(id INTEGER PRIMARY KEY, agent_id TEXT, item_id TEXT,
  time INTEGER, level TEXT, message TEXT, metadata TEXT, received_ms INTEGER);
CREATE TABLE IF NOT EXISTS snapshots(id INTEGER PRIMARY KEY, agent_id TEXT, item_id TEXT,
  time INTEGER, reason TEXT, received_ms INTEGER);
CREATE TABLE IF NOT EXISTS snapshot_processes(snapshot_id INTEGER, pid INTEGER, ppid INTEGER,
  user TEXT, cpu REAL, mem REAL, vsz INTEGER, rss INTEGER, tty TEXT, stat TEXT, start TEXT,
  time TEXT, command TEXT);
CREATE TABLE IF NOT EXISTS sample_tables(table_name TEXT PRIMARY KEY, message TEXT, field TEXT);
CREATE TABLE IF NOT EXISTS metrics_linux_server(agent_id TEXT, time INTEGER, item_id TEXT,
  cpu_idle INTEGER, cpu_sys INTEGER, cpu_usr INTEGER, cpu_wait INTEGER, cpu_util INTEGER,
  mem_util REAL, load_avrg REAL, PRIMARY KEY(agent_id, item_id, time));
CREATE TABLE IF NOT EXISTS metrics_linux_server_1(agent_id TEXT, time INTEGER, item_id TEXT,
  phys_processors REAL, psi_cpu_some REAL, PRIMARY KEY(agent_id, item_id, time));
CREATE TABLE IF NOT EXISTS metrics_linux_fs(agent_id TEXT, time INTEGER, item_id TEXT,
  fs_total REAL, fs_used REAL, fs_available REAL, fs_usage REAL,
  PRIMARY KEY(agent_id, item_id, time));
CREATE TABLE IF NOT EXISTS metrics_linux_lan(agent_id TEXT, time INTEGER, item_id TEXT,
  recv_bytes REAL, trans_bytes REAL, recv_packets REAL, trans_packets REAL, lan_error REAL,
  PRIMARY KEY(agent_id, item_id, time));
CREATE TABLE IF NOT EXISTS metrics_linux_job(agent_id TEXT, time INTEGER, item_id TEXT,
  time_1_sec REAL, time_difference REAL, rss REAL, vzs REAL, PRIMARY KEY(agent_id, item_id, time));
CREATE TABLE IF NOT EXISTS metrics_docker_container(agent_id TEXT, time INTEGER, item_id TEXT,
  cpu_usage INTEGER, cpu_cores_usage REAL, memory_used REAL, rx_bytes REAL, tx_bytes REAL,
  PRIMARY KEY(agent_id, item_id, time));
INSERT OR REPLACE INTO sample_tables VALUES
  ('metrics_linux_server', 'LinuxServerMetrics', 'system_samples'),
  ('metrics_linux_server_1', 'LinuxServerMetrics', 'system_samples'),
  ('metrics_linux_fs', 'FileSystemMetrics', 'filesystem_samples'),
  ('metrics_linux_job', 'ProcessMetrics', 'process_samples'),
  ('metrics_linux_lan', 'LanMetrics', 'lan_samples'),
  ('metrics_docker_container', 'DockerContainerMetrics', 'docker_container_samples');
)";

// An SQL string literal.
std::string Q(const std::string& text) {
  // A quote inside the text is doubled, so it's becomes 'it''s'. Backslashes need nothing, as SQL
  // gives them no meaning in a literal.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Creates the file if it is missing, then runs the statements of the script in order and stops at
// the first that fails. Closing the connection rolls back a transaction left open by such a
// failure.
Status Exec(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(path.c_str(), &raw);
  // The handle is owned before the result is looked at, because SQLite usually hands one out even
  // when opening fails, and it must be closed as well.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) return Fail(std::string("open ") + path + ": " + sqlite3_errstr(rc));
  char* error = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The text is copied before SQLite's buffer is freed. The buffer can be null, hence the
    // fallback.
    std::string text = error != nullptr ? error : "failed";
    sqlite3_free(error);
    return Fail(text);
  }
  return {};
}

// One item of the topology before it becomes a row. The links are given from both ends, so an edge
// must be entered as a child here and as a parent there.
struct Node {
  std::string id;
  std::string label;
  std::string subsystem;
  std::vector<std::string> parents;
  std::vector<std::string> children;
};

// Writes ids as a JSON array: a and b give ["a","b"], and no ids give []. The ids go in unescaped,
// so they must hold no quotes or backslashes.
std::string IdArray(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
  return out + "]";
}

}  // namespace

Status MakeEmptyReceiverDatabase(const std::string& path) { return Exec(path, kSchema); }

// Collects the whole script in memory and touches the file only at the end. Times follow from
// first_sample: seconds for samples and log lines, milliseconds for the received, first and last
// columns.
Status MakeSampleDatabase(const std::string& path, const SampleDatabase& s) {
  const std::string& a = s.agent_id;
  const int64_t t0 = s.first_sample;
  const int64_t ms0 = t0 * 1000;
  // With the defaults this is ten minutes after the start: (1765782000 + 600) * 1000 =
  // 1765782600000.
  const int64_t last_ms = (t0 + 60 * s.minutes) * 1000;
  // One transaction makes the fill all or nothing, and spares a commit for each row.
  std::string sql = "BEGIN;\n";

  // Calls: this agent's, one refused, and a second agent that only said hello.
  auto call = [&](const std::string& agent, const std::string& method, int64_t at,
                  const std::string& status) {
    // The id is left out, so SQLite numbers the calls in the order they are added here. The size
    // is the same 100 for each.
    sql += fmt::format("INSERT INTO calls(method, agent_id, received_ms, status, size) "
                       "VALUES ({}, {}, {}, {}, 100);\n",
                       Q(method), Q(agent), at, Q(status));
  };
  call(a, "Initialize", ms0, "OK");
  call(a, "SendArchitecture", ms0 + 1000, "OK");
  call(a, "SendProperties", ms0 + 1000, "OK");
  // Batches arrive at the end of minutes 1 to 10 with the defaults, while the samples below are
  // stamped at the start of minutes 0 to 9.
  for (int m = 1; m <= s.minutes; ++m) call(a, "SendMetricBatch", ms0 + m * 60000, "OK");
  // Received 90 seconds in, between the first two batches, but added after them all. With more
  // than one minute, the order by id therefore differs from the order by time.
  call(a, "SendMetricBatch", ms0 + 90000, "UNAVAILABLE");
  call(a, "SendSysLogEntries", last_ms, "OK");
  call(a, "SendProcessSnapshots", last_ms, "OK");
  call("Linux_other", "Initialize", ms0 + 5000, "OK");
  sql += fmt::format("INSERT INTO agents VALUES ({}, {}, {}, {});\n", Q(a), Q(s.host_name), ms0,
                     last_ms);
  sql += fmt::format("INSERT INTO agents VALUES ('Linux_other', 'db-02', {}, {});\n", ms0 + 5000,
                     ms0 + 5000);

  // Topology: host -> file systems, interface, container engine -> containers.
  std::vector<Node> nodes = {
      {a, s.host_name, "server", {}, {s.root_fs, s.data_fs, s.eth0, s.docker}},
      {s.root_fs, "/", "fs", {a}, {}},
      {s.data_fs, "/data", "fs", {a}, {}},
      {s.eth0, "eth0", "lan", {a}, {}},
      {s.docker, s.host_name, "docker", {a}, {s.web_container, s.db_container}},
      {s.web_container, "web", "container", {s.docker}, {}},
      {s.db_container, "postgres", "container", {s.docker}, {}},
  };
  for (const auto& n : nodes) {
    // Doubled braces come out as single ones. The two arrays are placed without quotes so that
    // they stay JSON arrays in the record, while the columns below hold the same arrays as text.
    std::string record = fmt::format(
        R"({{"item_id":"{}","label":"{}","hw_type":"linux","subsystem":"{}","parents":{},"children":{}}})",
        n.id, n.label, n.subsystem, IdArray(n.parents), IdArray(n.children));
    sql += fmt::format("INSERT INTO topology VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {});\n", Q(a),
                       Q(n.id), Q(n.label), Q(n.subsystem), Q(IdArray(n.parents)),
                       Q(IdArray(n.children)), Q(record), ms0, last_ms);
  }
  // A topology row of the other agent, which must not show up under this one.
  sql += "INSERT INTO topology VALUES ('Linux_other', 'Linux_other', 'db-02', 'server', '[]', "
         "'[]', NULL, 0, 0);\n";

  auto property = [&](const std::string& item, const std::string& key, const std::string& value) {
    sql += fmt::format("INSERT INTO properties VALUES ({}, {}, {}, {}, {}, {});\n", Q(a), Q(item),
                       Q(key), Q(value), ms0, last_ms);
  };
  property(a, "hostname", s.host_name);
  property(a, "os", "Debian GNU/Linux 12 (bookworm)");
  property(a, "kernel", "6.1.0-18-amd64");
  property(a, "cpu_count", "4");
  property(s.root_fs, "mount_point", "/");
  property(s.root_fs, "fs_type", "ext4");
  property(s.data_fs, "mount_point", "/data");
  property(s.data_fs, "fs_type", "xfs");
  property(s.eth0, "mac", "52:54:00:12:34:56");
  property(s.eth0, "ips", "192.168.10.21/24");
  property(s.web_container, "image", "nginx:1.25");
  property(s.db_container, "image", "postgres:16");

  // Samples, written newest first (the view must order them by time).
  for (int m = s.minutes - 1; m >= 0; --m) {
    const int64_t t = t0 + 60 * m;
    // The values move with m so that each minute can be told apart. At m = 3: idle 77, sys 5, usr
    // 18, util 23, memory 43.5, load 0.8. Idle and util add up to 100, and sys and usr to util;
    // cpu_wait is NULL to have a gap. More than 81 minutes would take idle below zero.
    sql += fmt::format(
        "INSERT INTO metrics_linux_server VALUES ({}, {}, {}, {}, {}, {}, NULL, {}, {}, {});\n",
        Q(a), t, Q(a), 80 - m, 5, 15 + m, 20 + m, 40.5 + m, 0.5 + 0.1 * m);
    // The second table of the same sample, under the same agent, item and time, so the two rows
    // can be joined.
    sql += fmt::format("INSERT INTO metrics_linux_server_1 VALUES ({}, {}, {}, 4, {});\n", Q(a),
                       t, Q(a), 0.25 * m);
    // Used and available add up to the total of 50000, and usage follows: at m = 5, 20500 used is
    // 41 percent.
    sql += fmt::format("INSERT INTO metrics_linux_fs VALUES ({}, {}, {}, 50000, {}, {}, {});\n",
                       Q(a), t, Q(s.root_fs), 20000 + 100 * m, 30000 - 100 * m, 40 + 0.2 * m);
    sql += fmt::format("INSERT INTO metrics_linux_fs VALUES ({}, {}, {}, 200000, {}, {}, {});\n",
                       Q(a), t, Q(s.data_fs), 150000 + 10 * m, 50000 - 10 * m, 75 + 0.01 * m);
    sql += fmt::format("INSERT INTO metrics_linux_lan VALUES ({}, {}, {}, {}, {}, {}, {}, 0);\n",
                       Q(a), t, Q(s.eth0), 1200 + 30 * m, 800 + 10 * m, 12 + m, 9 + m);
    // The CPU value cycles through 3, 4, 5 and 6, while the byte values rise steadily from zero.
    sql += fmt::format("INSERT INTO metrics_docker_container VALUES ({}, {}, {}, {}, {}, {}, {}, {});\n",
                       Q(a), t, Q(s.web_container), 3 + m % 4, 0.03, 52e6 + 1e5 * m, 1e4 * m,
                       2e4 * m);
    sql += fmt::format("INSERT INTO metrics_docker_container VALUES ({}, {}, {}, {}, {}, {}, {}, {});\n",
                       Q(a), t, Q(s.db_container), 10 + m % 3, 0.1, 310e6, 5e3 * m, 4e3 * m);
  }
  // The other agent's samples of the same item id never mix in.
  sql += fmt::format("INSERT INTO metrics_linux_fs VALUES ('Linux_other', {}, {}, 1, 1, 1, 99);\n",
                     t0, Q(s.root_fs));

  for (int i = 0; i < s.kernel_lines; ++i) {
    static const char* kLevels[] = {"info", "warn", "err"};
    sql += fmt::format("INSERT INTO kernel_log(agent_id, item_id, time, level, message, metadata, "
                       "received_ms) VALUES ({}, {}, {}, {}, {}, '', {});\n",
                       Q(a), Q(a), t0 + 7 * i, Q(kLevels[i % 3]),
                       Q(fmt::format("kernel line {}", i)), last_ms);
  }

  // The snapshot ids are written out, unlike those of calls and log lines, because the process
  // rows below refer to them.
  sql += fmt::format("INSERT INTO snapshots VALUES (1, {}, {}, {}, 'cpu above 90%', {});\n", Q(a),
                     Q(a), t0 + 300, last_ms);
  sql += fmt::format("INSERT INTO snapshots VALUES (2, {}, {}, {}, 'memory above 95%', {});\n",
                     Q(a), Q(a), t0 + 420, last_ms);
  // Each snapshot holds a process that explains its reason: 93.5 percent CPU in the first, 96.0
  // percent memory in the second.
  sql += "INSERT INTO snapshot_processes VALUES "
         "(1, 1, 0, 'root', 0.1, 0.2, 167000, 12000, '?', 'Ss', '07:00', '0:01', '/sbin/init'),"
         "(1, 812, 1, 'www-data', 93.5, 4.1, 900000, 160000, '?', 'R', '07:01', '3:12', "
         "'nginx: worker process'),"
         "(2, 977, 1, 'postgres', 12.0, 96.0, 4000000, 3900000, '?', 'S', '07:02', '1:00', "
         "'postgres: checkpointer');\n";
  sql += "COMMIT;\n";

  // The tables must exist before the inserts run. An error here is returned as it is, and no
  // sample row is written.
  auto schema = MakeEmptyReceiverDatabase(path);
  if (!schema) return schema;
  return Exec(path, sql);
}

}  // namespace vestro::testing
