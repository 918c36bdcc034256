// The container engine's answers as records: the JSON decoders, the request
// paths and the container host's topology record.
//
// Decoding: `body` is one JSON value. Keys a record does not list are
// ignored (and never held in memory: the answer is read as a stream of
// values, straight into the records); a listed key that is missing (or
// null) leaves its field at zero, empty or absent; a value of the wrong JSON
// kind fails the decoding.
//
// Bounds, whatever the engine sends (see `DecodeTrims`):
//  - a text is kept up to kMaxEngineText bytes (kMaxEnginePathText for a
//    mount point or mount source), cut at a character boundary past that;
//  - a container whose "Id", or a volume whose "Name", is longer than
//    kMaxEngineText is left out whole: a cut id could name another item;
//  - a list or map keeps at most kMaxListEntries entries, an answer at most
//    kMaxAnswerEntries entries of all its lists and maps together; a map
//    entry whose key is longer than kMaxEngineText is left out;
//  - nothing else of an answer is kept (the engine's labels, environment,
//    network settings and the like are never read).
// Error texts are shortened for log lines (`ShortText`).
// Pure: text in, records out; no I/O, no clock, no logging; every function is
// safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "agent/utils/error.h"

namespace vestro {

// --- Records of the engine's answers -----------------------------------------

struct ContainerMount {
  std::string Type;
  std::string Name;
  std::string Source;
};

struct ContainerSummary {
  std::string Id;
  std::vector<std::string> Names;
  std::string Image;
  int64_t Created = 0;
  std::string State;
  std::string Status;
  int64_t SizeRw = 0;
  int64_t SizeRootFs = 0;
  std::vector<ContainerMount> Mounts;
};

struct MemoryStats {
  int64_t Usage = 0;                     // "usage"
  int64_t Limit = 0;                     // "limit"
  std::map<std::string, int64_t> Stats;  // "stats"
};

struct CPUUsage {
  int64_t TotalUsage = 0;  // "total_usage"
};

struct CPUStats {
  CPUUsage CpuUsage;           // "cpu_usage"
  int64_t SystemCpuUsage = 0;  // "system_cpu_usage"
  int64_t OnlineCpus = 0;      // "online_cpus"
};

struct BlkioEntry {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Op;
  int64_t Value = 0;
};

struct BlkioStats {
  std::vector<BlkioEntry> IoServiceBytesRecursive;  // "io_service_bytes_recursive"
  std::vector<BlkioEntry> IoServicedRecursive;      // "io_serviced_recursive"
};

struct NetworkStats {
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
};

struct ContainerStats {
  std::string Read;                              // "read": when the engine took it
  MemoryStats Memory;                            // "memory_stats"
  CPUStats Cpu;                                  // "cpu_stats"
  BlkioStats Blkio;                              // "blkio_stats"
  std::map<std::string, NetworkStats> Networks;  // "networks"
};

struct ContainerInspect {
  int64_t Pid = 0;  // "State"."Pid"
};

struct VolumeUsageData {
  int64_t Size = 0;  // -1 when the engine did not compute it
  int64_t RefCount = 0;
};

struct Volume {
  std::string Name;
  std::string Driver;
  std::string Mountpoint;
  std::optional<VolumeUsageData> UsageData;  // absent or null: not computed
};

struct VolumeListResponse {
  std::vector<Volume> Volumes;
  std::vector<std::string> Warnings;
};

struct SystemDFResponse {
  std::vector<Volume> Volumes;
};

// --- Bounds --------------------------------------------------------------------

inline constexpr size_t kMaxEngineText = 1024;       // an id, name, image, state, driver, key
inline constexpr size_t kMaxEnginePathText = 4096;   // a mount point, a mount's source
inline constexpr size_t kMaxListEntries = 10000;     // entries of one list or map
inline constexpr size_t kMaxAnswerEntries = 100000;  // entries of one answer altogether

// What a decoder cut or left out to keep an answer within the bounds.
struct DecodeTrims {
  int texts_cut = 0;         // texts longer than their bound, cut to it
  int entries_left_out = 0;  // list or map entries past a bound (or with a key past it)
  int items_left_out = 0;    // containers or volumes whose id or name is past its bound

  bool any() const { return texts_cut > 0 || entries_left_out > 0 || items_left_out > 0; }
  DecodeTrims& operator+=(const DecodeTrims& other) {
    texts_cut += other.texts_cut;
    entries_left_out += other.entries_left_out;
    items_left_out += other.items_left_out;
    return *this;
  }
};

// Decoders: `body` is one JSON value. On failure `out` may be partly filled.
// `trims`, when given, is added to with what this answer lost to the
// bounds.
[[nodiscard]] Status DecodeJson(std::string_view body, std::vector<ContainerSummary>& out,
                                DecodeTrims* trims = nullptr);
[[nodiscard]] Status DecodeJson(std::string_view body, ContainerStats& out,
                                DecodeTrims* trims = nullptr);
[[nodiscard]] Status DecodeJson(std::string_view body, ContainerInspect& out,
                                DecodeTrims* trims = nullptr);
[[nodiscard]] Status DecodeJson(std::string_view body, VolumeListResponse& out,
                                DecodeTrims* trims = nullptr);
[[nodiscard]] Status DecodeJson(std::string_view body, SystemDFResponse& out,
                                DecodeTrims* trims = nullptr);

// The WARN text for what a pass lost to the bounds, `items` naming what an
// over-long `id` leaves out ("containers", "an id"; "volumes", "a name"): "Cut
// the engine's answers to their bounds this pass: 2 texts cut to 1024 bytes
// (4096 for paths), 0 entries left out past 10000 per list or 100000 per
// answer, 1 containers left out for an id longer than 1024 bytes".
std::string DescribeTrims(const DecodeTrims& trims, std::string_view items, std::string_view id);

// `text` fit for one log line: control characters, DEL and backslashes
// escaped ("\\n", "\\x1b", "\\\\"), at most `max` bytes of that, and when
// cut "..." and the whole length ("... (210000000 bytes)"). A short
// printable text comes back unchanged.
std::string ShortText(std::string_view text, size_t max = 200);

// --- Paths ---------------------------------------------------------------------

inline constexpr std::string_view kContainerListPath = "/containers/json?all=true&size=true";
inline constexpr std::string_view kVolumeListPath = "/volumes";
inline constexpr std::string_view kSystemDFPath = "/system/df";
// "/containers/<id>/stats?stream=false"; the id is percent-encoded where it
// is not a plain path segment.
std::string ContainerStatsPath(std::string_view id);
// "/containers/<id>/json".
std::string ContainerInspectPath(std::string_view id);

// --- The container host's topology record ------------------------------------

// HOST_HOSTNAME when set and not empty, else the system host name, else
// "Others".
std::string DockerHostName(std::optional<std::string> host_hostname_env,
                           std::optional<std::string> system_host_name);

// The record of the host named `host_name`: item id = MD5 hex of
// "docker-" + name, label = name, object and hardware type "docker",
// subsystem "host", agent type "linux", no parents.
Architecture DockerHostArch(std::string_view host_name);

}  // namespace vestro
