/*
 * Turns the marker, the cached DDC readings and the stored settings into what the app shows for
 * external displays, and carries changes back to the hardware. Installing writes the marker and
 * fills the readings cache; removing deletes the marker and empties the cache. The views combine
 * displays listed by the environment with cached readings, so drawing them sends no control value
 * to a display. Cache, misses, timings and ceilings each have their own mutex in the shared state
 * parts. Those mutexes are not recursive, so a block must end its lock before calling a backend
 * method that takes the same one.
 */
#include "modules/monitor_control.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "modules/monitor_control/backend.h"
#include "modules/monitor_control/hotkeys.h"
#include "modules/monitor_control/poller.h"
#include "modules/state_parts.h"
#include "monitors/monitors.h"
#include "talvenor/log/log.h"

TLOG_TARGET("modules::monitor_control");

namespace talvenor::modules::monitor_control {
namespace {

constexpr std::string_view kKey = "monitor-control";

struct ExternalRow {
  platform::Display display;
  std::optional<std::string> status;
};

// The cache lock is held by the caller.
std::vector<ExternalRow> external_rows(const std::map<std::string, Readings>& cached, DisplayEnv* env) {
  // Awake displays come first and carry no status, whether or not they were read. A sleeping
  // display is listed only if the cache still holds a reading for it. Without an environment the
  // list is empty.
  std::vector<ExternalRow> out;
  if (!env) return out;
  for (auto& d : env->active()) {
    if (!d.builtin) out.push_back({std::move(d), std::nullopt});
  }
  for (auto& d : env->asleep()) {
    if (!d.builtin && cached.contains(d.id)) out.push_back({std::move(d), std::string("asleep")});
  }
  return out;
}

void announce_changed() { monitors::changed(); }

// Serves both install and repair, so it must work when the marker already exists. The result of
// the refresh is dropped on purpose: a display that does not answer does not make the installation
// fail.
api::Result<> install_now() {
  auto st = state_parts();
  // The marker goes first because DdcBackend reports no controls and refuses writes while it is
  // missing. If it cannot be written, no state has been touched yet.
  if (auto r = marker::enable(kKey); !r) return r;
  {
    // Earlier probe results are forgotten before the refresh, and the lock ends with this block so
    // that it is not held during the refresh.
    std::lock_guard lock(st->probes.mutex);
    st->probes.value = {};
  }
  (void)refresh_all();
  announce_changed();
  wake_poller();
  hotkeys::rearm();
  std::size_t n = 0;
  {
    std::lock_guard lock(st->cache.mutex);
    n = st->cache.value.size();
  }
  LOG_INFO("[MonitorControl] etkinlestirildi, {} harici ekran okundu", n);
  return {};
}

}  // namespace

// Cells whose fact is unknown are left out, while the ceiling is always added, as the last cell. A
// ceiling of 0.8 is shown as 80, and values outside 0 to 1 are clamped first.
std::vector<views::InfoCell> info_cells(const std::optional<platform::DisplayDetails>& info,
                                        std::optional<std::uint32_t> response_ms, float ceiling) {
  std::vector<views::InfoCell> out;
  if (info && info->connector) out.push_back({"link", std::string(platform::connector_name(*info->connector))});
  if (info && info->width > 0 && info->height > 0) {
    out.push_back({"resolution", nlohmann::json{{"w", info->width}, {"h", info->height}}});
  }
  if (response_ms) out.push_back({"response", *response_ms});
  out.push_back({"ceiling", static_cast<std::int64_t>(std::round(std::clamp(ceiling, 0.0f, 1.0f) * 100.0f))});
  return out;
}

api::Detection MarkerInstaller::detect() const {
  return marker::installed(kKey) ? api::Detection::Present : api::Detection::Absent;
}
api::Result<> MarkerInstaller::install() const { return install_now(); }
api::Result<> MarkerInstaller::repair() const { return install_now(); }
api::Result<> MarkerInstaller::remove() const {
  auto st = state_parts();
  // If the marker cannot be deleted, the cached readings stay and the module remains installed.
  // The two maps below are cleared under separate locks that are never held together.
  if (auto r = marker::disable(kKey); !r) return r;
  {
    std::lock_guard c(st->cache.mutex);
    st->cache.value.clear();
  }
  {
    std::lock_guard m(st->misses.mutex);
    st->misses.value.clear();
  }
  wake_poller();
  hotkeys::rearm();
  LOG_INFO("[MonitorControl] kaldirildi");
  return {};
}

const api::ModuleInstaller* MonitorControlModule::installer() const { return &INSTALLER; }

std::vector<views::PreconditionCheck> MonitorControlModule::health() const { return hotkeys::health_checks(); }

std::vector<api::SettingDef> MonitorControlModule::settings_schema() const {
  using T = api::SettingKind::Type;
  api::SettingDef enabled{api::SettingKind::of(T::Switch), true, "hotkeysEnabled", "keyboard", std::nullopt, false};
  api::SettingKind select = api::SettingKind::of(T::Select);
  select.options = {"cursor", "all", "main", "focused"};
  api::SettingDef target{select, "cursor", "brightnessTarget", "keyboard", "hotkeysEnabled", false};
  api::SettingDef hotkeys{api::SettingKind::of(T::HotkeyList), nlohmann::json::object(), "hotkeys", "shortcuts",
                          "hotkeysEnabled", false};
  api::SettingKind ceiling = api::SettingKind::of(T::SliderList);
  // The lower and upper bounds match the clamp in parse_ceilings. Change both together, or the
  // slider will offer values that are stored but not applied as shown.
  ceiling.min = 5;
  ceiling.max = 100;
  ceiling.step = 1;
  ceiling.unit = "%";
  api::SettingDef ceilings{ceiling, nlohmann::json::object(), "brightnessCeiling", "calibration", std::nullopt, false};
  return {enabled, target, hotkeys, ceilings};
}

std::optional<std::vector<views::SettingRow>> MonitorControlModule::setting_rows(std::string_view key,
                                                                                 const nlohmann::json& value) const {
  if (key == "hotkeys") return hotkeys::setting_rows(value);
  std::vector<views::SettingRow> out;
  // An unknown key gives an empty list, not nullopt.
  if (key != "brightnessCeiling") return out;
  auto env = display_env();
  std::vector<ExternalRow> rows;
  {
    auto st = state_parts();
    std::lock_guard lock(st->cache.mutex);
    for (auto& r : external_rows(st->cache.value, env.get())) {
      // external_rows also lists awake displays that have not been read yet. This test drops them,
      // so a ceiling is offered only where a reading exists.
      if (st->cache.value.contains(r.display.id)) rows.push_back(std::move(r));
    }
  }
  for (const auto& r : rows) {
    views::SettingRow row;
    // The row id is the key under which the ceiling is stored, not the display id, so the lookup
    // below and parse_ceilings agree on it.
    row.id = ceiling_key(r.display);
    row.label = r.display.name;
    row.kind_code = "external";
    row.level = 100;
    if (value.is_object()) {
      if (auto it = value.find(row.id); it != value.end() && it->is_number()) row.level = it->get<double>();
    }
    row.status = r.status;
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::string> MonitorControlModule::setting_rows_empty(std::string_view key) const {
  if (key != "brightnessCeiling") return std::nullopt;
  // Tells apart the two reasons for an empty list: the module is on but has no display to show, or
  // it is not installed.
  return marker::installed(kKey) ? "noDisplay" : "inactive";
}

api::Result<> MonitorControlModule::action(std::string_view id) const {
  // Must be tested before the general prefix, which it also matches; otherwise "cancel" would be
  // taken for the name of a hotkey action.
  if (id == "record:cancel") {
    hotkeys::cancel_recording();
    return {};
  }
  if (id.starts_with("record:")) {
    // Seven is the length of "record:". A name that from_wire does not know falls through to the
    // Unsupported error.
    if (auto a = hotkeys::from_wire(id.substr(7))) {
      hotkeys::start_recording(*a);
      return {};
    }
  }
  return std::unexpected(api::ModuleError::of(api::ModuleError::Kind::Unsupported));
}

std::optional<views::ControlsView> MonitorControlModule::controls() const {
  auto st = state_parts();
  if (!marker::installed(kKey)) return std::nullopt;
  std::map<std::string, std::vector<views::SliderView>> sliders;
  for (const auto& m : monitors::controllable()) {
    if (m.display.builtin) continue;
    // Creates the entry even if no slider follows, which is why the list is tested for emptiness
    // further down.
    auto& list = sliders[m.display.id];
    for (const auto& [control, state] : m.controls) {
      if (state.kind != monitors::ControlState::Kind::Value) continue;
      views::SliderView s;
      s.code = std::string(monitors::wire(control));
      s.level = state.level;
      if (control == monitors::Control::Volume) s.muted = m.muted;
      list.push_back(std::move(s));
    }
  }
  auto env = display_env();
  std::vector<ExternalRow> rows;
  {
    std::lock_guard lock(st->cache.mutex);
    // Copies the rows and releases the cache lock, because backend.controls below locks the same
    // mutex and would otherwise deadlock.
    rows = external_rows(st->cache.value, env.get());
  }
  DdcBackend backend;
  std::map<std::string, std::vector<views::SliderView>> asleep;
  for (const auto& r : rows) {
    // An awake display has an empty status, which also compares unequal to the text and is
    // skipped. Sleeping displays get their brightness from the cache, without volume.
    if (r.status != "asleep") continue;
    for (const auto& reading : backend.controls(r.display)) {
      if (reading.control == monitors::Control::Brightness) {
        asleep[r.display.id].push_back({"brightness", reading.level, std::nullopt});
      }
    }
  }
  std::vector<std::optional<platform::DisplayDetails>> infos;
  // Queried before the two locks below are taken, so they are not held during the lookups. The
  // entries run parallel to rows and are read by the same index.
  for (const auto& r : rows) infos.push_back(env ? env->info(r.display) : std::nullopt);
  views::ControlsView view;
  // Both locks stay held to the end, and ceiling_of takes the ceilings lock inside the loop. Code
  // that holds the ceilings lock must therefore not wait for either of these.
  std::lock_guard miss_lock(st->misses.mutex);
  std::lock_guard timing_lock(st->timings.mutex);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    views::ControlRow row;
    row.id = r.display.id;
    row.label = r.display.name;
    row.kind_code = "external";
    if (r.status) {
      row.status = r.status;
      row.sliders = asleep[r.display.id];
    } else if (auto it = sliders.find(r.display.id); it != sliders.end() && !it->second.empty()) {
      row.sliders = it->second;
    } else {
      // No slider is available: a recorded miss means the display failed to answer, and no miss
      // means its reading is still awaited.
      row.status = st->misses.value.contains(r.display.id) ? "noResponse" : "reading";
    }
    std::optional<std::uint32_t> response;
    if (auto it = st->timings.value.find(r.display.id); it != st->timings.value.end()) response = it->second;
    row.info = info_cells(infos[i], response, ceiling_of(r.display, monitors::Control::Brightness));
    view.rows.push_back(std::move(row));
  }
  return view;
}

api::Result<> MonitorControlModule::set_control(std::string_view id, std::string_view control, double level) const {
  // The detailed error goes to the log only; the caller gets one fixed code for every failure.
  if (auto r = monitors::set(std::string(id), std::string(control), level); !r) {
    LOG_WARN("[MonitorControl] kontrol yazilamadi {}/{}: {}", id, control, r.error());
    return std::unexpected(api::ModuleError::module("control_failed"));
  }
  return {};
}

std::vector<views::TabDef> MonitorControlModule::tabs() const {
  return {{"general", {"description", "preconditions", "kunye"}}, {"displays", {"controls"}}};
}

void MonitorControlModule::on_setting_changed(std::string_view key, const nlohmann::json& value) const {
  if (key == "hotkeys" || key == "hotkeysEnabled" || key == "brightnessTarget") {
    hotkeys::reload();
    return;
  }
  if (key != "brightnessCeiling") return;
  std::set<std::string> changed;
  {
    auto st = state_parts();
    std::unique_lock<std::mutex> lock;
    auto& c = ceilings_locked_loaded(*st, lock);
    auto next = parse_ceilings(value);
    // A missing key counts as full brightness, so adding or removing an entry is compared like any
    // other change.
    auto fraction = [](const std::map<std::string, float>& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? 1.0f : it->second;
    };
    // Two passes are needed because each sees only the keys of its own map. From {A: 0.8} to {B:
    // 0.5}, this pass finds A, going to 1.0, and the next finds B.
    for (const auto& [k, v] : c.map) {
      if (fraction(next, k) != v) changed.insert(k);
    }
    for (const auto& [k, v] : next) {
      if (fraction(c.map, k) != v) changed.insert(k);
    }
    // Stored before any write, since backend.set reads the ceiling through ceiling_of. The lock
    // must also end with this block, as ceiling_of takes it again.
    c.map = std::move(next);
  }
  // The new map is kept even when the module is not installed; only the hardware writes are
  // skipped.
  if (changed.empty() || !marker::installed(kKey)) return;
  DdcBackend backend;
  auto env = display_env();
  for (const auto& d : env ? env->active() : std::vector<platform::Display>{}) {
    if (d.builtin || !changed.contains(ceiling_key(d))) continue;
    // Level 1.0 means the top of the new ceiling: with a maximum of 100 and a ceiling of 0.5 the
    // display gets 50. The previous level is not kept. A failed write is logged and the remaining
    // displays are still handled.
    if (auto r = backend.set(d, monitors::Control::Brightness, 1.0f); !r) {
      LOG_WARN("[MonitorControl] kalibrasyon yazilamadi {}: {}", d.name, r.error());
    }
  }
  announce_changed();
}

}  // namespace talvenor::modules::monitor_control
