// The in-process readers against the commands they stand for, end to end:
// two debug runs at the same time, one gathering through the readers of the
// fixture host's kernel files and one through the fake commands that print
// what the real tools print on that host, deliver the same messages.
//
// Allowed to differ: times, and what cannot agree by nature on a fixture
// tree (a sampling delta over a file that does not move; what system calls
// and the netlink socket say about the machine the tests run on); each is
// listed with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_run.h"

namespace vestro {
namespace {

using testing::DebugRun;
using testing::RunOptions;
using testing::StartReceiver;
using testing::TempDir;

// Keys whose values are times of the run.
const std::set<std::string, std::less<>> kTimeKeys = {
    "timestamp", "timestamps", "time", "sample_time", "collected_at", "received_unix_ms",
    "psi-stat",  // the Unix second the pressure collector ran
    // The Unix second the ZFS and disk collectors ran.
    "zfs-pool", "zfs-disk", "zfs-volume", "disk-total",
};

// Figures that a fixture tree cannot hold, each with its reason.
const std::set<std::string, std::less<>> kByNature = {
    // /proc/stat is one file in the fixture tree: both readings are the
    // same, so the reader sees an idle minute where the fake vmstat prints
    // canned shares.
    "cpu_usr", "cpu_sys", "cpu_idle", "cpu_wait", "st_cpu", "cpu_util", "cpu_core",
    // The CPUs of the process's affinity mask and the kernel's node name are
    // the test machine's (no file to move).
    "logical_processors", "load_avrg_perc", "hostname",
    // Sampled over 30 seconds of a mountstats file that does not move: the
    // reader's differences are 0, the fake nfsiostat prints canned ones.
    "read_iops", "read_data", "read_retrans", "read_exec_ms", "read_queue_ms", "read_errors",
    "write_iops", "write_data", "write_retrans", "write_exec_ms", "write_queue_ms",
    "write_errors",
    // The netlink socket and statvfs see the test machine, not the fixture
    // tree: its interfaces and its file systems' sizes.
    "mac_address", "ip_address", "FS", "received_bytes", "send_bytes",
};

// Items reported from the netlink socket (interfaces) and from statvfs (file
// systems): the test machine's, in the run through the readers.
bool OfTheTestMachine(const nlohmann::json& item) {
  if (!item.is_object()) return false;
  auto subsystem = item.find("subsystem");
  if (subsystem != item.end() && (*subsystem == "lan" || *subsystem == "fs")) return true;
  // A file system sample or an interface's: item ids "<host>_<md5>_<md5>" and
  // "<host>.<interface>" that no topology of the fixture host names.
  return item.contains("fs_total") || item.contains("received_bytes");
}

// Every leaf of `j` as "path=value": array elements that are items keyed by
// their item id, times and figures by nature masked, items of the test
// machine left out.
void Flatten(const nlohmann::json& j, const std::string& path, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (kTimeKeys.count(k) || kByNature.count(k)) {
        out.push_back(path + "/" + k + "=*");
      } else {
        Flatten(v, path + "/" + k, out);
      }
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) {
      if (OfTheTestMachine(j[i])) continue;
      const bool item = j[i].is_object() && j[i].contains("item_id") && j[i]["item_id"].is_string();
      Flatten(j[i], path + "[" + (item ? j[i]["item_id"].get<std::string>() : std::to_string(i)) + "]",
              out);
    }
  } else {
    out.push_back(path + "=" + j.dump());
  }
}

// The properties of interfaces and file systems (keyed by item id) and the
// host's label (its node name) are the test machine's too.
void Mask(nlohmann::json& message, const std::set<std::string>& machine_items,
          const std::string& host) {
  if (message.contains("items") && message["items"].is_object()) {
    for (const auto& id : machine_items) message["items"].erase(id);
  }
  if (message.contains("items") && message["items"].is_array()) {
    for (auto& item : message["items"]) {
      if (item.value("item_id", "") == host) item["label"] = "*";
    }
  }
}

std::vector<std::string> Delivered(const receiver::Receiver& r) {
  std::set<std::string> machine_items;
  for (const auto& call : r.CallsOf("SendArchitecture")) {
    for (const auto& item : call.message["items"]) {
      if (OfTheTestMachine(item)) machine_items.insert(item["item_id"].get<std::string>());
    }
  }
  std::vector<std::string> out;
  for (const auto& call : r.Calls()) {
    // The hourly snapshot depends on the minute the run falls in.
    if (call.method == "SendProcessSnapshots") continue;
    nlohmann::json message = call.message;
    Mask(message, machine_items, testing::kFixtureHostUuid);
    Flatten(message, call.method, out);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Only(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> d;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
  std::string text;
  for (const auto& line : d) text += "  " + line + "\n";
  return text;
}

TEST(ReadersRunTest, ReadersAndCommandsDeliverTheSameOnTheFixtureHost) {
  auto by_commands = StartReceiver();
  auto by_readers = StartReceiver();
  ASSERT_TRUE(by_commands && by_readers);
  TempDir commands_dir, readers_dir;
  RunOptions readers;
  readers.use_commands = false;
  readers.timeout_seconds = 150;  // the CPU reader samples for a minute
  auto readers_run = std::async(std::launch::async, [&] {
    return DebugRun(readers_dir, {by_readers->address()}, readers);
  });
  RunOptions commands;
  commands.timeout_seconds = 150;
  auto commands_run = DebugRun(commands_dir, {by_commands->address()}, commands);
  auto readers_result = readers_run.get();
  ASSERT_EQ(commands_run.status, 0) << commands_run.out << commands_run.err;
  ASSERT_EQ(readers_result.status, 0) << readers_result.out << readers_result.err;
  // No reader fell back to its command: the fixture host has every source.
  EXPECT_EQ(readers_result.out.find("Cannot read "), std::string::npos) << readers_result.out;
  EXPECT_EQ(readers_result.err.find("Cannot read "), std::string::npos) << readers_result.err;

  auto a = Delivered(*by_commands);
  auto b = Delivered(*by_readers);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b) << "only through the commands:\n"
                  << Only(a, b) << "only through the readers:\n"
                  << Only(b, a);
}

}  // namespace
}  // namespace vestro
