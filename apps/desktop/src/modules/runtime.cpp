#include "modules/runtime.h"

#include "app/app.h"
#include "modules/catalog.h"
#include "modules/marker.h"
#include "modules/monitor_control.h"
#include "modules/runtime_state.h"
#include "modules/state_parts.h"
#include "modules/vpn_module.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"

#include <chrono>
#include <map>
#include <mutex>

TLOG_TARGET("modules::runtime");

namespace talvenor::modules::runtime {

using api::ModuleError;
using views::InstallState;
using views::ModuleDescriptor;

namespace {

ModuleError unknown() { return ModuleError::of(ModuleError::Kind::UnknownModule); }

views::Json kind_json(const api::SettingKind& kind) {
  using T = api::SettingKind::Type;
  views::Json o;
  o["kind"] = std::string(api::kind_name(kind.type));
  const auto bound = [](std::optional<double> v) { return v ? views::Json(*v) : views::Json(nullptr); };
  switch (kind.type) {
    case T::Number:
      o["min"] = bound(kind.min);
      o["max"] = bound(kind.max);
      break;
    case T::Slider:
      o["min"] = kind.min.value_or(0);
      o["max"] = kind.max.value_or(0);
      o["step"] = kind.step;
      break;
    case T::Select:
    case T::Radio: o["options"] = kind.options; break;
    case T::Button: o["action"] = kind.action; break;
    case T::SliderList:
      o["min"] = kind.min.value_or(0);
      o["max"] = kind.max.value_or(0);
      o["step"] = kind.step;
      o["unit"] = kind.unit;
      break;
    default: break;
  }
  return o;
}

bool is_list_kind(api::SettingKind::Type t) {
  using T = api::SettingKind::Type;
  return t == T::SwitchList || t == T::SliderList || t == T::HotkeyList;
}

views::SettingView setting_view(const api::AppModule& m, const api::SettingDef& d, const nlohmann::json& stored) {
  views::SettingView v;
  v.key = d.key;
  v.kind = kind_json(d.kind);
  v.section = d.section;
  v.main_settings = d.main_settings;
  if (d.kind.type == api::SettingKind::Type::Info) {
    v.value = m.setting_display(d.key).value_or(nullptr);
  } else if (auto it = stored.find(d.key); it != stored.end()) {
    v.value = *it;
  } else {
    v.value = d.default_value;
  }
  if (is_list_kind(d.kind.type)) {
    v.rows = m.setting_rows(d.key, v.value);
    if (v.rows && v.rows->empty()) v.rows_empty = m.setting_rows_empty(d.key);
  }
  if (d.enabled_by) {
    std::optional<nlohmann::json> controlling;
    if (auto it = stored.find(*d.enabled_by); it != stored.end()) {
      controlling = *it;
    } else {
      for (const auto& e : m.settings_schema()) {
        if (e.key == *d.enabled_by) {
          controlling = e.default_value;
          break;
        }
      }
    }
    v.enabled = !(controlling && controlling->is_boolean() && !controlling->get<bool>());
  }
  return v;
}

bool same_checks(const std::vector<views::PreconditionCheck>& a, const std::vector<views::PreconditionCheck>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].code != b[i].code || a[i].ok != b[i].ok || a[i].remedy.type != b[i].remedy.type) return false;
    if (a[i].remedy.type == views::Remedy::Type::UserAction && a[i].remedy.page != b[i].remedy.page) return false;
  }
  return true;
}

using ModuleSettings = settings::ModuleStore::mapped_type;

std::optional<ModuleSettings> module_entry(const settings::AppSettings& doc, std::string_view key) {
  if (auto it = doc.modules.find(key); it != doc.modules.end()) return it->second;
  return std::nullopt;
}

// A failed save still leaves the change in the settings cache; putting the
// module's entry back keeps what later descriptors show equal to what the
// module runs with and to what the file holds.
ModuleError undo_failed_save(std::string_view key, std::optional<ModuleSettings> before) {
  (void)settings::update_settings([&](settings::AppSettings& doc) {
    if (before) {
      doc.modules[std::string(key)] = std::move(*before);
    } else {
      doc.modules.erase(std::string(key));
    }
  });
  return ModuleError::of(ModuleError::Kind::SettingsSaveFailed);
}

}  // namespace

InstallState detected_state(const api::Detection detection, const std::vector<views::PreconditionCheck>& checks) {
  if (detection == api::Detection::Absent) return InstallState::NotInstalled;
  if (detection == api::Detection::Damaged) return InstallState::NeedsRepair;
  for (const auto& c : checks) {
    if (!c.ok && c.remedy.type != views::Remedy::Type::UserAction) return InstallState::NeedsRepair;
  }
  return InstallState::Installed;
}

const std::vector<const api::AppModule*>& registry() {
  static const std::vector<const api::AppModule*> modules = {&vpn_module::VPN, &monitor_control::MONITOR_CONTROL};
  return modules;
}

const api::AppModule* find(std::string_view key) {
  if (key == "vpn") return &vpn_module::VPN;
  if (key == "monitor-control") return &monitor_control::MONITOR_CONTROL;
  return nullptr;
}

const api::ModuleInstaller& installer_of(const api::AppModule& module) {
  if (const auto* own = module.installer()) return *own;
  return marker::shared(module.key());
}

ModuleDescriptor build_descriptor(const api::AppModule& m) {
  ModuleDescriptor d;
  d.key = m.key();
  const auto platforms = m.platforms();
  for (auto os : {views::ModuleOs::Linux, views::ModuleOs::Windows}) {
    d.platforms.emplace_back(os, std::ranges::find(platforms, os) != platforms.end());
  }
  d.settings_placement = m.settings_placement();
  d.kunye = m.kunye();
  if (!m.supported()) {
    d.tabs = {{"general", {"description", "preconditions", "kunye"}}};
    return d;
  }
  auto checks = m.health();
  const auto& inst = installer_of(m);
  const auto detected = detected_state(inst.detect(), checks);
  {
    auto p = state_parts();
    std::lock_guard lock(p->states_mutex);
    auto& entry = p->states[d.key];
    entry.checks = checks;
    d.install_state = entry.pending.value_or(detected);
    d.last_error = entry.last_error;
  }
  d.health = std::move(checks);
  d.actions = api::derive_actions(*d.install_state, inst.reinstallable());
  const auto stored = stored_settings(d.key);
  const auto schema = m.settings_schema();
  for (const auto& def : schema) d.settings.push_back(setting_view(m, def, stored));
  d.tabs = api::arrange_tabs(m.tabs(), !schema.empty());
  d.stats = m.stats();
  d.map = m.map();
  d.table = m.table();
  d.controls = m.controls();
  d.supported = true;
  d.requires_install = true;
  return d;
}

std::vector<ModuleDescriptor> list_descriptors() {
  std::vector<ModuleDescriptor> out;
  for (const auto* m : registry()) out.push_back(build_descriptor(*m));
  return out;
}

void emit_changed(const ModuleDescriptor& descriptor) {
  app::emit("module:changed", nlohmann::json(views::to_json(descriptor)));
}

void announce(std::string_view key) {
  if (const auto* m = find(key)) emit_changed(build_descriptor(*m));
}

api::Result<std::vector<ModuleDescriptor>> health_refresh(std::optional<std::string_view> key) {
  std::vector<const api::AppModule*> modules;
  if (key) {
    const auto* m = find(*key);
    if (!m) return std::unexpected(unknown());
    modules.push_back(m);
  } else {
    modules = registry();
  }
  std::vector<ModuleDescriptor> out;
  for (const auto* m : modules) {
    out.push_back(build_descriptor(*m));
    emit_changed(out.back());
  }
  return out;
}

nlohmann::json stored_settings(std::string_view key) {
  const auto doc = settings::load_settings();
  nlohmann::json out = nlohmann::json::object();
  if (auto it = doc->modules.find(key); it != doc->modules.end()) {
    for (const auto& [k, v] : it->second) out[k] = v;
  }
  return out;
}

std::optional<nlohmann::json> setting_value(std::string_view key, std::string_view setting) {
  const auto* m = find(key);
  if (!m) return std::nullopt;
  for (const auto& d : m->settings_schema()) {
    if (d.key != setting) continue;
    const auto stored = stored_settings(key);
    if (auto it = stored.find(std::string(setting)); it != stored.end()) return *it;
    return d.default_value;
  }
  return std::nullopt;
}

api::Result<ModuleDescriptor> setting_set(std::string_view key, std::string_view setting,
                                          const nlohmann::json& value) {
  const auto* m = find(key);
  if (!m) return std::unexpected(unknown());
  std::optional<api::SettingDef> def;
  for (auto& d : m->settings_schema()) {
    if (d.key == setting) {
      def = std::move(d);
      break;
    }
  }
  if (!def || !api::validate_setting(def->kind, value)) {
    return std::unexpected(ModuleError::of(ModuleError::Kind::InvalidSetting));
  }
  const bool is_default = api::strict_equal(value, def->default_value);
  std::optional<ModuleSettings> before;
  auto saved = settings::update_settings([&](settings::AppSettings& doc) {
    before = module_entry(doc, key);
    auto& values = doc.modules[std::string(key)];
    if (is_default) {
      values.erase(std::string(setting));
    } else {
      values[std::string(setting)] = value;
    }
    if (values.empty()) doc.modules.erase(std::string(key));
  });
  if (!saved) {
    LOG_WARN("[Modules] modul ayari yazilamadi: {}.{}", key, setting);
    return std::unexpected(undo_failed_save(key, std::move(before)));
  }
  m->on_setting_changed(setting, value);
  auto d = build_descriptor(*m);
  emit_changed(d);
  return d;
}

api::Result<ModuleDescriptor> settings_reset(std::string_view key) {
  const auto* m = find(key);
  if (!m) return std::unexpected(unknown());
  const auto schema = m->settings_schema();
  if (schema.empty()) return std::unexpected(ModuleError::of(ModuleError::Kind::Unsupported));
  std::optional<ModuleSettings> before;
  auto saved = settings::update_settings([&](settings::AppSettings& doc) {
    before = module_entry(doc, key);
    doc.modules.erase(std::string(key));
  });
  if (!saved) {
    LOG_WARN("[Modules] modul ayarlari sifirlanamadi: {}", key);
    return std::unexpected(undo_failed_save(key, std::move(before)));
  }
  for (const auto& d : schema) m->on_setting_changed(d.key, d.default_value);
  auto d = build_descriptor(*m);
  emit_changed(d);
  return d;
}

api::Result<ModuleDescriptor> module_action(std::string_view key, std::string_view code) {
  const auto* m = find(key);
  if (!m) return std::unexpected(unknown());
  if (auto r = m->action(code); !r) return std::unexpected(r.error());
  auto d = build_descriptor(*m);
  emit_changed(d);
  return d;
}

api::Result<api::RemovalReadiness> removal_readiness(std::string_view key) {
  const auto* m = find(key);
  if (!m) return std::unexpected(unknown());
  if (!m->supported()) return std::unexpected(ModuleError::of(ModuleError::Kind::Unsupported));
  return installer_of(*m).removal_readiness();
}

std::vector<std::string> enabled_module_keys() {
  std::vector<std::string> out;
  for (const auto* m : registry()) {
    if (m->supported() && installer_of(*m).detect() == api::Detection::Present) out.push_back(m->key());
  }
  return out;
}

nlohmann::json status_values() {
  auto p = state_parts();
  std::lock_guard lock(p->values_mutex);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : p->values) out[k] = v;
  return out;
}

api::TrayView merged_tray() {
  std::vector<std::pair<std::string, api::TrayContribution>> contributions;
  for (const auto* m : registry()) {
    if (auto c = m->tray_contribution()) contributions.emplace_back(m->key(), std::move(*c));
  }
  return api::merge_tray(contributions);
}

std::vector<api::MenuContribution> merged_menu() {
  std::vector<api::MenuContribution> contributions;
  for (const auto* m : registry()) contributions.emplace_back(m->key(), m->tray_menu());
  return api::merge_menu(std::move(contributions));
}

void dispatch_tray_menu(std::string_view key, std::string_view item) {
  if (key == "vpn" || key == "monitor-control") {
    find(key)->on_tray_menu(item);
    return;
  }
  LOG_WARN("[Modules] tepsi menu secimi sahipsiz: {}:{}", key, item);
}

void on_focus() {
  {
    auto p = state_parts();
    std::lock_guard lock(p->focus_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (p->last_focus && now - *p->last_focus < std::chrono::seconds(2)) return;
    p->last_focus = now;
  }
  for (const auto* m : registry()) {
    std::optional<std::vector<views::PreconditionCheck>> before;
    {
      auto p = state_parts();
      std::lock_guard lock(p->states_mutex);
      if (auto it = p->states.find(m->key()); it != p->states.end()) before = it->second.checks;
    }
    auto d = build_descriptor(*m);
    if (!before || !same_checks(*before, d.health)) emit_changed(d);
  }
  app::detach(catalog::refresh_on_focus());
}


}  // namespace talvenor::modules::runtime
