// The parts of a viewer_session::State, shared by the folder's files.
#pragma once

#include "viewer_session/adapt.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/state.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace talvenor::viewer_session {

// Held apart so that a pump keeps the registry it registered in without
// keeping the sessions that own its thread.
struct HtmlAdapters {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SharedAdapter>, std::less<>> by_target;
};

struct State::Parts : std::enable_shared_from_this<State::Parts> {
  ViewerEventHub hub;  // first made, last gone: the sessions publish to it
  std::mutex sessions_mutex;
  std::shared_ptr<ViewerSessions> sessions;
  std::shared_ptr<HtmlAdapters> adapters = std::make_shared<HtmlAdapters>();
};

// The parts in use, or fresh ones that keep nothing.
std::shared_ptr<State::Parts> state_parts();

}  // namespace talvenor::viewer_session
