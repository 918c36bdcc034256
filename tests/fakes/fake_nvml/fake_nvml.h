// Test-side handle on the fake NVML library (fake_nvml.cpp, built as
// libnvidia-ml.so.1 under the build tree's tests/fakes/).
//
// `FakeNvml` opens the same file the collector under test loads, so both
// share the fake's state, and forwards to its fake_nvml_* controls. The
// library is found through the environment variable VESTRO_FAKE_NVML, else
// next to the test program as fakes/libnvidia-ml.so.1. `available()` is false
// (and `error()` says why) when it is not there.
//
// Device -1 addresses the system-wide values and calls (nvmlInit_v2,
// nvmlDeviceGetCount_v2, nvmlSystemGet*). Keys of numbers: "brand",
// "architecture", "bus_type", "power_source", "compute_mode", "num_fans",
// "max_pcie_link_gen", "max_pcie_link_width", "temperature_threshold",
// "cuda_major", "cuda_minor", "cuda_driver_version" (-1), "gpu_util",
// "memory_util", "encoder_util", "decoder_util", "temperature",
// "memory_total", "memory_reserved", "memory_free", "memory_used",
// "power_usage", "power_limit" (mW), "sm_clock" (MHz), "fan_speed",
// "pcie_link_gen", "pcie_link_width", "pcie_tx", "pcie_rx" (KB/s). Keys of
// texts: "uuid", "name", "serial", "vbios_version", "bus_id",
// "driver_version" (-1). Errors are keyed by the NVML entry point name.
//
// Not thread-safe itself; the fake's controls are.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vestro::testing {

class FakeNvml {
 public:
  FakeNvml() : path_(DefaultPath()) {
    if (!std::filesystem::exists(path_)) {
      error_ = "fake NVML library not built: " + path_;
      return;
    }
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = dlerror();
      return;
    }
    reset_ = Sym<void (*)()>("fake_nvml_reset");
    count_ = Sym<void (*)(unsigned)>("fake_nvml_set_device_count");
    error_fn_ = Sym<void (*)(int, const char*, int)>("fake_nvml_set_error");
    value_ = Sym<void (*)(int, const char*, long long)>("fake_nvml_set_value");
    sequence_ = Sym<void (*)(int, const char*, const long long*, int)>("fake_nvml_set_sequence");
    text_ = Sym<void (*)(int, const char*, const char*)>("fake_nvml_set_text");
    calls_ = Sym<int (*)(int, const char*)>("fake_nvml_call_count");
    expect_overlap_ = Sym<void (*)(int)>("fake_nvml_expect_overlap");
    overlap_met_ = Sym<int (*)()>("fake_nvml_overlap_met");
    if (reset_ == nullptr || overlap_met_ == nullptr) {
      error_ = "fake NVML controls missing in " + path_;
      return;
    }
    reset_();
  }
  // The library stays loaded: the collector under test may still use it.
  ~FakeNvml() = default;
  FakeNvml(const FakeNvml&) = delete;
  FakeNvml& operator=(const FakeNvml&) = delete;

  bool available() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  void Reset() { reset_(); }
  void SetDeviceCount(unsigned n) { count_(n); }
  void SetError(int device, const std::string& function, int code) {
    error_fn_(device, function.c_str(), code);
  }
  void SetValue(int device, const std::string& key, long long v) { value_(device, key.c_str(), v); }
  void SetSequence(int device, const std::string& key, const std::vector<long long>& values) {
    sequence_(device, key.c_str(), values.data(), static_cast<int>(values.size()));
  }
  void SetText(int device, const std::string& key, const std::string& text) {
    text_(device, key.c_str(), text.c_str());
  }
  int CallCount(int device, const std::string& function) const {
    return calls_(device, function.c_str());
  }
  // Each GPU's first reading waits until `devices` GPUs have taken theirs.
  void ExpectOverlap(int devices) { expect_overlap_(devices); }
  bool OverlapMet() const { return overlap_met_() != 0; }

  static std::string DefaultPath() {
    if (const char* env = std::getenv("VESTRO_FAKE_NVML"); env != nullptr && *env != '\0') {
      return env;
    }
    char exe[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "fakes/libnvidia-ml.so.1";
    return (std::filesystem::path(std::string(exe, static_cast<std::size_t>(n))).parent_path() /
            "fakes" / "libnvidia-ml.so.1")
        .string();
  }

 private:
  template <typename Fn>
  Fn Sym(const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }

  std::string path_;
  std::string error_;
  void* handle_ = nullptr;
  void (*reset_)() = nullptr;
  void (*count_)(unsigned) = nullptr;
  void (*error_fn_)(int, const char*, int) = nullptr;
  void (*value_)(int, const char*, long long) = nullptr;
  void (*sequence_)(int, const char*, const long long*, int) = nullptr;
  void (*text_)(int, const char*, const char*) = nullptr;
  int (*calls_)(int, const char*) = nullptr;
  void (*expect_overlap_)(int) = nullptr;
  int (*overlap_met_)() = nullptr;
};

}  // namespace vestro::testing
