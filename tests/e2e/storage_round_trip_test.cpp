// The receiver's SQLite store end to end: a debug run of the agent on the
// fixture host against a receiver keeping its calls in a database; what the
// receiver recorded as JSON is read back from the tables with the same
// values.
#include <gtest/gtest.h>

#include <google/protobuf/util/time_util.h>

#include <map>
#include <set>

#include "e2e/agent_run.h"
#include "linux.pb.h"
#include "receiver/db_reader.h"

namespace vestro {
namespace {

using testing::DbReader;
using testing::DebugRun;
using testing::RunOptions;
using testing::SameValue;
using testing::TempDir;

// Queries here are built as text, so each value is turned into an SQL string literal: wrapped in
// single quotes, with every quote inside doubled. For example, it's becomes 'it''s'. Without the
// doubling, a quote in an id or property name would end the literal early and break the statement.
std::string Sql(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The shortest item id of a call's items: the agent they are stored under.
std::string ShortestItem(const nlohmann::json& items, const char* key) {
  // Ids of parts extend the host's id with a suffix, so the host's own is the shortest: of
  // "h1.sda", "h1" and "h1.tank" the result is "h1". Empty ids are skipped, the first of equal
  // lengths wins, and a list without usable ids gives an empty string.
  std::string shortest;
  for (const auto& item : items) {
    std::string id = item[key];
    if (!id.empty() && (shortest.empty() || id.size() < shortest.size())) shortest = id;
  }
  return shortest;
}

// Sample numbers are floats: compared at float precision.
bool SameSampleValue(const nlohmann::json& stored, const nlohmann::json& sent) {
  // The two sides may reach JSON by different routes: 0.1 held as a float widens to 0.10000000149
  // as a double, which differs from a parsed 0.1. Narrowing both to float makes them equal again.
  // Pairs that are not both numbers go to SameValue.
  if (stored.is_number() && sent.is_number()) {
    return static_cast<float>(stored.get<double>()) == static_cast<float>(sent.get<double>());
  }
  return SameValue(stored, sent);
}

TEST(StorageRoundTripTest, EveryRecordedCallIsInTheTablesWithTheSameValues) {
  TempDir dir;
  receiver::Options options;
  options.address = "127.0.0.1:0";
  options.db_file = dir.Join("calls.db");
  auto started = receiver::Receiver::Start(options);
  ASSERT_TRUE(started) << started.error().message;
  auto& server = *started;
  auto run = DebugRun(dir, {server->address()}, RunOptions{});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The tables are read below through a separate reader on the same file, so the store is flushed
  // first, and its error count is checked only after that.
  server->store()->Flush();
  EXPECT_EQ(server->store()->errors(), 0u) << server->store()->last_error();

  const auto calls = server->Calls();
  DbReader db(options.db_file);
  auto rows = db.Rows("SELECT * FROM calls ORDER BY id");
  // Fatal on a mismatch, because the loop indexes both lists with the same i. Ordering by id pairs
  // each row with the call recorded at that position.
  ASSERT_EQ(rows.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(rows[i]["method"], calls[i].method);
    EXPECT_EQ(rows[i]["received_ms"], calls[i].received_unix_ms);
    EXPECT_TRUE(calls[i].ok());
    EXPECT_EQ(rows[i]["status"], "OK");
    EXPECT_GT(rows[i]["size"].get<int64_t>(), 0);
  }

  // What the calls should have left, the later call replacing the earlier.
  std::map<std::tuple<std::string, std::string, std::string>, nlohmann::json> samples;
  // Calls are walked in the order received and assigned by key, so a repeated key keeps its last
  // value. The agent is part of the key here and in the properties because the rows are looked up
  // by agent as well.
  std::map<std::pair<std::string, std::string>, nlohmann::json> topology;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> properties;
  // Plain lists, not maps: repeated entries are all kept, and both count and order are compared at
  // the end.
  std::vector<nlohmann::json> kernel_log, snapshots;
  for (const auto& call : calls) {
    const auto& m = call.message;
    if (call.method == "SendMetricBatch") {
      for (const auto& [field, list] : m.items()) {
        // A batch also has plain fields such as host_id; only its arrays hold samples.
        if (!list.is_array()) continue;
        for (const auto& sample : list) {
          samples[{field, sample.value("item_id", ""), sample["time"]}] = sample;
        }
      }
    } else if (call.method == "SendArchitecture") {
      std::string agent = ShortestItem(m["items"], "item_id");
      for (const auto& item : m["items"]) topology[{agent, item["item_id"]}] = item;
    } else if (call.method == "SendItemProperties") {
      // The items are an object keyed by id here, so ShortestItem, which reads an array, does not
      // fit. The agent must be known before any property is filed, hence two passes over the same
      // items.
      std::string agent;
      for (const auto& [item, props] : m["items"].items()) {
        if (agent.empty() || item.size() < agent.size()) agent = item;
      }
      for (const auto& [item, props] : m["items"].items()) {
        for (const auto& [key, value] : props["properties"].items()) {
          properties[{agent, item, key}] = value;
        }
      }
    } else if (call.method == "SendSysLogEntries") {
      for (const auto& e : m["entries"]) kernel_log.push_back(e);
    } else if (call.method == "SendProcessSnapshots") {
      for (const auto& s : m["snapshots"]) snapshots.push_back(s);
    }
  }
  // With an empty map the loops below would check nothing and still pass.
  ASSERT_FALSE(samples.empty());
  ASSERT_FALSE(topology.empty());
  ASSERT_FALSE(properties.empty());

  // Every sample of every table, every field with its value.
  std::map<std::string, std::vector<std::string>> tables_of;
  for (const auto& t : db.Rows("SELECT table_name, field FROM sample_tables")) {
    tables_of[t["field"]].push_back(t["table_name"]);
  }
  // Counts the rows each table should hold. A field spread over two tables adds one to both for
  // each sample, so the comparison after the loop also catches rows nobody sent.
  std::map<std::string, size_t> per_table;
  for (const auto& [key, sample] : samples) {
    const auto& [field, item, time] = key;
    SCOPED_TRACE(field + " " + item + " " + time);
    ASSERT_TRUE(tables_of.count(field));
    // The JSON has the time as text, the table as whole Unix seconds: "1970-01-01T00:01:40Z" is
    // looked up as 100.
    google::protobuf::Timestamp ts;
    ASSERT_TRUE(google::protobuf::util::TimeUtil::FromString(time, &ts));
    nlohmann::json stored = nlohmann::json::object();
    for (const auto& table : tables_of[field]) {
      ++per_table[table];
      auto rows = db.Rows("SELECT * FROM \"" + table + "\" WHERE item_id = " + Sql(item) +
                          " AND time = " + std::to_string(ts.seconds()));
      ASSERT_EQ(rows.size(), 1u) << table;
      // Merges the rows of all the field's tables into one object, so that the sample can be
      // compared as a whole.
      stored.update(rows[0]);
    }
    for (const auto& [column, value] : stored.items()) {
      // The agent id is a column the store adds, and the time was already matched by the query, in
      // another form than the sample's.
      if (column == "agent_id" || column == "time") continue;
      if (sample.contains(column)) {
        EXPECT_TRUE(SameSampleValue(value, sample[column]))
            << column << ": stored " << value << ", sent " << sample[column];
      } else {
        // Absent from the JSON: an unset optional field, or an empty string.
        EXPECT_TRUE(value.is_null() || value == "") << column << " = " << value;
      }
    }
    // The other direction: a sent field with no column in any of the tables would go unnoticed by
    // the loop above, which walks the stored columns only.
    for (const auto& [name, value] : sample.items()) {
      EXPECT_TRUE(stored.contains(name)) << name;
    }
  }
  for (const auto& [table, count] : per_table) {
    EXPECT_EQ(db.Count(table), static_cast<int64_t>(count)) << table;
  }

  // The topology items.
  EXPECT_EQ(db.Count("topology"), static_cast<int64_t>(topology.size()));
  // Equal counts together with exactly one row found per expected key mean that the table holds no
  // other items.
  for (const auto& [key, item] : topology) {
    const auto& [agent, id] = key;
    SCOPED_TRACE(id);
    auto rows = db.Rows("SELECT * FROM topology WHERE agent_id = " + Sql(agent) +
                        " AND item_id = " + Sql(id));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["label"], item.value("label", ""));
    EXPECT_EQ(rows[0]["subsystem"], item.value("subsystem", ""));
    // Parents and children are stored as JSON text. An item sent without them must still have a
    // parsable empty array in its row, since parsing an empty string throws.
    EXPECT_EQ(nlohmann::json::parse(rows[0]["parents"].get<std::string>()),
              item.value("parents", nlohmann::json::array()));
    EXPECT_EQ(nlohmann::json::parse(rows[0]["children"].get<std::string>()),
              item.value("children", nlohmann::json::array()));
    // The record column has the item as JSON; every sent field must be in it, while additional
    // ones are tolerated.
    auto record = nlohmann::json::parse(rows[0]["record"].get<std::string>());
    for (const auto& [name, value] : item.items()) EXPECT_EQ(record[name], value) << name;
  }

  // The properties, latest value.
  EXPECT_EQ(db.Count("properties"), static_cast<int64_t>(properties.size()));
  for (const auto& [key, value] : properties) {
    const auto& [agent, item, name] = key;
    auto rows = db.Rows("SELECT value FROM properties WHERE agent_id = " + Sql(agent) +
                        " AND item_id = " + Sql(item) + " AND key = " + Sql(name));
    ASSERT_EQ(rows.size(), 1u) << item << " " << name;
    EXPECT_EQ(rows[0]["value"], value) << name;
  }
  auto agents = db.Rows("SELECT * FROM agents");
  // All calls come from one run, so they must be filed under a single agent, the host's id.
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["agent_id"], testing::kFixtureHostUuid);
  EXPECT_FALSE(agents[0]["host_name"].is_null());

  // Kernel log entries and snapshots: in the order they came.
  auto log = db.Rows("SELECT * FROM kernel_log ORDER BY id");
  ASSERT_EQ(log.size(), kernel_log.size());
  for (size_t i = 0; i < log.size(); ++i) {
    // An entry sent without a timestamp is expected with time 0; other absent fields are expected
    // as empty strings.
    EXPECT_TRUE(SameValue(log[i]["time"], kernel_log[i].value("timestamp", nlohmann::json("0"))));
    EXPECT_EQ(log[i]["item_id"], kernel_log[i].value("item_id", ""));
    EXPECT_EQ(log[i]["level"], kernel_log[i].value("level", ""));
    EXPECT_EQ(log[i]["message"], kernel_log[i].value("message", ""));
  }
  auto snaps = db.Rows("SELECT * FROM snapshots ORDER BY id");
  ASSERT_EQ(snaps.size(), snapshots.size());
  for (size_t i = 0; i < snaps.size(); ++i) {
    EXPECT_EQ(snaps[i]["item_id"], snapshots[i].value("item_id", ""));
    EXPECT_EQ(snaps[i]["reason"], snapshots[i].value("reason", ""));
    EXPECT_TRUE(SameValue(snaps[i]["time"], snapshots[i].value("timestamp", nlohmann::json("0"))));
    // The snapshot's numeric id links its processes, and dump() writes it unquoted into the query.
    // Ordering by rowid lines the rows up with the sent array, compared index by index below.
    auto procs = db.Rows("SELECT * FROM snapshot_processes WHERE snapshot_id = " +
                         snaps[i]["id"].dump() + " ORDER BY rowid");
    const auto sent = snapshots[i].value("processes", nlohmann::json::array());
    ASSERT_EQ(procs.size(), sent.size());
    for (size_t j = 0; j < procs.size(); ++j) {
      // Walks the sent fields only, so columns for fields a process did not carry are not checked.
      for (const auto& [name, value] : sent[j].items()) {
        EXPECT_TRUE(SameValue(procs[j][name], value)) << name << ": " << procs[j][name];
      }
    }
  }
}

}  // namespace
}  // namespace vestro
