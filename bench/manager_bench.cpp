// The manager's work on a full buffer and the property documents: moving
// five samples of N entities (and the properties and topology that go with
// them) under a server's item id, encoding the JSON host properties and
// item properties of N items, and decoding the configuration file.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/builders/metrics.h"
#include "agent/config/yaml_config.h"
#include "agent/manager/remap.h"
#include "agent/model/configuration_model.h"
#include "agent/system/linux/filesystem_parser.h"
#include "agent/system/linux/multipath_parser.h"
#include "bench/generators.h"
#include "bench/samples.h"

namespace vestro {
namespace {

using bench::ExpectRecords;

// Shares no prefix with the source id "Linux_h", so an id that was left alone can't be counted as
// rewritten.
constexpr std::string_view kTargetId = "lpar-7f3a9c01";

// Entities whose id was rewritten to the target.
size_t RemappedCount(const std::vector<TimestampedMetricsCollection>& samples) {
  // The test is on the prefix, so the host's own id and ids with a suffix such as "_fs0" both
  // count. An id found in several samples counts once in each.
  size_t n = 0;
  for (const auto& s : samples)
    for (const auto& [type, c] : s.Metrics.types())
      for (const auto& [uuid, set] : c.entities()) n += uuid.starts_with(kTargetId) ? 1 : 0;
  return n;
}

// The id rewriting of the whole metric buffer: 5 samples of N entities.
void BM_RemapSamples(benchmark::State& state) {
  // Built before the timed loop and const, so each iteration rewrites the same input and
  // generating it costs no measured time.
  const auto samples = bench::MakeSamples(static_cast<int>(state.range(0)));
  const size_t entities = bench::EntityCount(samples);
  {
    // One unmeasured run proves the result before anything is timed; the block frees its copy of
    // the buffer before the loop starts.
    const auto out = remapSamples(samples, bench::kSampleHostId, kTargetId);
    // Ids of containers and GPUs are not formed from the host id and stay;
    // every other id must come out under the target.
    size_t host_formed = 0;
    // For the argument 50, a sample holds 57 entities: 8 GPUs and 6 containers keep their ids and
    // 43 must change, so this reaches 215 of 285 over five samples.
    for (const auto& s : samples)
      for (const auto& [type, c] : s.Metrics.types())
        if (type != entity::kGpu && type != entity::kDockerContainer)
          host_formed += c.entities().size();
    // The first count would show entities that were lost or merged under one id, the second ids
    // that were kept although they belong to the host. Either mismatch leaves before the loop.
    if (!ExpectRecords(state, bench::EntityCount(out), entities, "remapped entities") ||
        !ExpectRecords(state, RemappedCount(out), host_formed, "rewritten ids"))
      return;
  }
  for (auto _ : state) {
    // The result lives inside the loop body, so freeing it is part of the measured time.
    auto out = remapSamples(samples, bench::kSampleHostId, kTargetId);
    benchmark::DoNotOptimize(out);
  }
  // The fit is over real entities, not the benchmark argument: 50 gives 285. The server and the
  // eight GPUs don't grow with the argument, so the two aren't strictly proportional.
  state.SetComplexityN(static_cast<int64_t>(entities));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entities));
}
BENCHMARK(BM_RemapSamples)
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The rest of what goes to a mapped server: the properties and topology of
// N items and a kernel log of N/10 entries.
void BM_RemapPropertiesAndTopology(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ConfigurationMetricsCollection confs;
  std::vector<Architecture> records;
  std::vector<SyslogEntry> syslog;
  // The host's own record comes first, so the topology has n + 1 records while the property
  // collection has n items.
  records.push_back(
      NewBasicArchitecture(std::string(bench::kSampleHostId), "host01", "linux", "host", "linux"));
  // With n = 50 this makes 50 items of five properties each, 51 topology records and 5 log entries
  // (i = 0, 10, 20, 30, 40).
  for (int i = 0; i < n; ++i) {
    const std::string id = fmt::format("{}_fs{}", bench::kSampleHostId, i);
    for (int k = 0; k < 5; ++k) confs.SetValue(id, fmt::format("prop{}", k), "value");
    Architecture a =
        NewBasicArchitecture(id, fmt::format("/srv/data{}", i), "linux", "filesystem", "linux");
    // Puts the host id in a second place in the record, besides the front of the item's own id.
    a.AddParent(std::string(bench::kSampleHostId));
    records.push_back(std::move(a));
    if (i % 10 == 0) {
      syslog.push_back({1700000000 + i, std::string(bench::kSampleHostId), "err",
                        "EXT4-fs error (device sdb1): reading directory lblock 0", ""});
    }
  }
  // Both calls work on the same inputs as the timed loop. Comparing sizes shows items dropped or
  // collapsed into one another by the rewriting.
  if (!ExpectRecords(state, remapConfigs(confs, bench::kSampleHostId, kTargetId).size(),
                     confs.size(), "remapped items") ||
      !ExpectRecords(state,
                     archsForClient(records, bench::kSampleHostId, kTargetId, "map-1").size(),
                     records.size(), "remapped topology"))
    return;
  for (auto _ : state) {
    // The three rewritings are timed as one sum. Each input grows linearly with n, the log at a
    // tenth of the rate, so a linear fit still applies.
    auto c = remapConfigs(confs, bench::kSampleHostId, kTargetId);
    auto a = archsForClient(records, bench::kSampleHostId, kTargetId, "map-1");
    auto s = remapSyslogs(syslog, bench::kSampleHostId, kTargetId);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(s);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_RemapPropertiesAndTopology)
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The JSON host properties of N items: the filesystem table, the multipath
// map table and the disk topology, each encoded into one property.
void BM_JsonHostProperties(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<FsTable> fs;
  std::map<std::string, MultipathEntry> maps;
  std::map<std::string, DiskWWNEntry> disks;
  for (size_t i = 0; i < n; ++i) {
    fs.push_back({fmt::format("/srv/data{}", i), fmt::format("/dev/mapper/vg0-lv{}", i), "467.89",
                  "178.96", "265.05", "41"});
    // The same wwid is the map's key, the entry's first field and part of disk i's path
    // information below, so disk i refers to map i. It is derived from i to keep the keys
    // distinct.
    const std::string wwid = "3600508b4" + bench::HexId(i, 24);
    maps[wwid] = {wwid, fmt::format("mpath{}", i),
                  "size=20G features='1 queue_if_no_path' hwhandler='1 alua' wp=rw",
                  "policy='service-time 0' prio=50 status=active/1:0:0:1 sdb 8:16 active ready "
                  "running/",
                  "OK"};
    disks[fmt::format("sd{}", i)] = {"-", bench::HexId(i, 16),
                                     MpathInfo{wwid, fmt::format("mpath{}", i), "OK"}};
  }
  {
    // A scratch collection filled by the same three calls as the timed loop; it must outlive
    // `props`, which is a pointer obtained from it.
    ConfigurationMetricsCollection check;
    check.SetJsonValue("Linux_h", "FS", fs);
    check.SetJsonValue("Linux_h", "MULTILIN", maps);
    check.SetJsonValue("Linux_h", "disk_wwn_topo", disks);
    const auto* props = check.GetConfsByUUID("Linux_h");
    // The null test comes first, so the later operands dereference `props` only when the item was
    // found. Parsing "FS" back shows that the text is valid JSON with one row per filesystem.
    if (props == nullptr || !ExpectRecords(state, props->size(), 3, "JSON host properties") ||
        !ExpectRecords(state, nlohmann::json::parse(props->at("FS")).size(), n, "FS rows"))
      return;
  }
  for (auto _ : state) {
    // A new collection each time, so every iteration encodes into an empty one instead of
    // replacing the properties of the last.
    ConfigurationMetricsCollection confs;
    confs.SetJsonValue("Linux_h", "FS", fs);
    confs.SetJsonValue("Linux_h", "MULTILIN", maps);
    confs.SetJsonValue("Linux_h", "disk_wwn_topo", disks);
    benchmark::DoNotOptimize(confs);
  }
  // N counts items, not encoded entries: at n = 50 an iteration encodes 150 entries, 50 in each of
  // the three tables.
  state.SetComplexityN(static_cast<int64_t>(n));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_JsonHostProperties)
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The item properties of N items, each with a JSON-encoded property and
// plain ones, made into the property batch and serialised.
void BM_JsonItemProperties(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Two parallel vectors: index i gives an item's id in one and its path information in the other.
  // They are filled here to keep the string formatting out of the measured time.
  std::vector<std::string> ids;
  std::vector<MpathInfo> infos;
  for (size_t i = 0; i < n; ++i) {
    ids.push_back(fmt::format("Linux_h_disk{}", i));
    infos.push_back({"3600508b4" + bench::HexId(i, 24), fmt::format("mpath{}", i), "OK"});
  }
  // Returns a freshly filled collection on every call. The check and the timed loop share it, so
  // what is checked is what is measured, and filling the collection counts towards the time.
  auto build = [&] {
    ConfigurationMetricsCollection confs;
    for (size_t i = 0; i < n; ++i) {
      confs.SetJsonValue(ids[i], "mpath", infos[i]);
      confs.SetValue(ids[i], "size_gib", "20.0");
      confs.SetValue(ids[i], "wwn", infos[i].MpathWWN);
    }
    return confs;
  };
  // The batch groups properties by item: three properties on each of 50 ids must give 50 items,
  // not 150.
  if (!ExpectRecords(state, ConfCollectionToProtoConfBatch(build()).items().size(), n,
                     "item property batch"))
    return;
  for (auto _ : state) {
    auto batch = ConfCollectionToProtoConfBatch(build());
    // Starts empty in each iteration, so growing the output buffer is measured along with the
    // encoding.
    std::string wire;
    batch.SerializeToString(&wire);
    benchmark::DoNotOptimize(wire);
  }
  state.SetComplexityN(static_cast<int64_t>(n));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_JsonItemProperties)
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A complete configuration file with N servers and N blacklist patterns.
bench::Generated ConfigText(size_t n) {
  // `records` counts the servers only. The pattern list gets the same n entries, so the one number
  // serves to check both lists.
  bench::Generated g;
  g.text =
      "agent:\n"
      "  debug: false\n"
      "  uuid: \"\"\n"
      "  self_monitoring: true\n"
      "servers:\n";
  for (size_t i = 0; i < n; ++i) {
    // The indentation is YAML structure: "port" and "tls" must line up with "host" to belong to
    // the same list entry. Ports repeat after 100 servers (i = 0 and i = 100 both give 8164), but
    // host names stay distinct.
    g.text += fmt::format("  - host: monitor{}.example.org\n    port: {}\n    tls: false\n", i,
                          8164 + i % 100);
    ++g.records;
  }
  g.text +=
      "security:\n"
      "  tls: false\n"
      "  skip_verify: false\n"
      "logging:\n"
      "  level: info\n"
      "  format: text\n"
      "  debug_components: [overview, network]\n"
      "network:\n"
      "  include_interfaces: [\"^eth\", \"^ens\"]\n"
      "  use_ifconfig: false\n"
      "process_collection:\n"
      "  interval_seconds: 300\n"
      "  maximum_processes: 50\n"
      "  blacklist_regex:\n";
  // Must directly follow the text above, which ends with the open "blacklist_regex:" key; the
  // deeper indentation makes these lines its list.
  for (size_t i = 0; i < n; ++i) g.text += fmt::format("    - \"^/opt/batch/job{}\"\n", i);
  g.text +=
      "zfs:\n"
      "  step_seconds: 60\n"
      "ps:\n"
      "  cpu: 80\n"
      "  always: false\n";
  return g;
}

void BM_ParseConfig(benchmark::State& state) {
  const bench::Generated input = ConfigText(static_cast<size_t>(state.range(0)));
  {
    // The result is tested before it is used, so a text the parser rejects ends the benchmark with
    // the parser's own message.
    auto check = ParseYAMLConfig(input.text);
    if (!check) {
      state.SkipWithError(check.error().message.c_str());
      return;
    }
    // Reading through `process_collection` relies on the generated text having that section for
    // every n.
    if (!ExpectRecords(state, check->servers.size(), input.records, "servers") ||
        !ExpectRecords(state, check->process_collection->blacklist_regex.size(), input.records,
                       "blacklist patterns"))
      return;
  }
  for (auto _ : state) {
    auto config = ParseYAMLConfig(input.text);
    benchmark::DoNotOptimize(config);
  }
  bench::ReportSize(state, input);
}
// N sizes both lists, so the text grows by four lines per step: three for a server and one for a
// pattern.
BENCHMARK(BM_ParseConfig)
    ->Arg(2)
    ->Arg(20)
    ->Arg(200)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace vestro
