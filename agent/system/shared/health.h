// The host's health record.
//
// Checks of the host (the multipath check today) set or clear a named
// component with a status and a reason. `ServerHealth::Set` folds every
// component into one overall status and a summary text and returns the
// document the checking collector sends as the host property
// "health_status". The record remembers whether a report with components was
// produced, so that the server is told once ("<name>: nothing to check") when
// the last component goes away; after that, and before any component ever
// existed, `Set` returns nothing.
//
// Status ranking: "ok" 0, "unknown" 1, "warning" 2, "error" 3; any other
// status ranks 0. The overall status is the first highest-ranked status in
// ascending component-name order, starting from "ok".
//
// JSON form: {"components":{name:{"reason":..,"status":..}},"data":..,
// "status":..}; `nlohmann::json(document)` and `SetJsonValue` give it.
//
// Thread safety: `ServerHealth` has its own lock, held for a whole `Set`
// call; any thread may call it. The document types are plain values.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vestro {

inline constexpr std::string_view kHealthOk = "ok";
inline constexpr std::string_view kHealthUnknown = "unknown";
inline constexpr std::string_view kHealthWarning = "warning";
inline constexpr std::string_view kHealthError = "error";

// Rank of a status; statuses outside the table rank as "ok" (0).
int HealthPriority(std::string_view status);

struct HealthComponent {
  std::string Status;  // "ok", "unknown", "warning" or "error"
  std::string Reason;

  bool operator==(const HealthComponent&) const = default;
};

struct HealthStatusProperty {
  std::string Status;  // overall status
  std::string Data;    // "<name>: <reason>" parts joined with "; "
  std::map<std::string, HealthComponent> Components;

  bool operator==(const HealthStatusProperty&) const = default;
};

void to_json(nlohmann::json& j, const HealthComponent& component);
void to_json(nlohmann::json& j, const HealthStatusProperty& property);

class ServerHealth {
 public:
  ServerHealth() = default;
  ServerHealth(const ServerHealth&) = delete;
  ServerHealth& operator=(const ServerHealth&) = delete;

  // Stores `component` under `name`, or removes `name` when it is nullopt,
  // and returns the document to send, or nothing when nothing is to be sent.
  std::optional<HealthStatusProperty> Set(const std::string& name,
                                          std::optional<HealthComponent> component);

 private:
  HealthStatusProperty BuildLocked() const;

  std::mutex mu_;
  std::map<std::string, HealthComponent> components_;
  bool sent_ = false;
};

}  // namespace vestro
