#include "modules/api.h"

#include "hotkey/hotkey.h"

#include <algorithm>

namespace talvenor::modules::api {

std::string ModuleError::code() const {
  switch (kind) {
    case Kind::UnknownModule: return "unknown_module";
    case Kind::Unsupported: return "unsupported";
    case Kind::Busy: return "busy";
    case Kind::InvalidTransition: return "invalid_transition";
    case Kind::NotImplemented: return "not_implemented";
    case Kind::RemovalBlocked: return "removal_blocked";
    case Kind::InvalidSetting: return "invalid_setting";
    case Kind::ConfirmationRequired: return "confirmation_required";
    case Kind::ConfirmationInvalid: return "confirmation_invalid";
    case Kind::ConfirmationCheckFailed: return "confirmation_check_failed";
    case Kind::Catalog: return text;
    case Kind::AppUpdateRequired: return "app_update_required";
    case Kind::Module: return "module:" + text;
    case Kind::SettingsSaveFailed: return "settings_save_failed";
  }
  return "unknown_module";
}

std::string ModuleError::debug() const {
  static constexpr const char* kNames[] = {"UnknownModule",
                                           "Unsupported",
                                           "Busy",
                                           "InvalidTransition",
                                           "NotImplemented",
                                           "RemovalBlocked",
                                           "InvalidSetting",
                                           "ConfirmationRequired",
                                           "ConfirmationInvalid",
                                           "ConfirmationCheckFailed",
                                           "Catalog",
                                           "AppUpdateRequired",
                                           "Module",
                                           "SettingsSaveFailed"};
  std::string out = kNames[static_cast<int>(kind)];
  if (kind == Kind::RemovalBlocked) {
    out += "([";
    for (std::size_t i = 0; i < blockers.size(); ++i) out += (i ? ", \"" : "\"") + blockers[i] + "\"";
    out += "])";
  } else if (kind == Kind::Catalog || kind == Kind::Module) {
    out += "(\"" + text + "\")";
  }
  return out;
}

std::string_view kind_name(SettingKind::Type type) {
  using T = SettingKind::Type;
  switch (type) {
    case T::Text: return "text";
    case T::Email: return "email";
    case T::Number: return "number";
    case T::Slider: return "slider";
    case T::Select: return "select";
    case T::Radio: return "radio";
    case T::Switch: return "switch";
    case T::Checkbox: return "checkbox";
    case T::Button: return "button";
    case T::Info: return "info";
    case T::SwitchList: return "switchList";
    case T::SliderList: return "sliderList";
    case T::HotkeyList: return "hotkeyList";
  }
  return "text";
}

namespace {

// A network interface name as the tunnel layer accepts one.
bool is_valid_iface(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_') return false;
  }
  return true;
}

bool within(const nlohmann::json& v, std::optional<double> min, std::optional<double> max) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  if (min && d < *min) return false;
  if (max && d > *max) return false;
  return true;
}

}  // namespace

bool validate_setting(const SettingKind& kind, const nlohmann::json& value) {
  using T = SettingKind::Type;
  switch (kind.type) {
    case T::Text: return value.is_string();
    case T::Email: {
      if (!value.is_string()) return false;
      const auto& s = value.get_ref<const std::string&>();
      return s.find('@') != std::string::npos && s.find('.') != std::string::npos;
    }
    case T::Number: return within(value, kind.min, kind.max);
    case T::Slider: return within(value, kind.min.value_or(0), kind.max.value_or(0));
    case T::Select:
    case T::Radio:
      return value.is_string() && std::ranges::find(kind.options, value.get<std::string>()) != kind.options.end();
    case T::Switch:
    case T::Checkbox: return value.is_boolean();
    case T::Button:
    case T::Info: return false;
    case T::SwitchList: {
      if (value.is_boolean()) return value.get<bool>();
      if (!value.is_array() || value.size() > 32) return false;
      for (const auto& name : value) {
        if (!name.is_string() || !is_valid_iface(name.get<std::string>())) return false;
      }
      return true;
    }
    case T::SliderList: {
      if (!value.is_object() || value.size() > 32) return false;
      for (const auto& [k, level] : value.items()) {
        if (k.empty() || !within(level, kind.min.value_or(0), kind.max.value_or(0))) return false;
      }
      return true;
    }
    case T::HotkeyList: return hotkey::valid_bindings(value);
  }
  return false;
}

bool strict_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_int = a.is_number_integer();
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a_int) {
      if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      if (a.is_number_unsigned()) return b.get<std::int64_t>() >= 0 && a.get<std::uint64_t>() == b.get<std::uint64_t>();
      if (b.is_number_unsigned()) return a.get<std::int64_t>() >= 0 && a.get<std::uint64_t>() == b.get<std::uint64_t>();
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!strict_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !strict_equal(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

std::vector<std::string> derive_actions(views::InstallState state, bool reinstallable) {
  using S = views::InstallState;
  std::vector<std::string> out;
  switch (state) {
    case S::NotInstalled: out = {"install"}; break;
    case S::Installed: out = {"reset", "remove"}; break;
    case S::NeedsRepair: out = {"repair", "reset", "remove"}; break;
    default: break;
  }
  if (!reinstallable) std::erase(out, std::string("reset"));
  return out;
}

std::vector<views::TabDef> arrange_tabs(std::vector<views::TabDef> tabs, bool has_settings) {
  std::erase_if(tabs, [](const views::TabDef& t) { return t.code == "settings"; });
  if (has_settings) tabs.push_back({"settings", {"settings"}});
  return tabs;
}

std::vector<MenuContribution> merge_menu(std::vector<MenuContribution> contributions) {
  std::erase_if(contributions, [](const MenuContribution& c) { return c.second.empty(); });
  return contributions;
}

TrayView merge_tray(const std::vector<std::pair<std::string, TrayContribution>>& contributions) {
  std::vector<const std::pair<std::string, TrayContribution>*> order;
  for (const auto& c : contributions) order.push_back(&c);
  std::ranges::stable_sort(order, [](auto* a, auto* b) { return a->second.priority > b->second.priority; });
  TrayView view;
  for (auto* c : order) {
    if (!view.color && c->second.color) view.color = c->second.color;
    if (!view.icon && c->second.icon) view.icon = c->second.icon;
  }
  for (auto* c : order) {
    if (c->second.badge) view.badges.emplace_back(c->first, *c->second.badge);
  }
  for (auto* c : order) {
    for (const auto& [code, value] : c->second.info) view.info.emplace_back(c->first, code, value);
  }
  return view;
}

nlohmann::ordered_json TrayView::to_json() const {
  nlohmann::ordered_json o;
  o["color"] = color ? nlohmann::ordered_json(*color) : nlohmann::ordered_json(nullptr);
  o["icon"] = icon ? nlohmann::ordered_json(*icon) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json b = nlohmann::ordered_json::array();
  for (const auto& [module, code] : badges) {
    nlohmann::ordered_json e;
    e["module"] = module;
    e["code"] = code;
    b.push_back(std::move(e));
  }
  o["badges"] = std::move(b);
  nlohmann::ordered_json in = nlohmann::ordered_json::array();
  for (const auto& [module, code, value] : info) {
    nlohmann::ordered_json e;
    e["module"] = module;
    e["code"] = code;
    e["value"] = nlohmann::ordered_json(value);
    in.push_back(std::move(e));
  }
  o["info"] = std::move(in);
  return o;
}

}  // namespace talvenor::modules::api
