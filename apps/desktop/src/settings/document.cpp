// The settings document's text forms: the strict reader, the writers, the
// page payload and its merge.
#include "settings/settings.h"

#include <fmt/format.h>

#include <regex>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/host_name.h"
#include "talvenor/json/convert.h"
#include "talvenor/json/parse.h"
#include "talvenor/json/read.h"
#include "talvenor/json/write.h"

namespace talvenor::json {

template <>
struct Read<settings::ViewerEngine> {
  std::expected<settings::ViewerEngine, Error> operator()(const Value& v) const {
    const std::string* s = v.if_string();
    if (s == nullptr) return std::unexpected(invalid_type(v, "a string"));
    return *s == "standard" ? settings::ViewerEngine::Standard : settings::ViewerEngine::Native;
  }
};

template <>
struct Read<talvenor::devices::accept_policy::KindPermission> {
  std::expected<talvenor::devices::accept_policy::KindPermission, Error> operator()(const Value& v) const {
    static constexpr std::string_view kNames[] = {"ask", "allow", "deny"};
    const std::string* s = v.if_string();
    if (s == nullptr) return std::unexpected(invalid_type(v, "a string"));
    if (auto kind = talvenor::devices::accept_policy::kind_permission_from_wire(*s)) return *kind;
    return std::unexpected(unknown_variant(*s, kNames));
  }
};

}  // namespace talvenor::json

namespace talvenor::settings {

namespace {

using json::Error;
using json::Value;
using file_manager::config::FmConfig;
using file_manager::search_config::FmSearchConfig;
using settings::ClipboardConfig;
using identity::audit::AuditConfig;

template <class M>
using UiMember = std::optional<M> UiSettings::*;

// The keys the page payload does not carry.
template <class M>
constexpr UiMember<M> kNotOnPage = nullptr;

// Visits the document's keys before the nested records, in file order, with
// the payload's member where the page may set the key.
template <class F>
void for_each_simple_key(F&& f) {
  f("deviceName", &AppSettings::device_name, &UiSettings::device_name);
  f("autoStart", &AppSettings::auto_start, &UiSettings::auto_start);
  f("language", &AppSettings::language, &UiSettings::language);
  f("autoUpdateCheck", &AppSettings::auto_update_check, &UiSettings::auto_update_check);
  f("wsPort", &AppSettings::ws_port, &UiSettings::ws_port);
  f("udpPort", &AppSettings::udp_port, &UiSettings::udp_port);
  f("discoveryEnabled", &AppSettings::discovery_enabled, &UiSettings::discovery_enabled);
  f("preferWiredIce", &AppSettings::prefer_wired_ice, &UiSettings::prefer_wired_ice);
  f("allowPairing", &AppSettings::allow_pairing, &UiSettings::allow_pairing);
  f("pinDuration", &AppSettings::pin_duration, &UiSettings::pin_duration);
  f("pinVisible", &AppSettings::pin_visible, &UiSettings::pin_visible);
  f("bruteForceLimit", &AppSettings::brute_force_limit, &UiSettings::brute_force_limit);
  f("defaultQuality", &AppSettings::default_quality, &UiSettings::default_quality);
  f("defaultFps", &AppSettings::default_fps, &UiSettings::default_fps);
  f("forceJpeg", &AppSettings::force_jpeg, &UiSettings::force_jpeg);
  f("accurateColors", &AppSettings::accurate_colors, &UiSettings::accurate_colors);
  f("audioShareEnabled", &AppSettings::audio_share_enabled, &UiSettings::audio_share_enabled);
  f("audioQuality", &AppSettings::audio_quality, &UiSettings::audio_quality);
  f("audioPlayIncoming", &AppSettings::audio_play_incoming, &UiSettings::audio_play_incoming);
  f("audioMuteLocal", &AppSettings::audio_mute_local, &UiSettings::audio_mute_local);
  f("audioProviderOverride", &AppSettings::audio_provider_override, kNotOnPage<std::string>);
  f("viewerEngine", &AppSettings::viewer_engine, &UiSettings::viewer_engine);
  f("viewerHighPerformanceGpu", &AppSettings::viewer_high_performance_gpu,
    &UiSettings::viewer_high_performance_gpu);
  f("viewerAdaptiveFps", &AppSettings::viewer_adaptive_fps, &UiSettings::viewer_adaptive_fps);
  f("viewerToolbarPinned", &AppSettings::viewer_toolbar_pinned, kNotOnPage<bool>);
  f("viewerStatsHud", &AppSettings::viewer_stats_hud, kNotOnPage<bool>);
  f("transportMode", &AppSettings::transport_mode, &UiSettings::transport_mode);
  f("encoderFpsStrategy", &AppSettings::encoder_fps_strategy, &UiSettings::encoder_fps_strategy);
  f("encoderCapMode", &AppSettings::encoder_cap_mode, &UiSettings::encoder_cap_mode);
  f("encoderCapCount", &AppSettings::encoder_cap_count, &UiSettings::encoder_cap_count);
  f("encoderCropStrategy", &AppSettings::encoder_crop_strategy, &UiSettings::encoder_crop_strategy);
  f("theme", &AppSettings::theme, &UiSettings::theme);
  f("accent", &AppSettings::accent, &UiSettings::accent);
  f("trayIncludeOutgoing", &AppSettings::tray_include_outgoing, &UiSettings::tray_include_outgoing);
  f("permissionWizardSeen", &AppSettings::permission_wizard_seen, &UiSettings::permission_wizard_seen);
  f("permissionRequested", &AppSettings::permission_requested, kNotOnPage<std::vector<std::string>>);
}

// ---- Reading --------------------------------------------------------------

template <class T>
struct FieldReader {
  std::string_view key;
  std::function<std::expected<void, Error>(const Value&, T&)> read;
};

template <class T>
using Fields = std::vector<FieldReader<T>>;

// The error located at `where` unless it already names a place.
Error located(Error e, json::Position where) {
  if (!e.position && where.known()) e.position = where;
  return e;
}

template <class T, class M, class R = json::Read<M>>
FieldReader<T> field(std::string_view key, M T::*member, R reader = {}) {
  return {key, [member, reader = std::move(reader)](const Value& v, T& out) -> std::expected<void, Error> {
            auto r = reader(v);
            if (!r) return std::unexpected(std::move(r).error());
            out.*member = std::move(*r);
            return {};
          }};
}

// Reads the members of an object into `out`, which holds the defaults.
// Unknown keys are skipped whatever their value; a key given twice fails,
// unknown keys included.
template <class T>
std::expected<void, Error> read_members(const Value& v, const Fields<T>& fields, T& out,
                                        std::string_view expected) {
  const Value::Object* members = v.if_object();
  if (members == nullptr) return std::unexpected(located(json::invalid_type(v, expected), v.position()));
  std::unordered_set<std::string_view> seen;
  seen.reserve(members->size());
  for (const json::Member& m : *members) {
    if (!seen.insert(m.key).second) {
      return std::unexpected(located(json::duplicate_field(m.key), m.key_position));
    }
    for (const auto& f : fields) {
      if (f.key != m.key) continue;
      if (auto r = f.read(m.value, out); !r) {
        return std::unexpected(located(std::move(r).error(), m.value.position()));
      }
      break;
    }
  }
  return {};
}

template <class T>
auto record_reader(const Fields<T>& fields, std::string_view expected) {
  return [&fields, expected](const Value& v) -> std::expected<T, Error> {
    T out{};
    if (auto r = read_members(v, fields, out, expected); !r) return std::unexpected(std::move(r).error());
    return out;
  };
}

const Fields<FmSearchConfig>& search_fields() {
  static const Fields<FmSearchConfig> fields{
      field("excludedDirs", &FmSearchConfig::excluded_dirs),
      field("excludedExtensions", &FmSearchConfig::excluded_extensions),
  };
  return fields;
}

const Fields<FmConfig>& fm_fields() {
  static const Fields<FmConfig> fields{
      field("enabled", &FmConfig::enabled),
      field("allowUpload", &FmConfig::allow_upload),
      field("deleteMode", &FmConfig::delete_mode),
      field("roots", &FmConfig::roots),
      field("denylist", &FmConfig::denylist),
      field("accessScope", &FmConfig::access_scope),
      field("showExternalDisks", &FmConfig::show_external_disks),
      field("search", &FmConfig::search, record_reader(search_fields(), "struct FmSearchConfig")),
  };
  return fields;
}

const Fields<ClipboardConfig>& clipboard_fields() {
  static const Fields<ClipboardConfig> fields{
      field("enabled", &ClipboardConfig::enabled),
      field("ownDevicesOnly", &ClipboardConfig::own_devices_only),
      field("historyEnabled", &ClipboardConfig::history_enabled),
      field("historyLimit", &ClipboardConfig::history_limit),
      field("shareHistory", &ClipboardConfig::share_history),
      field("foreignHistoryAccess", &ClipboardConfig::foreign_history_access),
      field("includeFiles", &ClipboardConfig::include_files),
      field("includeImages", &ClipboardConfig::include_images),
      field("storeImages", &ClipboardConfig::store_images),
  };
  return fields;
}

const Fields<AuditConfig>& audit_fields() {
  static const Fields<AuditConfig> fields{
      field("enabled", &AuditConfig::enabled),
      field("maxFmPerDevice", &AuditConfig::max_fm_per_device),
      field("maxLoginPerDevice", &AuditConfig::max_login_per_device),
      field("maxFileSizeKb", &AuditConfig::max_file_size_kb),
  };
  return fields;
}

const Fields<DeviceSettings>& device_fields() {
  static const Fields<DeviceSettings> fields{
      field("fileManager", &DeviceSettings::file_manager),
      field("vpnInternet", &DeviceSettings::vpn_internet),
      field("clipboard", &DeviceSettings::clipboard),
      field("clipboardHistory", &DeviceSettings::clipboard_history),
      field("vpn", &DeviceSettings::vpn),
      field("keyForwarding", &DeviceSettings::key_forwarding),
  };
  return fields;
}

// An object of entries, each read by `reader`; of a key named twice the later
// entry wins.
template <class U, class R>
auto entries_of(R reader) {
  return [reader = std::move(reader)](const Value& v)
             -> std::expected<std::map<std::string, U, std::less<>>, Error> {
    const Value::Object* members = v.if_object();
    if (members == nullptr) return std::unexpected(located(json::invalid_type(v, "a map"), v.position()));
    std::map<std::string, U, std::less<>> out;
    for (const json::Member& m : *members) {
      auto r = reader(m.value);
      if (!r) return std::unexpected(located(std::move(r).error(), m.value.position()));
      out.insert_or_assign(m.key, std::move(*r));
    }
    return out;
  };
}

// Free JSON, objects inside it normalised so that a later key wins.
std::expected<nlohmann::json, Error> any_json(const Value& v) {
  return nlohmann::json(json::to_nlohmann(v));
}

const Fields<AppSettings>& document_fields() {
  static const Fields<AppSettings> fields = [] {
    Fields<AppSettings> out;
    for_each_simple_key([&](std::string_view key, auto member, auto) { out.push_back(field(key, member)); });
    out.push_back(field("fileManager", &AppSettings::file_manager, record_reader(fm_fields(), "struct FmConfig")));
    out.push_back(field("clipboard", &AppSettings::clipboard,
                        record_reader(clipboard_fields(), "struct ClipboardConfig")));
    out.push_back(field("audit", &AppSettings::audit, record_reader(audit_fields(), "struct AuditConfig")));
    out.push_back(field("deviceSettings", &AppSettings::device_settings,
                        entries_of<DeviceSettings>(record_reader(device_fields(), "struct DeviceSettings"))));
    out.push_back(field("modules", &AppSettings::modules, entries_of<ModuleValues>(entries_of<nlohmann::json>(any_json))));
    out.push_back(field("permissionWizardDone", &AppSettings::permission_wizard_done));
    return out;
  }();
  return fields;
}

// Page payloads: null means "not given", so it clears nothing and is no error.
const Fields<UiSettings>& ui_fields() {
  static const Fields<UiSettings> fields = [] {
    Fields<UiSettings> out;
    for_each_simple_key([&](std::string_view key, auto, auto ui) {
      if (ui == nullptr) return;
      out.push_back(field(key, ui));
    });
    return out;
  }();
  return fields;
}

// ---- Writing --------------------------------------------------------------

nlohmann::ordered_json value_of(ViewerEngine e) { return std::string(wire_name(e)); }
template <class M>
nlohmann::ordered_json value_of(const M& m) {
  return m;
}

nlohmann::ordered_json search_json(const FmSearchConfig& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["excludedDirs"] = s.excluded_dirs;
  j["excludedExtensions"] = s.excluded_extensions;
  return j;
}

}  // namespace

std::string_view wire_name(ViewerEngine engine) {
  return engine == ViewerEngine::Standard ? "standard" : "native";
}

AppSettings AppSettings::defaults() {
  AppSettings doc;
  doc.device_name = base::get_hostname(base::kFallbackHostName);
  return doc;
}

void UiSettings::apply_to(AppSettings& doc) const {
  for_each_simple_key([&](std::string_view, auto member, auto ui) {
    if (ui == nullptr) return;
    if (const auto& given = this->*ui) doc.*member = *given;
  });
}

std::expected<AppSettings, Error> read_document(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value).error());
  AppSettings doc;
  if (auto r = read_members(*value, document_fields(), doc, "struct AppSettings"); !r) {
    return std::unexpected(std::move(r).error());
  }
  if (value->find("deviceName") == nullptr) {
    return std::unexpected(located(json::missing_field("deviceName"), value->end_position()));
  }
  return doc;
}

void migrate_legacy(AppSettings& doc) {
  if (doc.permission_wizard_done && doc.permission_wizard_seen.empty()) {
    doc.permission_wizard_seen = {"screen_recording", "accessibility"};
  }
}

std::expected<UiSettings, Error> read_ui_settings(const Value& object) {
  return record_reader(ui_fields(), "struct UiSettings")(object);
}

std::expected<DeviceSettings, Error> read_device_settings(const Value& object) {
  return record_reader(device_fields(), "struct DeviceSettings")(object);
}

std::expected<FmConfig, Error> read_fm_config(const Value& object) {
  return record_reader(fm_fields(), "struct FmConfig")(object);
}

std::expected<ClipboardConfig, Error> read_clipboard_config(const Value& object) {
  return record_reader(clipboard_fields(), "struct ClipboardConfig")(object);
}

std::expected<AuditConfig, Error> read_audit_config(const Value& object) {
  return record_reader(audit_fields(), "struct AuditConfig")(object);
}

nlohmann::ordered_json to_json(const DeviceSettings& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["fileManager"] = d.file_manager;
  j["vpnInternet"] = d.vpn_internet;
  j["clipboard"] = d.clipboard;
  j["clipboardHistory"] = d.clipboard_history;
  j["vpn"] = std::string(talvenor::devices::accept_policy::wire_name(d.vpn));
  // Written only when switched on, so older files read back unchanged.
  if (d.key_forwarding) j["keyForwarding"] = true;
  return j;
}

nlohmann::ordered_json to_json(const FmConfig& fm) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = fm.enabled;
  j["allowUpload"] = fm.allow_upload;
  j["deleteMode"] = fm.delete_mode;
  j["roots"] = fm.roots;
  j["denylist"] = fm.denylist;
  j["accessScope"] = fm.access_scope;
  j["showExternalDisks"] = fm.show_external_disks;
  j["search"] = search_json(fm.search);
  return j;
}

nlohmann::ordered_json to_json(const ClipboardConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = c.enabled;
  j["ownDevicesOnly"] = c.own_devices_only;
  j["historyEnabled"] = c.history_enabled;
  j["historyLimit"] = c.history_limit;
  j["shareHistory"] = c.share_history;
  j["foreignHistoryAccess"] = c.foreign_history_access;
  j["includeFiles"] = c.include_files;
  j["includeImages"] = c.include_images;
  j["storeImages"] = c.store_images;
  return j;
}

nlohmann::ordered_json to_json(const AuditConfig& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = a.enabled;
  j["maxFmPerDevice"] = a.max_fm_per_device;
  j["maxLoginPerDevice"] = a.max_login_per_device;
  j["maxFileSizeKb"] = a.max_file_size_kb;
  return j;
}

nlohmann::ordered_json to_json(const AppSettings& doc) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for_each_simple_key([&](std::string_view key, auto member, auto) { j[std::string(key)] = value_of(doc.*member); });
  j["fileManager"] = to_json(doc.file_manager);
  j["clipboard"] = to_json(doc.clipboard);
  j["audit"] = to_json(doc.audit);
  nlohmann::ordered_json devices = nlohmann::ordered_json::object();
  for (const auto& [id, d] : doc.device_settings) devices[id] = to_json(d);
  j["deviceSettings"] = std::move(devices);
  nlohmann::ordered_json modules = nlohmann::ordered_json::object();
  for (const auto& [module, values] : doc.modules) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    for (const auto& [key, v] : values) entry[key] = nlohmann::ordered_json(v);
    modules[module] = std::move(entry);
  }
  j["modules"] = std::move(modules);
  return j;
}

std::string file_text(const AppSettings& doc) { return json::write_pretty(to_json(doc)); }
std::string reply_text(const AppSettings& doc) { return json::write_compact(to_json(doc)); }
std::string reply_text(const DeviceSettings& device) { return json::write_compact(to_json(device)); }

DeviceSettings device_entry(const AppSettings& doc, std::string_view device_id) {
  const auto it = doc.device_settings.find(device_id);
  return it == doc.device_settings.end() ? DeviceSettings{} : it->second;
}

void reset_file_manager(AppSettings& doc) {
  std::vector<std::string> roots = std::move(doc.file_manager.roots);
  doc.file_manager = FmConfig::defaults();
  doc.file_manager.roots = std::move(roots);
}

AppSettings defaults_keeping_user_state(const AppSettings& current) {
  AppSettings doc = AppSettings::defaults();
  doc.file_manager.roots = current.file_manager.roots;
  doc.permission_requested = current.permission_requested;
  return doc;
}

void store_module_setting(AppSettings& doc, std::string_view module_key, std::string_view setting_key,
                          const nlohmann::json& value, const nlohmann::json& schema_default) {
  auto module = doc.modules.try_emplace(std::string(module_key)).first;
  // nlohmann calls 1 and 1.0 equal; the stored value keeps its own kind.
  if (json::from_nlohmann(value) == json::from_nlohmann(schema_default)) {
    if (auto it = module->second.find(setting_key); it != module->second.end()) module->second.erase(it);
  } else {
    module->second.insert_or_assign(std::string(setting_key), value);
  }
  if (module->second.empty()) doc.modules.erase(module);
}

ClosedSwitches closed_switches(std::string_view text) {
  ClosedSwitches out;
  auto tree = nlohmann::json::parse(text, nullptr, false);
  if (!tree.is_discarded() && tree.is_object()) {
    auto is_false = [&](const char* key) {
      auto it = tree.find(key);
      return it != tree.end() && it->is_boolean() && !it->get<bool>();
    };
    out.pairing_off = is_false("allowPairing");
    out.discovery_off = is_false("discoveryEnabled");
    return out;
  }
  // Not even JSON (a cut file, say): any trace of a switch turned off counts.
  static const std::regex pairing(R"re("allowPairing"\s*:\s*false)re");
  static const std::regex discovery(R"re("discoveryEnabled"\s*:\s*false)re");
  const std::string whole(text);
  out.pairing_off = std::regex_search(whole, pairing);
  out.discovery_off = std::regex_search(whole, discovery);
  return out;
}

}  // namespace talvenor::settings
