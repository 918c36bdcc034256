/*
 * Opens libcurl at run time, fills a static table of function pointers from it and initialises it
 * globally. Load tries the sonames in order, binds the entry points, then runs curl_global_init,
 * and gives out the table only when each step has worked. LoadCurl runs Load once under a
 * once_flag and keeps its result, success or error, for later callers.
 */
#include "agent/system/linux/docker/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace vestro {

namespace {

// The sonames Debian and other distributions ship libcurl 7/8 under.
constexpr const char* kSonames[] = {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl-nss.so.4"};

template <typename Fn>
bool Bind(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

Result<const CurlLibrary*> Load() {
  static CurlLibrary api;
  void* lib = nullptr;
  std::string reason;
  for (const char* soname : kSonames) {
    // RTLD_NOW resolves the library's own symbols here, so an unusable copy fails at this point
    // and not in the middle of a request.
    lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
    // Only the first failure is kept, so the error speaks of the first soname even when the later
    // ones failed for other reasons.
    if (reason.empty()) {
      const char* why = dlerror();
      reason = why != nullptr ? why : soname;
    }
  }
  if (lib == nullptr) return Fail("libcurl is not available: " + reason);
  // The library stays loaded for the life of the process.
  using GlobalInit = CURLcode (*)(long);
  GlobalInit global_init = nullptr;
  if (!Bind(lib, "curl_global_init", global_init) || !Bind(lib, "curl_easy_init", api.easy_init) ||
      !Bind(lib, "curl_easy_cleanup", api.easy_cleanup) ||
      !Bind(lib, "curl_easy_reset", api.easy_reset) ||
      !Bind(lib, "curl_easy_setopt", api.easy_setopt) ||
      !Bind(lib, "curl_easy_perform", api.easy_perform) ||
      !Bind(lib, "curl_easy_getinfo", api.easy_getinfo) ||
      !Bind(lib, "curl_easy_strerror", api.easy_strerror) ||
      !Bind(lib, "curl_multi_init", api.multi_init) ||
      !Bind(lib, "curl_multi_cleanup", api.multi_cleanup) ||
      !Bind(lib, "curl_multi_add_handle", api.multi_add_handle) ||
      !Bind(lib, "curl_multi_remove_handle", api.multi_remove_handle) ||
      !Bind(lib, "curl_multi_perform", api.multi_perform) ||
      !Bind(lib, "curl_multi_wait", api.multi_wait) ||
      !Bind(lib, "curl_multi_info_read", api.multi_info_read)) {
    return Fail("libcurl is not available: an entry point is missing");
  }
  // Comes after the binding because wording a failure needs easy_strerror.
  if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Fail(std::string("libcurl is not available: initialisation failed: ") +
                api.easy_strerror(code));
  }
  return &api;
}

}  // namespace

Result<const CurlLibrary*> LoadCurl() {
  static std::once_flag once;
  static Result<const CurlLibrary*> loaded = Fail("libcurl is not loaded");
  std::call_once(once, [] { loaded = Load(); });
  return loaded;
}

}  // namespace vestro
