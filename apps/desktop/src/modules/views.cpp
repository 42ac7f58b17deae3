#include "modules/views.h"

#include <cmath>

namespace talvenor::modules::views {
namespace {

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

Json note_json(const CellNote& n) {
  Json o;
  o["code"] = n.code;
  o["tone"] = n.tone;
  return o;
}

}  // namespace

std::string_view state_name(InstallState state) {
  switch (state) {
    case InstallState::NotInstalled: return "notInstalled";
    case InstallState::Installing: return "installing";
    case InstallState::Installed: return "installed";
    case InstallState::NeedsRepair: return "needsRepair";
    case InstallState::Repairing: return "repairing";
    case InstallState::Removing: return "removing";
  }
  return "notInstalled";
}

Json to_json(const Remedy& v) {
  Json o;
  switch (v.type) {
    case Remedy::Type::SelfRepair: o["type"] = "selfRepair"; break;
    case Remedy::Type::UserAction:
      o["type"] = "userAction";
      if (v.page) o["page"] = *v.page;
      break;
    case Remedy::Type::Reinstall: o["type"] = "reinstall"; break;
  }
  return o;
}

Json to_json(const PreconditionCheck& v) {
  Json o;
  o["code"] = v.code;
  o["ok"] = v.ok;
  o["remedy"] = to_json(v.remedy);
  return o;
}

Json to_json(const SettingRow& v) {
  Json o;
  o["id"] = v.id;
  o["label"] = v.label;
  o["detail"] = opt(v.detail);
  o["kindCode"] = opt(v.kind_code);
  o["on"] = v.on;
  if (v.level) o["level"] = num(*v.level);
  if (v.status) o["status"] = *v.status;
  if (!v.keys.empty()) {
    Json keys = Json::array();
    for (const auto& chip : v.keys) {
      Json c;
      c["text"] = chip.text;
      if (chip.icon) c["icon"] = *chip.icon;
      keys.push_back(std::move(c));
    }
    o["keys"] = std::move(keys);
  }
  if (v.note) o["note"] = *v.note;
  if (v.note_ref) o["noteRef"] = *v.note_ref;
  return o;
}

Json to_json(const SettingsPlacement& v) {
  Json o;
  if (v.inline_mode) {
    o["mode"] = "inline";
    if (v.after) o["after"] = *v.after;
  } else {
    o["mode"] = "modulesGroup";
  }
  return o;
}

Json to_json(const TabDef& v) {
  Json o;
  o["code"] = v.code;
  o["content"] = v.content;
  return o;
}

Json to_json(const KunyeEntry& v) {
  Json o;
  o["code"] = v.code;
  o["value"] = Json(v.value);
  return o;
}

Json to_json(const Stat& v) {
  Json o;
  o["code"] = v.code;
  switch (v.type) {
    case Stat::Type::Bytes: o["type"] = "bytes"; o["value"] = v.value; break;
    case Stat::Type::Rate: o["type"] = "rate"; o["value"] = num(v.rate); break;
    case Stat::Type::Count: o["type"] = "count"; o["value"] = v.value; break;
    case Stat::Type::Duration: o["type"] = "duration"; o["value"] = v.value; break;
  }
  return o;
}

Json to_json(const StatsView& v) {
  Json o;
  Json groups = Json::array();
  for (const auto& g : v.groups) {
    Json go;
    go["code"] = g.code;
    go["stats"] = list(g.stats);
    groups.push_back(std::move(go));
  }
  o["groups"] = std::move(groups);
  o["emptyCode"] = v.empty_code;
  return o;
}

Json to_json(const TableCell& v) {
  Json o;
  switch (v.type) {
    case TableCell::Type::Text: o["cell"] = "text"; o["value"] = v.value; break;
    case TableCell::Type::Mono:
      o["cell"] = "mono";
      o["value"] = v.value;
      if (v.note) o["note"] = note_json(*v.note);
      break;
    case TableCell::Type::Code: o["cell"] = "code"; o["code"] = v.value; break;
    case TableCell::Type::Badge: o["cell"] = "badge"; o["code"] = v.value; o["tone"] = v.tone; break;
  }
  return o;
}

Json to_json(const TableView& v) {
  Json o;
  Json columns = Json::array();
  for (const auto& c : v.columns) {
    Json co;
    co["code"] = c.code;
    if (c.note) co["note"] = note_json(*c.note);
    columns.push_back(std::move(co));
  }
  o["columns"] = std::move(columns);
  Json rows = Json::array();
  for (const auto& r : v.rows) {
    Json ro;
    ro["id"] = r.id;
    ro["cells"] = list(r.cells);
    if (r.action) ro["action"] = *r.action;
    rows.push_back(std::move(ro));
  }
  o["rows"] = std::move(rows);
  o["rowAction"] = opt(v.row_action);
  o["emptyCode"] = v.empty_code;
  o["alert"] = opt(v.alert);
  o["loading"] = v.loading;
  return o;
}

Json to_json(const MapNet& v) {
  Json o;
  o["label"] = v.label;
  o["kindCode"] = opt(v.kind_code);
  o["tip"] = v.tip;
  return o;
}

Json to_json(const MapSession& v) {
  Json o;
  o["peerLabel"] = v.peer_label;
  o["inBps"] = num(v.in_bps);
  o["outBps"] = num(v.out_bps);
  o["internetAllowed"] = v.internet_allowed;
  o["internetActive"] = v.internet_active;
  if (v.upstream) o["upstream"] = *v.upstream;
  o["linkLost"] = v.link_lost;
  o["routes"] = list(v.routes);
  return o;
}

Json to_json(const MapGuest& v) {
  Json o;
  o["label"] = v.label;
  o["internet"] = v.internet;
  o["bps"] = num(v.bps);
  o["inBps"] = num(v.in_bps);
  o["outBps"] = num(v.out_bps);
  o["internetActive"] = v.internet_active;
  return o;
}

Json to_json(const NetMapView& v) {
  Json o;
  if (v.session) o["session"] = to_json(*v.session);
  o["guests"] = list(v.guests);
  o["shared"] = list(v.shared);
  return o;
}

Json to_json(const SliderView& v) {
  Json o;
  o["code"] = v.code;
  o["level"] = std::isfinite(v.level) ? Json(v.level) : Json(nullptr);
  if (v.muted) o["muted"] = *v.muted;
  return o;
}

Json to_json(const ControlsView& v) {
  Json rows = Json::array();
  for (const auto& r : v.rows) {
    Json ro;
    ro["id"] = r.id;
    ro["label"] = r.label;
    ro["kindCode"] = opt(r.kind_code);
    ro["status"] = opt(r.status);
    Json info = Json::array();
    for (const auto& cell : r.info) {
      Json c;
      c["code"] = cell.code;
      c["value"] = Json(cell.value);
      info.push_back(std::move(c));
    }
    ro["info"] = std::move(info);
    ro["sliders"] = list(r.sliders);
    rows.push_back(std::move(ro));
  }
  Json o;
  o["rows"] = std::move(rows);
  return o;
}

Json to_json(const SettingView& v) {
  Json o;
  o["key"] = v.key;
  for (const auto& [k, value] : v.kind.items()) o[k] = value;
  o["section"] = opt(v.section);
  o["mainSettings"] = v.main_settings;
  o["value"] = Json(v.value);
  o["enabled"] = v.enabled;
  if (v.rows) o["rows"] = list(*v.rows);
  if (v.rows_empty) o["rowsEmpty"] = *v.rows_empty;
  return o;
}

Json to_json(const ModuleDescriptor& v) {
  Json o;
  o["key"] = v.key;
  o["supported"] = v.supported;
  Json platforms = Json::array();
  for (const auto& [os, supported] : v.platforms) {
    Json p;
    p["os"] = os == ModuleOs::Linux ? "linux" : "windows";
    p["supported"] = supported;
    platforms.push_back(std::move(p));
  }
  o["platforms"] = std::move(platforms);
  o["requiresInstall"] = v.requires_install;
  o["installState"] = v.install_state ? Json(std::string(state_name(*v.install_state))) : Json(nullptr);
  o["lastError"] = opt(v.last_error);
  Json health;
  health["checks"] = list(v.health);
  o["health"] = std::move(health);
  o["actions"] = v.actions;
  o["settings"] = list(v.settings);
  o["settingsPlacement"] = to_json(v.settings_placement);
  o["tabs"] = list(v.tabs);
  o["kunye"] = list(v.kunye);
  o["stats"] = v.stats ? to_json(*v.stats) : Json(nullptr);
  o["table"] = v.table ? to_json(*v.table) : Json(nullptr);
  if (v.map) o["map"] = to_json(*v.map);
  if (v.controls) o["controls"] = to_json(*v.controls);
  return o;
}

}  // namespace talvenor::modules::views
