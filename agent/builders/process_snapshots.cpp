/*
 * Copies process snapshots into a newly built protobuf batch, keeping the order of the snapshots
 * and of the processes within each.
 */
#include <cstdint>

#include "agent/builders/metrics.h"

namespace vestro {

linux::ProcessSnapshotBatch ProcessSnapshotsToProtoBatch(
    std::span<const ProcessSnapshot> snapshots) {
  linux::ProcessSnapshotBatch batch;
  batch.mutable_snapshots()->Reserve(static_cast<int>(snapshots.size()));
  for (const ProcessSnapshot& snapshot : snapshots) {
    linux::ProcessSnapshot* out = batch.add_snapshots();
    out->set_item_id(snapshot.ItemId);
    out->set_timestamp(snapshot.Timestamp);
    out->set_reason(snapshot.Reason);
    // Sizes the nested list once per snapshot, so that a long process list does not regrow it
    // repeatedly.
    out->mutable_processes()->Reserve(static_cast<int>(snapshot.Processes.size()));
    for (const ProcessInfo& process : snapshot.Processes) {
      linux::ProcessInfo* info = out->add_processes();
      // Linux process ids stay at or below 4,194,304 (2^22), so narrowing them to the 32-bit wire
      // field keeps their value.
      info->set_pid(static_cast<int32_t>(process.Pid));
      info->set_ppid(static_cast<int32_t>(process.Ppid));
      info->set_user(process.User);
      info->set_cpu(process.Cpu);
      info->set_mem(process.Mem);
      info->set_vsz(process.Vsz);
      info->set_rss(process.Rss);
      info->set_tty(process.Tty);
      info->set_stat(process.Stat);
      info->set_start(process.Start);
      info->set_time(process.Time);
      info->set_command(process.Command);
    }
  }
  return batch;
}

}  // namespace vestro
