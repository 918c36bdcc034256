// The storage collectors end to end: a debug run of the agent binary on the
// fixture host, whose /sys and /dev/disk/by-id trees describe an LVM volume
// group on sda2, a second one on the multipath map mpatha (paths sdb, sdc)
// and whose fake tools answer as a host with three multipath maps, two ZFS
// pools and two NFS mounts would (tests/fakes/bin: df, vmstat, lsblk,
// multipathd refusing a non-root caller, multipath, zpool, nfsiostat).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "e2e/agent_run.h"

namespace vestro {
namespace {

using nlohmann::json;
using testing::DebugRun;
using testing::StartReceiver;
using testing::TempDir;

const std::string kHost = testing::kFixtureHostUuid;

class StorageRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = StartReceiver().release();
    ASSERT_NE(server_, nullptr);
    dir_ = new TempDir();
    auto run = DebugRun(*dir_, {server_->address()});
    out_ = new std::string(run.out);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete out_;
  }

  static json Architectures() {
    return server_->CallsOf("SendArchitecture").at(0).message["items"];
  }
  static json Arch(const std::string& id) {
    for (const auto& a : Architectures()) {
      if (a["item_id"] == id) return a;
    }
    return json();
  }
  static json Props(const std::string& id) {
    return server_->CallsOf("SendItemProperties").at(0).message["items"][id]["properties"];
  }
  // A JSON text property of the host, parsed.
  static json HostJson(const std::string& key) {
    auto text = Props(kHost)[key];
    if (!text.is_string()) return json();
    return json::parse(text.get<std::string>());
  }
  static json Samples(const std::string& kind) {
    return server_->CallsOf("SendMetricBatch").at(0).message[kind];
  }
  static json Sample(const std::string& kind, const std::string& id) {
    for (const auto& s : Samples(kind)) {
      if (s["item_id"] == id) return s;
    }
    return json();
  }

  static receiver::Receiver* server_;
  static TempDir* dir_;
  static std::string* out_;
};

receiver::Receiver* StorageRunTest::server_ = nullptr;
TempDir* StorageRunTest::dir_ = nullptr;
std::string* StorageRunTest::out_ = nullptr;

TEST_F(StorageRunTest, HostRecordCarriesTheWwnsOfThePass) {
  // sda from its /dev/disk/by-id wwn link (disk list of the multipath
  // collector); the multipath path under my--vg from its wwid file (volume
  // groups). Both published in the pass that delivered the record.
  json host = Arch(kHost);
  ASSERT_FALSE(host.is_null());
  EXPECT_EQ(host["wwns"],
            json::array({"5000c500a1b2c3d4", "600508b4000156d700012000000b0000"}));
}

TEST_F(StorageRunTest, FilesystemsReportedWithTheirRowNumbers) {
  json fs = HostJson("FS");
  std::set<std::string> rows;
  for (const auto& [row, entry] : fs.items()) rows.insert(row);
  // Kept rows of the df capture: /run, /, /boot/efi and tmpfs on /tmp.
  EXPECT_EQ(rows, (std::set<std::string>{"0", "1", "5", "9"}));
  EXPECT_EQ(fs["9"]["mounted_on"], "/tmp");
  EXPECT_EQ(fs["9"]["label"], "tmpfs");
  EXPECT_EQ(Samples("filesystem_samples").size(), 4u);
  int fs_records = 0;
  for (const auto& a : Architectures()) {
    if (a["subsystem"] != "fs") continue;
    ++fs_records;
    EXPECT_EQ(a["parents"], json::array({kHost})) << a;
    EXPECT_FALSE(Sample("filesystem_samples", a["item_id"]).is_null()) << a;
  }
  EXPECT_EQ(fs_records, 4);
}

TEST_F(StorageRunTest, MultipathFallsBackFromTheDaemonAndFilesHealth) {
  EXPECT_NE(out_->find("multipathd show maps topology requires root; will not retry"),
            std::string::npos);
  json maps = HostJson("MULTILIN");
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps["3600508b4000156d700012000000b0000"]["alias"], "mpatha");
  EXPECT_EQ(maps["3600508b4000156d700012000000b0000"]["status"], "Warning");
  EXPECT_EQ(maps["3600a098038303053453f463045727a41"]["status"], "Critical");
  json health = HostJson("health_status");
  EXPECT_EQ(health["components"]["Multipath"]["reason"],
            "Critical: mpathb; Warning: mpatha, mpathc");
  EXPECT_EQ(health["status"], "error");

  // Whole disks only: no ZFS volume, optical drive or multipath path.
  json table = HostJson("disk_table");
  std::set<std::string> disks;
  for (const auto& [row, entry] : table.items()) disks.insert(entry["path_disk"]);
  for (const char* gone : {"zd0", "sr0", "sdb", "sdc", "sdd"}) {
    EXPECT_FALSE(disks.count(gone)) << gone;
  }
  EXPECT_TRUE(disks.count("sda"));
  EXPECT_TRUE(disks.count("nvme0n1"));

  json topo = HostJson("disk_wwn_topo");
  EXPECT_EQ(topo["/dev/sda"]["wwn"], "5000c500a1b2c3d4");
  EXPECT_EQ(topo["/dev/sdb"]["mpath"]["mpath_name"], "/dev/mapper/mpatha");
  EXPECT_EQ(topo["/dev/sdb"]["mpath"]["path_info"], "OK");
  EXPECT_EQ(topo["/dev/sdc"]["mpath"]["path_info"], "ERROR");
  EXPECT_EQ(topo["/dev/nvme0n1"]["filesystem"], "/data");
}

TEST_F(StorageRunTest, VolumeGroupsFromSysAndById) {
  EXPECT_EQ(HostJson("linux_volgroup_list"),
            json::parse(R"({"my-vg":{"disks":{"/dev/mapper/mpatha":
                              "600508b4000156d700012000000b0000"},
                            "logical_volumes":{"my-lv":{"disks":["/dev/mapper/mpatha"],
                                                        "filesystem":"/srv/data"}}},
                            "vg0":{"disks":{"/dev/sda2":"-"},
                                   "logical_volumes":{
                                     "root":{"disks":["/dev/sda2"],"filesystem":"/"},
                                     "swap":{"disks":["/dev/sda2"],"filesystem":"[SWAP]"}}}})"));
}

TEST_F(StorageRunTest, ZfsPoolsVolumesAndDisks) {
  EXPECT_EQ(HostJson("ZFS"),
            json::parse(R"({"backup":{"vdevs":{"mirror-0":["sdc","sdd"]}},
                            "tank":{"vdevs":{"cache":["nvme0n1p2"],"logs":["nvme0n1p1"],
                                             "mirror-0":["sda","sdb"],"mirror-1":["sde","sdf"]}}})"));
  // Topology: pool under the host, volume under its pool, disk under its volume.
  EXPECT_EQ(Arch(kHost + ".backup")["parents"], json::array({kHost}));
  EXPECT_EQ(Arch(kHost + ".backup")["subsystem"], "zfs_pool");
  EXPECT_EQ(Arch(kHost + ".tank.logs")["parents"], json::array({kHost + ".tank"}));
  EXPECT_EQ(Arch(kHost + ".sdd")["parents"], json::array({kHost + ".backup.mirror-0"}));
  EXPECT_EQ(Arch(kHost + ".sdd")["subsystem"], "zfs_disk");

  EXPECT_EQ(Props(kHost + ".backup")["health-pool"], "DEGRADED");
  EXPECT_EQ(Props(kHost + ".backup")["size-pool"], "3712.0");
  EXPECT_EQ(Props(kHost + ".tank.mirror-1")["size-volume"], "0.5");
  EXPECT_EQ(Props(kHost + ".sdd")["health-disk"], "FAULTED");
  EXPECT_EQ(Props(kHost + ".sdc")["health-disk"], "ONLINE");

  json pool = Sample("zfs_pool_samples", kHost + ".backup");
  EXPECT_EQ(pool["capacity_used_percent"], 30);
  EXPECT_EQ(pool["write_iops"], 21);  // from the interval report, not the first one
  EXPECT_FALSE(Sample("zfs_volume_samples", kHost + ".tank.mirror-0").is_null());
  EXPECT_EQ(Sample("zfs_disk_samples", kHost + ".sdd")["read_iops"], 3);
  for (const char* key : {"zfs-pool", "zfs-volume", "zfs-disk"}) {
    EXPECT_TRUE(Props(kHost)[key].is_string()) << key;
  }
  // The ARC statistics only store their baseline in the first pass.
  EXPECT_NE(out_->find("[zfs_arcstat] First run"), std::string::npos);
}

TEST_F(StorageRunTest, NfsMountsFromTheSecondReport) {
  std::map<std::string, json> mounts;
  for (const auto& a : Architectures()) {
    if (a["subsystem"] == "nfs_iostat") mounts[a["label"]] = a;
  }
  ASSERT_EQ(mounts.size(), 2u);
  json home = Sample("nfs_samples", mounts["/home"]["item_id"]);
  EXPECT_EQ(home["read_iops"], 5.25);  // first report: 3.104
  EXPECT_EQ(home["write_retrans"], 3);
  EXPECT_EQ(home["write_errors"], 1);
  EXPECT_EQ(mounts["/home"]["parents"], json::array({kHost}));
  EXPECT_FALSE(Sample("nfs_samples", mounts["/mnt/backup"]["item_id"]).is_null());
}

TEST_F(StorageRunTest, DiskIoOnlyTakesItsBaseline) {
  // The first pass stores the counters; rates come from the second.
  EXPECT_FALSE(Props(kHost).contains("disk-total"));
  EXPECT_FALSE(Samples("system_samples")[0].contains("read_latency"));
}

}  // namespace
}  // namespace vestro
