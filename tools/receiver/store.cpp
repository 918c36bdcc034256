/*
 * Keeps recorded calls in a SQLite database through one background writer. Callers hand a call to
 * Record, which puts it in a bounded queue and waits while that is full; Run takes the whole queue
 * at a time and writes it in one transaction. StoreCall works out which agent sent the call, adds
 * a row to `calls` and, when the answer was OK, spreads the content over tables for samples,
 * topology, properties, log entries or snapshots. The sample tables are built from the protobuf
 * descriptors, so SampleKinds, ColumnType and BindField have to agree. Open takes a lock file,
 * checks the database and creates the tables before the writer starts; from then on the connection
 * belongs to the writer, while the queue and its counters are shared under mu_.
 */
#include "tools/receiver/store.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "linux.pb.h"
#include "metadata.pb.h"

namespace vestro::receiver {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Makes a name usable as an SQL identifier, which cannot be passed as a bound parameter. A quote
// inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string Quote(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Compares the full type name, so a descriptor that is not the same object as the generated
// Timestamp one still matches. ColumnType and BindField both rely on this test to treat a
// Timestamp as a number and not as JSON text.
bool IsTimestamp(const FieldDescriptor* f) {
  return f->type() == FieldDescriptor::TYPE_MESSAGE &&
         f->message_type()->full_name() == google::protobuf::Timestamp::descriptor()->full_name();
}

// The column type of a field: a Timestamp is its Unix seconds; a repeated
// field or another message is its JSON text.
std::string ColumnType(const FieldDescriptor* f) {
  // Tested before the type, because a repeated number is stored as a JSON array too. BindField
  // tests in the same order; a type changed here needs the matching bind call there.
  if (f->is_repeated()) return "TEXT";
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_BOOL:
    case FieldDescriptor::CPPTYPE_ENUM:
      return "INTEGER";
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return "REAL";
    case FieldDescriptor::CPPTYPE_STRING:
      return f->type() == FieldDescriptor::TYPE_BYTES ? "BLOB" : "TEXT";
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return IsTimestamp(f) ? "INTEGER" : "TEXT";
  }
  return "TEXT";
}

// Goes through protobuf's own JSON printer and parses the text again. With every_field, plain
// fields at their default value and empty lists are written too; without it they are left out,
// which BindField turns into NULL. Text that does not parse gives a discarded value instead of an
// exception, so callers that look up a field check is_object() first.
nlohmann::json ToJson(const Message& m, bool every_field) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  opts.always_print_primitive_fields = every_field;
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(m, &text, opts);
  return nlohmann::json::parse(text, nullptr, false);
}

// A float as the shortest decimal that reads back as the same float (the
// number the JSON form shows), not its binary value widened to double.
double FloatValue(float v) {
  // The shortest form of a float is at most about 15 characters, so the buffer has room for the
  // terminator strtod needs. For 0.1f the text is "0.1" and the result is 0.1, where plain
  // widening would give 0.10000000149011612.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return v;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

// A table the samples of one message go to: its columns are `agent_id` and
// the fields listed.
struct SampleTable {
  std::string name;
  // Points into the generated descriptors, which live as long as the program, so copying or moving
  // a table is cheap and needs no ownership.
  std::vector<const FieldDescriptor*> fields;
};

// Ties a repeated field of the batch to the tables its elements are written to. With two tables,
// each sample gives a row in both, and the rows are joined by agent_id, item_id and time.
struct SampleKind {
  const FieldDescriptor* batch_field;  // the repeated field of MetricBatch
  std::vector<SampleTable> tables;     // one, or two for a split message
};

// The sample tables of MetricBatch, from the descriptors and the options.
std::vector<SampleKind> SampleKinds() {
  std::vector<SampleKind> out;
  const Descriptor* batch = linux::MetricBatch::descriptor();
  for (int i = 0; i < batch->field_count(); ++i) {
    const FieldDescriptor* f = batch->field(i);
    // Samples come as lists of messages; scalar fields of the batch, such as host_id, have no
    // table of their own.
    if (!f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const Descriptor* m = f->message_type();
    const auto& options = m->options();
    std::string first = options.GetExtension(table_name);
    // A message type takes part by carrying the table_name option. One without it is passed over
    // here, so its samples reach no table.
    if (first.empty()) continue;
    SampleKind kind{f, {}};
    std::string second = options.GetExtension(second_table_name);
    // The index of the first field that belongs to the second table. Without a second table it is
    // the field count, so all fields land in the first. The clamp keeps a start index outside the
    // message from mattering: with 6 fields, 9 becomes 6 and -1 becomes 0.
    int split = second.empty() ? m->field_count()
                               : std::clamp(options.GetExtension(second_table_columns_start_index),
                                            0, m->field_count());
    SampleTable a{first, {}}, b{second, {}};
    for (int j = 0; j < m->field_count(); ++j) {
      const FieldDescriptor* field = m->field(j);
      // The key fields go to both tables whichever side of the split they are on, since both have
      // PRIMARY KEY(agent_id, item_id, time). For the fields item_id, time, a, b, c and a split at
      // 3, the first table gets item_id, time, a and the second item_id, time, b, c.
      bool key = field->name() == "item_id" || field->name() == "time";
      if (j < split) {
        a.fields.push_back(field);
        if (key) b.fields.push_back(field);
      } else {
        b.fields.push_back(field);
        if (key) a.fields.push_back(field);
      }
    }
    kind.tables.push_back(std::move(a));
    // Without a second name, b holds just the copied key fields and is dropped.
    if (!second.empty()) kind.tables.push_back(std::move(b));
    out.push_back(std::move(kind));
  }
  return out;
}

// The tables whose columns do not depend on the descriptors. Those with a natural key (agents,
// topology, properties) hold the latest state and are updated in place, first_ms staying at the
// first sighting; calls, kernel_log and snapshots have a running id and grow by a row per entry.
// IF NOT EXISTS changes nothing in a table that is already there, so a new column for an old
// database also needs EnsureTable, as `error` does.
constexpr const char* kFixedTables[] = {
    "CREATE TABLE IF NOT EXISTS calls(id INTEGER PRIMARY KEY, method TEXT NOT NULL, "
    "agent_id TEXT, received_ms INTEGER NOT NULL, status TEXT NOT NULL, size INTEGER NOT NULL, "
    "error TEXT)",
    "CREATE TABLE IF NOT EXISTS agents(agent_id TEXT PRIMARY KEY, host_name TEXT, "
    "first_ms INTEGER, last_ms INTEGER)",
    "CREATE TABLE IF NOT EXISTS topology(agent_id TEXT, item_id TEXT, label TEXT, "
    "subsystem TEXT, parents TEXT, children TEXT, record TEXT, first_ms INTEGER, "
    "last_ms INTEGER, PRIMARY KEY(agent_id, item_id))",
    "CREATE TABLE IF NOT EXISTS properties(agent_id TEXT, item_id TEXT, key TEXT, value TEXT, "
    "first_ms INTEGER, last_ms INTEGER, PRIMARY KEY(agent_id, item_id, key))",
    "CREATE TABLE IF NOT EXISTS kernel_log(id INTEGER PRIMARY KEY, agent_id TEXT, "
    "item_id TEXT, time INTEGER, level TEXT, message TEXT, metadata TEXT, received_ms INTEGER)",
    "CREATE TABLE IF NOT EXISTS snapshots(id INTEGER PRIMARY KEY, agent_id TEXT, "
    "item_id TEXT, time INTEGER, reason TEXT, received_ms INTEGER)",
    "CREATE TABLE IF NOT EXISTS sample_tables(table_name TEXT PRIMARY KEY, message TEXT, "
    "field TEXT)",
};

// Every item id a message names (fields called "item_id", at any depth).
void CollectItemIds(const Message& m, std::vector<std::string>& ids) {
  // Walks the message by reflection, so a new message type with an item_id field is covered
  // without a change here. Ids are appended in field order and duplicates are kept; AgentOf copes
  // with both.
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && f->name() == "item_id") {
      if (f->is_repeated()) {
        for (int j = 0; j < r->FieldSize(m, f); ++j) ids.push_back(r->GetRepeatedString(m, f, j));
      } else if (!r->GetString(m, f).empty()) {
        ids.push_back(r->GetString(m, f));
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int j = 0; j < r->FieldSize(m, f); ++j) {
          CollectItemIds(r->GetRepeatedMessage(m, f, j), ids);
        }
      } else if (r->HasField(m, f)) {
        // The HasField test above keeps the walk to messages that are really set. Following the
        // default instance of an unset field would not end for a type that contains itself.
        CollectItemIds(r->GetMessage(m, f), ids);
      }
    }
  }
}

// The agent a call came from. Calls that name it: Initialize and
// GetAgentMappingInfo (agent_id), MetricBatch (host_id), the topology (the
// host's own record, subsystem "server"). The others name items only: the
// agent is the one of them already known as an agent, else the item id
// that begins the most other ids (the host's id is a prefix of its
// interfaces', file systems', ... ids; a container's id is not), else the
// shortest.
std::string AgentOf(const Message& m, const std::set<std::string>& known) {
  // The types that name the agent are answered straight away, even with an empty id; StoreCall
  // then stores no agent and no content. A topology without a usable "server" record goes on to
  // the search by item ids below.
  if (const auto* init = dynamic_cast<const linux::InitializeRequest*>(&m)) return init->agent_id();
  if (const auto* map = dynamic_cast<const linux::MappingRequest*>(&m)) return map->agent_id();
  if (const auto* batch = dynamic_cast<const linux::MetricBatch*>(&m)) return batch->host_id();
  if (const auto* topology = dynamic_cast<const linux::ArchitectureBatch*>(&m)) {
    for (const auto& item : topology->items()) {
      if (item.subsystem() == "server" && !item.item_id().empty()) return item.item_id();
    }
  }
  std::vector<std::string> ids;
  // Here the item ids are the keys of a map. Reflection shows those as a field called "key", which
  // CollectItemIds would not recognise, so they are gathered separately.
  if (const auto* items = dynamic_cast<const linux::ItemPropertyObject*>(&m)) {
    for (const auto& [id, props] : items->items()) {
      if (!id.empty()) ids.push_back(id);
    }
  }
  CollectItemIds(m, ids);
  // A known agent wins over the prefix count, which keeps a host's calls under one id even when a
  // call names few of its items.
  for (const auto& id : ids) {
    if (known.contains(id)) return id;
  }
  std::string best;
  size_t best_prefixes = 0;
  for (const auto& id : ids) {
    size_t prefixes = 0;
    // Counts the strictly longer ids that begin with this one, so an id does not count itself or a
    // duplicate. For h1, h1-eth0, h1-sda and c9 the counts are 2, 0, 0 and 0, and h1 is chosen.
    // For h1-eth0 and c9 alone both are 0, and the shorter c9 is chosen.
    for (const auto& other : ids) prefixes += other.size() > id.size() && other.starts_with(id);
    if (best.empty() || prefixes > best_prefixes ||
        (prefixes == best_prefixes && id.size() < best.size())) {
      best = id;
      best_prefixes = prefixes;
    }
  }
  return best;
}

// An empty list gives "[]" and not NULL, so parents and children hold a JSON array in every
// topology row.
std::string JsonArray(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& id : ids) a.push_back(id);
  return a.dump();
}

}  // namespace

// The connection and its prepared statements; the writer thread's alone
// once the store is open.
struct Store::Impl {
  sqlite3* db = nullptr;
  // Keyed by the full SQL text and kept until the store closes. The text therefore has to come
  // from a limited set, with values bound as parameters; putting values into the text would add an
  // entry for each one.
  std::map<std::string, sqlite3_stmt*> statements;
  // Filled once by CreateTables and read by StoreSamples for each batch, so the tables written to
  // are exactly those that were created.
  std::vector<SampleKind> kinds;
  std::vector<std::string> process_columns;  // ProcessInfo's field names
  std::set<std::string> known_agents;        // the agents seen so far

  // Statements are finalized before the connection they belong to is closed. The handle can exist
  // even when sqlite3_open_v2 failed, and it still has to be closed then.
  ~Impl() {
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    if (db) sqlite3_close_v2(db);
  }

  // SQLite gives no handle when it cannot allocate one, so a null db is reported as lack of
  // memory. Otherwise the text is that of the latest failed call on this connection, so it has to
  // be read before another statement runs.
  std::string ErrorText() const { return db ? sqlite3_errmsg(db) : "out of memory"; }

  Status Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite's allocator: it is copied first and then released with
      // sqlite3_free, which accepts null.
      std::string text = err ? err : ErrorText();
      sqlite3_free(err);
      return Fail(text);
    }
    return {};
  }

  // A prepared statement, reset and ready to bind.
  Result<sqlite3_stmt*> Prepare(const std::string& sql) {
    auto it = statements.find(sql);
    if (it != statements.end()) {
      // A reused statement still holds the values of its last row. Clearing them makes a parameter
      // that is not bound this time NULL instead of the earlier value.
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return Fail(ErrorText());
    }
    statements.emplace(sql, stmt);
    return stmt;
  }

  // For statements whose rows are of no interest. The reset comes directly after the step, so that
  // a finished statement holds no lock open when the transaction commits; the error text survives
  // the reset and can be read afterwards.
  Status Step(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(ErrorText());
    return {};
  }

  // Creates `table` with `columns` (name, type) when missing and adds the
  // columns an existing table lacks.
  Status EnsureTable(const std::string& table,
                     const std::vector<std::pair<std::string, std::string>>& columns,
                     const std::string& key) {
    // `key` is a table constraint such as PRIMARY KEY(...), or empty for none. It takes effect
    // when the table is created; a table that exists keeps its key and column types, and just
    // gains missing columns.
    std::string sql = "CREATE TABLE IF NOT EXISTS " + Quote(table) + "(";
    for (size_t i = 0; i < columns.size(); ++i) {
      sql += (i ? ", " : "") + Quote(columns[i].first) + " " + columns[i].second;
    }
    if (!key.empty()) sql += ", " + key;
    sql += ")";
    if (auto s = Exec(sql); !s) return s;
    std::set<std::string> present;
    sqlite3_stmt* info = nullptr;
    if (sqlite3_prepare_v2(db, ("PRAGMA table_info(" + Quote(table) + ")").c_str(), -1, &info,
                           nullptr) != SQLITE_OK) {
      return Fail(ErrorText());
    }
    while (sqlite3_step(info) == SQLITE_ROW) {
      // Column 1 of table_info is the column's name. The query is finalized before the ALTER
      // statements below, so no open read of the schema stands in their way.
      present.insert(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
    }
    sqlite3_finalize(info);
    for (const auto& [name, type] : columns) {
      if (present.count(name)) continue;
      // Rows written before the column was added read as NULL in it. A column that no longer has a
      // field is left in place with its data.
      if (auto s = Exec("ALTER TABLE " + Quote(table) + " ADD COLUMN " + Quote(name) + " " + type);
          !s) {
        return s;
      }
    }
    return {};
  }

  // Runs inside the transaction of Open, so a failure half way leaves the file's schema as it was.
  // Besides the tables it fills kinds, process_columns and known_agents, which the writer needs
  // before its first call.
  Status CreateTables() {
    for (const char* sql : kFixedTables) {
      if (auto s = Exec(sql); !s) return s;
    }
    // A database of an earlier receiver lacks the reason of a refused call.
    if (auto s = EnsureTable("calls", {{"error", "TEXT"}}, ""); !s) return s;
    std::vector<std::pair<std::string, std::string>> process{{"snapshot_id", "INTEGER"}};
    const Descriptor* info = linux::ProcessInfo::descriptor();
    for (int i = 0; i < info->field_count(); ++i) {
      process.emplace_back(info->field(i)->name(), ColumnType(info->field(i)));
      // Same order as the columns above; StoreSnapshots builds its INSERT and numbers its
      // parameters from this list.
      process_columns.push_back(info->field(i)->name());
    }
    // No key: the rows of a snapshot are found by its id.
    if (auto s = EnsureTable("snapshot_processes", process, ""); !s) return s;
    kinds = SampleKinds();
    for (const auto& kind : kinds) {
      for (const auto& table : kind.tables) {
        std::vector<std::pair<std::string, std::string>> columns{{"agent_id", "TEXT"}};
        for (const auto* f : table.fields) columns.emplace_back(f->name(), ColumnType(f));
        if (auto s = EnsureTable(table.name, columns, "PRIMARY KEY(agent_id, item_id, time)"); !s) {
          return s;
        }
        // Records which message and batch field a sample table comes from, so that a reader of the
        // database can find the tables without the descriptors. REPLACE keeps one row per table
        // over repeated starts.
        auto stmt = Prepare(
            "INSERT OR REPLACE INTO sample_tables(table_name, message, field) VALUES(?, ?, ?)");
        if (!stmt) return Fail(stmt.error());
        sqlite3_bind_text(*stmt, 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(*stmt, 2, kind.batch_field->message_type()->name().c_str(), -1,
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(*stmt, 3, kind.batch_field->name().c_str(), -1, SQLITE_TRANSIENT);
        if (auto s = Step(*stmt); !s) return s;
      }
    }
    // The agents of earlier runs are known agents from the start.
    sqlite3_stmt* agents = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT agent_id FROM agents", -1, &agents, nullptr) == SQLITE_OK) {
      while (sqlite3_step(agents) == SQLITE_ROW) {
        if (const auto* id = sqlite3_column_text(agents, 0)) {
          known_agents.insert(reinterpret_cast<const char*>(id));
        }
      }
    }
    sqlite3_finalize(agents);
    return {};
  }

  // Binds field `f` of `m` to parameter `index`: NULL when an optional field
  // is absent.
  static void BindField(sqlite3_stmt* stmt, int index, const google::protobuf::Message& m,
                        const FieldDescriptor* f, nlohmann::json& json) {
    // `json` is a cache for the JSON form of `m`, shared by the fields of one message: the caller
    // starts with a null value per message, and the first nested or repeated field fills it.
    // Passing one left over from another message would store that message's values.
    const Reflection* r = m.GetReflection();
    if (f->is_repeated() ||
        (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !IsTimestamp(f))) {
      if (!f->is_repeated() && !r->HasField(m, f)) {
        sqlite3_bind_null(stmt, index);
        return;
      }
      if (json.is_null()) json = ToJson(m, false);
      // An empty repeated field is missing from the JSON form, so it becomes NULL and not "[]". A
      // failed conversion also ends here, since its value is not an object.
      if (!json.is_object() || !json.contains(f->name())) {
        sqlite3_bind_null(stmt, index);
        return;
      }
      std::string text = json[f->name()].dump();
      sqlite3_bind_text(stmt, index, text.c_str(), -1, SQLITE_TRANSIENT);
      return;
    }
    // Separates an unset field from a set 0: the first is NULL, the second 0. A field without
    // presence cannot tell the two apart and is stored with its default.
    if (f->has_presence() && !r->HasField(m, f)) {
      sqlite3_bind_null(stmt, index);
      return;
    }
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        sqlite3_bind_int64(stmt, index, r->GetInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        sqlite3_bind_int64(stmt, index, r->GetInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        sqlite3_bind_int64(stmt, index, r->GetUInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        // SQLite integers are signed, so the 64 bits are kept as they are: 18446744073709551615 is
        // stored as -1, and a reader has to convert it back.
        sqlite3_bind_int64(stmt, index, static_cast<int64_t>(r->GetUInt64(m, f)));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        sqlite3_bind_int64(stmt, index, r->GetBool(m, f) ? 1 : 0);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // The enum's number, which also works for a value that this build has no name for.
        sqlite3_bind_int64(stmt, index, r->GetEnumValue(m, f));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        sqlite3_bind_double(stmt, index, FloatValue(r->GetFloat(m, f)));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        sqlite3_bind_double(stmt, index, r->GetDouble(m, f));
        break;
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string v = r->GetString(m, f);
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          // The explicit size keeps bytes after an embedded zero. SQLITE_TRANSIENT makes SQLite
          // copy the data, which is needed because `v` is gone before the statement is stepped.
          sqlite3_bind_blob(stmt, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_text(stmt, index, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {  // a Timestamp
        const auto& ts = r->GetMessage(m, f);
        const Reflection* tr = ts.GetReflection();
        // Whole seconds; the nanoseconds are dropped. Two samples of one item within the same
        // second therefore share a key, and the later one replaces the earlier.
        sqlite3_bind_int64(stmt, index,
                           tr->GetInt64(ts, ts.GetDescriptor()->FindFieldByName("seconds")));
        break;
      }
    }
  }

  // Inserts (or replaces) the row of `m` in `table`, the rest of a split
  // message going to its other table.
  Status InsertSample(const SampleTable& table, const std::string& agent,
                      const google::protobuf::Message& m) {
    // REPLACE works on the key agent_id, item_id, time: a batch sent again after a lost answer
    // overwrites its rows instead of doubling them. The text depends on the table alone, so
    // Prepare finds the same statement for each sample.
    std::string sql = "INSERT OR REPLACE INTO " + Quote(table.name) + "(agent_id";
    std::string values = "?";
    for (const auto* f : table.fields) {
      sql += ", " + Quote(f->name());
      values += ", ?";
    }
    auto stmt = Prepare(sql + ") VALUES(" + values + ")");
    if (!stmt) return Fail(stmt.error());
    sqlite3_bind_text(*stmt, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
    nlohmann::json json;
    for (size_t i = 0; i < table.fields.size(); ++i) {
      // Parameter 1 is agent_id and SQLite counts from 1, so field 0 goes to parameter 2.
      BindField(*stmt, static_cast<int>(i) + 2, m, table.fields[i], json);
    }
    return Step(*stmt);
  }

  Status StoreSamples(const linux::MetricBatch& batch, const std::string& agent) {
    const Reflection* r = batch.GetReflection();
    for (const auto& kind : kinds) {
      for (int i = 0; i < r->FieldSize(batch, kind.batch_field); ++i) {
        const auto& sample = r->GetRepeatedMessage(batch, kind.batch_field, i);
        for (const auto& table : kind.tables) {
          // The first failure ends the batch. The savepoint in Run then takes back the rows
          // already written, so a batch is stored whole or not at all.
          if (auto s = InsertSample(table, agent, sample); !s) return s;
        }
      }
    }
    return {};
  }

  // One row per agent and item, holding the latest record. An item seen at 1000 and again at 5000
  // keeps first_ms 1000 and gets last_ms 5000, because first_ms is not in the update list.
  Status StoreTopology(const linux::Architecture& a, const std::string& agent, int64_t ms) {
    auto stmt = Prepare(
        "INSERT INTO topology(agent_id, item_id, label, subsystem, parents, children, record, "
        "first_ms, last_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(agent_id, item_id) DO UPDATE SET label = excluded.label, "
        "subsystem = excluded.subsystem, parents = excluded.parents, "
        "children = excluded.children, record = excluded.record, last_ms = excluded.last_ms");
    if (!stmt) return Fail(stmt.error());
    std::string parents = JsonArray(a.parents());
    std::string children = JsonArray(a.children());
    // Written with the default values included, so the record shows the full set of plain fields
    // even where the agent sent none.
    std::string record = ToJson(a, true).dump();
    sqlite3_bind_text(*stmt, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(*stmt, 2, a.item_id().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(*stmt, 3, a.label().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(*stmt, 4, a.subsystem().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(*stmt, 5, parents.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(*stmt, 6, children.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(*stmt, 7, record.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(*stmt, 8, ms);
    sqlite3_bind_int64(*stmt, 9, ms);
    return Step(*stmt);
  }

  // Adds or updates the keys that a call names. A key that a later call leaves out stays with its
  // old value and last_ms, which is how a reader can tell that it is stale.
  Status StoreProperties(const linux::ItemPropertyObject& items, const std::string& agent,
                         int64_t ms) {
    // In key order, so that the rows of one call are written alike each time.
    std::map<std::string, const linux::PropertyMap*> sorted;
    // Pointers into `items`, which the caller keeps alive for the whole call; the property maps
    // are not copied here.
    for (const auto& [id, props] : items.items()) sorted[id] = &props;
    for (const auto& [id, props] : sorted) {
      std::map<std::string, std::string> values(props->properties().begin(),
                                                props->properties().end());
      for (const auto& [key, value] : values) {
        auto stmt = Prepare(
            "INSERT INTO properties(agent_id, item_id, key, value, first_ms, last_ms) "
            "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(agent_id, item_id, key) DO UPDATE SET "
            "value = excluded.value, last_ms = excluded.last_ms");
        if (!stmt) return Fail(stmt.error());
        sqlite3_bind_text(*stmt, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(*stmt, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(*stmt, 3, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(*stmt, 4, value.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(*stmt, 5, ms);
        sqlite3_bind_int64(*stmt, 6, ms);
        if (auto s = Step(*stmt); !s) return s;
      }
    }
    return {};
  }

  // Plain inserts without a natural key, so equal entries give separate rows.
  Status StoreKernelLog(const linux::SysLogEntryBatch& batch, const std::string& agent,
                        int64_t ms) {
    for (const auto& e : batch.entries()) {
      auto stmt = Prepare(
          "INSERT INTO kernel_log(agent_id, item_id, time, level, message, metadata, "
          "received_ms) VALUES(?, ?, ?, ?, ?, ?, ?)");
      if (!stmt) return Fail(stmt.error());
      sqlite3_bind_text(*stmt, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(*stmt, 2, e.item_id().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(*stmt, 3, e.timestamp());
      sqlite3_bind_text(*stmt, 4, e.level().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(*stmt, 5, e.message().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(*stmt, 6, e.metadata().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(*stmt, 7, ms);
      if (auto s = Step(*stmt); !s) return s;
    }
    return {};
  }

  Status StoreSnapshots(const linux::ProcessSnapshotBatch& batch, const std::string& agent,
                        int64_t ms) {
    // The text is built once because the columns are the same for all processes, and Prepare then
    // reuses one statement for all of them.
    std::string sql = "INSERT INTO snapshot_processes(snapshot_id";
    std::string values = "?";
    for (const auto& c : process_columns) {
      sql += ", " + Quote(c);
      values += ", ?";
    }
    sql += ") VALUES(" + values + ")";
    const Descriptor* info = linux::ProcessInfo::descriptor();
    for (const auto& snap : batch.snapshots()) {
      auto stmt = Prepare(
          "INSERT INTO snapshots(agent_id, item_id, time, reason, received_ms) "
          "VALUES(?, ?, ?, ?, ?)");
      if (!stmt) return Fail(stmt.error());
      sqlite3_bind_text(*stmt, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(*stmt, 2, snap.item_id().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(*stmt, 3, snap.timestamp());
      sqlite3_bind_text(*stmt, 4, snap.reason().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(*stmt, 5, ms);
      if (auto s = Step(*stmt); !s) return s;
      // Has to be read right after the snapshot's own insert: the process rows below also get
      // rowids and would change the answer.
      int64_t id = sqlite3_last_insert_rowid(db);
      for (const auto& p : snap.processes()) {
        auto row = Prepare(sql);
        if (!row) return Fail(row.error());
        sqlite3_bind_int64(*row, 1, id);
        // A fresh cache for each process; see BindField.
        nlohmann::json json;
        for (size_t i = 0; i < process_columns.size(); ++i) {
          BindField(*row, static_cast<int>(i) + 2, p, info->FindFieldByName(process_columns[i]),
                    json);
        }
        if (auto s = Step(*row); !s) return s;
      }
    }
    return {};
  }

  // The host's name: its "hostname" property when known, else its label.
  Status UpdateAgent(const std::string& agent, int64_t ms) {
    // Both times start as `ms`. On later calls max() keeps last_ms from going back when calls are
    // written out of order: with 500 stored, a call at 300 leaves it at 500.
    auto stmt = Prepare(
        "INSERT INTO agents(agent_id, first_ms, last_ms) VALUES(?1, ?2, ?2) "
        "ON CONFLICT(agent_id) DO UPDATE SET last_ms = max(last_ms, excluded.last_ms)");
    if (!stmt) return Fail(stmt.error());
    sqlite3_bind_text(*stmt, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(*stmt, 2, ms);
    if (auto s = Step(*stmt); !s) return s;
    // Runs after the content of the call was stored, so a name that came with this call counts at
    // once. coalesce takes the first value that is not NULL; the old host_name comes last, so a
    // known name is not lost when neither source has one.
    auto name = Prepare(
        "UPDATE agents SET host_name = coalesce("
        "(SELECT value FROM properties WHERE agent_id = ?1 AND item_id = ?1 AND key = 'hostname'),"
        "(SELECT label FROM topology WHERE agent_id = ?1 AND item_id = ?1), host_name) "
        "WHERE agent_id = ?1");
    if (!name) return Fail(name.error());
    sqlite3_bind_text(*name, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
    return Step(*name);
  }

  Status StoreCall(Store::Call& call) {
    // The call arrives either with its decoded message or with the raw request bytes, which are
    // decoded here on the writer's thread. The `calls` row is written in both cases, and also when
    // the bytes cannot be decoded.
    std::unique_ptr<google::protobuf::Message> message = std::move(call.message);
    std::string agent;
    if (!message && !call.request.empty()) {
      const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          "linux.LinuxService");
      // The request type is found from the method's name through the descriptors. An unknown
      // method or bytes that do not parse leave `message` null, and the call is kept without agent
      // or content.
      const auto* method = service ? service->FindMethodByName(call.method) : nullptr;
      const auto* prototype =
          method ? google::protobuf::MessageFactory::generated_factory()->GetPrototype(
                       method->input_type())
                 : nullptr;
      if (prototype) {
        message.reset(prototype->New());
        if (!message->ParseFromString(call.request)) message.reset();
      }
      // Swapping with an empty string frees the buffer now; clear() may keep its capacity. The
      // bytes and the decoded message are thus not both held while the rows are written.
      std::string().swap(call.request);
    }
    if (message) {
      agent = AgentOf(*message, known_agents);
      // Remembered whatever the call's status, so an Initialize that was refused still helps
      // AgentOf to place later calls that name items only.
      if (!agent.empty()) known_agents.insert(agent);
    }
    auto stmt = Prepare(
        "INSERT INTO calls(method, agent_id, received_ms, status, size, error) "
        "VALUES(?, ?, ?, ?, ?, ?)");
    if (!stmt) return Fail(stmt.error());
    sqlite3_bind_text(*stmt, 1, call.method.c_str(), -1, SQLITE_TRANSIENT);
    if (agent.empty())
      sqlite3_bind_null(*stmt, 2);
    else
      sqlite3_bind_text(*stmt, 2, agent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(*stmt, 3, call.received_ms);
    sqlite3_bind_text(*stmt, 4, call.status.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(*stmt, 5, call.size);
    if (call.error.empty())
      sqlite3_bind_null(*stmt, 6);
    else
      sqlite3_bind_text(*stmt, 6, call.error.c_str(), -1, SQLITE_TRANSIENT);
    if (auto s = Step(*stmt); !s) return s;
    // Without an agent the content has no key to be stored under, so the `calls` row is all that
    // remains of it.
    if (!message || agent.empty()) return {};
    // An answered error means the content was not taken: the agent sends
    // it again.
    if (call.status == "OK") {
      const int64_t ms = call.received_ms;
      // Starts as success. A type with no branch below, such as InitializeRequest, stores no
      // content and goes on to UpdateAgent.
      Status s;
      if (const auto* batch = dynamic_cast<const linux::MetricBatch*>(message.get())) {
        s = StoreSamples(*batch, agent);
      } else if (const auto* archs = dynamic_cast<const linux::ArchitectureBatch*>(message.get())) {
        for (const auto& a : archs->items()) {
          if (s) s = StoreTopology(a, agent, ms);
        }
      } else if (const auto* a = dynamic_cast<const linux::Architecture*>(message.get())) {
        s = StoreTopology(*a, agent, ms);
      } else if (const auto* items =
                     dynamic_cast<const linux::ItemPropertyObject*>(message.get())) {
        s = StoreProperties(*items, agent, ms);
      } else if (const auto* logs = dynamic_cast<const linux::SysLogEntryBatch*>(message.get())) {
        s = StoreKernelLog(*logs, agent, ms);
      } else if (const auto* snaps =
                     dynamic_cast<const linux::ProcessSnapshotBatch*>(message.get())) {
        s = StoreSnapshots(*snaps, agent, ms);
      }
      if (!s) return s;
    }
    // Also reached by calls answered with an error: the agent was heard from, so its last_ms moves
    // although the content was left out.
    return UpdateAgent(agent, call.received_ms);
  }
};

// Every early return destroys `store`, whose destructor closes the connection and the lock file;
// the writer is not running yet, so there is nothing to join.
Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::unique_ptr<Store> store(new Store());
  store->path_ = path;
  const std::string lock_path = path + ".lock";
  // A lock file of its own, taken before SQLite touches the database, so a second receiver is
  // turned away without opening it. O_CLOEXEC keeps a program started from this process from
  // inheriting the descriptor and holding the lock after the store has closed.
  store->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (store->lock_fd_ < 0) {
    return Fail("cannot open database " + path + ": cannot create " + lock_path + ": " +
                std::strerror(errno));
  }
  // LOCK_NB makes a held lock an immediate error instead of a wait. The file itself stays after
  // closing; the lock is what counts, not the file's existence.
  if (flock(store->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail("database " + path + " is in use by another receiver");
    return Fail("cannot lock " + lock_path + ": " + std::strerror(errno));
  }
  store->impl_ = std::make_unique<Impl>();
  Impl& impl = *store->impl_;
  int rc =
      sqlite3_open_v2(path.c_str(), &impl.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) return Fail("cannot write database " + path + ": " + impl.ErrorText());
  sqlite3_extended_result_codes(impl.db, 1);
  // Waits up to 5000 ms when another connection, such as a tool reading the file, holds a lock,
  // before a statement fails as busy.
  sqlite3_busy_timeout(impl.db, 5000);

  // A file that is not a database, or a damaged one.
  sqlite3_stmt* check = nullptr;
  // Opening does not read the file's content yet, so a file of another kind first shows here, as
  // an error of the check itself. A sound database gives the single row "ok"; other rows each
  // describe a problem.
  rc = sqlite3_prepare_v2(impl.db, "PRAGMA quick_check", -1, &check, nullptr);
  std::string problems;
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(check)) == SQLITE_ROW) {
      std::string row = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
      if (row != "ok") problems += (problems.empty() ? "" : "; ") + row;
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) problems = impl.ErrorText();
  sqlite3_finalize(check);
  // With extended codes on, the low byte holds the primary code: SQLITE_CORRUPT_INDEX is 779, and
  // 779 & 0xff is 11, SQLITE_CORRUPT.
  const int primary = rc & 0xff;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ||
      (rc == SQLITE_OK && !problems.empty())) {
    return Fail("database " + path + " is corrupt: " + problems);
  }
  if (rc != SQLITE_OK) return Fail("cannot read database " + path + ": " + problems);
  // SQLite falls back to read-only when the file may not be written, and reports success. Without
  // this test the first write would fail with a less clear message.
  if (sqlite3_db_readonly(impl.db, "main") == 1) {
    return Fail("cannot write database " + path + ": opened read-only");
  }

  auto setup = [&]() -> Status {
    if (auto s = impl.Exec("PRAGMA journal_mode=WAL"); !s) return s;
    if (auto s = impl.Exec("PRAGMA synchronous=NORMAL"); !s) return s;
    if (auto s = impl.Exec("BEGIN IMMEDIATE"); !s) return s;
    if (auto s = impl.CreateTables(); !s) {
      (void)impl.Exec("ROLLBACK");
      return s;
    }
    return impl.Exec("COMMIT");
  };
  if (auto s = setup(); !s) return Fail("cannot write database " + path + ": " + s.error().message);
  // Last step of all: up to here this thread uses the connection, from here on the writer does.
  // The raw pointer stays valid because the destructor joins the thread, and moving the unique_ptr
  // does not move the Store.
  store->writer_ = std::thread([raw = store.get()] { raw->Run(); });
  return store;
}

// The order matters. The writer first empties the queue and ends, then the connection it used is
// closed, and the lock goes last, so that the next receiver gets in when the database is closed.
Store::~Store() {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex: otherwise the writer could test the flag, miss the notification and
      // then sleep for good.
      stopping_ = true;
    }
    cv_.notify_all();
    writer_.join();
  }
  impl_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

void Store::Record(Call call) {
  // A negative size counts as 0. Run has to use the same rule when it subtracts, or pending_bytes_
  // would drift.
  const size_t size = static_cast<size_t>(std::max<int64_t>(call.size, 0));
  {
    // May block the caller until the writer catches up, which is what bounds the memory. Calls
    // being written still count, since Run lowers the counters after the commit.
    std::unique_lock lock(mu_);
    // Room for the call, or the queue empty (a call larger than the bound
    // goes alone).
    cv_.wait(lock, [&] {
      return stopping_ || pending_calls_ == 0 ||
             (pending_bytes_ + size <= kQueueBytes && pending_calls_ < kQueueCalls);
    });
    queue_.push_back(std::move(call));
    pending_bytes_ += size;
    ++pending_calls_;
    ++queued_;
  }
  // Recorders, Flush and the writer wait on the same condition variable, so a single notification
  // could wake one that cannot go on.
  cv_.notify_all();
}

void Store::Record(std::string method, int64_t received_ms, std::string status,
                   std::string request) {
  Call call;
  call.method = std::move(method);
  call.received_ms = received_ms;
  call.status = std::move(status);
  // The size has to be taken before the request is moved away in the next statement.
  call.size = static_cast<int64_t>(request.size());
  call.request = std::move(request);
  Record(std::move(call));
}

// Waits for the calls queued up to now; later ones do not prolong it. With 7 queued and 5 written
// it returns once written_ reaches 7. Calls that failed count as written, so errors() tells
// whether all of them were stored.
void Store::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  cv_.wait(lock, [&] { return written_ >= target || !writer_.joinable(); });
}

uint64_t Store::errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

std::string Store::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

// The mutex is held except while a batch is written, so recorders can go on queueing during the
// slow part. Stopping does not end the loop while calls are queued: those are still written.
void Store::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and nothing left
    std::deque<Call> batch;
    batch.swap(queue_);
    lock.unlock();

    std::vector<std::string> failures;
    size_t bytes = 0;
    if (auto s = impl_->Exec("BEGIN"); !s) failures.push_back(s.error().message);
    for (auto& call : batch) {
      bytes += static_cast<size_t>(std::max<int64_t>(call.size, 0));
      // Each call in a savepoint of its own: a call that cannot be written
      // leaves nothing half-written and does not stop the others.
      (void)impl_->Exec("SAVEPOINT call");
      if (auto s = impl_->StoreCall(call); !s) {
        // ROLLBACK TO undoes the call's rows but leaves the savepoint open, so the RELEASE below
        // is needed after a failure as well as after success.
        failures.push_back("storing a " + call.method + " call: " + s.error().message);
        (void)impl_->Exec("ROLLBACK TO call");
      }
      (void)impl_->Exec("RELEASE call");
      // The request is not needed any more.
      call.message.reset();
      std::string().swap(call.request);
    }
    // Taken before the batch is cleared, as the counters below need it.
    const size_t count = batch.size();
    batch.clear();
    // glibc keeps what a large request freed in its arenas (one per thread
    // that allocated it): give it back, before the rows can be seen.
    if (bytes > kTrimBytes) malloc_trim(0);
    if (auto s = impl_->Exec("COMMIT"); !s) {
      failures.push_back("committing: " + s.error().message);
      (void)impl_->Exec("ROLLBACK");
    }

    lock.lock();
    // Raised after the commit, so that a Flush which returns finds the stored rows visible to
    // other connections.
    written_ += count;
    pending_bytes_ -= std::min(pending_bytes_, bytes);
    pending_calls_ -= std::min(pending_calls_, count);
    // Counts failures, not calls: a failed BEGIN or COMMIT adds one for the whole batch.
    // last_error_ keeps its text through later batches without failures.
    errors_ += failures.size();
    if (!failures.empty()) last_error_ = failures.back();
    cv_.notify_all();
  }
}

}  // namespace vestro::receiver
