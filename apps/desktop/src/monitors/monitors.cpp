/*
 * Turns displays and their control backends into one list of monitors with levels, and carries
 * changes back to the hardware or the system volume. A `Layer` asks its host for the current
 * state, asks the backends in order what they can control, and keeps a snapshot of the result. A
 * successful write through `set` rereads that snapshot and announces the change, while `sync`
 * rereads it periodically and announces only a difference. Announcements go through a
 * generation-counting wake signal and an optional hook. The free functions and the viewer controls
 * pass their calls to the installed layer and have a fallback for when there is none.
 */
#include "monitors/monitors.h"

#include "base/owner.h"
#include "monitors/state.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "talvenor/log/log.h"
#include "talvenor/rt/notify.h"

TLOG_TARGET("talvenor_desktop::monitors");

namespace talvenor::monitors {
namespace {

// The conversion keeps the float's exact value, so 0.7f goes out as about 0.69999999, not 0.7.
double widen(float level) { return static_cast<double>(level); }

nlohmann::json level_json(float level) {
  // JSON has no NaN or infinity, so such a level is sent as null.
  if (!std::isfinite(level)) return nullptr;
  return widen(level);
}

// NaN needs its own case because std::clamp would hand it back unchanged: both of its comparisons
// are false.
float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

std::string lower(std::string_view text) {
  // GLib folds case across UTF-8, not just ASCII, and returns a new buffer that must be released
  // with g_free.
  gchar* down = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = down ? down : "";
  g_free(down);
  return out;
}

// Compares only the fields that the kind uses. Levels built by `assemble` have passed `clamp01`,
// so the NaN case does not make every snapshot look changed.
bool same_state(const ControlState& a, const ControlState& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == ControlState::Kind::Value) return a.level == b.level;  // NaN never equals
  if (a.kind == ControlState::Kind::Requires) return a.key == b.key && a.name == b.name;
  return true;
}

}  // namespace

std::string_view wire(Control control) { return control == Control::Brightness ? "brightness" : "volume"; }

std::optional<Control> parse_control(std::string_view name) {
  if (name == "brightness") return Control::Brightness;
  if (name == "volume") return Control::Volume;
  return std::nullopt;
}

std::string_view debug_name(StepTarget target) {
  switch (target) {
    case StepTarget::Cursor: return "Cursor";
    case StepTarget::All: return "All";
    case StepTarget::Main: return "Main";
    case StepTarget::Focused: return "Focused";
  }
  return "Cursor";
}

nlohmann::json ControlState::wire() const {
  nlohmann::json out = nlohmann::json::object();
  switch (kind) {
    case Kind::Value:
      out["level"] = level_json(level);
      out["state"] = "value";
      break;
    case Kind::Requires:
      out["item"] = {{"key", key}, {"name", name}};
      out["state"] = "requires";
      break;
    case Kind::Fixed: out["state"] = "fixed"; break;
  }
  return out;
}

// Order matters: the same monitors or controls in another order count as different. Levels are
// compared exactly, with no tolerance.
bool same_monitors(const std::vector<Monitor>& a, const std::vector<Monitor>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.display.builtin != y.display.builtin || x.display.id != y.display.id || x.display.name != y.display.name)
      return false;
    if (x.controls.size() != y.controls.size() || x.muted != y.muted) return false;
    for (std::size_t j = 0; j < x.controls.size(); ++j) {
      if (x.controls[j].first != y.controls[j].first || !same_state(x.controls[j].second, y.controls[j].second))
        return false;
    }
  }
  return true;
}

std::vector<Reading> BuiltinPanel::controls(const platform::Display& display) {
  // An empty list means this backend does not claim the display, and `assemble` then asks the next
  // one.
  if (auto level = host_.panel_brightness(display)) return {Reading{Control::Brightness, static_cast<float>(*level)}};
  return {};
}

platform::Result BuiltinPanel::set(const platform::Display& display, Control control, float level) {
  if (control == Control::Volume) return std::unexpected(std::string("bu ekranin ses kontrolu yok"));
  return host_.set_panel_brightness(display, static_cast<double>(level));
}

// ---- WakeSignal

void WakeSignal::notify() {
  // Listeners are copied under the lock and called after it is released, so a listener may call
  // `subscribe` or `generation` without deadlock. One added during the calls first runs at the
  // next notify.
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Raised under the mutex so that a waiter cannot miss it between testing the generation and
    // going to sleep.
    ++generation_;
    listeners = listeners_;
  }
  cv_.notify_all();
  for (auto& l : listeners) l();
}

std::uint64_t WakeSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Read `generation` before looking at the state, then pass it here: a notify in between is not
// lost. With `since` 5 and two notifies already made, the generation is 7 and the wait returns
// true at once. False means the limit ran out.
bool WakeSignal::wait_after(std::uint64_t since, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return generation_ != since; });
}

void WakeSignal::subscribe(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

// ---- Layer

Layer::Layer(std::shared_ptr<Host> host, Hooks hooks, std::vector<std::shared_ptr<Backend>> more)
    : host_(std::move(host)), hooks_(std::move(hooks)) {
  // The panel backend comes first, so it claims a display it can read before the others are asked.
  // It holds a reference to the host, which must live as long as the backend does.
  backends_.push_back(std::make_shared<BuiltinPanel>(*host_));
  for (auto& b : more) backends_.push_back(std::move(b));
}

// A missing hook counts as not installed.
bool Layer::installed() { return hooks_.module_installed && hooks_.module_installed(); }

// A failed volume status or an unknown output just leaves its field empty. Runs without
// `backends_mutex_`, since it asks only the host.
Layer::Current Layer::current() {
  Current c;
  c.displays = host_->displays();
  if (auto st = host_->volume_status()) c.status = *st;
  if (auto id = host_->default_output_id()) c.output = host_->describe_output(*id);
  return c;
}

// Finds the external display that an audio output belongs to. An output named "HDMI Desk Panel"
// matches a display named "desk panel", because case is ignored and the display name need only
// occur inside the output name. The first match wins.
std::optional<platform::Display> Layer::display_for_output(const std::vector<platform::Display>& displays,
                                                           const std::optional<platform::Output>& output) {
  if (!output || output->kind != platform::OutputKind::Display) return std::nullopt;
  std::vector<const platform::Display*> candidates;
  for (const auto& d : displays) {
    if (!d.builtin) candidates.push_back(&d);
  }
  const std::string name = lower(output->name);
  for (const auto* d : candidates) {
    // An empty name would be found in every output name and match wrongly.
    if (d->name.empty()) continue;
    if (name.find(lower(d->name)) != std::string::npos) return *d;
  }
  // With one external display there is nothing to confuse it with, so it is taken even when the
  // names differ. With two or more and no match, the answer stays empty.
  if (candidates.size() == 1) return *candidates.front();
  return std::nullopt;
}

// A display counts as the speaker only when the system gives no level for the output; otherwise
// volume belongs to the system and no display offers it.
std::optional<std::string> Layer::speaker_id(const Current& c) {
  if (c.status && c.status->level) return std::nullopt;
  auto d = display_for_output(c.displays, c.output);
  if (!d) return std::nullopt;
  return d->id;
}

// The caller must hold `backends_mutex_`, as this walks `backends_`.
std::optional<std::pair<platform::Display, float>> Layer::display_volume(const Current& c) {
  auto d = display_for_output(c.displays, c.output);
  if (!d) return std::nullopt;
  for (const auto& b : backends_) {
    for (const auto& r : b->controls(*d)) {
      if (r.control == Control::Volume) return std::pair{*d, r.level};
    }
  }
  return std::nullopt;
}

// The first backend with any reading claims the display, and readings of several backends are not
// merged. An unclaimed display is left out, or with `with_requirement` listed with a brightness
// that needs the module. The caller holds `backends_mutex_`.
std::vector<Monitor> Layer::assemble(const std::vector<platform::Display>& displays, bool with_requirement,
                                     const std::optional<std::string>& speaker) {
  auto ordered = displays;
  // Built-in displays go first; the stable partition keeps the host's order within both groups.
  std::stable_partition(ordered.begin(), ordered.end(), [](const platform::Display& d) { return d.builtin; });
  std::vector<Monitor> out;
  for (const auto& d : ordered) {
    Backend* claiming = nullptr;
    std::vector<Reading> readings;
    for (const auto& b : backends_) {
      readings = b->controls(d);
      if (!readings.empty()) {
        claiming = b.get();
        break;
      }
    }
    Monitor m;
    m.display = d;
    if (!claiming) {
      if (!with_requirement) continue;
      m.controls.emplace_back(Control::Brightness, ControlState::requires_module());
      out.push_back(std::move(m));
      continue;
    }
    bool has_volume = false;
    for (const auto& r : readings) {
      // Volume is kept only on the speaker display. A display whose sole reading is a dropped
      // volume still appears, with no controls.
      if (r.control == Control::Volume && !(speaker && *speaker == d.id)) continue;
      has_volume = has_volume || r.control == Control::Volume;
      m.controls.emplace_back(r.control, ControlState::value(clamp01(r.level)));
    }
    if (has_volume) m.muted = claiming->muted(d);
    out.push_back(std::move(m));
  }
  return out;
}

// The host is read before the lock is taken, so `backends_mutex_` is held only while backends are
// asked.
std::vector<Monitor> Layer::controllable() {
  const auto c = current();
  const auto speaker = speaker_id(c);
  std::shared_lock lock(backends_mutex_);
  return assemble(c.displays, false, speaker);
}

std::vector<Monitor> Layer::cached_monitors() {
  std::lock_guard lock(snapshot_mutex_);
  // The first call reads the hardware while holding `snapshot_mutex_`, so concurrent first callers
  // share one reading. This fixes the lock order as `snapshot_mutex_`, then `backends_mutex_`;
  // never take them the other way round.
  if (!snapshot_) snapshot_ = controllable();
  return *snapshot_;
}

// Reads the displays afresh instead of using the snapshot. The caller supplies the volume status,
// which decides whether a display may show a volume.
nlohmann::json Layer::monitors_json(const std::optional<platform::VolumeStatus>& status) {
  Current c;
  c.displays = host_->displays();
  c.status = status;
  if (auto id = host_->default_output_id()) c.output = host_->describe_output(*id);
  const auto speaker = speaker_id(c);
  // Without the module, displays that no backend can control are still listed, so the viewer can
  // show what they need.
  const bool with_requirement = !installed();
  std::vector<Monitor> list;
  {
    std::shared_lock lock(backends_mutex_);
    list = assemble(c.displays, with_requirement, speaker);
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : list) {
    nlohmann::json controls = nlohmann::json::object();
    for (const auto& [control, state] : m.controls) controls[std::string(wire(control))] = state.wire();
    out.push_back({{"builtin", m.display.builtin}, {"controls", std::move(controls)}, {"id", m.display.id},
                   {"name", m.display.name}});
  }
  return out;
}

// Picks the volume source in order: the system level, then the level of the matching display. With
// neither, the volume is fixed, unless the output is a display and the module is not installed;
// then it is reported as needing the module.
nlohmann::json Layer::output_json(const std::optional<platform::VolumeStatus>& status) {
  Current c;
  c.status = status;
  if (auto id = host_->default_output_id()) c.output = host_->describe_output(*id);
  if (!c.output) return nullptr;
  c.displays = host_->displays();
  ControlState volume;
  std::optional<bool> system_muted;
  std::optional<bool> display_muted;
  {
    std::shared_lock lock(backends_mutex_);
    if (status && status->level) {
      // The system level is a percentage capped at 100: 45 gives 0.45 and 130 gives 1.0.
      volume = ControlState::value(static_cast<float>(std::min<std::uint32_t>(*status->level, 100) / 100.0));
      system_muted = status->muted;
    } else if (auto dv = display_volume(c)) {
      volume = ControlState::value(dv->second);
    } else if (installed() || c.output->kind != platform::OutputKind::Display) {
      volume = ControlState::fixed();
    } else {
      volume = ControlState::requires_module();
    }
    if (auto d = display_for_output(c.displays, c.output)) {
      for (const auto& b : backends_) {
        if (auto m = b->muted(*d)) {
          display_muted = m;
          break;
        }
      }
    }
  }
  // The system's mute state wins over the display's. Muting is offered when either is known; when
  // neither is, the output is reported as not muted.
  const bool muted = system_muted ? *system_muted : display_muted.value_or(false);
  const bool can_mute = system_muted.has_value() || display_muted.has_value();
  auto v = volume.wire();
  v["canMute"] = can_mute;
  v["muted"] = muted;
  return {{"canMute", can_mute}, {"id", c.output->id}, {"kind", platform::output_kind_name(c.output->kind)},
          {"muted", muted}, {"name", c.output->name}, {"volume", std::move(v)}};
}

nlohmann::json Layer::outputs_json() {
  const auto current_id = host_->default_output_id();
  nlohmann::json out = nlohmann::json::array();
  for (const auto& o : host_->outputs()) {
    // When the default output is unknown, no entry is marked active.
    out.push_back({{"active", current_id.has_value() && *current_id == o.id}, {"id", o.id},
                   {"kind", platform::output_kind_name(o.kind)}, {"name", o.name}});
  }
  return out;
}

platform::Result Layer::select_output(const std::string& id) {
  std::optional<platform::Output> chosen;
  // The id is looked up first, so an unknown one is refused before the host is asked to switch;
  // the entry also gives the name for the log.
  for (auto& o : host_->outputs()) {
    if (o.id == id) {
      chosen = std::move(o);
      break;
    }
  }
  if (!chosen) return std::unexpected(fmt::format("ses cikisi yok: {}", id));
  if (auto r = host_->set_default_output(id); !r) return r;
  LOG_INFO("[Durum] ses cikisi secildi: {}", chosen->name);
  return {};
}

// Checks the control name, the display, the speaker rule and the backend in that order, and writes
// nothing if one fails. The backend lock lives in the inner block because `refresh_after_change`
// takes it again, and one thread must not lock a shared mutex twice.
platform::Result Layer::set(const std::string& id, const std::string& control_name, double level) {
  const auto c = current();
  const auto speaker = speaker_id(c);
  {
    std::shared_lock lock(backends_mutex_);
    const auto control = parse_control(control_name);
    if (!control) return std::unexpected(fmt::format("bilinmeyen kontrol: {}", control_name));
    const platform::Display* display = nullptr;
    for (const auto& d : c.displays) {
      if (d.id == id) {
        display = &d;
        break;
      }
    }
    if (!display) return std::unexpected(fmt::format("ekran yok: {}", id));
    if (*control == Control::Volume && !(speaker && *speaker == id)) {
      return std::unexpected(fmt::format("bu ekranin sesi buradan ayarlanmaz: {}", id));
    }
    Backend* serving = nullptr;
    for (const auto& b : backends_) {
      const auto readings = b->controls(*display);
      // Takes the first backend that reads this very control, not the first with any reading as
      // `assemble` does.
      if (std::ranges::any_of(readings, [&](const Reading& r) { return r.control == *control; })) {
        serving = b.get();
        break;
      }
    }
    if (!serving) return std::unexpected(fmt::format("bu ekranda ayarlanamiyor: {}", wire(*control)));
    // A muted display is unmuted first, so that the new level can be heard; if that fails, the
    // level is not written.
    if (*control == Control::Volume && serving->muted(*display).value_or(false)) {
      if (auto r = serving->set_muted(*display, false); !r) return r;
    }
    // Levels outside the range are pulled in rather than refused: 1.3 is written as 1.0 and NaN as
    // 0.
    if (auto r = serving->set(*display, *control, clamp01(static_cast<float>(level))); !r) return r;
  }
  refresh_after_change();
  return {};
}

// Sends the action to the system when it reports a level, when no output is known, or when no
// display can serve it. Otherwise the display itself is changed, and "up" and "down" count from
// its own reading.
platform::Result Layer::volume_action(std::string_view action, std::optional<double> level) {
  const auto c = current();
  if (c.status && c.status->level) {
    LOG_INFO("[Ses] {}: sistem yolu (sistem duzey veriyor)", action);
    return host_->system_volume_action(action, level);
  }
  if (!c.output) {
    LOG_INFO("[Ses] {}: sistem yolu (etkin cikis okunamadi)", action);
    return host_->system_volume_action(action, level);
  }
  std::string target;
  float next = 0;
  {
    std::shared_lock lock(backends_mutex_);
    if (action == "mute") {
      const auto d = display_for_output(c.displays, c.output);
      Backend* owner = nullptr;
      bool m = false;
      if (d) {
        // Mute needs a backend that can report the present state, since the action writes its
        // opposite.
        for (const auto& b : backends_) {
          if (auto got = b->muted(*d)) {
            owner = b.get();
            m = *got;
            break;
          }
        }
      }
      if (!owner) {
        LOG_INFO("[Ses] mute: sistem yolu (cikis '{}' ekran sessizi vermiyor)", c.output->name);
        lock.unlock();
        return host_->system_volume_action(action, level);
      }
      LOG_INFO("[Ses] mute: DDC {} {} -> {}", d->name, m, !m);
      if (auto r = owner->set_muted(*d, !m); !r) return r;
      // Must come before the refresh, which takes the same lock through `controllable`.
      lock.unlock();
      refresh_after_change();
      return {};
    }
    const auto dv = display_volume(c);
    if (!dv) {
      lock.unlock();
      return host_->system_volume_action(action, level);
    }
    const float v = dv->second;
    if (action == "up") {
      // May pass 1, as "down" may fall below 0; `set` clamps the result.
      next = v + kVolumeStep;
    } else if (action == "down") {
      next = v - kVolumeStep;
    } else if (action == "set") {
      next = level ? static_cast<float>(*level) : kVolumeSetDefault;
    } else {
      // Reached only when a display serves the volume; on the system paths above, an unknown
      // action is left to the host to judge.
      return std::unexpected(fmt::format("unknown volume action: {}", action));
    }
    // Only the id and level leave the block, so the lock is free when `set` takes it. `set` reads
    // the host again and repeats the speaker check.
    target = dv->first.id;
  }
  return set(target, "volume", static_cast<double>(next));
}

void Layer::announce() {
  wake_.notify();
  if (hooks_.emit_changed) hooks_.emit_changed();
}

void Layer::refresh_after_change() {
  // The hardware is read before the lock is taken. The snapshot is then replaced and announced
  // even if nothing differs, unlike in `sync`.
  auto fresh = controllable();
  {
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = std::move(fresh);
  }
  announce();
}

// Wakes listeners without rereading anything, so the snapshot keeps its old levels.
void Layer::changed() { announce(); }

void Layer::sync() {
  auto fresh = controllable();
  bool replaced = false;
  {
    std::lock_guard lock(snapshot_mutex_);
    // The first reading has nothing to be compared with, so it is stored without an announcement.
    if (!snapshot_) {
      snapshot_ = std::move(fresh);
      return;
    }
    if (!same_monitors(*snapshot_, fresh)) {
      snapshot_ = std::move(fresh);
      replaced = true;
    }
  }
  // Announced after the lock is released, because a listener may call `cached_monitors`, which
  // takes the same mutex.
  if (replaced) announce();
}

std::optional<std::string> Layer::speaker_display_id() { return speaker_id(current()); }

// A key that is not a system key is always ours. A system key is ours only if the snapshot holds a
// volume control, which `assemble` keeps just for the speaker display.
bool Layer::key_volume_is_ours(bool system_key) {
  if (!system_key) return true;
  for (const auto& m : cached_monitors()) {
    for (const auto& [control, state] : m.controls) {
      if (control == Control::Volume) return true;
    }
  }
  return false;
}

// Plans from the snapshot and writes nothing. No value means no display fits the target; an empty
// plan means displays were found but all stand at the limit already.
std::optional<Plan> Layer::plan_brightness_step(StepTarget target, bool up, bool system_key) {
  std::optional<std::string> chosen;
  switch (target) {
    case StepTarget::Cursor: chosen = host_->cursor_display(); break;
    case StepTarget::Main: chosen = host_->main_display(); break;
    case StepTarget::Focused: chosen = host_->focused_display(); break;
    case StepTarget::All: break;
  }
  const float step = up ? kBrightnessStep : -kBrightnessStep;
  std::vector<std::pair<std::string, float>> candidates;
  for (const auto& m : cached_monitors()) {
    const ControlState* brightness = nullptr;
    for (const auto& [control, state] : m.controls) {
      if (control == Control::Brightness) {
        brightness = &state;
        break;
      }
    }
    if (!brightness || brightness->kind != ControlState::Kind::Value) continue;
    if (target != StepTarget::All) {
      if (!chosen || *chosen != m.display.id) continue;
      // For a single target, a system key skips the built-in display; a step for all displays
      // includes it whatever the key.
      if (system_key && m.display.builtin) continue;
    }
    candidates.emplace_back(m.display.id, brightness->level);
  }
  if (candidates.empty()) return std::nullopt;
  Plan plan;
  for (const auto& [id, v] : candidates) {
    const float next = std::clamp(v + step, 0.0f, 1.0f);
    // At 1.0 a step up clamps back to 1.0, so no write is planned.
    if (next == v) continue;
    plan.push_back(Step{id, widen(next)});
  }
  return plan;
}

void Layer::apply_steps(const Plan& plan) {
  for (const auto& s : plan) {
    // Each step goes through `set`, which rereads the snapshot and announces after every success.
    // A failed display is logged and the rest still get their step.
    if (auto r = set(s.id, "brightness", s.level); !r) {
      LOG_WARN("[Tuslar] parlaklik yazilamadi {}: {}", s.id, r.error());
    }
  }
}

// Lists what an external backend is wanted for: brightness on every external display, volume just
// on the speaker, and nothing on a built-in one.
std::vector<Control> wanted_controls_for(const platform::Display& display, const std::optional<std::string>& speaker) {
  if (display.builtin) return {};
  std::vector<Control> out{Control::Brightness};
  if (speaker && *speaker == display.id) out.push_back(Control::Volume);
  return out;
}

// ---- The process's layer

struct Parts : std::enable_shared_from_this<Parts> {
  // Guards `layer` only; `status_wake` is used without it.
  std::mutex mutex;
  std::shared_ptr<Layer> layer;
  rt::Notify status_wake;
};

namespace {

std::shared_ptr<State::Parts> parts() { return base::installed_or_fresh<State::Parts>(); }

const platform::Result kNoLayer = std::unexpected(std::string("monitor denetimi yok"));

}  // namespace

std::shared_ptr<rt::Notify> status_wake() {
  auto held = parts();
  // Points at the member but shares ownership of the whole state, so the notifier stays valid
  // while the caller holds it.
  return {held, &held->status_wake};
}

void install(std::shared_ptr<Layer> layer) {
  const auto held = parts();
  // The layer's wakes reach the state it was installed in while that lives.
  if (layer) {
    // A strong pointer here would form a cycle: the state owns the layer, whose signal owns this
    // listener.
    layer->wake().subscribe([weak = std::weak_ptr<State::Parts>(held)] {
      if (auto p = weak.lock()) p->status_wake.notify_waiters();
    });
  }
  std::lock_guard lock(held->mutex);
  held->layer = std::move(layer);
}

// Returns a shared pointer copied under the lock, so a caller can work on the layer unlocked and
// it survives being replaced meanwhile.
std::shared_ptr<Layer> installed_layer() {
  const auto held = parts();
  std::lock_guard lock(held->mutex);
  return held->layer;
}

std::vector<Monitor> controllable() {
  auto l = installed_layer();
  return l ? l->controllable() : std::vector<Monitor>{};
}
std::vector<Monitor> cached_monitors() {
  auto l = installed_layer();
  return l ? l->cached_monitors() : std::vector<Monitor>{};
}
platform::Result set(const std::string& id, const std::string& control, double level) {
  auto l = installed_layer();
  return l ? l->set(id, control, level) : kNoLayer;
}
platform::Result volume_action(std::string_view action, std::optional<double> level) {
  auto l = installed_layer();
  return l ? l->volume_action(action, level) : kNoLayer;
}
platform::Result select_output(const std::string& id) {
  auto l = installed_layer();
  return l ? l->select_output(id) : kNoLayer;
}
void sync() {
  if (auto l = installed_layer()) l->sync();
}
void changed() {
  if (auto l = installed_layer()) l->changed();
}
std::optional<std::string> speaker_display_id() {
  auto l = installed_layer();
  return l ? l->speaker_display_id() : std::nullopt;
}
bool key_volume_is_ours(bool system_key) {
  auto l = installed_layer();
  // With no layer the answer matches one whose snapshot has no volume control: system keys are not
  // ours.
  return l ? l->key_volume_is_ours(system_key) : !system_key;
}
std::optional<Plan> plan_brightness_step(StepTarget target, bool up, bool system_key) {
  auto l = installed_layer();
  return l ? l->plan_brightness_step(target, up, system_key) : std::nullopt;
}
void apply_steps(const Plan& plan) {
  if (auto l = installed_layer()) l->apply_steps(plan);
}
void notify_wake() {
  // Wakes the signal alone; unlike `changed`, it does not run the `emit_changed` hook.
  if (auto l = installed_layer()) l->wake().notify();
}

// Output changes wake the signal at once, while the thread rereads the levels every three seconds,
// the first time after its first sleep. The caller keeps the returned watch, which is null when
// the platform offers none.
std::unique_ptr<platform::OutputControlsWatch> start_change_watch(
    rt::ThreadSet& threads, const std::function<void(void (*)())>& start_poller) {
  auto watch = platform::watch_output_controls([] { notify_wake(); });
  if (!watch) LOG_INFO("[Durum] ses degisimi bu platformda izlenmiyor (yalniz zamanlayici)");
  // A plain function pointer suffices, because `sync` looks up the installed layer at each call.
  if (start_poller) start_poller(&sync);
  try {
    threads.spawn("monitors-sync", [](std::stop_token stop) {
      while (rt::sleep_unless_stopped(stop, std::chrono::seconds(3))) sync();
    });
  } catch (const std::system_error&) {
    // Failing to start the thread ends the process instead of running on without the periodic
    // reread.
    LOG_ERROR("monitors-sync baslatilamadi");
    std::abort();
  }
  return watch;
}

// ---- ViewerControls

nlohmann::json ViewerControls::monitors_json(const std::optional<platform::VolumeStatus>& status) {
  auto l = layer();
  return l ? l->monitors_json(status) : nlohmann::json::array();
}
nlohmann::json ViewerControls::output_json(const std::optional<platform::VolumeStatus>& status) {
  auto l = layer();
  return l ? l->output_json(status) : nlohmann::json();
}
nlohmann::json ViewerControls::outputs_json() {
  auto l = layer();
  return l ? l->outputs_json() : nlohmann::json::array();
}
platform::Result ViewerControls::set(const std::string& id, const std::string& control, double level) {
  auto l = layer();
  return l ? l->set(id, control, level) : kNoLayer;
}
platform::Result ViewerControls::select_output(const std::string& id) {
  auto l = layer();
  return l ? l->select_output(id) : kNoLayer;
}
std::optional<platform::Result> ViewerControls::volume_action(std::string_view action, std::optional<double> level) {
  auto l = layer();
  // No value means there was no layer to take the action, which the caller can tell apart from an
  // action that failed.
  if (!l) return std::nullopt;
  return l->volume_action(action, level);
}

}  // namespace talvenor::monitors

template class talvenor::base::Owner<talvenor::monitors::Parts>;
