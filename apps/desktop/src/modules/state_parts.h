// The parts of a modules::State, shared by the folder's files.
#pragma once

#include "modules/catalog_state.h"
#include "modules/monitor_control/backend.h"
#include "modules/monitor_control/hotkeys.h"
#include "modules/monitor_control/poller.h"
#include "modules/runtime.h"
#include "modules/runtime_state.h"
#include "modules/state.h"
#include "modules/vpn_module.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::modules {

// Shared: a call under way keeps the parts it started with.
struct Parts : std::enable_shared_from_this<Parts> {
  Parts();

  // Held only for short map work, never across an installer call, a network
  // request or a descriptor build.
  std::mutex states_mutex;
  std::map<std::string, runtime::ModuleState, std::less<>> states;

  std::mutex focus_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_focus;

  std::mutex values_mutex;
  std::map<std::string, nlohmann::json> values;

  std::mutex hooks_mutex;
  runtime::Hooks hooks;

  std::mutex pages_mutex;
  std::map<std::uint32_t, catalog::detail::PageEntry> pages;
  std::mutex items_mutex;
  std::map<std::string, catalog::detail::ItemEntry, std::less<>> items;
  std::mutex icons_mutex;
  std::map<std::string, std::string> icons;
  std::mutex attempts_mutex;
  std::set<std::string> attempts;

  std::mutex key_mutex;
  catalog::PublicKey store_key;

  // The monitor-control poller's. Lock order on every path: probes, bus,
  // cache, misses, timings, ceilings.
  monitor_control::Guarded<std::map<std::string, monitor_control::Readings>> cache;
  monitor_control::Guarded<std::map<std::string, std::uint32_t>> misses;
  monitor_control::Guarded<std::map<std::string, std::uint32_t>> timings;
  monitor_control::Guarded<monitor_control::ProbeMemory> probes;
  std::mutex bus;
  monitor_control::PollerSignal poller_signal;
  std::atomic<bool> poller_running{false};
  monitor_control::Guarded<std::shared_ptr<monitor_control::DisplayEnv>> display_env;
  monitor_control::Ceilings ceilings;
  monitor_control::hotkeys::Held hotkeys;

  // The tunnel module's.
  std::mutex tunnel_mutex;
  vpn_module::Tunnel tunnel = vpn_module::no_tunnel();
  std::mutex installer_env_mutex;
  vpn_module::InstallerEnv installer_env = vpn_module::InstallerEnv::system();
  std::mutex health_mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<views::PreconditionCheck>>> health;
};

// The State in use, else a fresh one for this call alone.
std::shared_ptr<State::Parts> state_parts();

}  // namespace talvenor::modules
