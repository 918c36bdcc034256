// A stand-in for the NVIDIA Management Library, built as libnvidia-ml.so.1
// for the GPU collector's tests. It exports the NVML entry points the agent
// binds, answering from a table the test fills through the fake_nvml_*
// functions declared in fake_nvml.h:
//
//  - numbers and texts per device and key ("uuid", "power_usage", ...);
//    a sequence of numbers is handed out one per call, round and round;
//  - return codes per device and entry point name, to make a call fail;
//  - a meeting point that holds each GPU's first reading until every GPU
//    has taken one, to show that the GPUs are read in parallel.
//
// A process that cannot call the controls (the agent binary in an
// end-to-end test) gets its table from the file named by the environment
// variable VESTRO_FAKE_NVML_SCRIPT, read on the first nvmlInit_v2; one
// control per line, "#" starts a comment:
//   count <n>
//   value <device> <key> <number>
//   text <device> <key> <text to the end of the line>
//   error <device> <entry point> <code>
//
// Keys nobody set read as 0 or as the empty text, with success. Calls
// before nvmlInit fail as uninitialised, null or foreign handles as invalid
// arguments, and a memory record of the wrong version as a version mismatch,
// the way the real library answers.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define FAKE_NVML_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kSuccess = 0;
constexpr int kUninitialized = 1;
constexpr int kInvalidArgument = 2;
constexpr int kNotSupported = 3;
constexpr int kInsufficientSize = 7;
constexpr int kArgumentVersionMismatch = 25;
constexpr int kMaxDevices = 16;

struct Device {
  int index;
};
Device g_devices[kMaxDevices] = {{0},  {1},  {2},  {3},  {4},  {5},  {6},  {7},
                                 {8},  {9},  {10}, {11}, {12}, {13}, {14}, {15}};

struct Sequence {
  std::vector<long long> values;
  std::size_t next = 0;
};

struct State {
  bool initialized = false;
  unsigned device_count = 0;
  // (device, key) -> numbers / text; device -1 holds the system-wide values.
  std::map<std::pair<int, std::string>, Sequence> numbers;
  std::map<std::pair<int, std::string>, std::string> texts;
  // (device, entry point) -> return code.
  std::map<std::pair<int, std::string>, int> errors;
  std::map<std::pair<int, std::string>, int> calls;
  // Meeting point of the first readings.
  int overlap_expected = 0;
  std::vector<bool> arrived;
  int arrivals = 0;
  bool overlap_failed = false;
};

std::mutex g_mu;
std::condition_variable g_cv;
State g_state;

// Fills the table from VESTRO_FAKE_NVML_SCRIPT, if set.
void LoadScript();

// Records the call and returns the configured failure, if any.
int Enter(int device, const char* function) {
  ++g_state.calls[{device, function}];
  auto it = g_state.errors.find({device, function});
  if (it != g_state.errors.end()) return it->second;
  return kSuccess;
}

// The index of a handle, or -1 for a null or foreign one.
int IndexOf(const void* handle) {
  for (int i = 0; i < kMaxDevices; ++i) {
    if (handle == &g_devices[i]) return i < static_cast<int>(g_state.device_count) ? i : -1;
  }
  return -1;
}

long long Number(int device, const std::string& key) {
  auto it = g_state.numbers.find({device, key});
  if (it == g_state.numbers.end() || it->second.values.empty()) return 0;
  Sequence& s = it->second;
  long long v = s.values[s.next % s.values.size()];
  ++s.next;
  return v;
}

int CopyText(int device, const std::string& key, char* out, unsigned length) {
  std::string text;
  auto it = g_state.texts.find({device, key});
  if (it != g_state.texts.end()) text = it->second;
  if (out == nullptr) return kInvalidArgument;
  if (text.size() + 1 > length) return kInsufficientSize;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return kSuccess;
}

// Common prologue of a per-device call: initialised, valid handle, not
// configured to fail. Sets `index`.
#define DEVICE_CALL(name, handle)                         \
  std::unique_lock lock(g_mu);                            \
  if (!g_state.initialized) return kUninitialized;        \
  const int index = IndexOf(handle);                      \
  if (index < 0) return kInvalidArgument;                 \
  if (int rc_ = Enter(index, name); rc_ != kSuccess) return rc_

#define SYSTEM_CALL(name)                                 \
  std::unique_lock lock(g_mu);                            \
  if (!g_state.initialized) return kUninitialized;        \
  if (int rc_ = Enter(-1, name); rc_ != kSuccess) return rc_

// Holds the first reading of each device until every expected device has
// arrived (or a generous real-time guard runs out, which marks the failure).
void MeetOtherDevices(std::unique_lock<std::mutex>& lock, int index) {
  if (g_state.overlap_expected <= 0) return;
  if (g_state.arrived.size() <= static_cast<std::size_t>(index)) {
    g_state.arrived.resize(index + 1, false);
  }
  if (g_state.arrived[index]) return;
  g_state.arrived[index] = true;
  ++g_state.arrivals;
  g_cv.notify_all();
  bool met = g_cv.wait_for(lock, std::chrono::seconds(20),
                           [] { return g_state.arrivals >= g_state.overlap_expected; });
  if (!met) g_state.overlap_failed = true;
}

struct Utilization {
  unsigned gpu;
  unsigned memory;
};

struct MemoryV2 {
  unsigned version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
constexpr unsigned kMemoryV2Version = static_cast<unsigned>(sizeof(MemoryV2)) | (2u << 24);

struct PciInfo {
  char busIdLegacy[16];
  unsigned domain;
  unsigned bus;
  unsigned device;
  unsigned pciDeviceId;
  unsigned pciSubSystemId;
  char busId[32];
};

}  // namespace

// ---------------------------------------------------------------------------
// Test controls
// ---------------------------------------------------------------------------

FAKE_NVML_EXPORT void fake_nvml_reset(void) {
  std::lock_guard lock(g_mu);
  g_state = State{};
}

FAKE_NVML_EXPORT void fake_nvml_set_device_count(unsigned count) {
  std::lock_guard lock(g_mu);
  g_state.device_count = count < kMaxDevices ? count : kMaxDevices;
}

FAKE_NVML_EXPORT void fake_nvml_set_error(int device, const char* function, int code) {
  std::lock_guard lock(g_mu);
  g_state.errors[{device, function}] = code;
}

FAKE_NVML_EXPORT void fake_nvml_set_value(int device, const char* key, long long value) {
  std::lock_guard lock(g_mu);
  g_state.numbers[{device, key}] = Sequence{{value}, 0};
}

FAKE_NVML_EXPORT void fake_nvml_set_sequence(int device, const char* key, const long long* values,
                                             int count) {
  std::lock_guard lock(g_mu);
  g_state.numbers[{device, key}] = Sequence{std::vector<long long>(values, values + count), 0};
}

FAKE_NVML_EXPORT void fake_nvml_set_text(int device, const char* key, const char* text) {
  std::lock_guard lock(g_mu);
  g_state.texts[{device, key}] = text;
}

FAKE_NVML_EXPORT int fake_nvml_call_count(int device, const char* function) {
  std::lock_guard lock(g_mu);
  auto it = g_state.calls.find({device, function});
  return it == g_state.calls.end() ? 0 : it->second;
}

FAKE_NVML_EXPORT void fake_nvml_expect_overlap(int devices) {
  std::lock_guard lock(g_mu);
  g_state.overlap_expected = devices;
}

FAKE_NVML_EXPORT int fake_nvml_overlap_met(void) {
  std::lock_guard lock(g_mu);
  return g_state.arrivals >= g_state.overlap_expected && !g_state.overlap_failed ? 1 : 0;
}

// ---------------------------------------------------------------------------
// NVML entry points
// ---------------------------------------------------------------------------

FAKE_NVML_EXPORT int nvmlInit_v2(void) {
  static const bool scripted = (LoadScript(), true);
  (void)scripted;
  std::lock_guard lock(g_mu);
  if (int rc = Enter(-1, "nvmlInit_v2"); rc != kSuccess) return rc;
  g_state.initialized = true;
  return kSuccess;
}

FAKE_NVML_EXPORT const char* nvmlErrorString(int code) {
  switch (code) {
    case 0:
      return "Success";
    case 1:
      return "Uninitialized";
    case 2:
      return "Invalid Argument";
    case 3:
      return "Not Supported";
    case 4:
      return "Insufficient Permissions";
    case 6:
      return "Not Found";
    case 7:
      return "Insufficient Size";
    case 9:
      return "Driver Not Loaded";
    case 15:
      return "GPU is lost";
    case 25:
      return "Argument Version Mismatch";
    default:
      return "Unknown Error";
  }
}

FAKE_NVML_EXPORT int nvmlDeviceGetCount_v2(unsigned* count) {
  SYSTEM_CALL("nvmlDeviceGetCount_v2");
  if (count == nullptr) return kInvalidArgument;
  *count = g_state.device_count;
  return kSuccess;
}

FAKE_NVML_EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
  std::lock_guard lock(g_mu);
  if (!g_state.initialized) return kUninitialized;
  if (int rc = Enter(static_cast<int>(index), "nvmlDeviceGetHandleByIndex_v2"); rc != kSuccess) {
    return rc;
  }
  if (device == nullptr || index >= g_state.device_count) return kInvalidArgument;
  *device = &g_devices[index];
  return kSuccess;
}

#define DEVICE_TEXT(function, key)                                        \
  FAKE_NVML_EXPORT int function(void* device, char* out, unsigned length) { \
    DEVICE_CALL(#function, device);                                       \
    return CopyText(index, key, out, length);                             \
  }

DEVICE_TEXT(nvmlDeviceGetUUID, "uuid")
DEVICE_TEXT(nvmlDeviceGetName, "name")
DEVICE_TEXT(nvmlDeviceGetSerial, "serial")
DEVICE_TEXT(nvmlDeviceGetVbiosVersion, "vbios_version")

#define DEVICE_NUMBER(function, type, key)                    \
  FAKE_NVML_EXPORT int function(void* device, type* out) {    \
    DEVICE_CALL(#function, device);                           \
    if (out == nullptr) return kInvalidArgument;              \
    *out = static_cast<type>(Number(index, key));             \
    return kSuccess;                                          \
  }

DEVICE_NUMBER(nvmlDeviceGetBrand, int, "brand")
DEVICE_NUMBER(nvmlDeviceGetArchitecture, unsigned, "architecture")
DEVICE_NUMBER(nvmlDeviceGetBusType, unsigned, "bus_type")
DEVICE_NUMBER(nvmlDeviceGetPowerSource, unsigned, "power_source")
DEVICE_NUMBER(nvmlDeviceGetComputeMode, int, "compute_mode")
DEVICE_NUMBER(nvmlDeviceGetNumFans, unsigned, "num_fans")
DEVICE_NUMBER(nvmlDeviceGetMaxPcieLinkGeneration, unsigned, "max_pcie_link_gen")
DEVICE_NUMBER(nvmlDeviceGetMaxPcieLinkWidth, unsigned, "max_pcie_link_width")
DEVICE_NUMBER(nvmlDeviceGetPowerUsage, unsigned, "power_usage")
DEVICE_NUMBER(nvmlDeviceGetPowerManagementLimit, unsigned, "power_limit")
DEVICE_NUMBER(nvmlDeviceGetFanSpeed, unsigned, "fan_speed")
DEVICE_NUMBER(nvmlDeviceGetCurrPcieLinkGeneration, unsigned, "pcie_link_gen")
DEVICE_NUMBER(nvmlDeviceGetCurrPcieLinkWidth, unsigned, "pcie_link_width")

// Calls with a selector: answer only the selector the agent is meant to ask
// for, so a wrong selector shows as an unsupported call.
#define DEVICE_SELECTED(function, wanted, key)                                  \
  FAKE_NVML_EXPORT int function(void* device, int which, unsigned* out) {       \
    DEVICE_CALL(#function, device);                                             \
    if (out == nullptr) return kInvalidArgument;                                \
    if (which != (wanted)) return kNotSupported;                                \
    *out = static_cast<unsigned>(Number(index, key));                           \
    return kSuccess;                                                            \
  }

DEVICE_SELECTED(nvmlDeviceGetTemperatureThreshold, 1, "temperature_threshold")
DEVICE_SELECTED(nvmlDeviceGetTemperature, 0, "temperature")
DEVICE_SELECTED(nvmlDeviceGetClockInfo, 1, "sm_clock")

FAKE_NVML_EXPORT int nvmlDeviceGetPcieThroughput(void* device, int counter, unsigned* out) {
  DEVICE_CALL("nvmlDeviceGetPcieThroughput", device);
  if (out == nullptr) return kInvalidArgument;
  if (counter == 0) {
    *out = static_cast<unsigned>(Number(index, "pcie_tx"));
  } else if (counter == 1) {
    *out = static_cast<unsigned>(Number(index, "pcie_rx"));
  } else {
    return kInvalidArgument;
  }
  return kSuccess;
}

FAKE_NVML_EXPORT int nvmlDeviceGetCudaComputeCapability(void* device, int* major, int* minor) {
  DEVICE_CALL("nvmlDeviceGetCudaComputeCapability", device);
  if (major == nullptr || minor == nullptr) return kInvalidArgument;
  *major = static_cast<int>(Number(index, "cuda_major"));
  *minor = static_cast<int>(Number(index, "cuda_minor"));
  return kSuccess;
}

FAKE_NVML_EXPORT int nvmlSystemGetCudaDriverVersion_v2(int* version) {
  SYSTEM_CALL("nvmlSystemGetCudaDriverVersion_v2");
  if (version == nullptr) return kInvalidArgument;
  *version = static_cast<int>(Number(-1, "cuda_driver_version"));
  return kSuccess;
}

FAKE_NVML_EXPORT int nvmlSystemGetDriverVersion(char* out, unsigned length) {
  SYSTEM_CALL("nvmlSystemGetDriverVersion");
  return CopyText(-1, "driver_version", out, length);
}

FAKE_NVML_EXPORT int nvmlDeviceGetPciInfo_v3(void* device, PciInfo* info) {
  DEVICE_CALL("nvmlDeviceGetPciInfo_v3", device);
  if (info == nullptr) return kInvalidArgument;
  std::memset(info, 0, sizeof *info);
  std::string bus_id;
  auto it = g_state.texts.find({index, "bus_id"});
  if (it != g_state.texts.end()) bus_id = it->second;
  // A 32-character bus id fills the field with no terminating NUL.
  std::memcpy(info->busId, bus_id.data(), bus_id.size() < 32 ? bus_id.size() : 32);
  std::memcpy(info->busIdLegacy, bus_id.data(), bus_id.size() < 15 ? bus_id.size() : 15);
  info->bus = static_cast<unsigned>(index + 1);
  return kSuccess;
}

FAKE_NVML_EXPORT int nvmlDeviceGetUtilizationRates(void* device, Utilization* out) {
  DEVICE_CALL("nvmlDeviceGetUtilizationRates", device);
  MeetOtherDevices(lock, index);
  if (out == nullptr) return kInvalidArgument;
  out->gpu = static_cast<unsigned>(Number(index, "gpu_util"));
  out->memory = static_cast<unsigned>(Number(index, "memory_util"));
  return kSuccess;
}

#define DEVICE_CODEC(function, key)                                                  \
  FAKE_NVML_EXPORT int function(void* device, unsigned* util, unsigned* period_us) { \
    DEVICE_CALL(#function, device);                                                  \
    if (util == nullptr || period_us == nullptr) return kInvalidArgument;            \
    *util = static_cast<unsigned>(Number(index, key));                               \
    *period_us = 167000;                                                             \
    return kSuccess;                                                                 \
  }

DEVICE_CODEC(nvmlDeviceGetEncoderUtilization, "encoder_util")
DEVICE_CODEC(nvmlDeviceGetDecoderUtilization, "decoder_util")

FAKE_NVML_EXPORT int nvmlDeviceGetMemoryInfo_v2(void* device, MemoryV2* out) {
  DEVICE_CALL("nvmlDeviceGetMemoryInfo_v2", device);
  if (out == nullptr) return kInvalidArgument;
  if (out->version != kMemoryV2Version) return kArgumentVersionMismatch;
  out->total = static_cast<unsigned long long>(Number(index, "memory_total"));
  out->reserved = static_cast<unsigned long long>(Number(index, "memory_reserved"));
  out->free = static_cast<unsigned long long>(Number(index, "memory_free"));
  out->used = static_cast<unsigned long long>(Number(index, "memory_used"));
  return kSuccess;
}

// ---------------------------------------------------------------------------
// The table from a script file (see the top of the file)
// ---------------------------------------------------------------------------

namespace {

void LoadScript() {
  const char* path = std::getenv("VESTRO_FAKE_NVML_SCRIPT");
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb) || verb[0] == '#') continue;
    if (verb == "count") {
      unsigned n = 0;
      if (words >> n) fake_nvml_set_device_count(n);
      continue;
    }
    int device = 0;
    std::string key;
    if (!(words >> device >> key)) continue;
    if (verb == "value") {
      long long v = 0;
      if (words >> v) fake_nvml_set_value(device, key.c_str(), v);
    } else if (verb == "error") {
      int code = 0;
      if (words >> code) fake_nvml_set_error(device, key.c_str(), code);
    } else if (verb == "text") {
      std::string rest;
      std::getline(words >> std::ws, rest);
      fake_nvml_set_text(device, key.c_str(), rest.c_str());
    }
  }
}

}  // namespace
