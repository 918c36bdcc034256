#include "agent/system/linux/filesystem_reader.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>
#include <vector>

#include "system/linux/filesystem_fixture.h"

namespace vestro {
namespace {

using ::vestro::testing::LoadNativeFs;

// The probes df would take for `mounts`, from the fixture's figures; every
// mount df stats must have its figures there.
std::map<std::string, MountProbe> ProbesFor(const std::vector<MountEntry>& mounts,
                                            const std::map<std::string, MountProbe>& figures,
                                            bool local_only) {
  std::map<std::string, MountProbe> probes;
  for (const MountEntry& m : mounts) {
    if (!DfConsiders(m, local_only)) continue;
    auto it = figures.find(m.target);
    EXPECT_NE(it, figures.end()) << "no figures for " << m.target;
    if (it != figures.end()) probes[m.target] = it->second;
  }
  return probes;
}

void ExpectSameRows(const std::vector<DfRow>& got, const std::vector<DfRow>& want,
                    const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(label + " row " + std::to_string(i));
    EXPECT_EQ(got[i].row, want[i].row);
    EXPECT_EQ(got[i].line, want[i].line);
    EXPECT_EQ(got[i].skip, want[i].skip);
    EXPECT_EQ(got[i].device, want[i].device);
    EXPECT_EQ(got[i].total_kb, want[i].total_kb);
    EXPECT_EQ(got[i].used_kb, want[i].used_kb);
    EXPECT_EQ(got[i].available_kb, want[i].available_kb);
    EXPECT_EQ(got[i].usage, want[i].usage);
    EXPECT_EQ(got[i].mount_point, want[i].mount_point);
  }
}

// The reader over the kernel's files gives, record for record, what the
// parser gives over df's output for the same host state: captured on a
// build machine (its root file system moves, so its figures come from the
// very calls df made), and made by hand for what that machine lacks
// (remote, bind, repeated and over-mounted devices, a blank and a tab in a
// mount point, a UUID-named device, an overlay, a zero-size and an
// unreadable mount, a line without super options), and captured in a mount
// namespace of tmpfs mounts with hostile names ("names": blanks in devices
// and mount points, both at once, a tab, a backslash, runs of figures).
TEST(FilesystemReaderTest, SameRecordsAsDfOnTheSameHostState) {
  struct Case {
    std::string name;
    std::string form;
  };
  for (const Case& c : std::vector<Case>{{"this_host", "kP"},
                                         {"this_host", "klP"},
                                         {"mixed", "kP"},
                                         {"mixed", "klP"},
                                         {"names", "kP"},
                                         {"names", "klP"}}) {
    const std::string label = c.name + " df -" + c.form;
    auto fx = LoadNativeFs(c.name, c.form);
    const bool local = c.form == "klP";
    auto mounts = ParseMountinfo(fx.mountinfo);
    DfListing listing = RenderDf(mounts, ProbesFor(mounts, fx.probes, local), local, fx.links);
    EXPECT_TRUE(listing.errors.empty()) << label << ": " << listing.errors.front();
    EXPECT_EQ(listing.text, fx.df) << label;
    // The parser reads df's "?" for a control character back with the
    // mount table, as the collector does.
    const std::vector<DfMountName> names = DfMountNames(mounts);
    ExpectSameRows(listing.rows, ParseDf(fx.df, &names), label);
  }
}

TEST(FilesystemReaderTest, MountinfoFieldsAndFlags) {
  const std::string text =
      "36 35 98:0 /mnt1 /mnt/parent\\040dir rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "23 1 0:40 / /home rw shared:7 shared:8 - nfs4 srv:/export rw\n"
      "24 1 0:41 / /w rw - cifs //srv/share rw\n"
      "25 1 0:42 / /s rw - smb3 /srv/share rw\n"
      "26 1 0:43 / /g rw - gpfs gpfs0 rw\n"
      "27 1 0:44 / /n rw - none none rw\n"
      "28 1 0:45 / /back\\134slash\\07 rw - tmpfs tmp\\411fs rw\n"
      "garbage\n"
      "29 1 8:1 / /no-dash rw ext4 /dev/sda1 rw\n"
      "30 1 8:1 / /no-options rw - ext4 /dev/sda1\n"
      "31 1 8x1 / /bad-dev rw - ext4 /dev/sda1 rw\n"
      "32 1 8:1 /only-root\n"
      "\n"
      "33 1 259:65536 / /big rw - ext4 /dev/nvme0n1p1 rw";
  auto m = ParseMountinfo(text);
  ASSERT_EQ(m.size(), 9u);
  EXPECT_EQ(m[0], (MountEntry{"/dev/root", "/mnt/parent dir", "/mnt1", "ext3", makedev(98, 0),
                              false, false}));
  EXPECT_TRUE(m[1].dummy);
  EXPECT_FALSE(m[1].remote);
  EXPECT_TRUE(m[2].remote);  // a colon in the source
  EXPECT_EQ(m[2].source, "srv:/export");
  EXPECT_TRUE(m[3].remote);   // cifs from //host
  EXPECT_FALSE(m[4].remote);  // smb3 not from //host
  EXPECT_TRUE(m[5].remote);   // a cluster filesystem type
  EXPECT_TRUE(m[6].dummy);    // type "none"
  // A backslash escape; "\07" is too short and "\411" out of range: kept.
  EXPECT_EQ(m[7].target, "/back\\slash\\07");
  EXPECT_EQ(m[7].source, "tmp\\411fs");
  EXPECT_EQ(m[8].dev, makedev(259, 65536));
  EXPECT_EQ(m[8].target, "/big");
}

TEST(FilesystemReaderTest, SizesRoundUpToWholeKibibytes) {
  struct Case {
    uint64_t blocks, block_size;
    bool negative;
    std::string want;
  };
  const std::vector<Case> cases = {
      {10, 4096, false, "40"},
      {3, 512, false, "2"},      // 1.5 KiB
      {4, 512, false, "2"},      // exactly
      {1, 1, false, "1"},        // one byte
      {0, 512, false, "0"},
      {3, 1000, false, "3"},     // 2.93 KiB, in floating point
      {1024, 1000, false, "1000"},
      {7, 1048576, false, "7168"},
      {~uint64_t{0}, 4096, false, "-"},       // unknown
      {~uint64_t{0} - 1, 4096, false, "-"},   // unknown as well
      {~uint64_t{0} - 2, 512, false, "9223372036854775807"},
      {~uint64_t{0} - 9, 4096, true, "-40"},  // -10 blocks
      {uint64_t{1} << 62, 8192, false, "36893488147419103232"},  // past 64 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DfBlocks(c.blocks, c.block_size, c.negative), c.want)
        << c.blocks << " x " << c.block_size;
  }
}

// One mounted filesystem with the given figures: its df row.
DfRow OneRow(const MountProbe& figures) {
  std::vector<MountEntry> mounts = {{"/dev/sda1", "/data", "/", "ext4", makedev(8, 1), false, false}};
  MountProbe p = figures;
  p.dev = makedev(8, 1);
  DfListing listing = RenderDf(mounts, {{"/data", p}}, true);
  auto rows = listing.rows;
  EXPECT_EQ(rows.size(), 1u) << listing.text;
  return rows.empty() ? DfRow{} : rows[0];
}

TEST(FilesystemReaderTest, UsePercentRoundsUpOverTheBlocksUsersMayHave) {
  struct Case {
    uint64_t blocks, bfree, bavail;
    std::string used, available, usage;
  };
  const std::vector<Case> cases = {
      {1000, 500, 450, "2000", "1800", "53"},   // 500 / 950
      {1000, 250, 250, "3000", "1000", "75"},   // exact
      {1000, 1000, 1000, "0", "4000", "0"},
      {1000, 0, 0, "4000", "0", "100"},
      {1000, 1, 0, "3996", "0", "100"},
      {1000, 1000, 0, "0", "0", "-"},           // nothing used, nothing available
      {1000, 1100, 1100, "-400", "4400", "-"},  // more free than total
      {1000, 100, ~uint64_t{0} - 99, "3600", "-400", "113"},  // 900 / (900 - 100)
      {1000, ~uint64_t{0}, 10, "-", "40", "-"},  // free unknown
  };
  for (const Case& c : cases) {
    DfRow row = OneRow({.frsize = 4096, .blocks = c.blocks, .bfree = c.bfree, .bavail = c.bavail});
    EXPECT_EQ(row.total_kb, "4000");
    EXPECT_EQ(row.used_kb, c.used) << c.bfree;
    EXPECT_EQ(row.available_kb, c.available) << c.bavail;
    EXPECT_EQ(row.usage, c.usage) << c.bfree << " " << c.bavail;
  }
  // f_frsize 0: the block size is f_bsize.
  EXPECT_EQ(OneRow({.bsize = 2048, .blocks = 10, .bfree = 5, .bavail = 5}).total_kb, "20");
}

TEST(FilesystemReaderTest, WhatDfLeavesOutOrFailsOn) {
  const std::vector<MountEntry> mounts = ParseMountinfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:2 / /gone rw - ext4 /dev/sda2 rw\n"
      "3 1 8:3 / /denied rw - ext4 /dev/sda3 rw\n"
      "4 1 0:50 / /stale rw - fuse.sshfs me@host:/srv rw\n"
      "5 1 8:5 / /hung rw - ext4 /dev/sda5 rw\n"
      "6 1 8:6 / relative rw - ext4 /dev/sda6 rw\n");
  const MountProbe ok{.dev = makedev(8, 1), .frsize = 4096, .blocks = 10, .bfree = 5, .bavail = 5};
  auto with = [&](uint64_t dev, int stat_error, int statvfs_error) {
    MountProbe p = ok;
    p.dev = dev;
    p.stat_error = stat_error;
    p.statvfs_error = statvfs_error;
    return p;
  };
  std::map<std::string, MountProbe> probes = {
      {"/", ok},
      {"/gone", with(0, ENOENT, ENOENT)},
      {"/denied", with(makedev(8, 3), 0, EACCES)},
      {"/stale", with(0, ENOTCONN, ENOTCONN)},
      {"relative", with(makedev(8, 6), 0, 0)},
      // "/hung" has no figures: its call has not returned.
  };
  // -l hides the remote sshfs mount: only the root is listed.
  DfListing local = RenderDf(mounts, probes, true);
  EXPECT_TRUE(local.errors.empty());
  auto rows = local.rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mount_point, "/");

  // Without -l the stale mount fails the listing as it makes df exit 1.
  DfListing all = RenderDf(mounts, probes, false);
  EXPECT_EQ(all.errors, std::vector<std::string>{"/stale: Transport endpoint is not connected"});
  EXPECT_EQ(all.rows.size(), 1u);

  // Nothing to list, or no table at all: df fails.
  EXPECT_EQ(RenderDf(mounts, {}, true).errors,
            std::vector<std::string>{"no file systems processed"});
  EXPECT_EQ(RenderDf({}, {}, true).errors,
            std::vector<std::string>{"cannot read table of mounted file systems"});
}

TEST(FilesystemReaderTest, DeviceNamesAsDfShowsThem) {
  const std::string uuid = "3f2a6c1e-8b4d-4e6f-9a1b-2c3d4e5f6a7b";
  EXPECT_TRUE(HasUuidSuffix("/dev/disk/by-uuid/" + uuid));
  EXPECT_FALSE(HasUuidSuffix(uuid));  // the name must be longer than the UUID
  EXPECT_FALSE(HasUuidSuffix("/dev/mapper/luks-" + uuid.substr(1) + "g"));

  const auto mounts = ParseMountinfo("1 0 253:0 / / rw - ext4 /dev/disk/by-uuid/" + uuid +
                                     " rw\n2 1 8:2 / /b rw - ext4 /dev/sd\\033b rw\n");
  std::map<std::string, MountProbe> probes = {
      {"/", {.dev = makedev(253, 0), .frsize = 4096, .blocks = 10}},
      {"/b", {.dev = makedev(8, 2), .frsize = 4096, .blocks = 10}},
  };
  auto rows = RenderDf(mounts, probes, true, {{"/dev/disk/by-uuid/" + uuid, "/dev/dm-0"}}).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].device, "/dev/dm-0");
  // A control character: df writes "?", the record has the name as it is.
  EXPECT_TRUE(rows[1].line.starts_with("/dev/sd?b ")) << rows[1].line;
  EXPECT_EQ(rows[1].device, "/dev/sd\033b");
  // Without a resolved name the device keeps its own.
  rows = RenderDf(mounts, probes, true).rows;
  EXPECT_EQ(rows[0].device, "/dev/disk/by-uuid/" + uuid);
}

}  // namespace
}  // namespace vestro
