// The records through which the pages see a feature module: the descriptor
// and every view nested in it. Each writes its JSON keys in a fixed order,
// with its own rule for an absent field (null or left out).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace talvenor::modules::views {

using Json = nlohmann::ordered_json;

// This build's own platform stands first, where the macOS build has macOS.
enum class ModuleOs : std::uint8_t { Linux = 0, Windows = 1 };

enum class InstallState { NotInstalled, Installing, Installed, NeedsRepair, Repairing, Removing };
std::string_view state_name(InstallState state);

struct Remedy {
  enum class Type { SelfRepair, UserAction, Reinstall };
  Type type = Type::SelfRepair;
  std::optional<std::string> page;  // userAction
  bool operator==(const Remedy&) const = default;
};

struct PreconditionCheck {
  std::string code;
  bool ok = false;
  Remedy remedy;
  bool operator==(const PreconditionCheck&) const = default;
};

struct SettingRow {
  std::string id;
  std::string label;
  std::optional<std::string> detail;
  std::optional<std::string> kind_code;
  bool on = false;
  std::optional<double> level;
  std::optional<std::string> status;
  struct Chip {
    std::string text;
    std::optional<std::string> icon;
  };
  std::vector<Chip> keys;
  std::optional<std::string> note;
  std::optional<std::string> note_ref;
};

struct SettingsPlacement {
  bool inline_mode = false;
  std::optional<std::string> after;
};

struct TabDef {
  std::string code;
  std::vector<std::string> content;
  bool operator==(const TabDef&) const = default;
};

struct KunyeEntry {
  std::string code;
  nlohmann::json value;
};

struct Stat {
  enum class Type { Bytes, Rate, Count, Duration };
  std::string code;
  Type type = Type::Count;
  double rate = 0;           // rate
  std::uint64_t value = 0;   // bytes, count, duration
  static Stat bytes(std::string code, std::uint64_t v) { return {std::move(code), Type::Bytes, 0, v}; }
  static Stat rate_of(std::string code, double v) { return {std::move(code), Type::Rate, v, 0}; }
  static Stat count(std::string code, std::uint64_t v) { return {std::move(code), Type::Count, 0, v}; }
  static Stat duration(std::string code, std::uint64_t v) { return {std::move(code), Type::Duration, 0, v}; }
};

struct StatGroup {
  std::string code;
  std::vector<Stat> stats;
};

struct StatsView {
  std::vector<StatGroup> groups;
  std::string empty_code;
};

struct CellNote {
  std::string code;
  std::string tone;
};

struct TableCell {
  enum class Type { Text, Mono, Code, Badge };
  Type type = Type::Text;
  std::string value;  // text, mono: the value; code, badge: the code
  std::optional<CellNote> note;  // mono
  std::string tone;              // badge
  static TableCell text(std::string v) { return {Type::Text, std::move(v), {}, {}}; }
  static TableCell mono(std::string v, std::optional<CellNote> note = {}) {
    return {Type::Mono, std::move(v), std::move(note), {}};
  }
  static TableCell code(std::string c) { return {Type::Code, std::move(c), {}, {}}; }
  static TableCell badge(std::string c, std::string tone) { return {Type::Badge, std::move(c), {}, std::move(tone)}; }
};

struct TableColumn {
  std::string code;
  std::optional<CellNote> note;
};

struct TableRow {
  std::string id;
  std::vector<TableCell> cells;
  std::optional<std::string> action;
};

struct TableView {
  std::vector<TableColumn> columns;
  std::vector<TableRow> rows;
  std::optional<std::string> row_action;
  std::string empty_code;
  std::optional<std::string> alert;
  bool loading = false;
};

struct MapNet {
  std::string label;
  std::optional<std::string> kind_code;
  std::string tip;
};

struct MapSession {
  std::string peer_label;
  double in_bps = 0;
  double out_bps = 0;
  bool internet_allowed = false;
  bool internet_active = false;
  std::optional<bool> upstream;
  bool link_lost = false;
  std::vector<MapNet> routes;
};

struct MapGuest {
  std::string label;
  bool internet = false;
  double bps = 0;
  double in_bps = 0;
  double out_bps = 0;
  bool internet_active = false;
};

struct NetMapView {
  std::optional<MapSession> session;
  std::vector<MapGuest> guests;
  std::vector<MapNet> shared;
};

struct InfoCell {
  std::string code;
  nlohmann::json value;
};

struct SliderView {
  std::string code;
  float level = 0;
  std::optional<bool> muted;
};

struct ControlRow {
  std::string id;
  std::string label;
  std::optional<std::string> kind_code;
  std::optional<std::string> status;
  std::vector<InfoCell> info;
  std::vector<SliderView> sliders;
};

struct ControlsView {
  std::vector<ControlRow> rows;
};

// One setting as shown: the kind's JSON (its tag and parameters) is
// written by the runtime from the definition.
struct SettingView {
  std::string key;
  Json kind;  // {"kind": ..., further keys}
  std::optional<std::string> section;
  bool main_settings = false;
  nlohmann::json value;
  bool enabled = true;
  std::optional<std::vector<SettingRow>> rows;
  std::optional<std::string> rows_empty;
};

struct ModuleDescriptor {
  std::string key;
  bool supported = false;
  std::vector<std::pair<ModuleOs, bool>> platforms;
  bool requires_install = false;
  std::optional<InstallState> install_state;
  std::optional<std::string> last_error;
  std::vector<PreconditionCheck> health;
  std::vector<std::string> actions;
  std::vector<SettingView> settings;
  SettingsPlacement settings_placement;
  std::vector<TabDef> tabs;
  std::vector<KunyeEntry> kunye;
  std::optional<StatsView> stats;
  std::optional<TableView> table;
  std::optional<NetMapView> map;
  std::optional<ControlsView> controls;
};

Json to_json(const Remedy& v);
Json to_json(const PreconditionCheck& v);
Json to_json(const SettingRow& v);
Json to_json(const SettingsPlacement& v);
Json to_json(const TabDef& v);
Json to_json(const KunyeEntry& v);
Json to_json(const Stat& v);
Json to_json(const StatsView& v);
Json to_json(const TableCell& v);
Json to_json(const TableView& v);
Json to_json(const MapNet& v);
Json to_json(const MapSession& v);
Json to_json(const MapGuest& v);
Json to_json(const NetMapView& v);
Json to_json(const SliderView& v);
Json to_json(const ControlsView& v);
Json to_json(const SettingView& v);
Json to_json(const ModuleDescriptor& v);

}  // namespace talvenor::modules::views
