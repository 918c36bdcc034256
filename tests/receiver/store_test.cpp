// The receiver's SQLite store: calls sent through the receiver's gRPC stub,
// the tables read back with sqlite3; the errors at the start.
#include "tools/receiver/store.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>

#include <fstream>
#include <functional>
#include <thread>

#include "linux.grpc.pb.h"
#include "metadata.pb.h"
#include "receiver/db_reader.h"
#include "support/test_support.h"
#include "tools/receiver/receiver.h"

namespace vestro {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using receiver::Options;
using receiver::Receiver;
using receiver::Store;
using testing::DbReader;
using testing::TempDir;

// Serves as the agent's id and as the item id of the host itself. Other items of the host append
// to it, as in "Linux_h.eth0" or "Linux_h_fs.abc", which lets the store find the agent from an
// item id.
const std::string kHost = "Linux_h";

// Keeps the database path next to the receiver so that a test can open its own reader on the file.
// Tests declare the TempDir before this object, so the receiver is destroyed first and the
// directory object after it.
struct Started {
  std::unique_ptr<Receiver> receiver;
  std::unique_ptr<linux::LinuxService::Stub> stub;
  std::string db;
};

// Sets the address and the database file whatever the caller passed. The file name is fixed, so
// two receivers started in one TempDir would want the same database, and a held one is refused.
std::unique_ptr<Started> Start(const TempDir& dir, Options options = {}) {
  auto s = std::make_unique<Started>();
  options.address = "127.0.0.1:0";
  // The path is copied to s->db before options is moved into the receiver.
  options.db_file = s->db = dir.Join("calls.db");
  auto r = Receiver::Start(std::move(options));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  if (!r) return nullptr;
  s->receiver = std::move(*r);
  s->stub = linux::LinuxService::NewStub(
      grpc::CreateChannel(s->receiver->address(), grpc::InsecureChannelCredentials()));
  return s;
}

// One context per call, as gRPC requires, with a deadline so that a call without an answer fails
// instead of blocking the test.
std::unique_ptr<grpc::ClientContext> Ctx() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return ctx;
}

// Turns a message into JSON whose keys can be compared with column names. By default protobuf
// prints lowerCamelCase names; preserving the proto names gives fs_used and not fsUsed.
nlohmann::json Json(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  std::string text;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &text, opts).ok());
  return nlohmann::json::parse(text);
}

// The type is tested first because message_type() has a meaning for message fields only. Comparing
// descriptor pointers is enough, as a generated type has a single descriptor.
bool IsTimestamp(const FieldDescriptor* f) {
  return f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
         f->message_type() == google::protobuf::Timestamp::descriptor();
}

// One sample of every kind, every field set from the descriptor except the
// last optional one of each message (left absent: NULL in the table).
linux::MetricBatch EveryKindBatch() {
  // Filled through reflection, so a kind or field added to the proto is covered without an edit
  // here. Values depend on the positions k and j, which makes a value stored in the wrong column
  // or table show up.
  linux::MetricBatch batch;
  batch.set_host_id(kHost);
  const Descriptor* d = linux::MetricBatch::descriptor();
  const auto* r = batch.GetReflection();
  for (int k = 0; k < d->field_count(); ++k) {
    const FieldDescriptor* kind = d->field(k);
    // Skips host_id; the repeated fields are the sample kinds.
    if (!kind->is_repeated()) continue;
    auto* sample = r->AddMessage(&batch, kind);
    const Descriptor* m = sample->GetDescriptor();
    const auto* sr = sample->GetReflection();
    for (int j = 0; j < m->field_count(); ++j) {
      const FieldDescriptor* f = m->field(j);
      // Leaves a gap on purpose: the test needs a field without a value to see NULL in the table.
      // A last field without presence is still set, since its absence could not be told from its
      // default.
      if (j == m->field_count() - 1 && f->has_presence()) continue;
      if (IsTimestamp(f)) {
        auto* ts = static_cast<google::protobuf::Timestamp*>(sr->MutableMessage(sample, f));
        // k is the kind's position among the fields of MetricBatch. The test that reads the tables
        // walks the same positions and expects the same 1700000000 + k.
        ts->set_seconds(1700000000 + k);
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        sr->SetString(sample, f, kHost + ".k" + std::to_string(k));
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
        sr->SetInt32(sample, f, 10 * k + j);
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        // For k = 2 and j = 5 this gives 2.5, where an integer field at the same place would get
        // 25.
        sr->SetFloat(sample, f, static_cast<float>(k) + static_cast<float>(j) / 10.0f);
      } else {
        // A field of another type fails the test here, so that a new type is not left unchecked
        // unnoticed.
        ADD_FAILURE() << "no test value for " << f->full_name();
      }
    }
  }
  return batch;
}

TEST(StoreTest, EverySampleKindIsStoredWithItsFields) {
  TempDir dir;
  auto s = Start(dir);
  ASSERT_TRUE(s);
  auto batch = EveryKindBatch();
  google::protobuf::Empty empty;
  ASSERT_TRUE(s->stub->SendMetricBatch(Ctx().get(), batch, &empty).ok());
  // A reply does not mean that the rows are in the file yet, because calls go through a queue.
  // Flush has to come before the tables are read, here and in the tests below.
  s->receiver->store()->Flush();

  DbReader db(s->db);
  auto json = Json(batch);
  const Descriptor* d = linux::MetricBatch::descriptor();
  int kinds = 0;
  for (int k = 0; k < d->field_count(); ++k) {
    const FieldDescriptor* kind = d->field(k);
    if (!kind->is_repeated()) continue;
    ++kinds;
    SCOPED_TRACE(kind->name());
    const auto& sample = json[kind->name()][0];
    // sample_tables is the store's own index from a MetricBatch field to its table or tables, so
    // the test finds the names there and does not build them itself.
    auto tables = db.Rows("SELECT table_name, message FROM sample_tables WHERE field = '" +
                          kind->name() + "'");
    ASSERT_FALSE(tables.empty());
    const auto& options = kind->message_type()->options();
    EXPECT_EQ(tables[0]["message"], kind->message_type()->name());
    // Every field of the sample is in one of its tables with its value.
    std::set<std::string> seen;
    // A kind may be spread over two tables that both repeat time and item_id. Collecting the
    // column names in a set counts these once.
    for (const auto& t : tables) {
      auto rows = db.Rows("SELECT * FROM \"" + t["table_name"].get<std::string>() + "\"");
      ASSERT_EQ(rows.size(), 1u) << t;
      const auto& row = rows[0];
      EXPECT_EQ(row["agent_id"], kHost);
      for (const auto& [column, value] : row.items()) {
        // agent_id is no field of the sample: the store takes it from the batch's host_id.
        if (column == "agent_id") continue;
        seen.insert(column);
        // Columns must be named exactly like the fields, as this lookup is by name.
        const FieldDescriptor* f = kind->message_type()->FindFieldByName(column);
        ASSERT_TRUE(f) << column;
        if (IsTimestamp(f)) {
          EXPECT_EQ(value, 1700000000 + k);
        } else if (!sample.contains(column)) {
          // An optional field that was not sent must be NULL and not 0, otherwise a missing value
          // would look like a measured zero.
          EXPECT_TRUE(value.is_null()) << column << " = " << value;
        } else {
          // Exact equality is strict for floats. The float 2.3 widens to about 2.29999995, while
          // protobuf's JSON prints 2.3, so the value read back has to agree with the short decimal
          // form.
          EXPECT_EQ(value, sample[column]) << column;
        }
      }
    }
    // Together with the lookup by name, this shows that no field lacks a column.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kind->message_type()->field_count()));
    // The second table exists just for messages that name one in the second_table_name option.
    EXPECT_EQ(tables.size(), options.GetExtension(second_table_name).empty() ? 1u : 2u);
  }
  // Fifteen kinds in sixteen tables: one kind is split in two. A new kind in the proto needs both
  // numbers raised.
  EXPECT_EQ(kinds, 15);
  EXPECT_EQ(db.Count("sample_tables"), 16);
}

TEST(StoreTest, ServerSamplesAreSplitAtTheAnnotatedColumn) {
  TempDir dir;
  auto s = Start(dir);
  ASSERT_TRUE(s);
  linux::MetricBatch batch;
  batch.set_host_id(kHost);
  auto* sample = batch.add_system_samples();
  sample->mutable_time()->set_seconds(1700000060);
  sample->set_item_id(kHost);
  sample->set_cpu_usr(12);
  sample->set_phys_processors(4);  // position 39: the last of the first table
  sample->set_hit_percent(0.5f);   // position 40: the first of the second
  google::protobuf::Empty empty;
  ASSERT_TRUE(s->stub->SendMetricBatch(Ctx().get(), batch, &empty).ok());
  s->receiver->store()->Flush();

  DbReader db(s->db);
  const Descriptor* m = linux::LinuxServerMetrics::descriptor();
  // The option counts fields from zero in descriptor order, so fields 0 to 39 stay in the first
  // table and field 40 opens the second. The literal 40 below depends on this check.
  ASSERT_EQ(m->options().GetExtension(second_table_columns_start_index), 40);
  // The second table starts with agent_id, time and item_id again, as these are what ties its row
  // to the matching row of the first.
  std::vector<std::string> first{"agent_id"}, second{"agent_id", "time", "item_id"};
  for (int i = 0; i < m->field_count(); ++i)
    (i < 40 ? first : second).push_back(m->field(i)->name());
  EXPECT_EQ(db.Columns("metrics_linux_server"), first);
  EXPECT_EQ(db.Columns("metrics_linux_server_1"), second);
  // Ties the computed split to the two fields set above: phys_processors ends one table and
  // hit_percent begins the other.
  EXPECT_EQ(first.back(), "phys_processors");
  EXPECT_EQ(second[3], "hit_percent");

  auto a = db.Rows("SELECT * FROM metrics_linux_server");
  auto b = db.Rows("SELECT * FROM metrics_linux_server_1");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0]["time"], 1700000060);
  EXPECT_EQ(a[0]["cpu_usr"], 12);
  EXPECT_EQ(a[0]["phys_processors"], 4.0);
  // Unset fields are NULL in both halves of the split sample, checked here for the first table and
  // with psi_cpu_full for the second.
  EXPECT_TRUE(a[0]["mem_total"].is_null());
  EXPECT_EQ(b[0]["agent_id"], kHost);
  EXPECT_EQ(b[0]["item_id"], kHost);
  EXPECT_EQ(b[0]["time"], 1700000060);
  EXPECT_EQ(b[0]["hit_percent"], 0.5);
  EXPECT_TRUE(b[0]["psi_cpu_full"].is_null());
}

TEST(StoreTest, SampleSentAgainReplacesItsRow) {
  TempDir dir;
  auto s = Start(dir);
  ASSERT_TRUE(s);
  linux::MetricBatch batch;
  batch.set_host_id(kHost);
  auto* sample = batch.add_filesystem_samples();
  sample->mutable_time()->set_seconds(1700000060);
  sample->set_item_id(kHost + "_fs.abc");
  sample->set_fs_used(1.5f);
  google::protobuf::Empty empty;
  ASSERT_TRUE(s->stub->SendMetricBatch(Ctx().get(), batch, &empty).ok());
  // Time and item stay the same and only the value changes, so this second send must land on the
  // existing row.
  sample->set_fs_used(2.5f);
  ASSERT_TRUE(s->stub->SendMetricBatch(Ctx().get(), batch, &empty).ok());
  sample->mutable_time()->set_seconds(1700000120);  // a new minute: a new row
  ASSERT_TRUE(s->stub->SendMetricBatch(Ctx().get(), batch, &empty).ok());
  s->receiver->store()->Flush();

  DbReader db(s->db);
  auto rows = db.Rows("SELECT time, fs_used FROM metrics_linux_fs ORDER BY time");
  // Three sends leave two rows: 1.5 was overwritten by 2.5 for the first minute, and the second
  // minute got its own row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["time"], 1700000060);
  EXPECT_EQ(rows[0]["fs_used"], 2.5);
  EXPECT_EQ(rows[1]["time"], 1700000120);
  // The replacing concerns samples alone; the calls table keeps a row per call.
  EXPECT_EQ(db.Count("calls", "method = 'SendMetricBatch'"), 3);
}

// Calls that name items only are filed under the agent: a container's id
// (shorter than the host's, and no prefix of any other) does not pass for
// one, whether the host is already known or not.
TEST(StoreTest, ItemsOnlyCallsAreFiledUnderTheirHost) {
  TempDir dir;
  auto s = Start(dir);
  ASSERT_TRUE(s);
  google::protobuf::Empty empty;
  const std::string container = "4a1b2c3d4e5f";
  // The request has no host_id set, so the agent must be worked out from the item ids. "Linux_h"
  // is the start of "Linux_h.eth0", while the container's id is related to neither.
  linux::ItemPropertyObject props;
  (*(*props.mutable_items())[container].mutable_properties())["image"] = "nginx";
  (*(*props.mutable_items())[kHost].mutable_properties())["version"] = "1";
  (*(*props.mutable_items())[kHost + ".eth0"].mutable_properties())["mac_address"] = "aa";
  ASSERT_TRUE(s->stub->SendItemProperties(Ctx().get(), props, &empty).ok());
  // The container's entry comes first, so taking the first item id as the agent would give the
  // wrong answer.
  linux::SysLogEntryBatch logs;
  auto* e = logs.add_entries();
  e->set_item_id(container);
  e->set_message("container said");
  e = logs.add_entries();
  e->set_item_id(kHost);
  e->set_message("kernel said");
  ASSERT_TRUE(s->stub->SendSysLogEntries(Ctx().get(), logs, &empty).ok());
  s->receiver->store()->Flush();
  DbReader db(s->db);
  for (const auto& row : db.Rows("SELECT agent_id FROM calls")) EXPECT_EQ(row["agent_id"], kHost);
  for (const auto& row : db.Rows("SELECT agent_id FROM properties")) {
    EXPECT_EQ(row["agent_id"], kHost);
  }
  // A second row here would mean that the container had been taken for an agent of its own.
  EXPECT_EQ(db.Rows("SELECT agent_id FROM agents").size(), 1u);
}

TEST(StoreTest, TopologyAndPropertiesKeepTheLatestWithFirstAndLastTimes) {
  TempDir dir;
  auto s = Start(dir);
  ASSERT_TRUE(s);
  google::protobuf::Empty empty;
  linux::ArchitectureBatch archs;
  // The interface comes before the host in the batch, so the host cannot be recognised by being
  // first.
  auto* nic = archs.add_items();
  nic->set_item_id(kHost + ".eth0");
  nic->set_label("eth0");
  nic->set_subsystem("lan");
  nic->add_parents(kHost);
  auto* host = archs.add_items();
  host->set_item_id(kHost);
  host->set_label("web1");
  host->set_subsystem("server");
  host->add_children(kHost + ".eth0");
  host->add_children(kHost + "_fs.abc");
  ASSERT_TRUE(s->stub->SendArchitecture(Ctx().get(), archs, &empty).ok());
  s->receiver->store()->Flush();
  {
    DbReader db(s->db);
    auto agents = db.Rows("SELECT * FROM agents");
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0]["host_name"], "web1");  // the label, no hostname property yet
  }

  linux::ItemPropertyObject props;
  // p refers into props, and host points into archs. The changes made through them below alter the
  // messages that are sent the second time.
  auto& p = (*props.mutable_items())[kHost];
  (*p.mutable_properties())["version"] = "1";
  (*p.mutable_properties())["hostname"] = "web1.example";
  ASSERT_TRUE(s->stub->SendItemProperties(Ctx().get(), props, &empty).ok());
  host->set_label("web1-renamed");
  (*p.mutable_properties())["version"] = "2";
  // The second properties call no longer names hostname. The stored row must survive this, since a
  // call updates the keys it carries and does not remove others.
  p.mutable_properties()->erase("hostname");
  ASSERT_TRUE(s->stub->SendArchitecture(Ctx().get(), archs, &empty).ok());
  ASSERT_TRUE(s->stub->SendItemProperties(Ctx().get(), props, &empty).ok());
  s->receiver->store()->Flush();

  // The indexes used below follow the order of sending: 0 and 2 are the architecture calls, 1 and
  // 3 the property calls. The expected first and last times are taken from these records.
  auto calls = s->receiver->Calls();
  ASSERT_EQ(calls.size(), 4u);
  DbReader db(s->db);
  // Sorted by item_id, "Linux_h" comes before "Linux_h.eth0" because it is a prefix of it.
  auto topo = db.Rows("SELECT * FROM topology ORDER BY item_id");
  ASSERT_EQ(topo.size(), 2u);
  EXPECT_EQ(topo[0]["agent_id"], kHost);
  EXPECT_EQ(topo[0]["item_id"], kHost);
  EXPECT_EQ(topo[0]["label"], "web1-renamed");
  EXPECT_EQ(topo[0]["subsystem"], "server");
  // Children are stored as the text of a JSON array. Parsing it makes the comparison independent
  // of spacing, though not of order.
  EXPECT_EQ(nlohmann::json::parse(topo[0]["children"].get<std::string>()),
            nlohmann::json({kHost + ".eth0", kHost + "_fs.abc"}));
  // An item without parents has an empty array, not NULL, so a reader can parse the column in
  // either case.
  EXPECT_EQ(topo[0]["parents"], "[]");
  EXPECT_EQ(topo[0]["first_ms"], calls[0].received_unix_ms);
  // The second architecture call moved last_ms forward and left first_ms at calls[0], so the row
  // was updated in place and not created anew.
  EXPECT_EQ(topo[0]["last_ms"], calls[2].received_unix_ms);
  auto record = nlohmann::json::parse(topo[0]["record"].get<std::string>());
  EXPECT_EQ(record["label"], "web1-renamed");
  EXPECT_EQ(record["hw_type"], "");  // every field, also the empty ones
  EXPECT_EQ(topo[1]["agent_id"], kHost);
  EXPECT_EQ(topo[1]["item_id"], kHost + ".eth0");
  EXPECT_EQ(nlohmann::json::parse(topo[1]["parents"].get<std::string>()), nlohmann::json({kHost}));

  auto rows = db.Rows("SELECT * FROM properties ORDER BY key");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["key"], "hostname");
  EXPECT_EQ(rows[0]["value"], "web1.example");
  // The time of the last call that carried the key: calls[3] did not, so hostname stays at
  // calls[1] while version moves on. A reader can tell from this that a property is no longer
  // reported.
  EXPECT_EQ(rows[0]["last_ms"], calls[1].received_unix_ms);
  EXPECT_EQ(rows[1]["key"], "version");
  EXPECT_EQ(rows[1]["agent_id"], kHost);
  EXPECT_EQ(rows[1]["item_id"], kHost);
  EXPECT_EQ(rows[1]["value"], "2");
  EXPECT_EQ(rows[1]["first_ms"], calls[1].received_unix_ms);
  EXPECT_EQ(rows[1]["last_ms"], calls[3].received_unix_ms);

  // The host name has to hold through calls[2], which brings a new label, and calls[3], which
  // brings no hostname. The agent's last_ms follows the latest call of either method.
  auto agents = db.Rows("SELECT * FROM agents");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["host_name"], "web1.example");  // the property wins over the label
  EXPECT_EQ(agents[0]["first_ms"], calls[0].received_unix_ms);
  EXPECT_EQ(agents[0]["last_ms"], calls[3].received_unix_ms);
}

TEST(StoreTest, KernelLogAndSnapshotsWithTheirProcesses) {
  TempDir dir;
  auto s = Start(dir);
  ASSERT_TRUE(s);
  google::protobuf::Empty empty;
  linux::SysLogEntryBatch logs;
  // Entry 0 belongs to the host and has empty metadata; entry 1 belongs to a device, whose agent
  // must be found from "Linux_h.sda".
  for (int i = 0; i < 2; ++i) {
    auto* e = logs.add_entries();
    e->set_timestamp(1700000000 + i);
    e->set_item_id(i == 0 ? kHost : kHost + ".sda");
    e->set_level("err");
    e->set_message("I/O error " + std::to_string(i));
    e->set_metadata(i == 0 ? "" : "dev=sda");
  }
  ASSERT_TRUE(s->stub->SendSysLogEntries(Ctx().get(), logs, &empty).ok());

  linux::ProcessSnapshotBatch snaps;
  // Snapshot 0 gets one process with pid 0, snapshot 1 gets two with pids 100 and 101. The uneven
  // numbers show whether processes are filed under the right snapshot, and they add up to the
  // three rows counted at the end.
  for (int i = 0; i < 2; ++i) {
    auto* snap = snaps.add_snapshots();
    snap->set_item_id(kHost);
    snap->set_timestamp(1700003600 + i);
    snap->set_reason(i == 0 ? "CPU 83%" : "hourly");
    for (int j = 0; j <= i; ++j) {
      auto* p = snap->add_processes();
      p->set_pid(100 * i + j);
      p->set_ppid(1);
      p->set_user("root");
      p->set_cpu(12.5);
      p->set_mem(0.1);
      p->set_vsz(1 << 20);
      p->set_rss(4096);
      p->set_tty("?");
      p->set_stat("Ss");
      p->set_start("07:01");
      p->set_time("00:00:03");
      p->set_command("/usr/sbin/sshd -D");
    }
  }
  ASSERT_TRUE(s->stub->SendProcessSnapshots(Ctx().get(), snaps, &empty).ok());
  s->receiver->store()->Flush();
  auto calls = s->receiver->Calls();
  ASSERT_EQ(calls.size(), 2u);

  DbReader db(s->db);
  auto log = db.Rows("SELECT * FROM kernel_log ORDER BY id");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["agent_id"], kHost);
  EXPECT_EQ(log[1]["item_id"], kHost + ".sda");
  EXPECT_EQ(log[1]["time"], 1700000001);
  EXPECT_EQ(log[1]["level"], "err");
  EXPECT_EQ(log[1]["message"], "I/O error 1");
  EXPECT_EQ(log[1]["metadata"], "dev=sda");
  EXPECT_EQ(log[1]["received_ms"], calls[0].received_unix_ms);

  auto snapshots = db.Rows("SELECT * FROM snapshots ORDER BY time");
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[1]["reason"], "hourly");
  EXPECT_EQ(snapshots[1]["item_id"], kHost);
  EXPECT_EQ(snapshots[1]["received_ms"], calls[1].received_unix_ms);
  // The link between the tables is the snapshot's row id. dump() writes the JSON integer as plain
  // digits, which can go straight into the SQL text.
  auto procs =
      db.Rows("SELECT * FROM snapshot_processes WHERE snapshot_id = " + snapshots[1]["id"].dump() +
              " ORDER BY pid");
  ASSERT_EQ(procs.size(), 2u);
  // The process with pid 101, which is also the second row when sorted by pid. Its fields all have
  // non-default values, because protobuf's JSON leaves out a field without presence that is at its
  // default, and the size comparison would then fail.
  auto sent = Json(snaps.snapshots(1).processes(1));
  // The one column that does not come from the message, removed so that the rest can be matched
  // name by name.
  procs[1].erase("snapshot_id");
  EXPECT_EQ(procs[1].size(), sent.size()) << procs[1];  // every ProcessInfo field by its name
  for (const auto& [key, value] : sent.items()) {
    // Protobuf's JSON writes 64-bit integers as strings, while SQLite gives numbers, so plain
    // equality would fail for a field of such a type.
    EXPECT_TRUE(testing::SameValue(procs[1][key], value)) << key << ": " << procs[1][key];
  }
  EXPECT_EQ(db.Count("snapshot_processes"), 3);
}

TEST(StoreTest, CallsAreListedWithTheStatusAnsweredAndARefusedCallStoresNothingElse) {
  TempDir dir;
  auto s = Start(dir);
  ASSERT_TRUE(s);
  // 9 is the numeric code of FAILED_PRECONDITION. Setting 0 below makes the method answer OK
  // again.
  s->receiver->SetFailCode("SendMetricBatch", 9);
  google::protobuf::Empty empty;
  linux::MetricBatch batch;
  batch.set_host_id(kHost);
  auto* sample = batch.add_lan_samples();
  sample->set_item_id(kHost + ".eth0");
  sample->set_recv_bytes(3);
  EXPECT_EQ(s->stub->SendMetricBatch(Ctx().get(), batch, &empty).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  s->receiver->SetFailCode("SendMetricBatch", 0);
  ASSERT_TRUE(s->stub->SendMetricBatch(Ctx().get(), batch, &empty).ok());
  linux::InitializeRequest init;
  init.set_agent_id(kHost);
  linux::InitializeResponse reply;
  ASSERT_TRUE(s->stub->Initialize(Ctx().get(), init, &reply).ok());
  s->receiver->store()->Flush();

  auto calls = s->receiver->Calls();
  DbReader db(s->db);
  auto rows = db.Rows("SELECT * FROM calls ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["method"], "SendMetricBatch");
  EXPECT_EQ(rows[0]["status"], "FAILED_PRECONDITION");
  // The refused request did decode, so its row still names the agent. Compare the next test, where
  // the request cannot be read and the agent is NULL.
  EXPECT_EQ(rows[0]["agent_id"], kHost);
  // The size is that of the serialized request in bytes, counted for refused calls as well.
  EXPECT_EQ(rows[0]["size"], static_cast<int64_t>(batch.ByteSizeLong()));
  EXPECT_EQ(rows[0]["received_ms"], calls[0].received_unix_ms);
  EXPECT_EQ(rows[1]["status"], "OK");
  EXPECT_EQ(rows[2]["method"], "Initialize");
  EXPECT_EQ(rows[2]["agent_id"], kHost);
  EXPECT_EQ(rows[2]["size"], static_cast<int64_t>(init.ByteSizeLong()));
  // The sample is there once: from the call answered OK.
  auto lan = db.Rows("SELECT * FROM metrics_linux_lan");
  ASSERT_EQ(lan.size(), 1u);
  EXPECT_EQ(lan[0]["recv_bytes"], 3.0);
}

// A call refused because its request does not decode (a string field that
// is not valid UTF-8) leaves its calls row: method, time, size, the status
// answered and why; no agent, nothing else. The calls of the same methods
// that decode are stored as ever.
TEST(StoreTest, ARefusedUndecodableCallLeavesItsCallsRowWithTheReason) {
  TempDir dir;
  auto s = Start(dir);
  ASSERT_TRUE(s);
  const std::string bad{'b', '\xff', 'd'};
  linux::ProcessSnapshotBatch snaps;
  auto* snap = snaps.add_snapshots();
  snap->set_item_id(kHost);
  // The item id next to the bad string is valid. The request fails to decode as a whole, so the
  // store must not take the agent from that id.
  snap->add_processes()->set_user(bad);
  linux::ItemPropertyObject items;
  (*(*items.mutable_items())[kHost].mutable_properties())["user"] = bad;
  linux::ArchitectureBatch archs;
  archs.add_items()->set_item_id(kHost);
  archs.mutable_items(0)->set_subsystem("server");
  archs.mutable_items(0)->set_label(bad);
  // Pairs a request with the stub method for its type. The lambda casts the base reference back
  // with static_cast, so the request and the cast in a case have to agree.
  struct Case {
    std::string method;
    // Points at the test's own message, so the corrections made further down are what the second
    // round sends.
    const google::protobuf::Message* request;
    std::function<grpc::Status(const google::protobuf::Message&)> send;
  };
  google::protobuf::Empty empty;
  auto& stub = *s->stub;
  const std::vector<Case> cases = {
      {"SendProcessSnapshots", &snaps,
       [&](const auto& m) {
         return stub.SendProcessSnapshots(
             Ctx().get(), static_cast<const linux::ProcessSnapshotBatch&>(m), &empty);
       }},
      {"SendItemProperties", &items,
       [&](const auto& m) {
         return stub.SendItemProperties(Ctx().get(),
                                        static_cast<const linux::ItemPropertyObject&>(m), &empty);
       }},
      {"SendArchitecture", &archs,
       [&](const auto& m) {
         return stub.SendArchitecture(Ctx().get(), static_cast<const linux::ArchitectureBatch&>(m),
                                      &empty);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.send(*c.request).error_code(), grpc::StatusCode::INTERNAL) << c.method;
  }
  s->receiver->store()->Flush();
  // errors() is about failures to store. A call refused for its content is recorded normally and
  // must not count as one.
  EXPECT_EQ(s->receiver->store()->errors(), 0u) << s->receiver->store()->last_error();

  auto calls = s->receiver->Calls();
  DbReader db(s->db);
  auto rows = db.Rows("SELECT * FROM calls ORDER BY id");
  ASSERT_EQ(rows.size(), cases.size());
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(rows[i]["method"], cases[i].method);
    // The reader gives SQL NULL as a JSON null, which compares equal to nullptr.
    EXPECT_EQ(rows[i]["agent_id"], nullptr);
    EXPECT_EQ(rows[i]["received_ms"], calls[i].received_unix_ms);
    EXPECT_EQ(rows[i]["status"], "INTERNAL");
    EXPECT_EQ(rows[i]["error"], "request does not decode");
    // The size is known although the decoding failed, because it is that of the bytes received.
    EXPECT_EQ(rows[i]["size"], static_cast<int64_t>(cases[i].request->ByteSizeLong()));
  }
  EXPECT_EQ(db.Count("agents"), 0);
  EXPECT_EQ(db.Count("topology"), 0);
  EXPECT_EQ(db.Count("properties"), 0);
  EXPECT_EQ(db.Count("snapshots"), 0);

  // The same calls with valid text: stored, their rows without a reason.
  snaps.mutable_snapshots(0)->mutable_processes(0)->set_user("root");
  (*(*items.mutable_items())[kHost].mutable_properties())["user"] = "root";
  archs.mutable_items(0)->set_label("host");
  for (const auto& c : cases) EXPECT_TRUE(c.send(*c.request).ok()) << c.method;
  s->receiver->store()->Flush();
  DbReader after(s->db);
  // The status filter leaves out the three refused rows, which are still in the table from the
  // first round.
  auto taken = after.Rows("SELECT * FROM calls WHERE status = 'OK' ORDER BY id");
  ASSERT_EQ(taken.size(), cases.size());
  for (const auto& row : taken) {
    EXPECT_EQ(row["error"], nullptr);
    EXPECT_EQ(row["agent_id"], kHost);
  }
  EXPECT_EQ(after.Count("topology"), 1);
  EXPECT_EQ(after.Count("properties"), 1);
  EXPECT_EQ(after.Count("snapshots"), 1);
}

// A database written by an earlier receiver, whose calls table has no
// reason column, gets it at the start; its rows stay.
TEST(StoreTest, AnEarlierDatabaseGetsTheReasonColumn) {
  TempDir dir;
  const std::string path = dir.Join("calls.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE calls(id INTEGER PRIMARY KEY, method TEXT NOT NULL, "
                           "agent_id TEXT, received_ms INTEGER NOT NULL, status TEXT NOT NULL, "
                           "size INTEGER NOT NULL);"
                           "INSERT INTO calls(method, received_ms, status, size) "
                           "VALUES('Initialize', 1, 'OK', 9)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the store opens the file, so that the test's own connection does not get in
    // its way.
    sqlite3_close(db);
  }
  // Uses the store without a receiver, so the test decides on the fields of each recorded call,
  // among them the time.
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message;
  // No message is attached, as for a request that could not be decoded: what gets stored is the
  // calls row alone.
  Store::Call call;
  call.method = "SendArchitecture";
  call.received_ms = 2;
  call.status = "INTERNAL";
  call.error = "request does not decode";
  call.size = 12;
  (*store)->Record(std::move(call));
  (*store)->Flush();
  EXPECT_EQ((*store)->errors(), 0u) << (*store)->last_error();
  DbReader db(path);
  auto rows = db.Rows("SELECT method, size, error FROM calls ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // The older row reads NULL in the added column, the same as a call that had no error.
  EXPECT_EQ(rows[0], (nlohmann::json{{"method", "Initialize"}, {"size", 9}, {"error", nullptr}}));
  EXPECT_EQ(rows[1], (nlohmann::json{{"method", "SendArchitecture"},
                                     {"size", 12},
                                     {"error", "request does not decode"}}));
}

// The queue holds a bounded number of bytes: calls of the bound's size each
// go one at a time, and every one of them is written.
TEST(StoreTest, ABoundedQueueWritesEveryCall) {
  TempDir dir;
  auto store = Store::Open(dir.Join("calls.db"));
  ASSERT_TRUE(store) << store.error().message;
  linux::InitializeRequest init;
  init.set_agent_id(kHost);
  // The jthreads join when they are destroyed, which the clear() below makes use of.
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is shared
    // by reference; init is only read.
    senders.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Store::Call call;
        call.method = "Initialize";
        // Keeps the times of the threads apart: thread 3 uses 300 to 304.
        call.received_ms = t * 100 + i;
        call.status = "OK";
        // Counted as the bound's size: the queue takes one at a time.
        call.size = static_cast<int64_t>(Store::kQueueBytes);
        // The call owns its message and is moved into the queue, so each one needs a copy of its
        // own.
        call.message = std::make_unique<linux::InitializeRequest>(init);
        (*store)->Record(std::move(call));
      }
    });
  }
  // Joins the senders. This has to happen before Flush, otherwise a thread could still add calls
  // after it and the count would vary.
  senders.clear();
  (*store)->Flush();
  EXPECT_EQ((*store)->errors(), 0u) << (*store)->last_error();
  DbReader db(dir.Join("calls.db"));
  // Four threads with five calls each. A full queue must make senders wait, since a dropped call
  // would be missing here.
  EXPECT_EQ(db.Count("calls"), 20);
  EXPECT_EQ(db.Count("calls", "agent_id = '" + kHost + "'"), 20);
}

TEST(StoreTest, UnknownMethodOrUndecodableBytesLeaveOnlyTheCallsRow) {
  TempDir dir;
  auto store = Store::Open(dir.Join("calls.db"));
  ASSERT_TRUE(store) << store.error().message;
  // The same valid bytes go in under an unknown and under a known method name, so the difference
  // in what is stored comes from the name.
  linux::MetricBatch batch;
  batch.set_host_id(kHost);
  batch.add_lan_samples()->set_item_id(kHost + ".eth0");
  (*store)->Record("SendSomethingNew", 1000, "OK", batch.SerializeAsString());
  (*store)->Record("SendMetricBatch", 2000, "OK", std::string("\xff\xff\xff\xff", 4));
  (*store)->Record("SendMetricBatch", 3000, "OK", batch.SerializeAsString());
  (*store)->Flush();
  EXPECT_EQ((*store)->errors(), 0u) << (*store)->last_error();

  DbReader db(dir.Join("calls.db"));
  auto rows = db.Rows("SELECT method, agent_id, size FROM calls ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  // Without a known method there is no message type to decode with, so the agent stays NULL even
  // though the bytes hold a host_id.
  EXPECT_EQ(rows[0], (nlohmann::json{{"method", "SendSomethingNew"},
                                     {"agent_id", nullptr},
                                     {"size", batch.ByteSizeLong()}}));
  // In a protobuf varint the top bit says that another byte follows. Four 0xff bytes therefore end
  // in the middle of the first tag and cannot be parsed.
  EXPECT_EQ(rows[1],
            (nlohmann::json{{"method", "SendMetricBatch"}, {"agent_id", nullptr}, {"size", 4}}));
  EXPECT_EQ(rows[2]["agent_id"], kHost);  // storage goes on
  // One sample and one agent, both from the third call; the two before it left nothing outside the
  // calls table.
  EXPECT_EQ(db.Count("metrics_linux_lan"), 1);
  EXPECT_EQ(db.Count("agents"), 1);
}

TEST(StoreTest, ATableLackingAFieldGainsItsColumn) {
  TempDir dir;
  const std::string path = dir.Join("calls.db");
  {
    // A database from before fs_usage and fs_available were fields.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE metrics_linux_fs(agent_id TEXT, time INTEGER, "
                           "item_id TEXT, fs_total REAL, fs_used REAL, "
                           "PRIMARY KEY(agent_id, item_id, time));"
                           "INSERT INTO metrics_linux_fs VALUES('old', 1, 'old_fs', 2, 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closes the connection that built the old table, so the store opens a file nobody else has
    // open.
    sqlite3_close(raw);
  }
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message;
  linux::MetricBatch batch;
  batch.set_host_id(kHost);
  auto* fs = batch.add_filesystem_samples();
  fs->set_item_id(kHost + "_fs.abc");
  // Sets one of the fields whose column the old table lacks, so the insert can work only once the
  // column is there. 42.5 is exact in a float and compares without rounding.
  fs->set_fs_usage(42.5f);
  (*store)->Record("SendMetricBatch", 1000, "OK", batch.SerializeAsString());
  (*store)->Flush();
  EXPECT_EQ((*store)->errors(), 0u) << (*store)->last_error();

  DbReader db(path);
  // SQLite appends added columns at the end, in the order in which they are added. The old columns
  // keep their places, and with them the rows already stored.
  EXPECT_EQ(db.Columns("metrics_linux_fs"),
            (std::vector<std::string>{"agent_id", "time", "item_id", "fs_total", "fs_used",
                                      "fs_available", "fs_usage"}));
  auto rows = db.Rows("SELECT * FROM metrics_linux_fs WHERE agent_id = 'Linux_h'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["fs_usage"], 42.5);
  // The row from before the change is still there, so the table was extended and not built again
  // from nothing.
  EXPECT_EQ(db.Count("metrics_linux_fs", "agent_id = 'old'"), 1);
}

// The errors at the start, from the receiver and from the program.
TEST(StoreTest, StartFailsOnACorruptUnwritableOrHeldDatabase) {
  TempDir dir;
  // A file that is not a database.
  dir.Write("garbage.db", std::string(8192, 'x'));
  // A database damaged past its header: its schema page overwritten.
  {
    // Lets the store create a sound database first. It is closed at the end of this block, before
    // the file is damaged.
    auto store = Store::Open(dir.Join("damaged.db"));
    ASSERT_TRUE(store) << store.error().message;
  }
  {
    // Opening for both reading and writing keeps the content; with out alone the file would be
    // emptied.
    std::fstream f(dir.Join("damaged.db"), std::ios::in | std::ios::out | std::ios::binary);
    // The SQLite file header takes the first 100 bytes. Left whole, it lets the file pass as a
    // database, while the bytes 100 to 3099 of the schema page after it are ruined.
    f.seekp(100);
    f << std::string(3000, '\x7f');
  }
  // Root may write any file whatever its mode; a directory no one can
  // write as a database file.
  std::filesystem::create_directory(dir.Join("a-directory.db"));
  // A file another receiver holds.
  auto holder = Start(dir);
  // The holder stays alive to the end of the test, so its calls.db is in use during every attempt
  // in the loop.
  ASSERT_TRUE(holder);

  struct Case {
    std::string file;
    std::string message;
  };
  // The messages are compared as beginnings, since the text after them may come from SQLite or the
  // system.
  const std::vector<Case> cases = {
      {dir.Join("garbage.db"),
       "database " + dir.Join("garbage.db") + " is corrupt: file is not a database"},
      {dir.Join("damaged.db"), "database " + dir.Join("damaged.db") + " is corrupt"},
      {dir.Join("a-directory.db"), "cannot write database " + dir.Join("a-directory.db")},
      {holder->db, "database " + holder->db + " is in use by another receiver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Options options;
    options.address = "127.0.0.1:0";
    options.db_file = c.file;
    // Called directly because the helper would replace db_file and report the expected failure as
    // an error.
    auto r = Receiver::Start(options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << r.error().message;

    std::string out, err;
    // The same failure seen from outside. If the program wrongly started, it would keep running;
    // timeout then ends it and exits with 124, which the status check catches.
    int status = testing::RunProgram("timeout 10 " + std::string(VESTRO_RECEIVER_BINARY) +
                                         " --listen 127.0.0.1:0 --db '" + c.file + "'",
                                     out, err);
    // A failure at the start exits with 1, unlike a bad option value, which exits with 2.
    EXPECT_EQ(status, 1) << err;
    // 17 is the length of the prefix "vestro-receiver: " with its final space.
    EXPECT_EQ(err.substr(0, c.message.size() + 17), "vestro-receiver: " + c.message) << err;
  }
  // The holder goes on storing.
  linux::InitializeRequest init;
  init.set_agent_id(kHost);
  linux::InitializeResponse reply;
  ASSERT_TRUE(holder->stub->Initialize(Ctx().get(), init, &reply).ok());
  holder->receiver->store()->Flush();
  // Exactly one call: the failed attempts on the held file added no rows to it.
  EXPECT_EQ(DbReader(holder->db).Count("calls"), 1);
}

}  // namespace
}  // namespace vestro
