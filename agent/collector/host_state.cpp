/*
 * Keeps two WWN lists behind one mutex and returns copies, so a reader never holds a reference
 * into a list that a later setter replaces.
 */
#include "agent/collector/host_state.h"

#include <unordered_set>

namespace vestro {

std::vector<std::string> MergeWWNs(const std::vector<std::string>& first,
                                   const std::vector<std::string>& second) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&first, &second}) {
    for (const std::string& wwn : *list) {
      // `insert` reports false for a WWN already seen, so {a, "", b} and {b, c} give {a, b, c}.
      if (wwn.empty() || !seen.insert(wwn).second) continue;
      out.push_back(wwn);
    }
  }
  return out;
}

void HostState::SetDiskWWNs(std::vector<std::string> wwns) {
  std::lock_guard lock(mu_);
  disk_wwns_ = std::move(wwns);
}

std::vector<std::string> HostState::GetDiskWWNs() const {
  std::lock_guard lock(mu_);
  return disk_wwns_;
}

void HostState::SetLVMWWNs(std::vector<std::string> wwns) {
  std::lock_guard lock(mu_);
  lvm_wwns_ = std::move(wwns);
}

std::vector<std::string> HostState::GetLVMWWNs() const {
  std::lock_guard lock(mu_);
  return lvm_wwns_;
}

std::vector<std::string> HostState::GetWWNs() const {
  std::lock_guard lock(mu_);
  // One lock spans both lists, so no setter gets in between.
  return MergeWWNs(disk_wwns_, lvm_wwns_);
}

}  // namespace vestro
