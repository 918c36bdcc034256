#include "agent/system/linux/nfsiostat_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/system/linux/nfsiostat_parser.h"
#include "support/test_support.h"

namespace vestro {
namespace {

namespace fs = std::filesystem;
using ::vestro::testing::FixturePath;
using ::vestro::testing::ReadWholeFile;

constexpr char kHost[] = "Linux_4b1e77";

// Every pair under tests/fixtures/nfs/native: two mountstats reads and
// what nfsiostat printed for them (or that it died, see the README there).
struct NativeCase {
  std::string name;
  std::string first, second;
  std::optional<std::string> output;  // none: nfsiostat 30 2 failed
  bool probe_fails = false;           // plain nfsiostat over the first read failed
};

std::vector<NativeCase> NativeCases() {
  std::vector<NativeCase> cases;
  for (const auto& dir : fs::directory_iterator(FixturePath("nfs/native"))) {
    if (!dir.is_directory()) continue;
    const fs::path p = dir.path();
    NativeCase c;
    c.name = p.filename().string();
    c.first = ReadWholeFile((p / "mountstats.1").string());
    c.second = fs::exists(p / "mountstats.2") ? ReadWholeFile((p / "mountstats.2").string())
                                              : c.first;
    if (fs::exists(p / "nfsiostat.txt")) c.output = ReadWholeFile((p / "nfsiostat.txt").string());
    c.probe_fails = fs::exists(p / "probe.status");
    cases.push_back(std::move(c));
  }
  std::sort(cases.begin(), cases.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return cases;
}

void ExpectSameRecords(const NfsiostatReport& got, const NfsiostatReport& want) {
  ASSERT_EQ(got.mounts.size(), want.mounts.size());
  for (size_t i = 0; i < want.mounts.size(); ++i) {
    EXPECT_EQ(got.mounts[i].item_id, want.mounts[i].item_id);
    EXPECT_EQ(got.mounts[i].mount_point, want.mounts[i].mount_point);
    EXPECT_EQ(got.mounts[i].six_values, want.mounts[i].six_values);
    EXPECT_EQ(got.mounts[i].metrics, want.mounts[i].metrics);
  }
  ASSERT_EQ(got.data_lines.size(), want.data_lines.size());
  for (size_t i = 0; i < want.data_lines.size(); ++i) {
    EXPECT_EQ(got.data_lines[i].mount_point, want.data_lines[i].mount_point);
    EXPECT_EQ(got.data_lines[i].match, want.data_lines[i].match);
  }
}

TEST(NfsiostatReaderTest, SameTextAndRecordsAsTheToolOverTheSameReads) {
  const auto cases = NativeCases();
  ASSERT_GE(cases.size(), 24u);
  for (const NativeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = ParseMountstats(c.first);
    const bool first_ok = first && NfsiostatFirstReport(*first).has_value();
    EXPECT_EQ(first_ok, !c.probe_fails);

    auto got = NfsiostatOutput(c.first, c.second, 30);
    if (!c.output) {
      EXPECT_FALSE(got.has_value());
      if (!got) {
        EXPECT_FALSE(got.error().message.empty());
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, *c.output);
    ExpectSameRecords(ParseNfsiostat(*got, kHost), ParseNfsiostat(*c.output, kHost));
  }
}

// The comparison above is only as good as what the fixtures hold: the main
// cases do give mounts, of both layouts.
TEST(NfsiostatReaderTest, FixturesCoverBothLayoutsAndTheEmptyCases) {
  std::map<std::string, std::pair<size_t, size_t>> want = {
      {"v3_v4", {2, 12}}, {"four_values", {2, 8}}, {"odd_names", {3, 12}},
      {"mount_gone", {1, 12}}, {"autofs", {1, 12}}, {"crlf", {1, 12}},
      {"number_spellings", {1, 12}}, {"this_host", {0, 0}}, {"empty", {0, 0}},
      {"none_left", {0, 0}}, {"backwards", {0, 0}}};
  for (const NativeCase& c : NativeCases()) {
    auto it = want.find(c.name);
    if (it == want.end()) continue;
    SCOPED_TRACE(c.name);
    auto got = NfsiostatOutput(c.first, c.second, 30);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const NfsiostatReport r = ParseNfsiostat(*got, kHost);
    ASSERT_EQ(r.mounts.size(), it->second.first);
    for (const auto& m : r.mounts) EXPECT_EQ(m.metrics.size(), it->second.second);
    want.erase(it);
  }
  EXPECT_TRUE(want.empty());
}

// The fixture host of the end-to-end runs: its mountstats gives the first
// report of the fake nfsiostat there, to the digit.
TEST(NfsiostatReaderTest, FixtureHostAgreesWithItsFakeTool) {
  auto sample = ParseMountstats(ReadWholeFile(FixturePath("host/proc/1/mountstats")));
  ASSERT_TRUE(sample.has_value()) << sample.error().message;
  auto first = NfsiostatFirstReport(*sample);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string fake = ReadWholeFile(FixturePath("nfs/nfsiostat_six_values.txt"));
  const size_t second = fake.find("\nnas01:", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(*first, fake.substr(0, second));
}

TEST(NfsiostatReaderTest, MountsKeyedByMountPointInFileOrder) {
  auto sample = ParseMountstats(ReadWholeFile(FixturePath("nfs/native/edges/mountstats.1")));
  ASSERT_TRUE(sample.has_value()) << sample.error().message;
  std::vector<std::string> nfs;
  for (const auto& b : sample->blocks) {
    if (b.IsNfs()) nfs.push_back(b.key);
  }
  EXPECT_EQ(nfs, (std::vector<std::string>{"/mnt/idle", "/mnt/writeonly", "/mnt/nconnect",
                                           "/mnt/mixed", "/mnt/round", "/mnt/dup"}));
  // The later of two blocks on one mount point counts, and the last
  // transport of a mount with several.
  EXPECT_EQ(sample->Find("/mnt/dup")->export_name, "new:/dup");
  EXPECT_TRUE(*sample->Find("/mnt/nconnect")->rpc_sends == 2000);
  EXPECT_FALSE(sample->Find("/mnt/writeonly")->read.has_value());
}

TEST(NfsiostatReaderTest, DefectsNameTheirPlace) {
  const std::string device = "device srv:/a mounted on /mnt/a with fstype nfs4 statvers=1.1\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\tage:\t1\n" + device, "line 1: comes before the first mount"},
      {device + "\tevents:\t1 2\n", "line 2: events: has 2 fields, wants 25"},
      {device + "\tRPC iostats version: 1.1  p/v: 100003/4 (nfs)\n\t READ: 1 x\n",
       "line 3: per-op line field \"x\" is not a number"},
      {device + "\tRPC iostats version: 1.1  p/v: 100003/4 (nfs)\n\trpcsends: 1\n",
       "line 3: per-op name \"rpcsends\" is not an RPC call"},
      {device + "\tage:\t" + std::string(37, '9') + "\n", "line 2: age: is not a number"},
      {"device a\xff b\n", "byte 8 is not UTF-8"},
      {"device a\xed\xa0\x80 b\n", "byte 8 is not UTF-8"},  // a surrogate
  };
  for (const auto& c : cases) {
    auto r = ParseMountstats(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
}

// nfsiostat dies on a mount that appears between its reads and every mount's
// figures are lost; the reader leaves out the new mount alone (its expected
// text is the tool's over the same reads without that mount).
TEST(NfsiostatReaderTest, MountAppearingBetweenTheReadsIsLeftOut) {
  const std::string dir = FixturePath("nfs/native/mount_new/");
  auto got = NfsiostatOutput(ReadWholeFile(dir + "mountstats.1"),
                             ReadWholeFile(dir + "mountstats.2"), 30);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  auto report = ParseNfsiostat(*got, kHost);
  ASSERT_EQ(report.mounts.size(), 1u);
  EXPECT_EQ(report.mounts[0].mount_point, "/mnt/a");
}

}  // namespace
}  // namespace vestro
