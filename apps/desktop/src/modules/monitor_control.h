// The monitor-control module: external displays' brightness, volume and
// mute over DDC/CI, key actions, and a brightness ceiling per display. Its
// installer writes the marker and reads the displays at once.
#pragma once

#include "modules/api.h"
#include "modules/marker.h"
#include "platform/displays.h"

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
  std::vector<views::PreconditionCheck> health() const override;
  std::vector<api::SettingDef> settings_schema() const override;
  std::optional<std::vector<views::SettingRow>> setting_rows(std::string_view key,
                                                             const nlohmann::json& value) const override;
  std::optional<std::string> setting_rows_empty(std::string_view key) const override;
  api::Result<> action(std::string_view id) const override;
  std::optional<views::ControlsView> controls() const override;
  api::Result<> set_control(std::string_view id, std::string_view control, double level) const override;
  std::vector<views::TabDef> tabs() const override;
  void on_setting_changed(std::string_view key, const nlohmann::json& value) const override;
};

// The display facts of the info cells: link, resolution, response, ceiling.
std::vector<views::InfoCell> info_cells(const std::optional<platform::DisplayDetails>& info,
                                        std::optional<std::uint32_t> response_ms, float ceiling);

inline const MonitorControlModule MONITOR_CONTROL{};
inline const MarkerInstaller INSTALLER{};

}  // namespace talvenor::modules::monitor_control
