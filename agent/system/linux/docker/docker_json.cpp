/*
 * Decodes the engine's JSON answers into plain records, and builds request paths and the host
 * record. Each DecodeJson overload goes through DecodeBody, which parses the text and calls the
 * Decode overload for the target type; that one reads its members with Field, which calls Decode
 * again for the nested value. A wrong type throws DecodeError from any depth, and DecodeBody turns
 * it into a failed Status, so no JSON exception leaves through DecodeJson.
 */
#include "agent/system/linux/docker/docker_json.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "agent/utils/units.h"

namespace vestro {
namespace {

using nlohmann::json;

// --- JSON decoding ---------------------------------------------------------------

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* KindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_float:
      return "number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

// `where` is the key being read and is empty only at the top level. Text in "Created" gives "json:
// cannot unmarshal string into Created of type int64".
[[noreturn]] void Mismatch(const json& j, std::string_view want, std::string_view where) {
  throw DecodeError(fmt::format("json: cannot unmarshal {} into {} of type {}", KindOf(j),
                                where.empty() ? std::string_view("value") : where, want));
}

// A null value leaves the field as it is.
void Decode(const json& j, std::string& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_string()) Mismatch(j, "string", where);
  out = j.get<std::string>();
}

void Decode(const json& j, int64_t& out, std::string_view where) {
  if (j.is_null()) return;
  // This test must come first: the library's is_number_integer is also true for unsigned values,
  // and reading a huge one as signed would wrap to a negative number.
  if (j.is_number_unsigned()) {
    // Counters beyond the signed range are kept at its top.
    auto v = j.get<uint64_t>();
    out = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
              ? std::numeric_limits<int64_t>::max()
              : static_cast<int64_t>(v);
    return;
  }
  // Negative integers get past this check; fractions and numbers written like 1.0 do not.
  if (!j.is_number_integer()) Mismatch(j, "int64", where);
  out = j.get<int64_t>();
}

// Field and the container templates call Decode for types whose overloads are defined further
// down, so these must be declared first. A new record type needs a line here too.
template <typename T>
void Decode(const json& j, std::vector<T>& out, std::string_view where);
template <typename T>
void Decode(const json& j, std::map<std::string, T>& out, std::string_view where);
template <typename T>
void Decode(const json& j, std::optional<T>& out, std::string_view where);
void Decode(const json& j, ContainerMount& out, std::string_view where);
void Decode(const json& j, ContainerSummary& out, std::string_view where);
void Decode(const json& j, MemoryStats& out, std::string_view where);
void Decode(const json& j, CPUUsage& out, std::string_view where);
void Decode(const json& j, CPUStats& out, std::string_view where);
void Decode(const json& j, BlkioEntry& out, std::string_view where);
void Decode(const json& j, BlkioStats& out, std::string_view where);
void Decode(const json& j, NetworkStats& out, std::string_view where);
void Decode(const json& j, ContainerStats& out, std::string_view where);
void Decode(const json& j, ContainerInspect& out, std::string_view where);
void Decode(const json& j, VolumeUsageData& out, std::string_view where);
void Decode(const json& j, Volume& out, std::string_view where);
void Decode(const json& j, VolumeListResponse& out, std::string_view where);
void Decode(const json& j, SystemDFResponse& out, std::string_view where);

// Reads `key` of the object `j` into `out` when present and not null.
template <typename T>
void Field(const json& j, const char* key, T& out) {
  // Keys match exactly, including case. Null is dropped here, before any overload sees it, so a
  // null member never resets an optional that already holds a value.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Passing the key makes errors name the innermost member, not the full path to it.
  Decode(*it, out, key);
}

// Gives the record decoders three outcomes: false for null, which leaves the record as it is, true
// for an object, and an exception for anything else.
bool ObjectOrNull(const json& j, std::string_view type, std::string_view where) {
  if (j.is_null()) return false;
  if (!j.is_object()) Mismatch(j, type, where);
  return true;
}

void Decode(const json& j, ContainerMount& out, std::string_view where) {
  if (!ObjectOrNull(j, "ContainerMount", where)) return;
  Field(j, "Type", out.Type);
  Field(j, "Name", out.Name);
  Field(j, "Source", out.Source);
}

// Members that are not read here are ignored, so additions to the engine's answer do no harm.
// Docker sends the two sizes only when the listing asks for them.
void Decode(const json& j, ContainerSummary& out, std::string_view where) {
  if (!ObjectOrNull(j, "ContainerSummary", where)) return;
  Field(j, "Id", out.Id);
  Field(j, "Names", out.Names);
  Field(j, "Image", out.Image);
  Field(j, "Created", out.Created);
  Field(j, "State", out.State);
  Field(j, "Status", out.Status);
  Field(j, "SizeRw", out.SizeRw);
  Field(j, "SizeRootFs", out.SizeRootFs);
  Field(j, "Mounts", out.Mounts);
}

void Decode(const json& j, MemoryStats& out, std::string_view where) {
  if (!ObjectOrNull(j, "MemoryStats", where)) return;
  Field(j, "usage", out.Usage);
  Field(j, "limit", out.Limit);
  // Takes in every counter by name; ComputeMemory later looks up "cache" and "inactive_file". One
  // value that is not an integer fails the whole answer.
  Field(j, "stats", out.Stats);
}

void Decode(const json& j, CPUUsage& out, std::string_view where) {
  if (!ObjectOrNull(j, "CPUUsage", where)) return;
  Field(j, "total_usage", out.TotalUsage);
}

void Decode(const json& j, CPUStats& out, std::string_view where) {
  if (!ObjectOrNull(j, "CPUStats", where)) return;
  Field(j, "cpu_usage", out.CpuUsage);
  Field(j, "system_cpu_usage", out.SystemCpuUsage);
  // Left as it is when the engine omits it; ComputeCpu counts 0 as one CPU.
  Field(j, "online_cpus", out.OnlineCpus);
}

void Decode(const json& j, BlkioEntry& out, std::string_view where) {
  if (!ObjectOrNull(j, "BlkioEntry", where)) return;
  Field(j, "major", out.Major);
  Field(j, "minor", out.Minor);
  Field(j, "op", out.Op);
  Field(j, "value", out.Value);
}

void Decode(const json& j, BlkioStats& out, std::string_view where) {
  if (!ObjectOrNull(j, "BlkioStats", where)) return;
  // Docker can send null instead of a list, notably on cgroup v2 hosts. Field skips it, and
  // BlockCountersFrom then finds no entries.
  Field(j, "io_service_bytes_recursive", out.IoServiceBytesRecursive);
  Field(j, "io_serviced_recursive", out.IoServicedRecursive);
}

void Decode(const json& j, NetworkStats& out, std::string_view where) {
  if (!ObjectOrNull(j, "NetworkStats", where)) return;
  Field(j, "rx_bytes", out.RxBytes);
  Field(j, "tx_bytes", out.TxBytes);
}

void Decode(const json& j, ContainerStats& out, std::string_view where) {
  if (!ObjectOrNull(j, "ContainerStats", where)) return;
  // Kept as text; ParseEngineTime turns it into a time, so a bad time does not fail the decoding.
  Field(j, "read", out.Read);
  Field(j, "memory_stats", out.Memory);
  Field(j, "cpu_stats", out.Cpu);
  Field(j, "blkio_stats", out.Blkio);
  Field(j, "networks", out.Networks);
}

void Decode(const json& j, ContainerInspect& out, std::string_view where) {
  if (!ObjectOrNull(j, "ContainerInspect", where)) return;
  // The PID sits one level down, under "State", and is lifted into the flat record. Without that
  // object Pid keeps its value, and GetContainerPid reports 0 as an error.
  auto state = j.find("State");
  if (state == j.end() || !ObjectOrNull(*state, "ContainerState", "State")) return;
  Field(*state, "Pid", out.Pid);
}

void Decode(const json& j, VolumeUsageData& out, std::string_view where) {
  if (!ObjectOrNull(j, "VolumeUsageData", where)) return;
  Field(j, "Size", out.Size);
  Field(j, "RefCount", out.RefCount);
}

void Decode(const json& j, Volume& out, std::string_view where) {
  if (!ObjectOrNull(j, "Volume", where)) return;
  Field(j, "Name", out.Name);
  Field(j, "Driver", out.Driver);
  Field(j, "Mountpoint", out.Mountpoint);
  // Stays empty when the engine has not computed the usage, which GetVolumeSizes relies on to skip
  // the volume.
  Field(j, "UsageData", out.UsageData);
}

void Decode(const json& j, VolumeListResponse& out, std::string_view where) {
  if (!ObjectOrNull(j, "VolumeListResponse", where)) return;
  Field(j, "Volumes", out.Volumes);
  Field(j, "Warnings", out.Warnings);
}

// The same answer also describes images and containers; only the volumes are taken.
void Decode(const json& j, SystemDFResponse& out, std::string_view where) {
  if (!ObjectOrNull(j, "SystemDFResponse", where)) return;
  Field(j, "Volumes", out.Volumes);
}

template <typename T>
void Decode(const json& j, std::vector<T>& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_array()) Mismatch(j, "array", where);
  // The list replaces earlier content, unlike the map overload below, which adds to it.
  out.clear();
  out.reserve(j.size());
  for (const json& element : j) {
    // A fresh value for each element: a null one stays in the list as a default, so ["a", null]
    // gives "a" and "".
    T value{};
    Decode(element, value, where);
    out.push_back(std::move(value));
  }
}

template <typename T>
void Decode(const json& j, std::map<std::string, T>& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_object()) Mismatch(j, "map", where);
  // Existing keys are overwritten and others are kept, so the caller should pass an empty map to
  // get just this answer.
  for (const auto& [key, value] : j.items()) {
    T decoded{};
    Decode(value, decoded, key);
    out[key] = std::move(decoded);
  }
}

template <typename T>
void Decode(const json& j, std::optional<T>& out, std::string_view where) {
  // Reached for null list elements or map values; a null member was already filtered out by Field.
  if (j.is_null()) {
    out.reset();
    return;
  }
  T value{};
  Decode(j, value, where);
  out = std::move(value);
}

template <typename T>
Status DecodeBody(std::string_view body, T& out) {
  // DecodeError comes first because its text already starts with "json: " and the general handler
  // would add that again. After a failure `out` may be partly filled, so callers must not use it.
  try {
    json j = json::parse(body);
    Decode(j, out, "");
  } catch (const DecodeError& e) {
    return Fail(e.what());
  } catch (const json::parse_error& e) {
    return Fail(std::string("json: ") + e.what());
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return {};
}

// Percent-encodes everything but unreserved characters, so a container id
// can never add path segments or a query to a request.
std::string PathSegment(std::string_view text) {
  std::string out;
  // Unsigned, so that bytes above 127 format as two hex digits: "a/b" becomes "a%2Fb", and a UTF-8
  // letter becomes one escape per byte.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// These overloads define which types DockerClient::Get accepts; a new answer type needs one here
// and a Decode for its members.
Status DecodeJson(std::string_view body, std::vector<ContainerSummary>& out) {
  return DecodeBody(body, out);
}
Status DecodeJson(std::string_view body, ContainerStats& out) { return DecodeBody(body, out); }
Status DecodeJson(std::string_view body, ContainerInspect& out) { return DecodeBody(body, out); }
Status DecodeJson(std::string_view body, VolumeListResponse& out) { return DecodeBody(body, out); }
Status DecodeJson(std::string_view body, SystemDFResponse& out) { return DecodeBody(body, out); }

std::string ContainerStatsPath(std::string_view id) {
  // Without stream=false the engine keeps sending samples, and the request would run into its
  // timeout instead of ending.
  return "/containers/" + PathSegment(id) + "/stats?stream=false";
}

std::string ContainerInspectPath(std::string_view id) {
  return "/containers/" + PathSegment(id) + "/json";
}

std::string DockerHostName(std::optional<std::string> host_hostname_env,
                           std::optional<std::string> system_host_name) {
  // An empty name counts as missing at both steps. Hosts that reach the last resort all share one
  // name, and so one record id.
  if (host_hostname_env && !host_hostname_env->empty()) return *host_hostname_env;
  if (system_host_name && !system_host_name->empty()) return *system_host_name;
  return "Others";
}

Architecture DockerHostArch(std::string_view host_name) {
  // The id depends only on the name: "web1" hashes "docker-web1". The same name gives the same id
  // on every run, and renaming the host changes it.
  return NewBasicArchitecture(Md5Hex("docker-" + std::string(host_name)), std::string(host_name),
                              "docker", "host", "linux");
}

}  // namespace vestro
