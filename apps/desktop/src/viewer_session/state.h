// What the viewer side keeps for the process: the event hub, the viewer
// sessions start-up made and the HTML viewers' adapters. The folder's
// functions use the State in use (see base::Installed); without one each call
// starts from a fresh state and keeps nothing. The program holds one until
// every publisher is gone; a test makes its own.
#pragma once

#include "base/installed.h"

#include <memory>

namespace talvenor::viewer_session {

class State {
 public:
  State();
  // Closes the sessions still kept, then the hub's sinks: the sessions'
  // closing still publishes.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
  base::Installed<Parts> installed_;
};

}  // namespace talvenor::viewer_session
