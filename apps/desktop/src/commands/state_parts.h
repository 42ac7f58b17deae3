// The parts of a commands::State, shared by the folder's files.
#pragma once

#include "commands/areas.h"
#include "commands/cloud_commands.h"
#include "commands/state.h"
#include "commands/status.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace talvenor::commands {
namespace detail {

// Close requests of web viewer windows, by label, main thread only: when the
// last one went to the page, and the windows whose page died.
struct CloseState {
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> forwarded;
  std::set<std::string, std::less<>> dead;
};

// The engine's native viewer, unless a test puts another in its place.
NativeViewerOpener default_native_opener();

}  // namespace detail

struct Parts : std::enable_shared_from_this<Parts> {
  std::mutex sources_mutex;
  status::Sources sources;
  std::mutex confirmer_mutex;
  AccountConfirmer confirmer;
  std::mutex opener_mutex;
  NativeViewerOpener native_opener = detail::default_native_opener();
  detail::CloseState close;  // main thread only
  std::mutex menu_mutex;
  std::function<void()> menu_rebuild;  // see set_menu_rebuild
  std::mutex height_mutex;
  std::optional<double> content_height;  // the tray pop-up page's, last asked
};

// The parts in use, or fresh ones that keep nothing.
std::shared_ptr<State::Parts> state_parts();

}  // namespace talvenor::commands
