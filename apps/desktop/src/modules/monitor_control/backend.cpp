/*
 * Converts between the 0 to 1 levels of the interface and the raw DDC values of a display, with
 * brightness scaled by its ceiling. Reads are answered from the cache alone, while writes go over
 * the bus and update the cache only after they succeed. The cache lock is released before the bus
 * lock is taken, because bus transfers block for their pauses. The ceilings lock may be taken
 * while the cache or bus lock is held, so code holding it must not wait for either.
 */
#include "modules/monitor_control/backend.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "modules/marker.h"
#include "modules/monitor_control/poller.h"
#include "modules/runtime.h"
#include "modules/state_parts.h"

namespace talvenor::modules::monitor_control {
namespace {

bool installed() { return marker::installed("monitor-control"); }

// Gives a pointer to member, so that readers and writers share one choice of field. Mute is not a
// Control here and is accessed directly.
std::optional<ddc::Pair> Readings::*field_of(monitors::Control control) {
  return control == monitors::Control::Brightness ? &Readings::brightness : &Readings::volume;
}

std::uint8_t code_of(monitors::Control control) {
  return control == monitors::Control::Brightness ? ddc::kBrightness : ddc::kVolume;
}

}  // namespace

// Displays with the same product name share one key and so one ceiling.
std::string ceiling_key(const platform::Display& display) { return display.name.empty() ? display.id : display.name; }

// Maps percentages to fractions: 80 becomes 0.8 and 2 is raised to 0.05. Values of 100 or more get
// no entry, which ceiling_of reads as 1.0. Entries that are not numbers are skipped.
std::map<std::string, float> parse_ceilings(const nlohmann::json& value) {
  std::map<std::string, float> out;
  if (!value.is_object()) return out;
  for (const auto& [key, v] : value.items()) {
    if (!v.is_number()) continue;
    const double pct = std::clamp(v.get<double>(), 5.0, 100.0);
    const auto fraction = static_cast<float>(pct / 100.0);
    if (fraction < 1.0f) out[key] = fraction;
  }
  return out;
}

// The returned reference may be used only while the caller keeps both the lock and the state parts
// alive. Declare the parts before the lock, so that the mutex is unlocked before they can go away.
Ceilings& ceilings_locked_loaded(State::Parts& st, std::unique_lock<std::mutex>& lock) {
  auto& c = st.ceilings;
  lock = std::unique_lock(c.mutex);
  if (!c.loaded) {
    // A missing setting becomes JSON null and gives an empty map. The stored value is read only
    // once; later changes arrive through on_setting_changed.
    c.map = parse_ceilings(runtime::setting_value("monitor-control", "brightnessCeiling").value_or(nullptr));
    c.loaded = true;
  }
  return c;
}

float ceiling_of(const platform::Display& display, monitors::Control control) {
  if (control == monitors::Control::Volume) return 1.0f;
  auto st = state_parts();  // outlives the lock on its ceilings
  std::unique_lock<std::mutex> lock;
  auto& c = ceilings_locked_loaded(*st, lock);
  const auto it = c.map.find(ceiling_key(display));
  return it == c.map.end() ? 1.0f : it->second;
}

std::vector<monitors::Reading> DdcBackend::controls(const platform::Display& display) {
  auto st = state_parts();
  if (display.builtin || !installed()) return {};
  std::lock_guard lock(st->cache.mutex);
  const auto it = st->cache.value.find(display.id);
  if (it == st->cache.value.end()) return {};
  std::vector<monitors::Reading> out;
  for (auto control : {monitors::Control::Brightness, monitors::Control::Volume}) {
    const auto& pair = it->second.*field_of(control);
    if (!pair) continue;
    // The ceiling counts as the full level: a reading of 40 out of 100 with a ceiling of 0.8 gives
    // 40 / 80 = 0.5. A reading above the ceiling is shown as 1, and a maximum of zero as 0 instead
    // of dividing by it.
    const float e = static_cast<float>(pair->second) * std::clamp(ceiling_of(display, control), 0.0f, 1.0f);
    const float level = e <= 0.0f ? 0.0f : std::min(1.0f, static_cast<float>(pair->first) / e);
    out.push_back({control, level});
  }
  return out;
}

platform::Result DdcBackend::set(const platform::Display& display, monitors::Control control, float level) {
  auto st = state_parts();
  if (!installed()) return std::unexpected(std::string("Monitor Control etkin degil"));
  // A known maximum saves the read before the write, and with it the retries and pauses.
  std::optional<std::uint16_t> cached_max;
  {
    std::lock_guard lock(st->cache.mutex);
    if (auto it = st->cache.value.find(display.id); it != st->cache.value.end()) {
      if (const auto& p = it->second.*field_of(control)) cached_max = p->second;
    }
  }
  std::uint16_t value = 0;
  std::uint16_t maximum = 0;
  {
    std::lock_guard bus_lock(st->bus);
    auto env = display_env();
    // Declared after the bus lock, so the link is closed before another thread can get the bus.
    std::unique_ptr<ddc::Link> link;
    if (!display.builtin && env) link = env->open(display);
    if (!link) return std::unexpected(std::string("ekran DDC/CI hatti acilamadi"));
    const std::uint8_t code = code_of(control);
    if (cached_max) {
      maximum = *cached_max;
    } else {
      auto read = ddc::read_retry(*link, code, [&env](std::chrono::milliseconds d) { env->pause(d); });
      // A maximum of zero leaves no range to scale into, so it is treated like a failed read.
      if (!read || read->second == 0) return std::unexpected(std::string("bu ekranda ayarlanamiyor"));
      maximum = read->second;
    }
    // The inverse of controls(): level 0.5 with maximum 100 and ceiling 0.8 writes 40, which reads
    // back as 0.5.
    const float scaled = std::clamp(level, 0.0f, 1.0f) * static_cast<float>(maximum) *
                         std::clamp(ceiling_of(display, control), 0.0f, 1.0f);
    value = static_cast<std::uint16_t>(std::clamp(std::round(scaled), 0.0f, 65535.0f));
    if (auto w = link->write(code, value); !w) return std::unexpected(w.error());
  }
  std::lock_guard lock(st->cache.mutex);
  // Stores the value that was sent, not one read back, and creates the entry if the display had
  // none.
  st->cache.value[display.id].*field_of(control) = ddc::Pair{value, maximum};
  return {};
}

std::optional<bool> DdcBackend::muted(const platform::Display& display) {
  auto st = state_parts();
  if (display.builtin || !installed()) return std::nullopt;
  std::lock_guard lock(st->cache.mutex);
  const auto it = st->cache.value.find(display.id);
  if (it == st->cache.value.end() || !it->second.mute) return std::nullopt;
  return it->second.mute->first == 1;
}

platform::Result DdcBackend::set_muted(const platform::Display& display, bool muted) {
  auto st = state_parts();
  if (!installed()) return std::unexpected(std::string("Monitor Control etkin degil"));
  std::uint16_t maximum = 0;
  {
    std::lock_guard lock(st->cache.mutex);
    const auto it = st->cache.value.find(display.id);
    // Mute can be set only if an earlier reading found it; unlike set(), nothing is read from the
    // display here.
    if (it == st->cache.value.end() || !it->second.mute) return std::unexpected(std::string("bu ekranda sessiz yok"));
    maximum = it->second.mute->second;
  }
  // In the mute feature 1 means muted and 2 means unmuted, which is why muted() compares with 1.
  const std::uint16_t value = muted ? 1 : 2;
  {
    std::lock_guard bus_lock(st->bus);
    auto env = display_env();
    std::unique_ptr<ddc::Link> link;
    if (!display.builtin && env) link = env->open(display);
    if (!link) return std::unexpected(std::string("ekran DDC/CI hatti acilamadi"));
    if (auto w = link->write(ddc::kMute, value); !w) return std::unexpected(w.error());
  }
  std::lock_guard lock(st->cache.mutex);
  // The entry may have been cleared while the bus was in use, for example by removing the module,
  // and is then not created again.
  if (auto it = st->cache.value.find(display.id); it != st->cache.value.end()) it->second.mute = ddc::Pair{value, maximum};
  return {};
}

void load_ceilings() {
  auto st = state_parts();  // outlives the lock on its ceilings
  std::unique_lock<std::mutex> lock;
  (void)ceilings_locked_loaded(*st, lock);
}


}  // namespace talvenor::modules::monitor_control
