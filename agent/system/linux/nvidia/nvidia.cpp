/*
 * Binds NVML's C functions at run time and turns its queries into typed calls that give a value or
 * a return code. Init runs Load once, which opens the library and fills Table with function
 * pointers, and then calls the library's own init function. From then on a query checks the
 * initialized_ flag and its pointer in the table, calls through that pointer into a local, and
 * returns the local or the code. DeviceText, DeviceValue and DeviceSelected hold the call shapes
 * that repeat, while DeviceGetPciBusId and DeviceGetMemoryInfo even out records that differ
 * between library versions. A query made before a successful Init never touches the table, which
 * may not exist yet.
 */
#include "agent/system/linux/nvidia/nvidia.h"

#include <dlfcn.h>

#include <cstring>
#include <utility>

namespace vestro {
namespace {

// Enough room for every text NVML hands out (names, uuids, versions).
constexpr unsigned int kTextBufferSize = 256;

using Dev = NvmlDevice;
using InitFn = NvmlReturn (*)();
using ErrorStringFn = const char* (*)(NvmlReturn);
using CountFn = NvmlReturn (*)(unsigned int*);
using HandleFn = NvmlReturn (*)(unsigned int, Dev*);
using DeviceTextFn = NvmlReturn (*)(Dev, char*, unsigned int);
using SystemTextFn = NvmlReturn (*)(char*, unsigned int);
using DeviceIntFn = NvmlReturn (*)(Dev, int*);
using DeviceUintFn = NvmlReturn (*)(Dev, unsigned int*);
using DeviceSelectUintFn = NvmlReturn (*)(Dev, int, unsigned int*);
using CapabilityFn = NvmlReturn (*)(Dev, int*, int*);
using SystemIntFn = NvmlReturn (*)(int*);
using PciFn = NvmlReturn (*)(Dev, void*);
using UtilizationFn = NvmlReturn (*)(Dev, NvmlUtilization*);
using CodecFn = NvmlReturn (*)(Dev, unsigned int*, unsigned int*);
using MemoryFn = NvmlReturn (*)(Dev, void*);

// The unversioned memory record: total, free and used bytes.
struct NvmlMemoryV1 {
  // The library writes these fields by offset, so their order and widths must stay as they are.
  // Unlike NvmlMemoryV2, the record has neither a version nor a reserved field.
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

// The unversioned PCI record starts with a 16-character bus id.
constexpr std::size_t kLegacyBusIdSize = 16;

// The cast takes the caller's word for the signature: nothing checks that Fn fits the function
// behind the name, so an alias and its name must be changed together. A name the library lacks
// gives null, which the queries later report as function-not-found.
template <typename Fn>
Fn Resolve(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

// The first entry point of `names` the library has.
template <typename Fn>
Fn ResolveNewest(void* handle, std::initializer_list<const char*> names, int* version = nullptr) {
  // The version number comes from the place in the list: with three names a match on the first
  // gives 3, on the second 2 and on the last 1. So the names must run from newest to oldest with
  // no version left out.
  int v = static_cast<int>(names.size());
  for (const char* name : names) {
    if (Fn fn = Resolve<Fn>(handle, name)) {
      // Written only on a match; when none of the names resolves, the caller's variable keeps its
      // old value, which is 0 for pci_version and memory_version.
      if (version != nullptr) *version = v;
      return fn;
    }
    --v;
  }
  return nullptr;
}

// strnlen stops at the first NUL or at size, so a text that fills its field without a terminator
// is still read within bounds.
std::string TextOf(const char* buffer, std::size_t size) {
  return std::string(buffer, strnlen(buffer, size));
}

}  // namespace

// One pointer per entry point, null where the library lacks it. The header only declares this
// type, which is why the destructor has to be defined in a source file after this point:
// unique_ptr needs the complete type to delete it.
struct Nvml::Table {
  void* handle = nullptr;
  InitFn init = nullptr;
  ErrorStringFn error_string = nullptr;
  CountFn count = nullptr;
  HandleFn handle_by_index = nullptr;
  DeviceTextFn uuid = nullptr;
  DeviceTextFn name = nullptr;
  DeviceTextFn serial = nullptr;
  DeviceTextFn vbios = nullptr;
  DeviceIntFn brand = nullptr;
  DeviceUintFn architecture = nullptr;
  DeviceUintFn bus_type = nullptr;
  DeviceUintFn power_source = nullptr;
  DeviceIntFn compute_mode = nullptr;
  CapabilityFn cuda_capability = nullptr;
  SystemIntFn cuda_driver_version = nullptr;
  SystemTextFn driver_version = nullptr;
  DeviceUintFn num_fans = nullptr;
  DeviceUintFn max_pcie_gen = nullptr;
  DeviceUintFn max_pcie_width = nullptr;
  DeviceSelectUintFn temperature_threshold = nullptr;
  PciFn pci_info = nullptr;
  int pci_version = 0;  // 3: _v3, 2: _v2, 1: unversioned
  UtilizationFn utilization = nullptr;
  CodecFn encoder = nullptr;
  CodecFn decoder = nullptr;
  DeviceSelectUintFn temperature = nullptr;
  MemoryFn memory = nullptr;
  int memory_version = 0;  // 2: _v2, 1: unversioned
  DeviceUintFn power_usage = nullptr;
  DeviceUintFn power_limit = nullptr;
  DeviceSelectUintFn clock = nullptr;
  DeviceUintFn fan_speed = nullptr;
  DeviceUintFn curr_pcie_gen = nullptr;
  DeviceUintFn curr_pcie_width = nullptr;
  DeviceSelectUintFn pcie_throughput = nullptr;
};

// Only stores the name. A missing library therefore shows up as a return code from Init and not at
// construction.
Nvml::Nvml(std::string library) : library_(std::move(library)) {}

// The library handle is kept open on purpose: NVML is never shut down.
Nvml::~Nvml() = default;

// Runs under load_once_, so it may write table_ without a further lock. A missing query function
// does not fail the load; only the library itself and its init function are required.
NvmlReturn Nvml::Load() {
  // RTLD_NOW resolves the library's undefined symbols here, so a broken dependency fails this call
  // and not some later query. RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded
  // afterwards.
  void* handle = dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return kNvmlErrorLibraryNotFound;
  auto t = std::make_unique<Table>();
  t->handle = handle;
  t->init = ResolveNewest<InitFn>(handle, {"nvmlInit_v2", "nvmlInit"});
  t->error_string = Resolve<ErrorStringFn>(handle, "nvmlErrorString");
  t->count = ResolveNewest<CountFn>(handle, {"nvmlDeviceGetCount_v2", "nvmlDeviceGetCount"});
  t->handle_by_index = ResolveNewest<HandleFn>(
      handle, {"nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex"});
  t->uuid = Resolve<DeviceTextFn>(handle, "nvmlDeviceGetUUID");
  t->name = Resolve<DeviceTextFn>(handle, "nvmlDeviceGetName");
  t->serial = Resolve<DeviceTextFn>(handle, "nvmlDeviceGetSerial");
  t->vbios = Resolve<DeviceTextFn>(handle, "nvmlDeviceGetVbiosVersion");
  t->brand = Resolve<DeviceIntFn>(handle, "nvmlDeviceGetBrand");
  t->architecture = Resolve<DeviceUintFn>(handle, "nvmlDeviceGetArchitecture");
  t->bus_type = Resolve<DeviceUintFn>(handle, "nvmlDeviceGetBusType");
  t->power_source = Resolve<DeviceUintFn>(handle, "nvmlDeviceGetPowerSource");
  t->compute_mode = Resolve<DeviceIntFn>(handle, "nvmlDeviceGetComputeMode");
  t->cuda_capability = Resolve<CapabilityFn>(handle, "nvmlDeviceGetCudaComputeCapability");
  t->cuda_driver_version = ResolveNewest<SystemIntFn>(
      handle, {"nvmlSystemGetCudaDriverVersion_v2", "nvmlSystemGetCudaDriverVersion"});
  t->driver_version = Resolve<SystemTextFn>(handle, "nvmlSystemGetDriverVersion");
  t->num_fans = Resolve<DeviceUintFn>(handle, "nvmlDeviceGetNumFans");
  t->max_pcie_gen = Resolve<DeviceUintFn>(handle, "nvmlDeviceGetMaxPcieLinkGeneration");
  t->max_pcie_width = Resolve<DeviceUintFn>(handle, "nvmlDeviceGetMaxPcieLinkWidth");
  t->temperature_threshold =
      Resolve<DeviceSelectUintFn>(handle, "nvmlDeviceGetTemperatureThreshold");
  // pci_version records which variant was found, because DeviceGetPciBusId has to read the buffer
  // differently for the unversioned one.
  t->pci_info = ResolveNewest<PciFn>(
      handle, {"nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetPciInfo_v2", "nvmlDeviceGetPciInfo"},
      &t->pci_version);
  t->utilization = Resolve<UtilizationFn>(handle, "nvmlDeviceGetUtilizationRates");
  t->encoder = Resolve<CodecFn>(handle, "nvmlDeviceGetEncoderUtilization");
  t->decoder = Resolve<CodecFn>(handle, "nvmlDeviceGetDecoderUtilization");
  t->temperature = Resolve<DeviceSelectUintFn>(handle, "nvmlDeviceGetTemperature");
  // The two variants fill different structs, so DeviceGetMemoryInfo must know from memory_version
  // which one to pass.
  t->memory = ResolveNewest<MemoryFn>(
      handle, {"nvmlDeviceGetMemoryInfo_v2", "nvmlDeviceGetMemoryInfo"}, &t->memory_version);
  t->power_usage = Resolve<DeviceUintFn>(handle, "nvmlDeviceGetPowerUsage");
  t->power_limit = Resolve<DeviceUintFn>(handle, "nvmlDeviceGetPowerManagementLimit");
  t->clock = Resolve<DeviceSelectUintFn>(handle, "nvmlDeviceGetClockInfo");
  t->fan_speed = Resolve<DeviceUintFn>(handle, "nvmlDeviceGetFanSpeed");
  t->curr_pcie_gen = Resolve<DeviceUintFn>(handle, "nvmlDeviceGetCurrPcieLinkGeneration");
  t->curr_pcie_width = Resolve<DeviceUintFn>(handle, "nvmlDeviceGetCurrPcieLinkWidth");
  t->pcie_throughput = Resolve<DeviceSelectUintFn>(handle, "nvmlDeviceGetPcieThroughput");
  // The table is kept even when init is missing, so ErrorString can still ask the library for its
  // text. No query can use it in that case, since initialized_ stays false.
  table_ = std::move(t);
  return table_->init == nullptr ? kNvmlErrorFunctionNotFound : kNvmlSuccess;
}

// May be called again: the load result is reused, but the library's init function runs on each
// call that gets past the load check.
NvmlReturn Nvml::Init() {
  // Callers that arrive during the load wait here until it has finished, so load_result_ and
  // table_ are set when they go on. The result is final for this object: a library installed later
  // is not picked up.
  std::call_once(load_once_, [this] { load_result_ = Load(); });
  // Past this line table_ and its init pointer are both known to be non-null.
  if (load_result_ != kNvmlSuccess) return load_result_;
  std::lock_guard lock(init_mu_);
  NvmlReturn rc = table_->init();
  // Set after table_ is filled and NVML is up, and the flag is atomic, so a thread that reads true
  // also sees the finished table. It is not cleared again, even if a later Init returns an error.
  if (rc == kNvmlSuccess) initialized_ = true;
  return rc;
}

// Works without a successful Init: it needs only a loaded table, and falls back to fixed texts
// when there is none.
std::string Nvml::ErrorString(NvmlReturn code) const {
  if (table_ != nullptr && table_->error_string != nullptr) {
    // The library's text is copied into the returned string. A null text falls through to the
    // switch below.
    if (const char* text = table_->error_string(code)) return text;
  }
  // No library to ask: the loader's own failures.
  switch (code) {
    case kNvmlErrorLibraryNotFound:
      return "ERROR_LIBRARY_NOT_FOUND";
    case kNvmlErrorFunctionNotFound:
      return "ERROR_FUNCTION_NOT_FOUND";
    case kNvmlErrorUninitialized:
      return "ERROR_UNINITIALIZED";
    default:
      return "ERROR_UNKNOWN";
  }
}

// Each call: fail as uninitialised before a successful Init, as
// function-not-found when the library lacks the entry point.
#define VESTRO_NVML_CALL(member)                                 \
  if (!initialized_) return std::unexpected(kNvmlErrorUninitialized); \
  if (table_->member == nullptr) return std::unexpected(kNvmlErrorFunctionNotFound)

// Evaluates expr once and, on failure, returns its code from the enclosing method, so it fits only
// in functions that return an NvmlResult. The scope of rc_ ends with the if, which lets a method
// use the macro more than once.
#define VESTRO_NVML_CHECK(expr)                  \
  if (NvmlReturn rc_ = (expr); rc_ != kNvmlSuccess) return std::unexpected(rc_)

NvmlResult<unsigned int> Nvml::DeviceGetCount() const {
  VESTRO_NVML_CALL(count);
  unsigned int n = 0;
  VESTRO_NVML_CHECK(table_->count(&n));
  return n;
}

NvmlResult<NvmlDevice> Nvml::DeviceGetHandleByIndex(unsigned int index) const {
  VESTRO_NVML_CALL(handle_by_index);
  // On failure the check below returns the code, so this null is not handed out as a device.
  NvmlDevice device = nullptr;
  VESTRO_NVML_CHECK(table_->handle_by_index(index, &device));
  return device;
}

namespace {

// For calls that fill a caller's buffer. The size passed to the library and the size given to
// TextOf are the same 256 bytes. The callers have already checked fn for null, as they have for
// the two helpers below.
NvmlResult<std::string> DeviceText(DeviceTextFn fn, NvmlDevice device) {
  char buffer[kTextBufferSize] = {};
  if (NvmlReturn rc = fn(device, buffer, kTextBufferSize); rc != kNvmlSuccess) {
    return std::unexpected(rc);
  }
  return TextOf(buffer, sizeof buffer);
}

// For calls with a single output. T is named by the caller and must be the type Fn writes through
// its pointer: int for the brand and compute mode, unsigned int for the plain counters,
// NvmlUtilization for the rates.
template <typename T, typename Fn>
NvmlResult<T> DeviceValue(Fn fn, NvmlDevice device) {
  T value{};
  if (NvmlReturn rc = fn(device, &value); rc != kNvmlSuccess) return std::unexpected(rc);
  return value;
}

// For calls that take a selector between the device and the output, such as a sensor, a clock or a
// PCIe counter. The selector is passed on unchecked, so a bad one comes back as whatever code the
// library returns.
NvmlResult<unsigned int> DeviceSelected(DeviceSelectUintFn fn, NvmlDevice device, int which) {
  unsigned int value = 0;
  if (NvmlReturn rc = fn(device, which, &value); rc != kNvmlSuccess) return std::unexpected(rc);
  return value;
}

}  // namespace

NvmlResult<std::string> Nvml::DeviceGetUUID(NvmlDevice device) const {
  VESTRO_NVML_CALL(uuid);
  return DeviceText(table_->uuid, device);
}

NvmlResult<std::string> Nvml::DeviceGetName(NvmlDevice device) const {
  VESTRO_NVML_CALL(name);
  return DeviceText(table_->name, device);
}

NvmlResult<std::string> Nvml::DeviceGetSerial(NvmlDevice device) const {
  VESTRO_NVML_CALL(serial);
  return DeviceText(table_->serial, device);
}

NvmlResult<std::string> Nvml::DeviceGetVbiosVersion(NvmlDevice device) const {
  VESTRO_NVML_CALL(vbios);
  return DeviceText(table_->vbios, device);
}

NvmlResult<int> Nvml::DeviceGetBrand(NvmlDevice device) const {
  VESTRO_NVML_CALL(brand);
  return DeviceValue<int>(table_->brand, device);
}

// The code is passed on as it is. An unknown architecture can arrive as a successful result with
// all 32 bits set, so callers have to compare it with kNvmlArchitectureUnknown as well as check
// for an error.
NvmlResult<uint32_t> Nvml::DeviceGetArchitecture(NvmlDevice device) const {
  VESTRO_NVML_CALL(architecture);
  return DeviceValue<unsigned int>(table_->architecture, device);
}

NvmlResult<uint32_t> Nvml::DeviceGetBusType(NvmlDevice device) const {
  VESTRO_NVML_CALL(bus_type);
  return DeviceValue<unsigned int>(table_->bus_type, device);
}

NvmlResult<uint32_t> Nvml::DeviceGetPowerSource(NvmlDevice device) const {
  VESTRO_NVML_CALL(power_source);
  return DeviceValue<unsigned int>(table_->power_source, device);
}

NvmlResult<int> Nvml::DeviceGetComputeMode(NvmlDevice device) const {
  VESTRO_NVML_CALL(compute_mode);
  return DeviceValue<int>(table_->compute_mode, device);
}

NvmlResult<Nvml::CudaCapability> Nvml::DeviceGetCudaComputeCapability(NvmlDevice device) const {
  VESTRO_NVML_CALL(cuda_capability);
  // Both numbers come from one call, so they are returned together or not at all.
  CudaCapability c;
  VESTRO_NVML_CHECK(table_->cuda_capability(device, &c.major, &c.minor));
  return c;
}

// Asks about the system and not a device, so it takes no handle. The number packs major and minor:
// 12040 stands for 12.4, which CudaDriverVersionText unpacks.
NvmlResult<int> Nvml::SystemGetCudaDriverVersion() const {
  VESTRO_NVML_CALL(cuda_driver_version);
  int version = 0;
  VESTRO_NVML_CHECK(table_->cuda_driver_version(&version));
  return version;
}

NvmlResult<std::string> Nvml::SystemGetDriverVersion() const {
  VESTRO_NVML_CALL(driver_version);
  // DeviceText cannot be used here, as this function has no device argument; the buffer is handled
  // the same way.
  char buffer[kTextBufferSize] = {};
  VESTRO_NVML_CHECK(table_->driver_version(buffer, kTextBufferSize));
  return TextOf(buffer, sizeof buffer);
}

NvmlResult<unsigned int> Nvml::DeviceGetNumFans(NvmlDevice device) const {
  VESTRO_NVML_CALL(num_fans);
  return DeviceValue<unsigned int>(table_->num_fans, device);
}

NvmlResult<unsigned int> Nvml::DeviceGetMaxPcieLinkGeneration(NvmlDevice device) const {
  VESTRO_NVML_CALL(max_pcie_gen);
  return DeviceValue<unsigned int>(table_->max_pcie_gen, device);
}

NvmlResult<unsigned int> Nvml::DeviceGetMaxPcieLinkWidth(NvmlDevice device) const {
  VESTRO_NVML_CALL(max_pcie_width);
  return DeviceValue<unsigned int>(table_->max_pcie_width, device);
}

NvmlResult<unsigned int> Nvml::DeviceGetTemperatureThreshold(NvmlDevice device,
                                                             int threshold) const {
  VESTRO_NVML_CALL(temperature_threshold);
  return DeviceSelected(table_->temperature_threshold, device, threshold);
}

NvmlResult<std::string> Nvml::DeviceGetPciBusId(NvmlDevice device) const {
  VESTRO_NVML_CALL(pci_info);
  // Room for the largest record any version fills, zeroed so that an
  // unterminated text still ends inside the buffer.
  alignas(NvmlPciInfo) unsigned char buffer[sizeof(NvmlPciInfo) + 64] = {};
  VESTRO_NVML_CHECK(table_->pci_info(device, buffer));
  // The unversioned record is read straight from its first 16 bytes, since the longer busId field
  // lies beyond what that variant fills.
  if (table_->pci_version == 1) {
    return TextOf(reinterpret_cast<const char*>(buffer), kLegacyBusIdSize);
  }
  NvmlPciInfo info;
  // Copying the bytes into a real NvmlPciInfo avoids reading the raw buffer through a pointer to
  // another type.
  std::memcpy(&info, buffer, sizeof info);
  return TextOf(info.busId, sizeof info.busId);
}

NvmlResult<NvmlUtilization> Nvml::DeviceGetUtilizationRates(NvmlDevice device) const {
  VESTRO_NVML_CALL(utilization);
  return DeviceValue<NvmlUtilization>(table_->utilization, device);
}

NvmlResult<unsigned int> Nvml::DeviceGetEncoderUtilization(NvmlDevice device) const {
  VESTRO_NVML_CALL(encoder);
  unsigned int util = 0;
  // The library insists on an output for the sampling period; the value is dropped.
  unsigned int period_us = 0;
  VESTRO_NVML_CHECK(table_->encoder(device, &util, &period_us));
  return util;
}

NvmlResult<unsigned int> Nvml::DeviceGetDecoderUtilization(NvmlDevice device) const {
  VESTRO_NVML_CALL(decoder);
  unsigned int util = 0;
  unsigned int period_us = 0;
  VESTRO_NVML_CHECK(table_->decoder(device, &util, &period_us));
  return util;
}

NvmlResult<unsigned int> Nvml::DeviceGetTemperature(NvmlDevice device, int sensor) const {
  VESTRO_NVML_CALL(temperature);
  return DeviceSelected(table_->temperature, device, sensor);
}

// Gives the same record whichever variant the library has, so callers need not know the version.
NvmlResult<NvmlMemoryV2> Nvml::DeviceGetMemoryInfo(NvmlDevice device) const {
  VESTRO_NVML_CALL(memory);
  if (table_->memory_version == 2) {
    NvmlMemoryV2 memory;
    // Must be set before the call, because the library reads the struct's size and version from
    // it. With a 40-byte record the value is 40 + 2 x 16777216 = 33554472.
    memory.version = kNvmlMemoryV2Version;
    VESTRO_NVML_CHECK(table_->memory(device, &memory));
    return memory;
  }
  NvmlMemoryV1 old{};
  VESTRO_NVML_CHECK(table_->memory(device, &old));
  NvmlMemoryV2 memory;
  // The fields are copied by name because the two layouts differ. The older record has no reserved
  // figure, so reserved keeps its default of 0, and so does version.
  memory.total = old.total;
  memory.free = old.free;
  memory.used = old.used;
  return memory;
}

// The value stays in milliwatts, for example 250000 for 250 W; turning it into watts is left to
// the caller.
NvmlResult<unsigned int> Nvml::DeviceGetPowerUsage(NvmlDevice device) const {
  VESTRO_NVML_CALL(power_usage);
  return DeviceValue<unsigned int>(table_->power_usage, device);
}

NvmlResult<unsigned int> Nvml::DeviceGetPowerManagementLimit(NvmlDevice device) const {
  VESTRO_NVML_CALL(power_limit);
  return DeviceValue<unsigned int>(table_->power_limit, device);
}

NvmlResult<unsigned int> Nvml::DeviceGetClockInfo(NvmlDevice device, int clock) const {
  VESTRO_NVML_CALL(clock);
  return DeviceSelected(table_->clock, device, clock);
}

NvmlResult<unsigned int> Nvml::DeviceGetFanSpeed(NvmlDevice device) const {
  VESTRO_NVML_CALL(fan_speed);
  return DeviceValue<unsigned int>(table_->fan_speed, device);
}

NvmlResult<unsigned int> Nvml::DeviceGetCurrPcieLinkGeneration(NvmlDevice device) const {
  VESTRO_NVML_CALL(curr_pcie_gen);
  return DeviceValue<unsigned int>(table_->curr_pcie_gen, device);
}

NvmlResult<unsigned int> Nvml::DeviceGetCurrPcieLinkWidth(NvmlDevice device) const {
  VESTRO_NVML_CALL(curr_pcie_width);
  return DeviceValue<unsigned int>(table_->curr_pcie_width, device);
}

// One call reads one direction: kNvmlPcieCounterTx or kNvmlPcieCounterRx. The figure is returned
// in KB/s, before the shift that PcieThroughputUnits applies.
NvmlResult<unsigned int> Nvml::DeviceGetPcieThroughput(NvmlDevice device, int counter) const {
  VESTRO_NVML_CALL(pcie_throughput);
  return DeviceSelected(table_->pcie_throughput, device, counter);
}

#undef VESTRO_NVML_CALL
#undef VESTRO_NVML_CHECK

}  // namespace vestro
