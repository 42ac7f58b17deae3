// The feature modules' interface: what a module and its installer answer,
// the error every module operation fails with, the settings schema and its
// validation, and the pure helpers that derive actions, tabs and the merged
// status-bar entries.
#pragma once

#include "modules/views.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace talvenor::modules::api {

// ---- Errors -----------------------------------------------------------------

struct ModuleError {
  enum class Kind {
    UnknownModule,
    Unsupported,
    Busy,
    InvalidTransition,
    NotImplemented,
    RemovalBlocked,
    InvalidSetting,
    ConfirmationRequired,
    ConfirmationInvalid,
    ConfirmationCheckFailed,
    Catalog,
    AppUpdateRequired,
    Module,
    SettingsSaveFailed,
  };
  Kind kind;
  std::vector<std::string> blockers;  // RemovalBlocked
  std::string text;                   // Catalog, Module

  static ModuleError of(Kind kind) { return ModuleError{kind, {}, {}}; }
  static ModuleError removal_blocked(std::vector<std::string> blockers) {
    return ModuleError{Kind::RemovalBlocked, std::move(blockers), {}};
  }
  static ModuleError catalog(std::string code) { return ModuleError{Kind::Catalog, {}, std::move(code)}; }
  static ModuleError module(std::string text) { return ModuleError{Kind::Module, {}, std::move(text)}; }

  // The wire code the pages translate.
  std::string code() const;
  // The variant name, with the carried data in parentheses where there is some.
  std::string debug() const;
  bool operator==(const ModuleError&) const = default;
};

template <class T = void>
using Result = std::expected<T, ModuleError>;

struct RemovalReadiness {
  std::vector<std::string> blockers;
  std::vector<std::string> warnings;
};

// ---- Settings schema --------------------------------------------------------

struct SettingKind {
  enum class Type {
    Text,
    Email,
    Number,
    Slider,
    Select,
    Radio,
    Switch,
    Checkbox,
    Button,
    Info,
    SwitchList,
    SliderList,
    HotkeyList,
  };
  Type type = Type::Text;
  std::optional<double> min;  // number: optional; slider and sliderList: always
  std::optional<double> max;
  double step = 1;
  std::vector<std::string> options;  // select, radio
  std::string action;                // button
  std::string unit;                  // sliderList

  static SettingKind of(Type type) {
    SettingKind k;
    k.type = type;
    return k;
  }
};

std::string_view kind_name(SettingKind::Type type);

struct SettingDef {
  SettingKind kind;
  nlohmann::json default_value;
  std::string key;
  std::optional<std::string> section;
  std::optional<std::string> enabled_by;
  bool main_settings = false;
};

bool validate_setting(const SettingKind& kind, const nlohmann::json& value);

// JSON value equality where an integer and a fraction differ (50 != 50.0),
// while signed and unsigned integers of one value are equal.
bool strict_equal(const nlohmann::json& a, const nlohmann::json& b);

// ---- Status-bar entries -----------------------------------------------------

struct TrayMenuItem {
  std::string id;
  std::string label;
  std::optional<std::string> color;
  bool enabled = true;
};
struct TrayMenuSeparator {};
struct TrayMenuSubmenu;
using TrayMenuEntry = std::variant<TrayMenuItem, TrayMenuSeparator, TrayMenuSubmenu>;
struct TrayMenuSubmenu {
  std::string label;
  std::vector<TrayMenuEntry> entries;
};

struct TrayContribution {
  std::vector<std::pair<std::string, nlohmann::json>> info;
  std::optional<std::string> color;
  std::optional<std::string> badge;
  std::optional<std::string> icon;
  std::uint8_t priority = 0;
};

struct TrayView {
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::vector<std::pair<std::string, std::string>> badges;                  // module, code
  std::vector<std::tuple<std::string, std::string, nlohmann::json>> info;   // module, code, value
  nlohmann::ordered_json to_json() const;
};

// ---- Interfaces -------------------------------------------------------------

enum class Detection { Absent = 0, Present = 1, Damaged = 2 };

// The slots in their documented order; each default is the one a module or
// installer gets when it does not provide the slot.
class ModuleInstaller {
 public:
  virtual ~ModuleInstaller() = default;
  virtual Detection detect() const = 0;                                         // 1
  virtual Result<> install() const = 0;                                         // 2
  virtual Result<> repair() const = 0;                                          // 3
  virtual Result<> remove() const = 0;                                          // 4
  virtual bool reinstallable() const = 0;                                       // 5
  virtual RemovalReadiness removal_readiness() const { return {}; }             // 6
  virtual Result<> prepare_removal() const { return {}; }                       // 7
};

class AppModule {
 public:
  virtual ~AppModule() = default;
  virtual std::string key() const = 0;                                                           // 1
  virtual std::vector<views::ModuleOs> platforms() const {                                       // 2
    return {views::ModuleOs::Linux, views::ModuleOs::Windows};
  }
  virtual bool supported() const { return true; }                                                // 3
  virtual const ModuleInstaller* installer() const = 0;                                          // 4
  virtual std::vector<views::PreconditionCheck> health() const = 0;                              // 5
  virtual std::vector<SettingDef> settings_schema() const = 0;                                   // 6
  virtual std::optional<nlohmann::json> setting_display(std::string_view) const { return {}; }  // 7
  virtual Result<> action(std::string_view) const {                                              // 8
    return std::unexpected(ModuleError::of(ModuleError::Kind::Unsupported));
  }
  virtual std::vector<views::KunyeEntry> kunye() const { return {}; }                            // 9
  virtual std::optional<views::StatsView> stats() const { return {}; }                           // 10
  virtual std::optional<std::vector<views::SettingRow>> setting_rows(std::string_view key,       // 11
                                                                     const nlohmann::json& value) const = 0;
  virtual std::optional<std::string> setting_rows_empty(std::string_view) const { return {}; }  // 12
  virtual std::optional<views::TableView> table() const { return {}; }                           // 13
  virtual std::optional<views::NetMapView> map() const { return {}; }                            // 14
  virtual std::optional<views::ControlsView> controls() const { return {}; }                     // 15
  virtual Result<> set_control(std::string_view, std::string_view, double) const {               // 16
    return std::unexpected(ModuleError::of(ModuleError::Kind::Unsupported));
  }
  virtual std::vector<views::TabDef> tabs() const = 0;                                           // 17
  virtual views::SettingsPlacement settings_placement() const { return {}; }                     // 18
  virtual std::optional<TrayContribution> tray_contribution() const { return {}; }               // 19
  virtual std::vector<TrayMenuEntry> tray_menu() const { return {}; }                            // 20
  virtual void on_tray_menu(std::string_view) const {}                                           // 21
  virtual void on_setting_changed(std::string_view, const nlohmann::json&) const {}              // 22
};

// ---- Pure helpers -----------------------------------------------------------

std::vector<std::string> derive_actions(views::InstallState state, bool reinstallable);
std::vector<views::TabDef> arrange_tabs(std::vector<views::TabDef> tabs, bool has_settings);
using MenuContribution = std::pair<std::string, std::vector<TrayMenuEntry>>;
std::vector<MenuContribution> merge_menu(std::vector<MenuContribution> contributions);
TrayView merge_tray(const std::vector<std::pair<std::string, TrayContribution>>& contributions);

}  // namespace talvenor::modules::api
