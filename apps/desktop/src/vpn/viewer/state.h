// What the viewer's end of the tunnel keeps for the process: the one record
// of the tunnel in use and the hooks told of its changes. The folder's
// functions use the State in use (see base::Installed); without one each call
// starts from a fresh state and keeps nothing. The program holds one from its
// first step to its exit; a test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::vpn::viewer {

class State {
 public:
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  struct Parts;

 private:
  base::Owner<Parts> owner_;
};

}  // namespace talvenor::vpn::viewer
