// Batch builders: turn what a collection pass produced (text-valued metrics,
// topology records, item properties, process snapshots) into the wire
// messages of the `linux` service, just before they are sent.
//
// Pure conversion. The inputs are read-only views that the caller keeps
// owning and must not change while a build runs; every returned message is
// newly made and owned by the caller. No state besides the entity handler
// table (agent/builders/entity_handlers.h), so any thread may build at any
// time. Nothing fails: text that does not parse becomes 0, absent keys leave
// their fields unset, and unknown entity types are skipped with one line on
// standard output ("Unknown entity type: <type>").
//
// BuildLinuxSystemMetricBatches, ArchitectureToProtoArchBatch and
// ConfCollectionToProtoConfBatch write debug lines through the "overview"
// logger; ProcessSnapshotsToProtoBatch writes nothing.
#pragma once

#include <span>
#include <string_view>

#include "agent/model/configuration_model.h"
#include "agent/model/model.h"
#include <google/protobuf/arena.h>

#include "agent/utils/error.h"
#include "linux.pb.h"

namespace vestro {

// One MetricBatch for all of `samples` (oldest first), with `host_id` set to
// `host_id`: each entity of each sample goes through the handler of its
// entity type, stamped with the sample's timestamp. The error is never set;
// it is part of the contract so that callers keep checking it.
[[nodiscard]] Result<linux::MetricBatch> BuildLinuxSystemMetricBatches(
    std::string_view host_id, std::span<const TimestampedMetricsCollection> samples);

// Fills `batch`, expected empty, as BuildLinuxSystemMetricBatches builds its
// result. `batch` may live on a protobuf arena: its samples are then
// allocated from the arena and freed with it, at a fraction of the cost of
// one allocation each.
void FillLinuxSystemMetricBatch(linux::MetricBatch& batch, std::string_view host_id,
                                std::span<const TimestampedMetricsCollection> samples);

// Options for the arena of a metric batch: blocks grow to 64 KiB, not the
// library's 8 KiB, so that a batch of thousands of samples takes tens of
// allocations instead of hundreds; a small batch still starts small.
google::protobuf::ArenaOptions MetricBatchArenaOptions();

// One wire Architecture per record, in order. `agent_mapping`, `wwn` and
// `target_wwn` are set only when not empty; `hostcfg_id` is never set;
// each interface's `interface_item_id` is always set, empty or not.
linux::ArchitectureBatch ArchitectureToProtoArchBatch(std::span<const Architecture> records);

// Item id -> PropertyMap; items without properties get no entry.
linux::ItemPropertyObject ConfCollectionToProtoConfBatch(
    const ConfigurationMetricsCollection& confs);

// One wire ProcessSnapshot per snapshot and one ProcessInfo per process,
// both in order.
linux::ProcessSnapshotBatch ProcessSnapshotsToProtoBatch(
    std::span<const ProcessSnapshot> snapshots);

}  // namespace vestro
