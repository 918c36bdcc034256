// Names with blanks end to end: the agent binary on a copy of the fixture
// host whose mount table holds two tmpfs mounts at "/x y" (8 MiB) and "/x z"
// (16 MiB) and one from the device "my dev" (4 MiB), and whose swap table a
// swap file with a blank and a tab in its name. One debug run gathers
// through the readers (the mount table, statvfs of the real mounts, made in
// a mount namespace under a root of the test's own, HOST_ROOT), one through
// the commands (`collection.use_commands`: a df and a swapon that print
// what the real tools print for that host); side by side, each against a
// receiver of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/system/linux/filesystem_parser.h"
#include "agent/system/linux/paging_parser.h"
#include "e2e/agent_run.h"

namespace vestro {
namespace {

using nlohmann::json;
using testing::DebugRun;
using testing::FixtureOverlay;
using testing::MountNamespace;
using testing::RunOptions;
using testing::StartReceiver;
using testing::TempDir;

const std::string kHost = testing::kFixtureHostUuid;

// The host's mount table as the kernel writes it, and what df -klP prints
// for it (a capture of coreutils' df over the same mounts).
constexpr char kMountinfo[] =
    "40 1 0:60 / /x\\040y rw,relatime - tmpfs tmpfs rw,size=8192k\n"
    "41 1 0:61 / /x\\040z rw,relatime - tmpfs tmpfs rw,size=16384k\n"
    "42 1 0:62 / /data rw,relatime - tmpfs my\\040dev rw,size=4096k\n";
constexpr char kDf[] =
    "Filesystem     1024-blocks  Used Available Capacity Mounted on\n"
    "tmpfs                 8192     0      8192       0% /x y\n"
    "tmpfs                16384     0     16384       0% /x z\n"
    "my dev                4096     0      4096       0% /data\n";
// The swap table, and what swapon --show --bytes --noheadings prints for it.
constexpr char kSwaps[] =
    "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
    "/var/swap\\040file                        file\t\t2048\t\t1024\t\t-2\n"
    "/srv/tab\\011x                            file\t\t4096\t\t0\t\t-3\n";
constexpr char kSwapon[] =
    "/var/swap file file 2097152 1048576 -2\n"
    "/srv/tab\\x09x   file 4194304       0 -3\n";

struct Filesystem {
  std::string device, mount_point;
  double total;  // bytes
};
const std::vector<Filesystem> kFilesystems = {
    {"tmpfs", "/x y", 8 << 20},
    {"tmpfs", "/x z", 16 << 20},
    {"my dev", "/data", 4 << 20},
};

// What one run delivered of the filesystems and swap areas: per item id,
// the topology label, the properties and the figures of the sample.
struct Items {
  std::map<std::string, std::string> labels;  // subsystem "fs" and "pgs_device"
  std::map<std::string, json> properties;
  std::map<std::string, json> fs_samples;
  std::map<std::string, json> swap_samples;
};

Items Delivered(const receiver::Receiver& r) {
  Items items;
  for (const auto& call : r.CallsOf("SendArchitecture")) {
    for (const auto& item : call.message["items"]) {
      const std::string subsystem = item.value("subsystem", "");
      if (subsystem == "fs" || subsystem == "pgs_device") {
        items.labels[item["item_id"].get<std::string>()] = item.value("label", "");
      }
    }
  }
  for (const auto& call : r.CallsOf("SendItemProperties")) {
    for (const auto& [id, item] : call.message["items"].items()) {
      if (items.labels.count(id)) items.properties[id] = item["properties"];
    }
  }
  for (const auto& call : r.CallsOf("SendMetricBatch")) {
    for (const auto& s : call.message.value("filesystem_samples", json::array())) {
      items.fs_samples[s["item_id"].get<std::string>()] = s;
    }
    for (const auto& s : call.message.value("pgs_device_samples", json::array())) {
      items.swap_samples[s["item_id"].get<std::string>()] = s;
    }
  }
  return items;
}

TEST(NamesRunTest, MountsAndSwapAreasWithBlanksReachTheServerWhole) {
  TempDir host_dir;
  FixtureOverlay overlay(host_dir);
  const std::string root = host_dir.Join("root");
  for (const Filesystem& f : kFilesystems)
    std::filesystem::create_directories(root + f.mount_point);
  std::string why;
  auto ns = MountNamespace::Create(
      {MountNamespace::Tmpfs(root + "/x y", "size=8m"),
       MountNamespace::Tmpfs(root + "/x z", "size=16m"),
       MountNamespace::Mount{"my dev", root + "/data", "tmpfs", "size=4m", 0}},
      why);
  if (!ns) GTEST_SKIP() << "cannot mount tmpfs file systems in a mount namespace: " << why;
  overlay.WriteHost("proc/1/mountinfo", kMountinfo);
  overlay.WriteHost("proc/swaps", kSwaps);
  host_dir.Write("df.txt", kDf);
  host_dir.Write("swapon.txt", kSwapon);
  overlay.Command("df", "cat '" + host_dir.Join("df.txt") + "'\n");
  overlay.Command("swapon", "cat '" + host_dir.Join("swapon.txt") + "'\n");

  auto by_readers = StartReceiver();
  auto by_commands = StartReceiver();
  ASSERT_TRUE(by_readers && by_commands);
  TempDir readers_dir, commands_dir;
  RunOptions readers;
  readers.use_commands = false;
  readers.timeout_seconds = 150;  // the CPU reader samples for a minute
  readers.env = overlay.Env();
  // statvfs sees the mounts through the namespace's root.
  readers.env["HOST_ROOT"] = ns->View(root);
  RunOptions commands;
  commands.timeout_seconds = 150;
  commands.env = overlay.Env();
  auto readers_run = std::async(
      std::launch::async, [&] { return DebugRun(readers_dir, {by_readers->address()}, readers); });
  auto commands_run = DebugRun(commands_dir, {by_commands->address()}, commands);
  auto readers_result = readers_run.get();
  ASSERT_EQ(commands_run.status, 0) << commands_run.out << commands_run.err;
  ASSERT_EQ(readers_result.status, 0) << readers_result.out << readers_result.err;

  for (const auto* server : {by_readers.get(), by_commands.get()}) {
    SCOPED_TRACE(server == by_readers.get() ? "readers" : "commands");
    const Items items = Delivered(*server);
    EXPECT_EQ(items.labels.size(), kFilesystems.size() + 2) << json(items.labels).dump();
    for (const Filesystem& f : kFilesystems) {
      SCOPED_TRACE(f.mount_point);
      const std::string id = FilesystemItemId(kHost, f.mount_point, f.device);
      ASSERT_TRUE(items.labels.count(id)) << json(items.labels).dump();
      EXPECT_EQ(items.labels.at(id), f.mount_point);
      ASSERT_TRUE(items.properties.count(id));
      EXPECT_EQ(items.properties.at(id)["mount_point"], f.mount_point);
      EXPECT_EQ(items.properties.at(id)["filesystem"], f.device);
      ASSERT_TRUE(items.fs_samples.count(id));
      const json& s = items.fs_samples.at(id);
      EXPECT_EQ(s.value("fs_total", -1.0), f.total) << s.dump();
      EXPECT_EQ(s.value("fs_available", -1.0), f.total) << s.dump();
      EXPECT_EQ(s.value("fs_used", -1.0), 0.0) << s.dump();
    }
    for (const std::string path : {"/var/swap file", "/srv/tab\tx"}) {
      SCOPED_TRACE(path);
      const std::string id = SwapDeviceItemId(kHost, path);
      ASSERT_TRUE(items.labels.count(id)) << json(items.labels).dump();
      EXPECT_EQ(items.labels.at(id), path);
      EXPECT_EQ(items.properties.at(id)["pgs_device"], path);
      ASSERT_TRUE(items.swap_samples.count(id));
    }
    const std::string id = SwapDeviceItemId(kHost, "/var/swap file");
    EXPECT_EQ(items.swap_samples.at(id).value("paging_usage_percent", -1.0), 50.0);
  }
  // No name was guessed or left out.
  for (const std::string& err : {readers_result.err, commands_run.err}) {
    EXPECT_EQ(err.find("Cannot make out"), std::string::npos) << err;
    EXPECT_EQ(err.find("read more than one way"), std::string::npos) << err;
    EXPECT_EQ(err.find("do not read as a"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace vestro
