#include "modules/monitor_control.h"

#include "talvenor/log/log.h"

TLOG_TARGET("modules::monitor_control");

namespace talvenor::modules::monitor_control {

constexpr std::string_view kKey = "monitor-control";

api::Detection MarkerInstaller::detect() const {
  return marker::installed(kKey) ? api::Detection::Present : api::Detection::Absent;
}
api::Result<> MarkerInstaller::install() const { return marker::enable(kKey); }
api::Result<> MarkerInstaller::repair() const { return marker::enable(kKey); }
api::Result<> MarkerInstaller::remove() const { return marker::disable(kKey); }

const api::ModuleInstaller* MonitorControlModule::installer() const { return &INSTALLER; }

std::vector<api::SettingDef> MonitorControlModule::settings_schema() const {
  using T = api::SettingKind::Type;
  api::SettingDef enabled{api::SettingKind::of(T::Switch), true, "hotkeysEnabled", "keyboard", std::nullopt, false};
  api::SettingKind select = api::SettingKind::of(T::Select);
  select.options = {"cursor", "all", "main", "focused"};
  api::SettingDef target{select, "cursor", "brightnessTarget", "keyboard", "hotkeysEnabled", false};
  api::SettingDef hotkeys{api::SettingKind::of(T::HotkeyList), nlohmann::json::object(), "hotkeys", "shortcuts",
                          "hotkeysEnabled", false};
  api::SettingKind ceiling = api::SettingKind::of(T::SliderList);
  ceiling.min = 5;
  ceiling.max = 100;
  ceiling.step = 1;
  ceiling.unit = "%";
  api::SettingDef ceilings{ceiling, nlohmann::json::object(), "brightnessCeiling", "calibration", std::nullopt, false};
  return {enabled, target, hotkeys, ceilings};
}

std::optional<std::vector<views::SettingRow>> MonitorControlModule::setting_rows(std::string_view,
                                                                                 const nlohmann::json&) const {
  return std::vector<views::SettingRow>{};
}

std::optional<views::ControlsView> MonitorControlModule::controls() const {
  if (!marker::installed(kKey)) return std::nullopt;
  return views::ControlsView{};
}

std::vector<views::TabDef> MonitorControlModule::tabs() const {
  return {{"general", {"description", "preconditions", "kunye"}}, {"displays", {"controls"}}};
}

}  // namespace talvenor::modules::monitor_control
