/*
 * Keeps the named health components of the host and folds them into one document on each change.
 * Set does the update and the fold under a single lock, so a returned document matches the
 * components as that call left them.
 */
#include "agent/system/shared/health.h"

#include <array>
#include <utility>

namespace vestro {

namespace {
struct Rank {
  std::string_view status;
  int priority;
};
constexpr std::array<Rank, 4> kRanking = {{
    {kHealthOk, 0},
    {kHealthUnknown, 1},
    {kHealthWarning, 2},
    {kHealthError, 3},
}};
}  // namespace

int HealthPriority(std::string_view status) {
  for (const Rank& rank : kRanking) {
    if (rank.status == status) return rank.priority;
  }
  return 0;
}

void to_json(nlohmann::json& j, const HealthComponent& component) {
  j = nlohmann::json{{"status", component.Status}, {"reason", component.Reason}};
}

void to_json(nlohmann::json& j, const HealthStatusProperty& property) {
  // Starts as an object so that a property without components is written as {} and not as null.
  nlohmann::json components = nlohmann::json::object();
  for (const auto& [name, component] : property.Components) components[name] = component;
  j = nlohmann::json{
      {"status", property.Status}, {"data", property.Data}, {"components", std::move(components)}};
}

std::optional<HealthStatusProperty> ServerHealth::Set(const std::string& name,
                                                      std::optional<HealthComponent> component) {
  std::lock_guard<std::mutex> lock(mu_);
  if (component.has_value()) {
    components_[name] = std::move(*component);
  } else {
    components_.erase(name);
  }
  if (!components_.empty()) {
    sent_ = true;
    return BuildLocked();
  }
  // Setting a component, clearing it and clearing it again gives a document, then the closing "ok"
  // document, then nothing.
  if (!sent_) return std::nullopt;
  sent_ = false;
  HealthStatusProperty done;
  done.Status = std::string(kHealthOk);
  done.Data = name + ": nothing to check";
  return done;
}

HealthStatusProperty ServerHealth::BuildLocked() const {
  // std::map iterates in ascending byte order of the names.
  HealthStatusProperty doc;
  doc.Status = std::string(kHealthOk);
  int best = HealthPriority(doc.Status);
  for (const auto& [name, component] : components_) {
    doc.Components.emplace(name, component);
    if (!doc.Data.empty()) doc.Data += "; ";
    doc.Data += name;
    doc.Data += ": ";
    doc.Data += component.Reason;
    int priority = HealthPriority(component.Status);
    // Strictly greater, so among equal ranks the first name wins. An unlisted status ranks 0 and
    // cannot replace "ok", though its reason still appears in Data.
    if (priority > best) {
      best = priority;
      doc.Status = component.Status;
    }
  }
  return doc;
}

}  // namespace vestro
