#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/host_name.h"
#include "golden.h"
#include "printers.h"
#include "settings/settings.h"
#include "talvenor/json/parse.h"
#include "talvenor/json/write.h"
#include "temp_home.h"

namespace talvenor::settings {
namespace {

namespace fs = std::filesystem;
using talvenor::devices::accept_policy::KindPermission;

std::string canonical_home(const testing::TempHome& home) { return fs::canonical(home.dir()).string(); }

TEST(SettingsDocument, DefaultDocumentIsWrittenExactly) {
  testing::TempHome home;
  const AppSettings doc = AppSettings::defaults();
  EXPECT_EQ(doc.device_name, base::get_hostname());
  EXPECT_EQ(file_text(doc),
            testing::golden_default_settings(json::quote(base::get_hostname()), canonical_home(home)));
  // The page reply is the same document without any white space.
  AppSettings boxed = doc;
  boxed.device_name = "Box";
  std::string golden = testing::golden_default_settings("\"Box\"", canonical_home(home));
  std::erase_if(golden, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_EQ(reply_text(boxed), golden);
  const std::string compact = reply_text(doc);
  EXPECT_EQ(*read_document(compact), doc);
}

TEST(SettingsDocument, DenylistIsEmptyWithoutAHome) {
  testing::TempHome home;
  ::setenv("HOME", (home.dir() / "missing").c_str(), 1);
  EXPECT_TRUE(AppSettings::defaults().file_manager.denylist.empty());
  ::unsetenv("HOME");
  EXPECT_TRUE(file_manager::config::FmConfig::defaults().denylist.empty());
}

// A document with only a name, plus `extra` members.
std::string doc_with(std::string_view extra) {
  return std::string(R"({"deviceName": "Box")") + (extra.empty() ? "" : ", ") + std::string(extra) + "}";
}

TEST(SettingsDocument, ReaderRefusesWholeDocuments) {
  struct Case {
    const char* why;
    std::string text;
  };
  const Case cases[] = {
      {"empty object", "{}"},
      {"no deviceName", R"({"autoStart": true})"},
      {"not an object", R"(["deviceName"])"},
      {"trailing characters", doc_with("") + " x"},
      {"not JSON", R"({"deviceName": "Box",)"},
      {"port above u16", doc_with(R"("wsPort": 70000)")},
      {"quality above u8", doc_with(R"("defaultQuality": 256)")},
      {"negative u32", doc_with(R"("pinDuration": -1)")},
      {"integer with a fraction", doc_with(R"("wsPort": 8765.0)")},
      {"integer with an exponent", doc_with(R"("udpPort": 8e3)")},
      {"integer as string", doc_with(R"("wsPort": "8765")")},
      {"null boolean", doc_with(R"("autoStart": null)")},
      {"null string", doc_with(R"("theme": null)")},
      {"null record", doc_with(R"("clipboard": null)")},
      {"name not a string", R"({"deviceName": 5})"},
      {"viewer engine not a string", doc_with(R"("viewerEngine": 1)")},
      {"non-string list element", doc_with(R"("permissionWizardSeen": ["files", 1])")},
      {"audit limit above u64", doc_with(R"("audit": {"maxFileSizeKb": 18446744073709551616})")},
      {"record in array form", doc_with(R"("clipboard": [true])")},
      {"nested wrong type", doc_with(R"("fileManager": {"search": {"excludedDirs": "x"}})")},
      {"vpn in another case", doc_with(R"("deviceSettings": {"d1": {"vpn": "Allow"}})")},
      {"vpn unknown", doc_with(R"("deviceSettings": {"d1": {"vpn": "maybe"}})")},
      {"device entry not an object", doc_with(R"("deviceSettings": {"d1": true})")},
      {"module not an object", doc_with(R"("modules": {"vpn": 3})")},
      {"repeated top-level key", doc_with(R"("theme": "dark", "theme": "light")")},
      {"repeated name", R"({"deviceName": "a", "deviceName": "b"})"},
      {"repeated unknown key", doc_with(R"("later": 1, "later": 2)")},
      {"repeated key in clipboard", doc_with(R"("clipboard": {"enabled": true, "enabled": false})")},
      {"repeated key in a device entry", doc_with(R"("deviceSettings": {"d1": {"vpn": "ask", "vpn": "deny"}})")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_document(c.text).has_value()) << c.why << ": " << c.text;
  }
}

TEST(SettingsDocument, ReaderAcceptsAndFillsDefaults) {
  testing::TempHome home;
  AppSettings named;
  named.device_name = "Box";

  struct Case {
    const char* why;
    std::string text;
    std::function<void(AppSettings&)> expect;  // applied to `named`
  };
  const Case cases[] = {
      {"name only", doc_with(""), [](AppSettings&) {}},
      {"widest u8", doc_with(R"("defaultQuality": 255)"), [](AppSettings& d) { d.default_quality = 255; }},
      {"widest u64", doc_with(R"("audit": {"maxFmPerDevice": 18446744073709551615})"),
       [](AppSettings& d) { d.audit.max_fm_per_device = 18446744073709551615u; }},
      {"standard engine", doc_with(R"("viewerEngine": "standard")"),
       [](AppSettings& d) { d.viewer_engine = ViewerEngine::Standard; }},
      {"engine in another case", doc_with(R"("viewerEngine": "Standard")"), [](AppSettings&) {}},
      {"empty engine", doc_with(R"("viewerEngine": "")"), [](AppSettings&) {}},
      {"unknown keys skipped", doc_with(R"("future": {"x": [1, null]}, "clipboard": {"ghost": null})"),
       [](AppSettings&) {}},
      {"empty device entry", doc_with(R"("deviceSettings": {"d1": {}})"),
       [](AppSettings& d) { d.device_settings["d1"] = DeviceSettings{}; }},
      {"later device entry wins", doc_with(R"("deviceSettings": {"d1": {"vpn": "allow"}, "d1": {"vpn": "deny"}})"),
       [](AppSettings& d) { d.device_settings["d1"].vpn = KindPermission::Deny; }},
      {"partial nested records",
       doc_with(R"("fileManager": {"roots": ["/srv"], "search": {"excludedExtensions": ["iso"]}},)"
                R"( "clipboard": {"historyLimit": 50})"),
       [](AppSettings& d) {
         d.file_manager.roots = {"/srv"};
         d.file_manager.search.excluded_extensions = {"iso"};
         d.clipboard.history_limit = 50;
       }},
      {"module values of any kind, later key wins",
       doc_with(R"("modules": {"vpn": {"a": null, "b": {"k": 1, "k": 2}}, "vpn": {"c": 1.5}})"),
       [](AppSettings& d) { d.modules["vpn"]["c"] = 1.5; }},
      {"legacy flag read", doc_with(R"("permissionWizardDone": true)"),
       [](AppSettings& d) { d.permission_wizard_done = true; }},
  };
  for (const auto& c : cases) {
    auto got = read_document(c.text);
    ASSERT_TRUE(got.has_value()) << c.why << ": " << got.error().text();
    AppSettings want = named;
    c.expect(want);
    EXPECT_EQ(*got, want) << c.why;
  }
  // The later module object replaced the earlier one whole; its inner
  // duplicate key was resolved the same way.
  auto modules = read_document(doc_with(R"("modules": {"m": {"b": {"k": 1, "k": 2}}})"));
  ASSERT_TRUE(modules);
  EXPECT_EQ(modules->modules.at("m").at("b"), nlohmann::json({{"k", 2}}));
}

TEST(SettingsDocument, ErrorsPointAtTheOffendingMember) {
  auto bad = read_document("{\n  \"deviceName\": \"Box\",\n  \"wsPort\": 70000\n}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid value: integer `70000`, expected u16 at line 3 column 13");
  auto dup = read_document(R"({"deviceName": "a", "clipboard": {"enabled": true, "enabled": false}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `enabled`");
  EXPECT_TRUE(dup.error().position.has_value());
  EXPECT_EQ(read_document(R"({"autoStart": true})").error().message, "missing field `deviceName`");
}

TEST(SettingsDocument, EveryFieldSurvivesWriteAndRead) {
  testing::TempHome home;
  AppSettings doc = AppSettings::defaults();
  doc.device_name = "Ofis \"Mac\"\n\\ \xC3\xA7\x01";
  doc.auto_start = false;
  doc.language = "de";
  doc.ws_port = 65535;
  doc.pin_duration = 4294967295u;
  doc.default_quality = 255;
  doc.audio_provider_override = "sck";
  doc.viewer_engine = ViewerEngine::Standard;
  doc.viewer_stats_hud = true;
  doc.encoder_cap_count = 4;
  doc.permission_wizard_seen = {"files"};
  doc.permission_requested = {"files", "keychain"};
  doc.file_manager.roots = {"/srv", "/home/x y"};
  doc.file_manager.search.excluded_dirs.clear();
  doc.clipboard.store_images = true;
  doc.audit.max_file_size_kb = 18446744073709551615u;
  doc.device_settings["b-device"] = DeviceSettings{false, true, false, true, KindPermission::Allow};
  doc.device_settings["a-device"].vpn = KindPermission::Deny;
  doc.modules["vpn"]["routes"] = nlohmann::json::array({"10.0.0.0/8", 1, -2, 2.5, nullptr, {{"x", true}}});
  doc.modules["monitor-control"]["brightness"] = 40;

  const std::string text = file_text(doc);
  EXPECT_NE(text.back(), '\n');
  auto back = read_document(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, doc);
  EXPECT_EQ(*read_document(reply_text(doc)), doc);
  EXPECT_NE(text.find(R"("deviceName": "Ofis \"Mac\"\n\\ )" "\xC3\xA7" R"(\u0001")"), std::string::npos) << text;
}

TEST(SettingsDocument, LegacyFlagMigratesOnlyAnEmptyList) {
  auto fresh = read_document(doc_with(R"("permissionWizardDone": true, "permissionWizardSeen": [])"));
  ASSERT_TRUE(fresh);
  migrate_legacy(*fresh);
  EXPECT_EQ(fresh->permission_wizard_seen, (std::vector<std::string>{"screen_recording", "accessibility"}));

  auto seen = read_document(doc_with(R"("permissionWizardDone": true, "permissionWizardSeen": ["files"])"));
  ASSERT_TRUE(seen);
  migrate_legacy(*seen);
  EXPECT_EQ(seen->permission_wizard_seen, std::vector<std::string>{"files"});

  auto off = read_document(doc_with(""));
  migrate_legacy(*off);
  EXPECT_TRUE(off->permission_wizard_seen.empty());

  for (const AppSettings* d : {&*fresh, &*seen}) {
    EXPECT_EQ(file_text(*d).find("permissionWizardDone"), std::string::npos);
  }
}

json::Value parsed(std::string_view text) { return *json::parse(text); }

TEST(SettingsDocument, PagePayloadMergesOnlyWhatItGives) {
  testing::TempHome home;
  const AppSettings base = AppSettings::defaults();

  auto partial = read_ui_settings(parsed(R"({"theme": "dark", "wsPort": null})"));
  ASSERT_TRUE(partial);
  AppSettings doc = base;
  partial->apply_to(doc);
  AppSettings want = base;
  want.theme = "dark";
  EXPECT_EQ(doc, want);

  for (const char* bad : {R"({"wsPort": "8765"})", R"({"wsPort": 65536})", R"({"defaultFps": -1})",
                          R"({"permissionWizardSeen": [null]})", R"({"viewerEngine": false})", "[]"}) {
    EXPECT_FALSE(read_ui_settings(parsed(bad))) << bad;
  }

  // A payload of every document key: the 32 page keys are taken, the other
  // nine are not the page's to change.
  AppSettings changed = base;
  changed.device_name = "New";
  changed.auto_start = false;
  changed.language = "fr";
  changed.auto_update_check = false;
  changed.ws_port = 1024;
  changed.udp_port = 1025;
  changed.discovery_enabled = false;
  changed.prefer_wired_ice = false;
  changed.allow_pairing = false;
  changed.pin_duration = 60;
  changed.pin_visible = false;
  changed.brute_force_limit = 9;
  changed.default_quality = 50;
  changed.default_fps = 30;
  changed.force_jpeg = true;
  changed.accurate_colors = true;
  changed.audio_share_enabled = false;
  changed.audio_quality = "high";
  changed.audio_play_incoming = false;
  changed.audio_mute_local = true;
  changed.viewer_engine = ViewerEngine::Standard;
  changed.viewer_high_performance_gpu = false;
  changed.viewer_adaptive_fps = false;
  changed.transport_mode = "videotrack";
  changed.encoder_fps_strategy = "highest";
  changed.encoder_cap_mode = "fixed";
  changed.encoder_cap_count = 3;
  changed.encoder_crop_strategy = "shared";
  changed.theme = "light";
  changed.accent = "teal";
  changed.tray_include_outgoing = false;
  changed.permission_wizard_seen = {"accessibility"};
  AppSettings page_only = changed;
  changed.audio_provider_override = "sck";
  changed.viewer_toolbar_pinned = true;
  changed.viewer_stats_hud = true;
  changed.permission_requested = {"files"};
  changed.file_manager.enabled = false;
  changed.clipboard.enabled = false;
  changed.audit.enabled = false;
  changed.device_settings["d"].vpn = KindPermission::Deny;
  changed.modules["m"]["k"] = 1;
  changed.permission_wizard_done = true;

  auto full = read_ui_settings(parsed(reply_text(changed)));
  ASSERT_TRUE(full) << full.error().text();
  doc = base;
  full->apply_to(doc);
  EXPECT_EQ(doc, page_only);
}

TEST(SettingsDocument, DeviceRecordsReadAndReply) {
  auto empty = read_device_settings(parsed("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(reply_text(*empty),
            R"({"fileManager":true,"vpnInternet":false,"clipboard":true,"clipboardHistory":true,"vpn":"ask"})");
  auto set = read_device_settings(parsed(R"({"clipboard": false, "vpn": "deny", "other": 1})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (DeviceSettings{true, false, false, true, KindPermission::Deny}));
  EXPECT_FALSE(read_device_settings(parsed(R"({"vpn": "DENY"})")));
  EXPECT_FALSE(read_device_settings(parsed(R"({"vpn": null})")));
}

TEST(SettingsDocument, SharedChangesKeepWhatTheySay) {
  testing::TempHome home;
  AppSettings doc = AppSettings::defaults();
  doc.file_manager.roots = {"/srv"};
  doc.file_manager.denylist.clear();
  doc.file_manager.enabled = false;
  doc.permission_requested = {"keychain"};
  doc.theme = "dark";
  doc.device_settings["d"] = DeviceSettings{};

  AppSettings reset = doc;
  reset_file_manager(reset);
  auto want_fm = file_manager::config::FmConfig::defaults();
  want_fm.roots = {"/srv"};
  EXPECT_EQ(reset.file_manager, want_fm);
  EXPECT_EQ(reset.theme, "dark");

  AppSettings fresh = defaults_keeping_user_state(doc);
  AppSettings want = AppSettings::defaults();
  want.file_manager.roots = {"/srv"};
  want.permission_requested = {"keychain"};
  EXPECT_EQ(fresh, want);
}

TEST(SettingsDocument, ModuleSettingsKeepOnlyWhatDiffersFromTheDefault) {
  AppSettings doc;
  store_module_setting(doc, "vpn", "mtu", 1400, 1500);
  store_module_setting(doc, "vpn", "auto", true, false);
  EXPECT_EQ(doc.modules.at("vpn").size(), 2u);
  store_module_setting(doc, "vpn", "mtu", 1500, 1500);  // back to the default: key removed
  EXPECT_FALSE(doc.modules.at("vpn").contains("mtu"));
  store_module_setting(doc, "vpn", "auto", 1.0, 1);  // 1.0 is not 1: kept
  EXPECT_EQ(doc.modules.at("vpn").at("auto"), nlohmann::json(1.0));
  store_module_setting(doc, "vpn", "auto", 1, 1);  // last key gone: module gone
  EXPECT_FALSE(doc.modules.contains("vpn"));
  store_module_setting(doc, "other", "x", nullptr, nullptr);  // never leaves an empty entry
  EXPECT_TRUE(doc.modules.empty());
}

}  // namespace
}  // namespace talvenor::settings
