// The engine's plan: which encode groups serve the viewers, from their
// requests, the grouping settings, the host's codecs and each group
// encoder's measured load. Also the grouping settings the plan was made
// with, so a change of them is noticed.
//
// Called with the registry lock held. The plan lock and the loads lock are
// taken inside it (plan before loads); no sink or encoder is called here.
#pragma once

#include "screen_engine/client_registry.h"
#include "screen_engine/groups.h"
#include "screen_engine/keyframe_gates.h"
#include "screen_engine/orchestrator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace talvenor::settings {
struct AppSettings;
}

namespace talvenor::screen_engine {

class Planner {
 public:
  using Settings = std::function<std::shared_ptr<const settings::AppSettings>()>;

  explicit Planner(Settings settings) : settings_(std::move(settings)) {}

  // Plans `clients` (the registry's map, under its lock), sets each client's
  // group, keeps the gates of exactly the planned groups and stores the plan.
  groups::Plan replan(ClientRegistry::ClientMap& clients, const orchestrator::HostList& host,
                      KeyframeGates& gates);
  groups::Plan plan() const;
  // No plan and no loads: the last viewer left.
  void clear();

  void report_load(const groups::GroupKey& key, std::uint64_t average_ms);
  groups::KeyMap<std::uint64_t> loads() const;

  // The four grouping settings as "{}|{}|{}|{}".
  static std::string strategy_signature_of(const settings::AppSettings& settings);
  std::string strategy_signature() const;
  // Stores the signature of `settings`; true when it differs from the last
  // plan's (a first signature is only stored).
  bool strategy_changed(const settings::AppSettings& settings);

 private:
  Settings settings_;
  mutable std::mutex plan_mutex_;
  groups::Plan plan_;
  mutable std::mutex loads_mutex_;
  groups::KeyMap<std::uint64_t> loads_;
  mutable std::mutex signature_mutex_;
  std::string strategy_signature_;
};

}  // namespace talvenor::screen_engine
