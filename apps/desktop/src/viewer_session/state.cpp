#include "viewer_session/state_parts.h"

#include <utility>

namespace talvenor::viewer_session {

State::State() : parts_(std::make_shared<Parts>()), installed_(*parts_) {}

State::~State() {
  std::shared_ptr<ViewerSessions> sessions;
  {
    std::lock_guard lock(parts_->sessions_mutex);
    sessions = std::exchange(parts_->sessions, nullptr);
  }
  sessions.reset();
  // Here rather than with the last holder, which may be a sink's own thread.
  parts_->hub.close();
}

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace talvenor::viewer_session
