/*
 * Turns the text metrics of one entity into one typed protobuf sample appended to a batch. A
 * constexpr table per message type pairs each metric key with a setter, and one class template,
 * TableHandler, is instantiated with the message type, the batch list and that table. The caller
 * finds a handler by entity type through EntityHandlers, may call Reserve first, and then calls
 * Handle once per entity and timestamp. Handlers have no data members and write only to the batch
 * passed in, so threads may share a handler but not a batch that is being filled.
 */
#include "agent/builders/entity_handlers.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "agent/builders/value_setters.h"

namespace vestro {
namespace {

// One row of a key table: the metric key read and the setter of the field
// it fills (exactly one of the two pointers is set).
template <typename Msg>
struct KeyField {
  // Views a string literal made by the macros below, so it stays valid for the life of the
  // process, also in the list that HandledKeys returns.
  std::string_view key;
  void (Msg::*set_float)(float);
  // Handle tests this pointer first and takes the float setter when it is null, so a row with both
  // pointers null would end in a call through a null pointer.
  void (Msg::*set_int32)(int32_t);
};

// Every key fills the field of the same name.
#define VESTRO_FLOAT(Msg, name) \
  KeyField<Msg> { #name, &Msg::set_##name, nullptr }
// The field name is both turned into text and pasted onto set_: cpu_idle gives the key "cpu_idle"
// and the setter set_cpu_idle. Renaming a proto field therefore also changes which metric key is
// read.
#define VESTRO_INT32(Msg, name) \
  KeyField<Msg> { #name, nullptr, &Msg::set_##name }

// ---------------------------------------------------------------------------
// Key tables, one per sample message, in the order the fields are filled.
// ---------------------------------------------------------------------------

using linux::LinuxServerMetrics;
// The five leading rows are integers, so text with a fraction such as "12.5" becomes 0 there,
// while a float row keeps 12.5. Row order matters only to HandledKeys; Handle works from a sorted
// copy, so a new row may go anywhere, but a key must not occur twice in one table.
constexpr KeyField<LinuxServerMetrics> kServerKeys[] = {
    VESTRO_INT32(LinuxServerMetrics, cpu_idle),
    VESTRO_INT32(LinuxServerMetrics, cpu_sys),
    VESTRO_INT32(LinuxServerMetrics, cpu_usr),
    VESTRO_INT32(LinuxServerMetrics, cpu_wait),
    VESTRO_INT32(LinuxServerMetrics, cpu_util),
    VESTRO_FLOAT(LinuxServerMetrics, received_bytes),
    VESTRO_FLOAT(LinuxServerMetrics, send_bytes),
    VESTRO_FLOAT(LinuxServerMetrics, mem_total),
    VESTRO_FLOAT(LinuxServerMetrics, mem2),
    VESTRO_FLOAT(LinuxServerMetrics, mem_free),
    VESTRO_FLOAT(LinuxServerMetrics, mem4),
    VESTRO_FLOAT(LinuxServerMetrics, mem_used),
    VESTRO_FLOAT(LinuxServerMetrics, mem_fs_cache),
    VESTRO_FLOAT(LinuxServerMetrics, mem_util),
    VESTRO_FLOAT(LinuxServerMetrics, cpu_physical),
    VESTRO_FLOAT(LinuxServerMetrics, pgs1),
    VESTRO_FLOAT(LinuxServerMetrics, pgs2),
    VESTRO_FLOAT(LinuxServerMetrics, pgs3),
    VESTRO_FLOAT(LinuxServerMetrics, pgs4),
    VESTRO_FLOAT(LinuxServerMetrics, load_avrg),
    VESTRO_FLOAT(LinuxServerMetrics, logical_processors),
    VESTRO_FLOAT(LinuxServerMetrics, blocked_processes),
    VESTRO_FLOAT(LinuxServerMetrics, blocked_raw),
    VESTRO_FLOAT(LinuxServerMetrics, blocked_direct),
    VESTRO_FLOAT(LinuxServerMetrics, read_iops),
    VESTRO_FLOAT(LinuxServerMetrics, read_data),
    VESTRO_FLOAT(LinuxServerMetrics, read_latency),
    VESTRO_FLOAT(LinuxServerMetrics, write_iops),
    VESTRO_FLOAT(LinuxServerMetrics, write_data),
    VESTRO_FLOAT(LinuxServerMetrics, write_latency),
    VESTRO_FLOAT(LinuxServerMetrics, st_cpu),
    VESTRO_FLOAT(LinuxServerMetrics, ame_compres),
    VESTRO_FLOAT(LinuxServerMetrics, ame_deficit),
    VESTRO_FLOAT(LinuxServerMetrics, ame_ratio),
    VESTRO_FLOAT(LinuxServerMetrics, cpu_core),
    VESTRO_FLOAT(LinuxServerMetrics, san_received_bytes),
    VESTRO_FLOAT(LinuxServerMetrics, san_send_bytes),
    VESTRO_FLOAT(LinuxServerMetrics, phys_processors),
    VESTRO_FLOAT(LinuxServerMetrics, hit_percent),
    VESTRO_FLOAT(LinuxServerMetrics, ioh_percent),
    VESTRO_FLOAT(LinuxServerMetrics, miss_percent),
    VESTRO_FLOAT(LinuxServerMetrics, l2hit_percent),
    VESTRO_FLOAT(LinuxServerMetrics, l2miss_percent),
    VESTRO_FLOAT(LinuxServerMetrics, l2miss_pref),
    VESTRO_FLOAT(LinuxServerMetrics, load_avrg_perc),
    VESTRO_FLOAT(LinuxServerMetrics, psi_cpu_full),
    VESTRO_FLOAT(LinuxServerMetrics, psi_cpu_some),
    VESTRO_FLOAT(LinuxServerMetrics, psi_io_full),
    VESTRO_FLOAT(LinuxServerMetrics, psi_io_some),
    VESTRO_FLOAT(LinuxServerMetrics, psi_memory_full),
    VESTRO_FLOAT(LinuxServerMetrics, psi_memory_some),
};

using linux::ProcessMetrics;
constexpr KeyField<ProcessMetrics> kProcessKeys[] = {
    VESTRO_FLOAT(ProcessMetrics, time_1_sec),
    VESTRO_FLOAT(ProcessMetrics, time_difference),
    VESTRO_FLOAT(ProcessMetrics, rss),
    VESTRO_FLOAT(ProcessMetrics, vzs),
};

using linux::LanMetrics;
// recv_bytes and trans_bytes also appear in the SAN and SEA tables. They do not clash, because
// each table is bound to its own message type and a set is matched against the table of its entity
// type only.
constexpr KeyField<LanMetrics> kLanKeys[] = {
    VESTRO_FLOAT(LanMetrics, recv_bytes),   VESTRO_FLOAT(LanMetrics, trans_bytes),
    VESTRO_FLOAT(LanMetrics, recv_packets), VESTRO_FLOAT(LanMetrics, trans_packets),
    VESTRO_FLOAT(LanMetrics, lan_error),
};

using linux::FileSystemMetrics;
constexpr KeyField<FileSystemMetrics> kFileSystemKeys[] = {
    VESTRO_FLOAT(FileSystemMetrics, fs_total),
    VESTRO_FLOAT(FileSystemMetrics, fs_used),
    VESTRO_FLOAT(FileSystemMetrics, fs_available),
    VESTRO_FLOAT(FileSystemMetrics, fs_usage),
};

using linux::PagingDeviceMetrics;
constexpr KeyField<PagingDeviceMetrics> kPagingDeviceKeys[] = {
    VESTRO_FLOAT(PagingDeviceMetrics, paging_usage_percent),
};

using linux::NfsIostatMetrics;
constexpr KeyField<NfsIostatMetrics> kNfsKeys[] = {
    VESTRO_FLOAT(NfsIostatMetrics, read_iops),      VESTRO_FLOAT(NfsIostatMetrics, read_data),
    VESTRO_FLOAT(NfsIostatMetrics, read_retrans),   VESTRO_FLOAT(NfsIostatMetrics, read_exec_ms),
    VESTRO_FLOAT(NfsIostatMetrics, read_queue_ms),  VESTRO_FLOAT(NfsIostatMetrics, read_errors),
    VESTRO_FLOAT(NfsIostatMetrics, write_iops),     VESTRO_FLOAT(NfsIostatMetrics, write_data),
    VESTRO_FLOAT(NfsIostatMetrics, write_retrans),  VESTRO_FLOAT(NfsIostatMetrics, write_exec_ms),
    VESTRO_FLOAT(NfsIostatMetrics, write_queue_ms), VESTRO_FLOAT(NfsIostatMetrics, write_errors),
};

using linux::SanMetrics;
constexpr KeyField<SanMetrics> kSanKeys[] = {
    VESTRO_FLOAT(SanMetrics, recv_bytes), VESTRO_FLOAT(SanMetrics, trans_bytes),
    VESTRO_FLOAT(SanMetrics, iops_write), VESTRO_FLOAT(SanMetrics, iops_read),
    VESTRO_FLOAT(SanMetrics, san_error),  VESTRO_FLOAT(SanMetrics, resp_t_r),
    VESTRO_FLOAT(SanMetrics, resp_t_w),   VESTRO_FLOAT(SanMetrics, rx_power),
    VESTRO_FLOAT(SanMetrics, tx_power),
};

using linux::SeaMetrics;
constexpr KeyField<SeaMetrics> kSeaKeys[] = {
    VESTRO_FLOAT(SeaMetrics, recv_bytes),
    VESTRO_FLOAT(SeaMetrics, trans_bytes),
    VESTRO_FLOAT(SeaMetrics, recv_packets),
    VESTRO_FLOAT(SeaMetrics, trans_packets),
};

using linux::ZfsDiskMetrics;
constexpr KeyField<ZfsDiskMetrics> kZfsDiskKeys[] = {
    VESTRO_FLOAT(ZfsDiskMetrics, read_iops),
    VESTRO_FLOAT(ZfsDiskMetrics, write_iops),
    VESTRO_FLOAT(ZfsDiskMetrics, read_data),
    VESTRO_FLOAT(ZfsDiskMetrics, write_data),
};

using linux::ZfsPoolMetrics;
constexpr KeyField<ZfsPoolMetrics> kZfsPoolKeys[] = {
    VESTRO_FLOAT(ZfsPoolMetrics, memory_size),
    VESTRO_FLOAT(ZfsPoolMetrics, memory_allocated),
    VESTRO_FLOAT(ZfsPoolMetrics, memory_free),
    VESTRO_FLOAT(ZfsPoolMetrics, capacity_used_percent),
    VESTRO_FLOAT(ZfsPoolMetrics, fragmentation_percent),
    VESTRO_FLOAT(ZfsPoolMetrics, read_iops),
    VESTRO_FLOAT(ZfsPoolMetrics, write_iops),
    VESTRO_FLOAT(ZfsPoolMetrics, read_data),
    VESTRO_FLOAT(ZfsPoolMetrics, write_data),
};

using linux::ZfsVolumeMetrics;
// Unlike the pool table there is no memory_size, capacity or fragmentation row, so such keys in a
// volume's set are passed over without notice.
constexpr KeyField<ZfsVolumeMetrics> kZfsVolumeKeys[] = {
    VESTRO_FLOAT(ZfsVolumeMetrics, memory_allocated), VESTRO_FLOAT(ZfsVolumeMetrics, memory_free),
    VESTRO_FLOAT(ZfsVolumeMetrics, read_iops),        VESTRO_FLOAT(ZfsVolumeMetrics, write_iops),
    VESTRO_FLOAT(ZfsVolumeMetrics, read_data),        VESTRO_FLOAT(ZfsVolumeMetrics, write_data),
};

// encoder_utilization, decoder_utilization, pcie_linkgen, pcie_linkwidth,
// graphics_clock, sm_clock and memory_clock are never set, although the GPU
// collector reports some of them.
using linux::GpuMetrics;
constexpr KeyField<GpuMetrics> kGpuKeys[] = {
    VESTRO_FLOAT(GpuMetrics, gpu_util),        VESTRO_FLOAT(GpuMetrics, memory_util_gpu),
    VESTRO_FLOAT(GpuMetrics, memory_activity), VESTRO_FLOAT(GpuMetrics, temperature),
    VESTRO_FLOAT(GpuMetrics, power_usage),     VESTRO_FLOAT(GpuMetrics, power_usage_cap),
    VESTRO_FLOAT(GpuMetrics, fan_speed),       VESTRO_FLOAT(GpuMetrics, memory_used),
    VESTRO_FLOAT(GpuMetrics, memory_reserved), VESTRO_FLOAT(GpuMetrics, memory_total),
    VESTRO_FLOAT(GpuMetrics, memory_free),     VESTRO_FLOAT(GpuMetrics, pcie_rx),
    VESTRO_FLOAT(GpuMetrics, pcie_tx),
};

using linux::DockerContainerMetrics;
// cpu_usage is the one integer row and turns fractional text into 0; cpu_cores_usage is a float,
// so a value such as "0.5" survives.
constexpr KeyField<DockerContainerMetrics> kDockerContainerKeys[] = {
    VESTRO_INT32(DockerContainerMetrics, cpu_usage),
    VESTRO_FLOAT(DockerContainerMetrics, cpu_cores_usage),
    VESTRO_FLOAT(DockerContainerMetrics, memory_used),
    VESTRO_FLOAT(DockerContainerMetrics, memory_available),
    VESTRO_FLOAT(DockerContainerMetrics, memory_free),
    VESTRO_FLOAT(DockerContainerMetrics, size_rw),
    VESTRO_FLOAT(DockerContainerMetrics, size_root_fs),
    VESTRO_FLOAT(DockerContainerMetrics, read_bytes),
    VESTRO_FLOAT(DockerContainerMetrics, write_bytes),
    VESTRO_FLOAT(DockerContainerMetrics, read_io),
    VESTRO_FLOAT(DockerContainerMetrics, write_io),
    VESTRO_FLOAT(DockerContainerMetrics, rx_bytes),
    VESTRO_FLOAT(DockerContainerMetrics, tx_bytes),
};

using linux::DockerVolumeMetrics;
constexpr KeyField<DockerVolumeMetrics> kDockerVolumeKeys[] = {
    VESTRO_FLOAT(DockerVolumeMetrics, size),
};

#undef VESTRO_FLOAT
#undef VESTRO_INT32

// A key table sorted by key, in the metric set's name order, so that a
// set and a table are matched in one walk over both.
template <typename Msg, size_t N>
constexpr std::array<KeyField<Msg>, N> SortedByKey(const KeyField<Msg> (&keys)[N]) {
  // The braces give each row a value at once, with null setters, until the copy below replaces it.
  // N comes from the table itself, so adding a row needs no size change.
  std::array<KeyField<Msg>, N> sorted{};
  std::copy(std::begin(keys), std::end(keys), sorted.begin());
  // Handle stores the result in a constexpr variable, so this sort runs at compile time and costs
  // nothing per sample. string_view's order compares bytes as unsigned, the same order as
  // CompareKeys; if the two differed, the walk in Handle would step past keys that do match.
  std::sort(sorted.begin(), sorted.end(),
            [](const KeyField<Msg>& a, const KeyField<Msg>& b) { return a.key < b.key; });
  return sorted;
}

// The order of std::string's `<` (bytes compared as unsigned char). Keys are
// short, so a byte loop here beats a call into the library's memcmp.
[[gnu::always_inline]] inline int CompareKeys(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The first differing byte decides: "fs_usage" and "fs_used" part at 'a' and 'e', so the
    // result is -1.
    if (a[i] != b[i]) {
      // Plain char may be signed, in which case a byte of 0x80 or above would sort before the
      // ASCII letters; the casts prevent that.
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
  }
  // With equal bytes over the shared length the shorter key comes first: "load_avrg" against
  // "load_avrg_perc" gives -1. Zero is left for keys of equal length and content.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Handlers: one sample message type, the batch list it goes to, its keys.
// ---------------------------------------------------------------------------

template <typename Msg, google::protobuf::RepeatedPtrField<Msg>* (linux::MetricBatch::*List)(),
          const auto& Keys>
class TableHandler final : public EntityBatchHandler {
 public:
  void Handle(linux::MetricBatch& batch, const std::string& uuid, std::chrono::sys_seconds time,
              const MetricSet& set) const override {
    // The list owns the new sample and the pointer is only borrowed. A sample is added on each
    // call, even when the set is empty or has no known key; it then carries just the time and the
    // item id. Calls for the same uuid are not merged.
    Msg* sample = (batch.*List)()->Add();
    google::protobuf::Timestamp* stamp = sample->mutable_time();
    // sys_seconds counts whole seconds since the Unix epoch, which is the unit protobuf's
    // Timestamp expects, so no conversion is needed.
    stamp->set_seconds(time.time_since_epoch().count());
    stamp->set_nanos(0);
    sample->set_item_id(uuid);
    // One walk over the set and the sorted table together: a key of both
    // fills its field, keys of only one side are passed over.
    static constexpr auto kSorted = SortedByKey(Keys);
    // The walk relies on this sequence being in ascending byte order by name. An entry out of
    // order could be passed after its table row, leaving the field unset without any error.
    const auto& metrics = set.metrics();
    auto it = metrics.begin();
    const auto end = metrics.end();
    size_t k = 0;
    // Takes at most as many steps as the set and the table have entries together. Example with the
    // filesystem table, sorted as fs_available, fs_total, fs_usage, fs_used, and a set of
    // fs_total, fs_type and fs_used: fs_available is passed, fs_total matches, fs_type is skipped,
    // fs_usage is passed and fs_used matches. Two fields are filled and the other two stay unset.
    // The loop may stop as soon as either side ends, since what remains on the other side has no
    // partner.
    while (it != end && k < kSorted.size()) {
      const KeyField<Msg>& field = kSorted[k];
      const int order = CompareKeys(it->first, field.key);
      // The set's key sorts before the current row, and later rows sort higher still, so no row
      // can match it. Only the set moves on; the row must stay for the next key.
      if (order < 0) {
        ++it;
        continue;
      }
      if (order == 0) {
        // May be null. Both conversions turn null into 0, so a key that is present without a value
        // still sets its field, to 0, and remains distinct from an absent key.
        const Metric* metric = it->second.get();
        if (field.set_int32 != nullptr) {
          (sample->*field.set_int32)(Int32Value(metric));
        } else {
          (sample->*field.set_float)(FloatValue(metric));
        }
        ++it;
      }
      // Reached after a match, or when the row's key sorts before the set's current key and so is
      // absent from the set. In the second case the set's entry stays in place to be compared with
      // the next row.
      ++k;
    }
  }

  void Reserve(linux::MetricBatch& batch, int count) const override {
    google::protobuf::RepeatedPtrField<Msg>* list = (batch.*List)();
    // Protobuf's Reserve takes a total capacity, not an increment, so the samples already in the
    // list must be added: with 10 present and a count of 5 it asks for 15. Passing the count alone
    // would reserve nothing useful on a list that is already filled.
    list->Reserve(list->size() + count);
  }

  std::vector<std::string_view> HandledKeys() const override {
    std::vector<std::string_view> keys;
    keys.reserve(std::size(Keys));
    // Reads the table as declared, not the sorted copy, so the result follows the source order:
    // fs_total comes first for filesystems, although Handle compares fs_available first.
    for (const KeyField<Msg>& field : Keys) keys.push_back(field.key);
    return keys;
  }
};

using linux::MetricBatch;
using LinuxServerHandler =
    TableHandler<LinuxServerMetrics, &MetricBatch::mutable_system_samples, kServerKeys>;
using LinuxProcessHandler =
    TableHandler<ProcessMetrics, &MetricBatch::mutable_process_samples, kProcessKeys>;
using LinuxLanHandler = TableHandler<LanMetrics, &MetricBatch::mutable_lan_samples, kLanKeys>;
using LinuxFileSystemHandler =
    TableHandler<FileSystemMetrics, &MetricBatch::mutable_filesystem_samples, kFileSystemKeys>;
using NvidiaGpuHandler = TableHandler<GpuMetrics, &MetricBatch::mutable_gpu_samples, kGpuKeys>;
using LinuxNfsIostatHandler =
    TableHandler<NfsIostatMetrics, &MetricBatch::mutable_nfs_samples, kNfsKeys>;
using LinuxPagingDeviceHandler =
    TableHandler<PagingDeviceMetrics, &MetricBatch::mutable_pgs_device_samples, kPagingDeviceKeys>;
using LinuxSeaHandler = TableHandler<SeaMetrics, &MetricBatch::mutable_sea_samples, kSeaKeys>;
using LinuxSanHandler = TableHandler<SanMetrics, &MetricBatch::mutable_san_samples, kSanKeys>;
using LinuxDockerContainerHandler =
    TableHandler<DockerContainerMetrics, &MetricBatch::mutable_docker_container_samples,
                 kDockerContainerKeys>;
using LinuxDockerVolumeHandler =
    TableHandler<DockerVolumeMetrics, &MetricBatch::mutable_docker_volume_samples,
                 kDockerVolumeKeys>;
using LinuxZFSPoolHandler =
    TableHandler<ZfsPoolMetrics, &MetricBatch::mutable_zfs_pool_samples, kZfsPoolKeys>;
using LinuxZFSVolumeHandler =
    TableHandler<ZfsVolumeMetrics, &MetricBatch::mutable_zfs_volume_samples, kZfsVolumeKeys>;
using LinuxZFSDiskHandler =
    TableHandler<ZfsDiskMetrics, &MetricBatch::mutable_zfs_disk_samples, kZfsDiskKeys>;

}  // namespace

const EntityHandlerMap& EntityHandlers() {
  // The map below stores bare addresses, so the handlers must live as long as it does. As statics
  // built before the map they are also destroyed after it.
  static const LinuxServerHandler server;
  static const LinuxProcessHandler job;
  static const LinuxLanHandler lan;
  static const LinuxFileSystemHandler filesystem;
  static const NvidiaGpuHandler gpu;
  static const LinuxNfsIostatHandler nfs;
  static const LinuxPagingDeviceHandler pgs_device;
  static const LinuxSeaHandler sea;
  static const LinuxSanHandler san;
  static const LinuxDockerContainerHandler docker_container;
  static const LinuxDockerVolumeHandler docker_volume;
  static const LinuxZFSPoolHandler zfs_pool;
  static const LinuxZFSVolumeHandler zfs_volume;
  static const LinuxZFSDiskHandler zfs_disk;
  // Connects entity types to handlers. A new handler has no effect until it is listed here: the
  // batch builder reports a type without an entry as unknown and adds no sample for it.
  static const EntityHandlerMap handlers = {
      {std::string(entity::kServer), &server},
      {std::string(entity::kJob), &job},
      {std::string(entity::kLan), &lan},
      {std::string(entity::kFilesystem), &filesystem},
      {std::string(entity::kGpu), &gpu},
      {std::string(entity::kNfs), &nfs},
      {std::string(entity::kPgsDevice), &pgs_device},
      {std::string(entity::kSea), &sea},
      {std::string(entity::kSan), &san},
      {std::string(entity::kDockerContainer), &docker_container},
      {std::string(entity::kDockerVolume), &docker_volume},
      {std::string(entity::kZfsPool), &zfs_pool},
      {std::string(entity::kZfsVolume), &zfs_volume},
      {std::string(entity::kZfsDisk), &zfs_disk},
  };
  return handlers;
}

}  // namespace vestro
