/*
 * Holds one path per root, starting from the real ones and replaced by non-empty environment
 * values. Resolve picks the root whose default path starts the given one and passes the remainder
 * to Join, which the per-root accessors call directly.
 */
#include "agent/utils/host_paths.h"

#include <cstdlib>

namespace vestro {

namespace {
// Both arrays are indexed by Root, so their order must follow the enum.
constexpr std::array<std::string_view, HostPaths::kRootCount> kDefaults = {
    "/proc", "/sys", "/dev", "/etc", "/var", "/run", "/"};
constexpr std::array<const char*, HostPaths::kRootCount> kVariables = {
    "HOST_PROC", "HOST_SYS", "HOST_DEV", "HOST_ETC", "HOST_VAR", "HOST_RUN", "HOST_ROOT"};
}  // namespace

HostPaths::HostPaths() {
  for (int i = 0; i < kRootCount; ++i) roots_[i] = std::string(kDefaults[i]);
}

HostPaths HostPaths::FromEnvironment() {
  HostPaths paths;
  for (int i = 0; i < kRootCount; ++i) {
    const char* value = std::getenv(kVariables[i]);
    if (value != nullptr && *value != '\0') paths.roots_[i] = value;
  }
  return paths;
}

HostPaths& HostPaths::With(Root root, std::string path) {
  roots_[root] = std::move(path);
  return *this;
}

std::string HostPaths::Join(Root root, std::string_view rel) const {
  std::string out = roots_[root];
  if (rel.empty()) return out;
  while (!out.empty() && out.back() == '/') out.pop_back();
  // The root "/" has been stripped to nothing by now, so "/mnt" comes out as "/mnt", not "//mnt".
  if (rel.front() != '/') out += '/';
  out += rel;
  return out;
}

std::string HostPaths::Resolve(std::string_view path) const {
  for (int i = 0; i < kHostRoot; ++i) {
    std::string_view prefix = kDefaults[i];
    if (path.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = path.substr(prefix.size());
    // "/devices" starts with "/dev" but leaves "ices", so it is not under that root.
    if (!rest.empty() && rest.front() != '/') continue;
    return Join(static_cast<Root>(i), rest);
  }
  return std::string(path);
}

bool HostPaths::ProcMoved() const { return roots_[kProc] != kDefaults[kProc]; }

const HostPaths& DefaultHostPaths() {
  static const HostPaths paths = HostPaths::FromEnvironment();
  return paths;
}

}  // namespace vestro
