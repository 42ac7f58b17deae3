#include "modules/monitor_control/hotkeys.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hotkey/hotkey.h"
#include "modules/marker.h"
#include "modules/runtime.h"
#include "modules/state_parts.h"
#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_desktop::modules::monitor_control::hotkeys");

namespace talvenor::modules::monitor_control::hotkeys {
namespace {

constexpr std::string_view kKey = "monitor-control";
constexpr std::uint32_t kEscape = 53;

void work(std::stop_token stop) {
  auto st = state_parts();
  auto& s = st->hotkeys.slot;
  for (;;) {
    std::optional<Job> job;
    std::vector<std::unique_ptr<platform::keys_tap::Watch>> dropped;
    {
      std::unique_lock lock(s.mutex);
      (void)s.cv.wait(lock, stop, [&] { return s.job.has_value() || !s.dropped.empty(); });
      if (stop.stop_requested()) {
        s.running = false;
        dropped = std::move(s.dropped);
        lock.unlock();
        return;  // `dropped` ends the taps on the way out
      }
      job = std::exchange(s.job, std::nullopt);
      dropped = std::move(s.dropped);
    }
    dropped.clear();
    if (job) run_job(std::move(*job));
  }
}

std::string_view icon_of(KeyAction a) {
  switch (a) {
    case KeyAction::BrightnessDown: return "sunMedium";
    case KeyAction::BrightnessUp: return "sun";
    case KeyAction::Mute: return "volumeX";
    case KeyAction::VolumeDown: return "volume1";
    case KeyAction::VolumeUp: return "volume2";
  }
  return "sun";
}

std::string_view chip_icon(KeyAction a) {
  return a == KeyAction::BrightnessDown ? std::string_view("sunDim") : icon_of(a);
}

std::unique_ptr<platform::keys_tap::Watch> real_watch(platform::keys_tap::Handler handler,
                                                      platform::keys_tap::Lost lost, const std::vector<Hotkey>& keys,
                                                      bool whole) {
  if (whole) return platform::keys_tap::watch_keyboard(std::move(handler), std::move(lost));
  return platform::keys_tap::watch(std::move(handler), std::move(lost), keys);
}

}  // namespace

std::string_view wire(KeyAction action) {
  switch (action) {
    case KeyAction::BrightnessDown: return "brightnessDown";
    case KeyAction::BrightnessUp: return "brightnessUp";
    case KeyAction::Mute: return "mute";
    case KeyAction::VolumeDown: return "volumeDown";
    case KeyAction::VolumeUp: return "volumeUp";
  }
  return "";
}

std::optional<KeyAction> from_wire(std::string_view name) {
  for (auto a : kActions) {
    if (wire(a) == name) return a;
  }
  return std::nullopt;
}

bool matches(const Hotkey& binding, const Hotkey& key) {
  if (binding.code != key.code || binding.sys != key.sys || binding.mods.size() != key.mods.size()) return false;
  return std::ranges::all_of(binding.mods,
                             [&](const std::string& m) { return std::ranges::find(key.mods, m) != key.mods.end(); });
}

nlohmann::ordered_json to_json(const Hotkey& key) {
  nlohmann::ordered_json out;
  out["code"] = key.code;
  out["sys"] = key.sys;
  out["mods"] = key.mods;
  out["name"] = key.name;
  return out;
}

// Read by the one key-binding model, so that what the settings accept is what takes effect.
std::optional<Hotkey> parse(const nlohmann::json& v) {
  auto h = hotkey::parse(v);
  if (!h) return std::nullopt;
  Hotkey out;
  out.code = h->code;
  out.sys = h->sys;
  out.mods = std::move(h->mods);
  out.name = std::move(h->name);
  return out;
}

std::vector<views::SettingRow::Chip> chips(KeyAction action, const Hotkey& b) {
  std::vector<views::SettingRow::Chip> out;
  if (b.sys) {
    out.push_back({b.name, std::string(chip_icon(action))});
    return out;
  }
  for (const auto& m : b.mods) {
    if (m == "alt") out.push_back({"Option", std::nullopt});
    else if (m == "shift") out.push_back({"Shift", std::nullopt});
    else if (m == "ctrl") out.push_back({"Ctrl", std::nullopt});
    else if (m == "meta") out.push_back({"Cmd", std::nullopt});
  }
  out.push_back({b.name, std::nullopt});
  return out;
}

Bindings defaults() {
  Bindings out;
  for (auto& [slot_index, h] : platform::keys_tap::defaults()) out.emplace_back(kActions[slot_index], h);
  return out;
}

Bindings overrides_of(const nlohmann::json& value) {
  Bindings out;
  if (!value.is_object()) return out;
  for (const auto& [name, v] : value.items()) {
    const auto action = from_wire(name);
    const auto binding = parse(v);
    if (action && binding) out.emplace_back(*action, *binding);
  }
  return out;
}

Bindings effective(const Bindings& overrides, const Bindings& defs) {
  Bindings out;
  for (const auto& [action, def] : defs) {
    auto it = std::ranges::find_if(overrides, [&](const auto& o) { return o.first == action; });
    out.emplace_back(action, it != overrides.end() ? it->second : def);
  }
  return out;
}

void record_binding(nlohmann::json& object, KeyAction action, const Hotkey& key, const Bindings& defs) {
  const std::string name(wire(action));
  auto def = std::ranges::find_if(defs, [&](const auto& d) { return d.first == action; });
  if (def != defs.end() && matches(def->second, key)) {
    object.erase(name);
  } else {
    object[name] = nlohmann::json(to_json(key));
  }
}

std::vector<views::SettingRow> rows(const Bindings& overrides, const Bindings& defs,
                                    std::optional<KeyAction> recording_action) {
  const auto list = effective(overrides, defs);
  std::vector<views::SettingRow> out;
  for (const auto& [action, binding] : list) {
    views::SettingRow row;
    row.id = wire(action);
    row.kind_code = std::string(icon_of(action));
    if (recording_action == action) row.status = "recording";
    row.keys = chips(action, binding);
    for (const auto& [other, b] : list) {
      if (other != action && matches(b, binding)) {
        row.note = "duplicate";
        row.note_ref = std::string(wire(other));
        break;
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

void set_env(Env e) {
  auto st = state_parts();
  std::lock_guard lock(st->hotkeys.env_mutex);
  st->hotkeys.env = std::move(e);
}

void reload() {
  auto st = state_parts();
  const auto enabled_v = runtime::setting_value(kKey, "hotkeysEnabled");
  const bool enabled = enabled_v && enabled_v->is_boolean() ? enabled_v->get<bool>() : true;
  auto target = monitors::StepTarget::Cursor;
  if (const auto t = runtime::setting_value(kKey, "brightnessTarget"); t && t->is_string()) {
    const auto s = t->get<std::string>();
    if (s == "all") target = monitors::StepTarget::All;
    else if (s == "main") target = monitors::StepTarget::Main;
    else if (s == "focused") target = monitors::StepTarget::Focused;
  }
  const auto bindings = overrides_of(runtime::setting_value(kKey, "hotkeys").value_or(nullptr));
  {
    std::lock_guard lock(st->hotkeys.keys_mutex);
    auto& s = st->hotkeys.keys;
    s.enabled = enabled;
    s.target = target;
    s.bindings = bindings;
    if (!enabled) s.recording.reset();
  }
  rearm();
}

void rearm() {
  auto st = state_parts();
  bool wanted = false;
  bool whole = false;
  std::vector<Hotkey> keys;
  {
    std::lock_guard lock(st->hotkeys.keys_mutex);
    auto& s = st->hotkeys.keys;
    wanted = marker::installed(kKey) && (s.enabled || s.recording.has_value());
    whole = s.recording.has_value();
    for (const auto& [a, h] : effective(s.bindings, defaults())) keys.push_back(h);
  }
  bool set = false;
  bool same_shape = false;
  {
    std::lock_guard lock(st->hotkeys.keys_mutex);
    auto& s = st->hotkeys.keys;
    set = s.tap != nullptr;
    same_shape = s.armed_whole == whole && (whole || s.armed_keys == keys);
  }
  if (wanted && set && same_shape) return;
  if (!wanted && !set) return;
  if (wanted) {
    std::function<std::unique_ptr<platform::keys_tap::Watch>(platform::keys_tap::Handler, platform::keys_tap::Lost,
                                                             const std::vector<Hotkey>&, bool)>
        make;
    {
      std::lock_guard lock(st->hotkeys.env_mutex);
      make = st->hotkeys.env.watch ? st->hotkeys.env.watch : &real_watch;
    }
    std::unique_ptr<platform::keys_tap::Watch> old;
    {
      // A running grab would hold the keys the new one asks for.
      std::lock_guard lock(st->hotkeys.keys_mutex);
      old = std::move(st->hotkeys.keys.tap);
    }
    old.reset();
    auto tap = make([](const Hotkey& k) { return on_key(k); }, [] { on_permission_lost(); }, keys, whole);
    if (!tap) LOG_INFO("[Tuslar] yakalama acilamadi (izin yok?)");
    std::unique_ptr<platform::keys_tap::Watch> dropped;
    {
      std::lock_guard lock(st->hotkeys.keys_mutex);
      auto& s = st->hotkeys.keys;
      dropped = std::move(s.tap);
      s.tap = std::move(tap);
      s.tap_failed = s.tap == nullptr;
      s.armed_keys = keys;
      s.armed_whole = whole;
    }
    return;
  }
  std::unique_ptr<platform::keys_tap::Watch> dropped;
  {
    std::lock_guard lock(st->hotkeys.keys_mutex);
    dropped = std::move(st->hotkeys.keys.tap);
    st->hotkeys.keys.tap_failed = false;
  }
}

void start_recording(KeyAction action) {
  auto st = state_parts();
  {
    std::lock_guard lock(st->hotkeys.keys_mutex);
    st->hotkeys.keys.recording = action;
  }
  rearm();
}

void cancel_recording() {
  auto st = state_parts();
  {
    std::lock_guard lock(st->hotkeys.keys_mutex);
    st->hotkeys.keys.recording.reset();
  }
  rearm();
}

std::optional<KeyAction> recording() {
  auto st = state_parts();
  std::lock_guard lock(st->hotkeys.keys_mutex);
  return st->hotkeys.keys.recording;
}

bool on_key(const Hotkey& key) {
  auto st = state_parts();
  std::optional<KeyAction> rec;
  bool enabled = false;
  monitors::StepTarget target{};
  Bindings bindings;
  {
    std::lock_guard lock(st->hotkeys.keys_mutex);
    const auto& s = st->hotkeys.keys;
    rec = s.recording;
    enabled = s.enabled;
    target = s.target;
    bindings = s.bindings;
  }
  if (rec) {
    if (key.code == kEscape && !key.sys) {
      LOG_INFO("[Tuslar] kayit iptal (Esc)");
      submit(Job{Job::Cancel{}});
    } else {
      LOG_INFO("[Tuslar] kayit: {} <- {} (kod {}, sys {})", wire(*rec), key.name, key.code, key.sys);
      submit(Job{Job::Record{*rec, key}});
    }
    return true;
  }
  if (!enabled) return false;
  const auto list = effective(bindings, defaults());
  auto it = std::ranges::find_if(list, [&](const auto& b) { return matches(b.second, key); });
  if (it == list.end()) return false;
  const auto action = it->first;
  if (action == KeyAction::BrightnessDown || action == KeyAction::BrightnessUp) {
    auto plan = monitors::plan_brightness_step(target, action == KeyAction::BrightnessUp, key.sys);
    if (!plan) {
      LOG_INFO("[Tuslar] parlaklik tusu: hedef yok (kip {}), sisteme birakildi", monitors::debug_name(target));
      return false;
    }
    LOG_INFO("[Tuslar] parlaklik tusu: {} ekran (kip {})", plan->size(), monitors::debug_name(target));
    submit(Job{Job::Brightness{std::move(*plan)}});
    return true;
  }
  if (!monitors::key_volume_is_ours(key.sys)) return false;
  const char* word = action == KeyAction::Mute ? "mute" : action == KeyAction::VolumeDown ? "down" : "up";
  submit(Job{Job::Volume{word}});
  return true;
}

void on_permission_lost() {
  auto st = state_parts();
  std::unique_ptr<platform::keys_tap::Watch> dropped;
  {
    std::lock_guard lock(st->hotkeys.keys_mutex);
    dropped = std::move(st->hotkeys.keys.tap);
    st->hotkeys.keys.tap_failed = true;
  }
  // The watch's own thread calls this; its end must not wait on itself.
  if (dropped) {
    auto& s = st->hotkeys.slot;
    std::lock_guard lock(s.mutex);
    if (s.running) {
      s.dropped.push_back(std::move(dropped));
      s.cv.notify_one();
    } else {
      (void)dropped.release();  // no worker to end it: it ends with the process
    }
  }
  runtime::announce(kKey);
}

void submit(Job job) {
  auto st = state_parts();
  std::function<void(Job)> custom;
  {
    std::lock_guard lock(st->hotkeys.env_mutex);
    custom = st->hotkeys.env.submit;
  }
  if (custom) {
    custom(std::move(job));
    return;
  }
  auto& s = st->hotkeys.slot;
  {
    std::lock_guard lock(s.mutex);
    if (s.running) {
      s.job = std::move(job);
      s.cv.notify_one();
      return;
    }
  }
  run_job(std::move(job));
}

void start_worker(rt::ThreadSet& threads) {
  auto st = state_parts();
  auto& s = st->hotkeys.slot;
  {
    std::lock_guard lock(s.mutex);
    if (s.running) return;
    s.running = true;
  }
  try {
    if (threads.spawn("monitor-contro", &work)) return;
  } catch (const std::system_error&) {
    LOG_ERROR("tus iscisi baslatilamadi");
  }
  std::lock_guard lock(s.mutex);
  s.running = false;
}

void stop_tap() {
  auto st = state_parts();
  std::unique_ptr<platform::keys_tap::Watch> dropped;
  {
    std::lock_guard lock(st->hotkeys.keys_mutex);
    dropped = std::move(st->hotkeys.keys.tap);
  }
}

void run_job(Job job) {
  auto st = state_parts();
  std::visit(
      [&st](auto& j) {
        using J = std::decay_t<decltype(j)>;
        if constexpr (std::is_same_v<J, Job::Brightness>) {
          monitors::apply_steps(j.plan);
        } else if constexpr (std::is_same_v<J, Job::Volume>) {
          if (auto r = monitors::volume_action(j.action, std::nullopt); !r) {
            LOG_WARN("[Tuslar] ses eylemi basarisiz ({}): {}", j.action, r.error());
          }
        } else if constexpr (std::is_same_v<J, Job::Record>) {
          {
            std::lock_guard lock(st->hotkeys.keys_mutex);
            st->hotkeys.keys.recording.reset();
          }
          auto value = runtime::setting_value(kKey, "hotkeys").value_or(nlohmann::json::object());
          if (value.is_object()) record_binding(value, j.action, j.key, defaults());
          if (auto stored = runtime::setting_set(kKey, "hotkeys", value); !stored) {
            LOG_WARN("[Tuslar] kisayol kaydedilemedi: {}", stored.error().debug());
            rearm();
          }
        } else {
          cancel_recording();
          runtime::announce(kKey);
        }
      },
      job.what);
}

std::vector<views::SettingRow> setting_rows(const nlohmann::json& value) {
  auto st = state_parts();
  std::optional<KeyAction> rec;
  {
    std::lock_guard lock(st->hotkeys.keys_mutex);
    rec = st->hotkeys.keys.recording;
  }
  return rows(overrides_of(value), defaults(), rec);
}

std::vector<views::PreconditionCheck> health_checks() {
  auto st = state_parts();
  bool enabled = false;
  bool failed = false;
  {
    std::lock_guard lock(st->hotkeys.keys_mutex);
    enabled = st->hotkeys.keys.enabled;
    failed = st->hotkeys.keys.tap_failed;
  }
  if (!enabled) return {};
  views::PreconditionCheck check;
  check.code = "accessibility";
  check.ok = !failed;
  check.remedy.type = views::Remedy::Type::UserAction;
  check.remedy.page = "accessibility";
  return {check};
}


}  // namespace talvenor::modules::monitor_control::hotkeys
