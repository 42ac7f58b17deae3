// The monitor-control module as the registry lists it: its identity, its
// settings and tabs, and its marker installer. External displays are not
// controlled yet, so it shows no displays and accepts no control or action.
#pragma once

#include "modules/api.h"
#include "modules/marker.h"

namespace talvenor::modules::monitor_control {

class MarkerInstaller final : public api::ModuleInstaller {
 public:
  api::Detection detect() const override;
  api::Result<> install() const override;
  api::Result<> repair() const override;
  api::Result<> remove() const override;
  bool reinstallable() const override { return false; }
};

class MonitorControlModule final : public api::AppModule {
 public:
  std::string key() const override { return "monitor-control"; }
  const api::ModuleInstaller* installer() const override;
  std::vector<views::PreconditionCheck> health() const override { return {}; }
  std::vector<api::SettingDef> settings_schema() const override;
  std::optional<std::vector<views::SettingRow>> setting_rows(std::string_view key,
                                                             const nlohmann::json& value) const override;
  std::optional<views::ControlsView> controls() const override;
  std::vector<views::TabDef> tabs() const override;
};

inline const MonitorControlModule MONITOR_CONTROL{};
inline const MarkerInstaller INSTALLER{};

}  // namespace talvenor::modules::monitor_control
