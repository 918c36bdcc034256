// A host for the ZFS collector tests: fake command runner answering the
// `zpool` commands from the fixtures under tests/fixtures/zfs, and a fake
// clock.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "agent/model/configuration_model.h"
#include "agent/model/model.h"
#include "agent/system/host_context.h"
#include "agent/utils/clock.h"
#include "fakes/fake_command_runner.h"
#include "support/test_support.h"

namespace vestro::testing {

inline constexpr char kZfsHost[] = "Linux_8d2f01";
inline constexpr char kZpool[] = "/usr/sbin/zpool";
// 2026-12-15 09:00:00 UTC.
inline constexpr int64_t kZfsNow = 1797325200;

// ctx holds plain pointers to the runner and clock members beside it, so a copied or moved ZfsHost
// would have a ctx that still points into the old object. Pass it by reference and keep it alive
// as long as whatever uses ctx.
struct ZfsHost {
  FakeCommandRunner runner;
  FakeClock clock{TimePoint(std::chrono::seconds(kZfsNow))};
  HostContext ctx;

  ZfsHost() {
    ctx.runner = &runner;
    ctx.clock = &clock;
    runner.Set("which zpool", kZpool);
  }
  // The answer is stored under the full command line, so args must be spelled as the collector
  // runs them: "list -Hp" registers "/usr/sbin/zpool list -Hp".
  void Answer(const std::string& args, const std::string& fixture) {
    runner.Set(std::string(kZpool) + " " + args, Fixture("zfs/" + fixture));
  }
  // The two pools "backup" and "tank" of the fixtures, sampled every 60 s.
  void TwoPools() {
    Answer("list -Hp", "list_hp_two_pools.txt");
    Answer("list -H", "list_h_two_pools.txt");
    Answer("list -vHp", "list_vhp_two_pools.txt");
    Answer("status", "status_two_pools.txt");
    // The 60 in both iostat commands equals the default of ZfsStepSeconds, so a test with another
    // step must register its own answers.
    Answer("iostat -Hp 60 2", "iostat_hp_two_pools.txt");
    Answer("iostat -vHp 60 2", "iostat_vhp_two_pools.txt");
  }
};

// An unknown id gives an empty map, which looks the same as an entity without metrics.
inline std::map<std::string, std::string> MetricsOf(const MetricsCollection& c,
                                                    const std::string& id) {
  std::map<std::string, std::string> out;
  if (const MetricSet* set = c.GetEntity(id)) {
    for (const auto& [name, metric] : set->metrics()) out[name] = metric->Value;
  }
  return out;
}

inline std::map<std::string, std::string> PropsOf(const ConfigurationMetricsCollection& c,
                                                  const std::string& id) {
  std::map<std::string, std::string> out;
  if (const auto* props = c.GetConfsByUUID(id)) out.insert(props->begin(), props->end());
  return out;
}

// Id("tank") gives "Linux_8d2f01.tank".
inline std::string Id(const std::string& rest) { return std::string(kZfsHost) + "." + rest; }

}  // namespace vestro::testing
