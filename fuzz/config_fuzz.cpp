// The agent's YAML configuration document, then the settings derived from it.
#include <cstddef>
#include <cstdint>

#include "agent/config/config.h"
#include "agent/config/yaml_config.h"
#include "fuzz/fuzz_input.h"

using namespace vestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<YAMLConfig> doc = ParseYAMLConfig(fuzz::AsText(data, size));
  if (doc) {
    const AgentConfig config = ToAgentConfig(*doc);
    fuzz::Keep(GetServersWithPorts(config));
  }
  return 0;
}
