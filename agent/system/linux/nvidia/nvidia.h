// The NVIDIA Management Library (NVML), bound at run time.
//
// `Nvml` opens the vendor library with dlopen (by default
// "libnvidia-ml.so.1", found the usual way through the dynamic loader; tests
// pass the absolute path of a fake) and resolves the few entry points the GPU
// collector needs into a table of function pointers. Where the library offers
// several versions of a call, the newest one present is taken
// (`nvmlInit_v2` before `nvmlInit`, `nvmlDeviceGetCount_v2` and
// `nvmlDeviceGetHandleByIndex_v2` before the unversioned ones,
// `nvmlDeviceGetPciInfo_v3` before `_v2` and the unversioned one,
// `nvmlDeviceGetMemoryInfo_v2` before `nvmlDeviceGetMemoryInfo`,
// `nvmlSystemGetCudaDriverVersion_v2` before `nvmlSystemGetCudaDriverVersion`).
//
// Every call returns the value or NVML's return code (0 is success);
// `ErrorString` turns a code into NVML's text. When the library cannot be
// opened, `Init` fails with `kNvmlErrorLibraryNotFound`, whose text is
// "ERROR_LIBRARY_NOT_FOUND"; a call whose entry point the library lacks fails
// with `kNvmlErrorFunctionNotFound` ("ERROR_FUNCTION_NOT_FOUND"). Calls made
// before a successful `Init` fail with `kNvmlErrorUninitialized`.
//
// The types below are this program's own declarations of the few NVML
// records it reads, laid out the way the library fills them.
//
// Ownership: the library stays loaded for the life of the process and NVML is
// never shut down. Thread safety: `Init` may race with itself (the first
// caller loads); every other call may be made from any number of threads once
// `Init` has returned, since NVML itself is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace vestro {

inline constexpr char kNvmlLibraryName[] = "libnvidia-ml.so.1";

using NvmlReturn = int;
inline constexpr NvmlReturn kNvmlSuccess = 0;
inline constexpr NvmlReturn kNvmlErrorUninitialized = 1;
inline constexpr NvmlReturn kNvmlErrorInvalidArgument = 2;
inline constexpr NvmlReturn kNvmlErrorNotSupported = 3;
inline constexpr NvmlReturn kNvmlErrorLibraryNotFound = 12;
inline constexpr NvmlReturn kNvmlErrorFunctionNotFound = 13;
inline constexpr NvmlReturn kNvmlErrorUnknown = 999;

// A GPU handle as NVML hands it out; null until a lookup succeeded.
struct NvmlDeviceRecord;
using NvmlDevice = NvmlDeviceRecord*;

// The unknown-architecture code: the 32-bit value with all bits set.
inline constexpr uint32_t kNvmlArchitectureUnknown = 0xffffffffu;

// Selector values of the calls that take one.
inline constexpr int kNvmlTemperatureGpu = 0;             // sensor: the GPU die
inline constexpr int kNvmlTemperatureThresholdSlowdown = 1;
inline constexpr int kNvmlClockSm = 1;
inline constexpr int kNvmlPcieCounterTx = 0;
inline constexpr int kNvmlPcieCounterRx = 1;

struct NvmlUtilization {
  unsigned int gpu = 0;     // percent
  unsigned int memory = 0;  // percent
};

// The versioned memory record (total, reserved, free and used bytes).
struct NvmlMemoryV2 {
  unsigned int version = 0;
  unsigned long long total = 0;
  unsigned long long reserved = 0;
  unsigned long long free = 0;
  unsigned long long used = 0;
};
inline constexpr unsigned int kNvmlMemoryV2Version =
    static_cast<unsigned int>(sizeof(NvmlMemoryV2)) | (2u << 24);

// The PCI record of `nvmlDeviceGetPciInfo_v3` and `_v2`.
struct NvmlPciInfo {
  char busIdLegacy[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int pciDeviceId;
  unsigned int pciSubSystemId;
  char busId[32];
};

template <typename T>
using NvmlResult = std::expected<T, NvmlReturn>;

class Nvml {
 public:
  // `library` is handed to dlopen as it stands: a bare name is searched on
  // the loader's path, a name with a slash is opened as that file.
  explicit Nvml(std::string library = kNvmlLibraryName);
  ~Nvml();
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;

  // Loads the library (once) and initialises NVML.
  NvmlReturn Init();
  // NVML's text for a return code.
  std::string ErrorString(NvmlReturn code) const;

  NvmlResult<unsigned int> DeviceGetCount() const;
  NvmlResult<NvmlDevice> DeviceGetHandleByIndex(unsigned int index) const;

  NvmlResult<std::string> DeviceGetUUID(NvmlDevice device) const;
  NvmlResult<std::string> DeviceGetName(NvmlDevice device) const;
  NvmlResult<std::string> DeviceGetSerial(NvmlDevice device) const;
  NvmlResult<std::string> DeviceGetVbiosVersion(NvmlDevice device) const;
  NvmlResult<int> DeviceGetBrand(NvmlDevice device) const;
  NvmlResult<uint32_t> DeviceGetArchitecture(NvmlDevice device) const;
  NvmlResult<uint32_t> DeviceGetBusType(NvmlDevice device) const;
  NvmlResult<uint32_t> DeviceGetPowerSource(NvmlDevice device) const;
  NvmlResult<int> DeviceGetComputeMode(NvmlDevice device) const;
  struct CudaCapability {
    int major = 0;
    int minor = 0;
  };
  NvmlResult<CudaCapability> DeviceGetCudaComputeCapability(NvmlDevice device) const;
  NvmlResult<int> SystemGetCudaDriverVersion() const;
  NvmlResult<std::string> SystemGetDriverVersion() const;
  NvmlResult<unsigned int> DeviceGetNumFans(NvmlDevice device) const;
  NvmlResult<unsigned int> DeviceGetMaxPcieLinkGeneration(NvmlDevice device) const;
  NvmlResult<unsigned int> DeviceGetMaxPcieLinkWidth(NvmlDevice device) const;
  NvmlResult<unsigned int> DeviceGetTemperatureThreshold(NvmlDevice device, int threshold) const;
  // The bus id text (up to its first NUL, at most 32 characters).
  NvmlResult<std::string> DeviceGetPciBusId(NvmlDevice device) const;

  NvmlResult<NvmlUtilization> DeviceGetUtilizationRates(NvmlDevice device) const;
  NvmlResult<unsigned int> DeviceGetEncoderUtilization(NvmlDevice device) const;
  NvmlResult<unsigned int> DeviceGetDecoderUtilization(NvmlDevice device) const;
  NvmlResult<unsigned int> DeviceGetTemperature(NvmlDevice device, int sensor) const;
  NvmlResult<NvmlMemoryV2> DeviceGetMemoryInfo(NvmlDevice device) const;
  NvmlResult<unsigned int> DeviceGetPowerUsage(NvmlDevice device) const;            // mW
  NvmlResult<unsigned int> DeviceGetPowerManagementLimit(NvmlDevice device) const;  // mW
  NvmlResult<unsigned int> DeviceGetClockInfo(NvmlDevice device, int clock) const;  // MHz
  NvmlResult<unsigned int> DeviceGetFanSpeed(NvmlDevice device) const;
  NvmlResult<unsigned int> DeviceGetCurrPcieLinkGeneration(NvmlDevice device) const;
  NvmlResult<unsigned int> DeviceGetCurrPcieLinkWidth(NvmlDevice device) const;
  NvmlResult<unsigned int> DeviceGetPcieThroughput(NvmlDevice device, int counter) const;  // KB/s

  const std::string& library() const { return library_; }

 private:
  struct Table;

  // Opens the library and fills the table; the code of the failure.
  NvmlReturn Load();

  std::string library_;
  std::once_flag load_once_;
  NvmlReturn load_result_ = kNvmlErrorUninitialized;
  std::unique_ptr<Table> table_;
  std::atomic<bool> initialized_ = false;
  std::mutex init_mu_;
};

}  // namespace vestro
