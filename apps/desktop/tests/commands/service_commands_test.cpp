// The commands that answer from the LAN server's state, the settings store
// and the wake module, through the real dispatcher.
#include "clipboard/history.h"
#include "fakes.h"

#include "../host_state/fake_queries.h"
#include "clipboard/state.h"
#include "commands/command_table.h"
#include "core/startup/lan_host.h"
#include "host_session/server_state.h"
#include "settings/settings.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"
#include "viewer_session/adapt.h"
#include "viewer_session/control.h"
#include "viewer_session/registry.h"
#include "viewer_session/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace talvenor::commands {
namespace {

using nlohmann::json;
using core::test::err_of;
using core::test::ok_of;
namespace test = core::test;

// Shared by the tests below: a real dispatcher over the full command table, with fake services
// whose server state is empty until a test sets it. Members are destroyed in reverse order, so the
// dispatcher and the runtime go before the viewer and clipboard states declared above them.
class ServiceCommandsTest : public ::testing::Test {
 protected:
  // Sends one command and hands back its answer, an object with "ok" or "err". A command that
  // gives no answer yields the plain string "no answer", which equals neither form and for which
  // contains("ok") is false, so the assertions on it fail with a readable text.
  json run(const std::string& command, const json& args = json::object()) {
    auto r = test::dispatch(dispatcher, command, args);
    EXPECT_TRUE(r.handled) << command;
    return r.answer.value_or(json("no answer"));
  }

  viewer_session::State viewer_state;  // the viewer sessions and adapters the commands reach
  clipboard::State clipboard_state;  // the history the clipboard settings trim
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<test::FakeServices> fake = std::make_shared<test::FakeServices>();
  core::Dispatcher dispatcher{commands::command_table(), runtime.executor(), fake};
};

// The commands reach the server state through the call's services.
TEST_F(ServiceCommandsTest, LanCommandsAnswerFromTheServerState) {
  for (const char* c : {"get_pin", "refresh_pin", "clear_pair_blocks", "get_connected_devices"}) {
    EXPECT_EQ(run(c), err_of("server_not_running")) << c;
  }
  // The argument is supplied here so that the error comes from the absent server and not from
  // reading the arguments.
  EXPECT_EQ(run("kick_active_device", {{"deviceId", "x"}}), err_of("server_not_running"));

  // From here on the same dispatcher finds a server: the commands look at the services' state when
  // they are called, so it can be set after the dispatcher was built.
  fake->state = core::startup::build_server_state(*settings::load_settings());
  auto state = fake->state;
  ASSERT_TRUE(state);

  const json first = run("get_pin");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"]["pin"], state->pin());
  EXPECT_EQ(first["ok"]["total_seconds"], 300);
  // A refresh starts the countdown again at the full 300 seconds. Reading the PIN afterwards must
  // not renew it, so the next get_pin has to repeat the refreshed one.
  const json refreshed = run("refresh_pin");
  EXPECT_EQ(refreshed["ok"]["pin"], state->pin());
  EXPECT_EQ(refreshed["ok"]["remaining_seconds"], 300);
  EXPECT_EQ(run("get_pin")["ok"]["pin"], refreshed["ok"]["pin"]);

  // Wrong PINs block the address until the blocks are cleared.
  const std::string wrong = state->pin() == "000000" ? "111111" : "000000";
  // Five wrong tries reach the limit in force here. The wrong PIN is chosen to differ from the
  // current one, which could itself be "000000".
  for (int i = 0; i < 5; ++i) (void)state->check_pin("10.0.0.7", wrong);
  // pair_block_check answers whether the address may still try: false while it is blocked, true
  // again after the clearing below.
  ASSERT_FALSE(state->pair_block_check("10.0.0.7"));
  (void)state->check_pin("10.0.0.8", wrong);  // counted, not blocked
  EXPECT_EQ(run("clear_pair_blocks"), ok_of(json::array({"10.0.0.7"})));
  EXPECT_FALSE(state->pair_attempt("10.0.0.8").has_value());
  EXPECT_EQ(run("clear_pair_blocks"), ok_of(json::array()));
  EXPECT_FALSE(state->pair_attempt("10.0.0.7").has_value());
  EXPECT_TRUE(state->pair_block_check("10.0.0.7"));

  EXPECT_EQ(run("get_connected_devices"), ok_of(json::array()));
  // The reserved slot is what makes a device count as connected. The generation returned here must
  // reappear in the device's row.
  const auto generation =
      state->try_reserve_slot("phone-1", "Phone", "10.0.0.5", false, "mobile", std::string("android"), {"general"});
  const json devices = run("get_connected_devices");
  ASSERT_EQ(devices["ok"].size(), 1u) << devices.dump();
  const json& d = devices["ok"][0];
  EXPECT_EQ(d["device_id"], "phone-1");
  EXPECT_EQ(d["device_name"], "Phone");
  EXPECT_EQ(d["generation"], generation);
  EXPECT_EQ(d["is_p2p"], false);
  EXPECT_EQ(d["device_type"], "mobile");
  EXPECT_EQ(d["os"], "android");
  EXPECT_EQ(d["kinds"], json::array({"general"}));
  EXPECT_TRUE(d["connected_at"].is_number_unsigned());

  EXPECT_EQ(run("kick_active_device", {{"deviceId", "phone-1"}}), ok_of(nullptr));
  EXPECT_TRUE(state->is_device_killed("phone-1"));
  EXPECT_EQ(run("cut_vpn_channel", {{"deviceId", "phone-1"}}), ok_of(nullptr));
  // Without a deviceId the command answers an error text, even though the server is running.
  EXPECT_EQ(run("kick_active_device", json::object())["err"].is_string(), true);

  // Settings the running server follows at once; ports need a restart.
  log::testing::CaptureLogs logs;
  // The answer tells whether a restart is needed: false for the theme, true for the ports further
  // down. Settings that are not named keep their values, so the PIN duration is still 300
  // afterwards.
  EXPECT_EQ(run("save_app_settings", {{"newSettings", {{"theme", "dark"}}}}), ok_of(false));
  EXPECT_EQ(settings::load_settings()->theme, "dark");
  EXPECT_EQ(state->pin_total_secs.load(), 300u);
  EXPECT_EQ(run("save_app_settings", {{"newSettings", {{"pinDuration", 120}, {"bruteForceLimit", 3},
                                                      {"allowPairing", false}}}}),
            ok_of(false));
  EXPECT_EQ(state->pin_total_secs.load(), 120u);
  // The running countdown is set to the new duration as well, rather than finishing the old 300
  // seconds.
  EXPECT_EQ(state->pin_remaining_secs.load(), 120u);
  EXPECT_EQ(state->brute_force_limit.load(), 3u);
  EXPECT_FALSE(state->allow_pairing.load());
  // The log texts are matched as they are written, so rewording a message in the program breaks
  // these counts.
  EXPECT_EQ(logs.count("PIN suresi degisti: 120s"), 1u);
  EXPECT_EQ(logs.count("Eslestirme: kapali"), 1u);
  EXPECT_EQ(run("save_app_settings", {{"newSettings", {{"wsPort", 9100}, {"udpPort", 9101}}}}), ok_of(true));
  EXPECT_EQ(logs.count("Port degisikligi algilandi"), 1u);
  // The new port is stored, but the running server still reports the one it was built with.
  EXPECT_EQ(state->ws_port(), settings::AppSettings::defaults().ws_port);

  // A reset stores the defaults, keeps the asked permissions and the shared
  // folders, and the server follows it.
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& doc) {
    // These two values differ from the defaults on purpose; otherwise the checks after the reset
    // could not tell kept from restored.
    doc.permission_requested = {"accessibility"};
    doc.file_manager.roots = {"/srv/shared"};
  }));
  const json reset = run("reset_settings");
  ASSERT_TRUE(reset.contains("ok")) << reset.dump();
  const auto after = settings::load_settings();
  EXPECT_EQ(after->theme, "system");
  EXPECT_EQ(after->ws_port, 8765);
  EXPECT_EQ(after->permission_requested, std::vector<std::string>{"accessibility"});
  EXPECT_EQ(after->file_manager.roots, std::vector<std::string>{"/srv/shared"});
  // The reset answers the document as it is now stored. Both sides go through text first, so the
  // comparison does not depend on the key order of the writer.
  EXPECT_EQ(json::parse(reset["ok"].dump()), json::parse(settings::to_json(*after).dump()));
  // The server had been moved to 120 seconds with pairing off, so both values show that the reset
  // reached it and not just the stored file.
  EXPECT_EQ(state->pin_total_secs.load(), 300u);
  EXPECT_TRUE(state->allow_pairing.load());
}

// Follows records through their get and set commands: first the settings kept for one device, then
// three sections of the application settings, a refused record and the file-manager reset.
TEST_F(ServiceCommandsTest, SettingsRecordsAreReadAndStored) {
  // A device without an entry answers the defaults; a stored one its own.
  const json defaults = run("device_settings_get", {{"uuid", "tablet"}});
  ASSERT_TRUE(defaults.contains("ok")) << defaults.dump();
  EXPECT_EQ(json::parse(defaults["ok"].dump()), json::parse(settings::to_json(settings::DeviceSettings{}).dump()));
  settings::DeviceSettings limited;
  limited.clipboard = false;
  limited.file_manager = false;
  const json limited_json = json::parse(settings::to_json(limited).dump());
  EXPECT_EQ(run("device_settings_set", {{"uuid", "tablet"}, {"config", limited_json}}), ok_of(nullptr));
  EXPECT_EQ(run("device_settings_get", {{"uuid", "tablet"}}), ok_of(limited_json));
  // The permission check used outside the commands sees the stored record at once. A device
  // without a record, such as "other", is allowed.
  EXPECT_FALSE(settings::device_clipboard_allowed("tablet"));
  EXPECT_TRUE(settings::device_clipboard_allowed("other"));

  // Each section: get answers the stored record, set replaces it.
  struct Section {
    const char* get;
    const char* set;
    json changed;
  };
  // The three records below are changed away from their defaults, since the loop first requires
  // that the stored record differs from the one it is about to set.
  settings::ClipboardConfig clip;
  clip.history_limit = 7;
  clip.enabled = false;
  ::talvenor::identity::audit::AuditConfig audit;
  audit.max_login_per_device = 12;
  file_manager::config::FmConfig fm;
  fm.access_scope = "full";
  fm.roots = {"/data"};
  const Section sections[] = {
      {"clipboard_config_get", "clipboard_config_set", json::parse(settings::to_json(clip).dump())},
      {"audit_config_get", "audit_config_set", json::parse(settings::to_json(audit).dump())},
      {"fm_config_get", "fm_config_set", json::parse(settings::to_json(fm).dump())},
  };
  for (const auto& s : sections) {
    SCOPED_TRACE(s.set);
    // Without this check, a set that did nothing could pass if the stored record already had these
    // values.
    EXPECT_NE(run(s.get), ok_of(s.changed));
    EXPECT_EQ(run(s.set, {{"config", s.changed}}), ok_of(nullptr));
    EXPECT_EQ(run(s.get), ok_of(s.changed));
  }
  EXPECT_EQ(settings::load_settings()->clipboard, clip);

  // A record that does not read changes nothing.
  json bad = sections[0].changed;
  // A text where a number belongs makes the whole record unreadable; the stored section must still
  // equal the earlier one.
  bad["historyLimit"] = "many";
  EXPECT_TRUE(run("clipboard_config_set", {{"config", bad}})["err"].is_string());
  EXPECT_EQ(settings::load_settings()->clipboard, clip);

  // The file-manager reset keeps the shared folders.
  EXPECT_EQ(run("fm_config_reset"), ok_of(nullptr));
  // The expected record is the defaults plus the folder, so the access scope "full" set above has
  // to be gone.
  file_manager::config::FmConfig expected;
  expected.roots = {"/data"};
  EXPECT_EQ(run("fm_config_get"), ok_of(json::parse(settings::to_json(expected).dump())));
}

TEST_F(ServiceCommandsTest, ClipboardConfigSetClampsAndTrimsTheHistory) {
  for (int i = 0; i < 30; ++i) clipboard::history::push_text("item " + std::to_string(i), 50, std::nullopt);
  json config = json::parse(settings::to_json(settings::ClipboardConfig{}).dump());
  // A limit of 80 is stored as 50. The 30 items fit within that, so the history keeps its length.
  config["historyLimit"] = 80;
  EXPECT_EQ(run("clipboard_config_set", {{"config", config}}), ok_of(nullptr));
  EXPECT_EQ(run("clipboard_config_get")["ok"]["historyLimit"], 50);
  EXPECT_EQ(clipboard::history::list().size(), 30u);

  config["historyLimit"] = 3;  // stored as 5, the history trimmed to it
  EXPECT_EQ(run("clipboard_config_set", {{"config", config}}), ok_of(nullptr));
  EXPECT_EQ(run("clipboard_config_get")["ok"]["historyLimit"], 5);
  ASSERT_EQ(clipboard::history::list().size(), 5u);
  // The newest item comes first and trimming drops the oldest: of items 0 to 29, the five left
  // begin with item 29.
  EXPECT_EQ(clipboard::history::list().front().preview, "item 29");

  // Turning the clipboard off empties the history altogether, not just down to the limit.
  config["enabled"] = false;
  EXPECT_EQ(run("clipboard_config_set", {{"config", config}}), ok_of(nullptr));
  EXPECT_TRUE(clipboard::history::list().empty());
}

TEST_F(ServiceCommandsTest, WakeCapabilityAnswersTheWakeModule) {
  // The fake replaces the queries about the machine while it is in scope, so the answer does not
  // depend on the network adapters of the computer running the test. Left as created, it leads to
  // "no_adapter".
  power::testing::ScopedFakeQueries queries;
  EXPECT_EQ(run("wake_capability"), ok_of(json{{"powerOn", false}, {"ready", false}, {"reason", "no_adapter"}}));
}

// Before start-up made the viewer sessions, and once it has.
TEST_F(ServiceCommandsTest, ViewerCommandsReachTheViewerSessions) {
  namespace vs = talvenor::viewer_session;
  // With no sessions installed the two commands fail differently: a heartbeat misses its session,
  // a send misses its connection. The latency log line needs neither and accepts a line break in
  // its text.
  EXPECT_EQ(run("viewer_heartbeat", {{"targetId", "h"}, {"subscriberId", 0}}), err_of("session_not_found"));
  EXPECT_EQ(run("viewer_send", {{"targetId", "h"}, {"message", "{}"}}), err_of("signaling_not_connected"));
  EXPECT_EQ(run("viewer_lat_log", {{"line", "a\nb"}}), ok_of(nullptr));

  const json rules = run("viewer_rules");
  ASSERT_TRUE(rules.contains("ok")) << rules.dump();
  EXPECT_EQ(rules["ok"]["specialKeys"].size(), 40u);
  EXPECT_EQ(rules["ok"]["prefs"], (json{{"statsHud", false}, {"toolbarPinned", false}}));
  EXPECT_EQ(run("viewer_set_ui_pref", {{"name", "statsHud"}, {"on", true}}), ok_of(nullptr));
  EXPECT_EQ(run("viewer_rules")["ok"]["prefs"]["statsHud"], true);
  // Preference names must match to the letter. A different capital or a trailing space is refused,
  // and the error repeats the name as it was given.
  EXPECT_EQ(run("viewer_set_ui_pref", {{"name", "StatsHud"}, {"on", false}}),
            err_of("bilinmeyen izleyici tercihi: StatsHud"));
  EXPECT_EQ(run("viewer_set_ui_pref", {{"name", "toolbarPinned "}, {"on", true}}),
            err_of("bilinmeyen izleyici tercihi: toolbarPinned "));
  // The refused calls changed nothing: the first preference is still on, as stored by the good
  // call, and the second is still off.
  EXPECT_TRUE(settings::load_settings()->viewer_stats_hud);
  EXPECT_FALSE(settings::load_settings()->viewer_toolbar_pinned);

  // The order matters: the sessions are installed for the commands to find, and the session must
  // be open before a subscriber can register with it, because value() throws when there is no id.
  auto sessions = vs::ViewerSessions::create(runtime.executor());
  vs::install_sessions(sessions);
  auto handle = sessions->open("h", {"general"});
  const auto id = sessions->register_subscriber("h", std::nullopt).value();
  EXPECT_EQ(run("viewer_heartbeat", {{"targetId", "h"}, {"subscriberId", id.value}}), ok_of(nullptr));
  EXPECT_EQ(run("viewer_heartbeat", {{"targetId", "h"}, {"subscriberId", 99}}), ok_of(nullptr)) << "unknown id: ignored";

  // The page's choice moves its adapter; the message goes out translated.
  auto adapter = std::make_shared<vs::SharedAdapter>(std::make_unique<vs::ClosureIo>(nullptr, nullptr, nullptr, nullptr), 0);
  vs::register_html("h", adapter);
  // The test keeps the receiving end, so it can see what the command passes on towards the host
  // without a real connection.
  auto [tx, rx] = rt::unbounded<vs::ViewerCommand>();
  sessions->set_command_sender(tx);
  handle->set_host_os("linux");
  EXPECT_EQ(run("viewer_send", {{"targetId", "h"},
                                {"message", R"({"type":"keyPress","ctrl":true})"},
                                {"userRequest", {{"fps", 10}, {"qualityMode", "minLatency"}}}}),
            ok_of(nullptr));
  EXPECT_EQ(adapter->adapter.mode, 2);
  // The requested 10 frames per second become a ceiling of 15, so the request is adjusted rather
  // than taken as it is.
  EXPECT_EQ(adapter->adapter.ceiling_fps, 15);
  // Taken without waiting, so the message must already be queued when the command has answered.
  auto queued = rx.try_recv();
  ASSERT_TRUE(queued);
  // For this host Ctrl stays Ctrl. The keys come out in alphabetical order because the message is
  // parsed and written again, so the text differs from what the page sent.
  EXPECT_EQ(std::get<vs::SendInputCommand>(*queued).message, R"({"ctrl":true,"type":"keyPress"})");
  // A rate of 300 is refused, and the error stops the message that came with it too, as the empty
  // queue shows.
  const json bad = run("viewer_send", {{"targetId", "h"}, {"message", "{}"}, {"userRequest", {{"fps", 300}}}});
  EXPECT_TRUE(bad["err"].is_string()) << bad.dump();
  EXPECT_FALSE(rx.try_recv()) << "nothing forwarded";

  EXPECT_EQ(run("viewer_frame_report",
                {{"targetId", "h"}, {"frames", json::parse(R"([{"ageUs":7000,"decodeUs":3000,"outUs":1,"queue":0}])")}}),
            ok_of(nullptr));
  // The age the page reported, 7000 microseconds, ends up in the adapter registered for the same
  // target.
  EXPECT_EQ(adapter->adapter.last_js_age_us, 7000u);
  // A frame with an age but without the other three members is refused.
  EXPECT_EQ(run("viewer_frame_report", {{"targetId", "h"}, {"frames", json::parse(R"([{"ageUs":1}])")}}),
            err_of("invalid_frame_report"));

  EXPECT_EQ(run("unsubscribe_viewer_frames", {{"targetId", "h"}, {"subscriberId", id.value}}), ok_of(nullptr));
  EXPECT_EQ(handle->subscriber_count(), 0u);
  // An unknown target is an error here, whereas an unknown subscriber of an open session was
  // ignored by the heartbeat above.
  EXPECT_EQ(run("unsubscribe_viewer_frames", {{"targetId", "nobody"}, {"subscriberId", 0}}), err_of("session_not_found"));
  EXPECT_EQ(run("close_viewer_session", {{"targetId", "h"}}), ok_of(nullptr));
  EXPECT_FALSE(sessions->find("h"));
  // Takes back what the test registered and installed, since the sessions were made on this
  // fixture's runtime and should not stay reachable after it.
  vs::unregister_html_if("h", adapter);
  vs::install_sessions(nullptr);
}

}  // namespace
}  // namespace talvenor::commands
