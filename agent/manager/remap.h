// Moving collected data under a server's item id.
//
// When a server has mapped an IBM POWER partition to an item of its own,
// every id the agent sends to that server is rewritten from the host uuid
// ("from") to the server's target id ("to") by the id rewriting rule: the
// host's own id becomes the target, ids formed from it with "_" or "." keep
// their rest under the target, other ids pass unchanged. These functions
// return rewritten copies and never change their input; metric sets and
// property maps are shared, not copied.
#pragma once

#include <string_view>
#include <vector>

#include "agent/model/configuration_model.h"
#include "agent/model/model.h"

namespace vestro {

std::vector<TimestampedMetricsCollection> remapSamples(
    const std::vector<TimestampedMetricsCollection>& samples, std::string_view from,
    std::string_view to);
ConfigurationMetricsCollection remapConfigs(const ConfigurationMetricsCollection& configs,
                                            std::string_view from, std::string_view to);
std::vector<SyslogEntry> remapSyslogs(const std::vector<SyslogEntry>& entries,
                                      std::string_view from, std::string_view to);
std::vector<ProcessSnapshot> remapProcessSnapshots(const std::vector<ProcessSnapshot>& snapshots,
                                                   std::string_view from, std::string_view to);

// The records rewritten with RemapID; the copy of the host's record (item id
// equal to `from`) carries `mapping_id` as its agent mapping. Unchanged when
// `to` is empty or equals `from`.
std::vector<Architecture> archsForClient(const std::vector<Architecture>& records,
                                         std::string_view from, std::string_view to,
                                         std::string_view mapping_id);

// Ids unchanged; the host's record (item id equal to `host_uuid`) carries
// `mapping_id` as its agent mapping. Unchanged when the mapping id is empty.
std::vector<Architecture> archsWithMapping(const std::vector<Architecture>& records,
                                           std::string_view host_uuid,
                                           std::string_view mapping_id);

}  // namespace vestro
