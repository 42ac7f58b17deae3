// External displays as a control backend: levels from the readings cache,
// writes over DDC/CI, brightness scaled by per-display ceilings.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "modules/state.h"
#include "monitors/monitors.h"

namespace talvenor::modules::monitor_control {

class DdcBackend final : public monitors::Backend {
 public:
  std::vector<monitors::Reading> controls(const platform::Display& display) override;
  platform::Result set(const platform::Display& display, monitors::Control control, float level) override;
  std::optional<bool> muted(const platform::Display& display) override;
  platform::Result set_muted(const platform::Display& display, bool muted) override;
};

// Ceiling key: the product name, else the display id.
std::string ceiling_key(const platform::Display& display);
std::map<std::string, float> parse_ceilings(const nlohmann::json& value);
float ceiling_of(const platform::Display& display, monitors::Control control);

// Loaded from the stored setting on first use.
struct Ceilings {
  std::mutex mutex;
  std::map<std::string, float> map;
  bool loaded = false;
};
// Those of `state`, locked into `lock`; loads the map when it was never loaded.
Ceilings& ceilings_locked_loaded(State::Parts& state, std::unique_lock<std::mutex>& lock);

// Reads the stored ceilings now, so that the first change has an old map to
// compare with.
void load_ceilings();

}  // namespace talvenor::modules::monitor_control
