// What the native viewer engine keeps for the process: its services, the
// open viewers, the openings under way and the resource folder. The
// functions in engine.h use the State in use (see base::Installed); without
// one each call starts from a fresh state and keeps nothing, and an opening
// keeps the state it started in. The program holds one from its first step
// to its exit; a test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::viewer_engine {

class State {
 public:
  State();
  ~State();

  struct Parts;

 private:
  base::Owner<Parts> owner_;
};

}  // namespace talvenor::viewer_engine
