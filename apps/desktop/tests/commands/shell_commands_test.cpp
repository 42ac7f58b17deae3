// The settings and shell commands through the real dispatcher: what a save
// or a reset tells the pages, the viewer windows and the login item, the
// permission rows, the update state and the hotkey answer.
#include "audio/engine.h"
#include "audio/state.h"
#include "autostart/autostart.h"
#include "../host_session/fixture.h"
#include "app/app.h"
#include "cloud/core.h"
#include "cloud/state.h"
#include "commands/app_update.h"
#include "commands/state.h"
#include "commands/status.h"
#include "fakes.h"

#include "commands/command_table.h"
#include "commands/permissions.h"
#include "base/paths.h"
#include "identity/audit.h"
#include "identity/secret_store.h"
#include "settings/settings.h"
#include "talvenor/rt/task.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/state.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace talvenor::commands {
namespace {

using nlohmann::json;
namespace test = core::test;

class Pages final : public app::AppHandle {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void reveal_main() override {}
  std::vector<json> take(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (auto it = events.begin(); it != events.end();) {
      if (it->first == name) {
        out.push_back(it->second);
        it = events.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

class ViewerWindows final : public viewer_session::ViewerEventSink {
 public:
  std::string name() const override { return "test-windows"; }
  std::expected<void, viewer_session::SinkError> deliver(const viewer_session::ViewerEvent& e) override {
    std::lock_guard lock(mutex);
    if (e.kind == viewer_session::ViewerEventKind::SettingsChanged) settings.push_back(e.payload);
    return {};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return settings.size();
  }
  std::mutex mutex;
  std::vector<json> settings;
};

// The pages of the test's application state.
std::shared_ptr<Pages> installed_pages() {
  auto made = std::make_shared<Pages>();
  app::set_handle(made);
  return made;
}

class ShellCommandsTest : public ::testing::Test {
 protected:
  json run(const std::string& command, const json& args = json::object()) {
    auto r = test::dispatch(dispatcher, command, args);
    EXPECT_TRUE(r.handled) << command;
    return r.answer.value_or(json("no answer"));
  }
  json save(const json& members) { return run("save_app_settings", {{"newSettings", members}}); }

  app::State app_state;
  audio::State audio_state;  // the engine whose supervisor a save tells
  viewer_session::State viewer_state;  // the hub the windows' sink joins
  commands::State commands_state;  // the status's sources
  std::shared_ptr<Pages> events = installed_pages();
  commands::app_update::State updates;  // outlives the runtime's checks
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<test::FakeServices> fake = std::make_shared<test::FakeServices>();
  core::Dispatcher dispatcher{commands::command_table(), runtime.executor(), fake};
};

TEST_F(ShellCommandsTest, SavesAndResetsReachThePagesViewerWindowsAndLoginItem) {
  auto windows = std::make_shared<ViewerWindows>();
  viewer_session::hub()->add_sink(windows);
  auto delivered = [&](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (windows->count() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return windows->count() >= n;
  };
  events->take("language:changed");

  // Only a stored change of the text counts: "auto" to a language is one.
  ASSERT_EQ(save({{"language", "auto"}}), json({{"ok", false}}));
  events->take("language:changed");
  EXPECT_EQ(save({{"theme", "light"}}), json({{"ok", false}}));
  EXPECT_TRUE(events->take("language:changed").empty());
  EXPECT_EQ(save({{"language", "de"}}), json({{"ok", false}}));
  EXPECT_EQ(events->take("language:changed"), std::vector<json>{json({{"language", "de"}})});
  EXPECT_EQ(save({{"language", "de"}}), json({{"ok", false}}));
  EXPECT_TRUE(events->take("language:changed").empty());
  EXPECT_EQ(settings::load_settings()->language, "de");

  // Every save tells the open viewer windows, with the whole document.
  ASSERT_TRUE(delivered(4));
  {
    std::lock_guard lock(windows->mutex);
    EXPECT_EQ(windows->settings.back()["language"], "de");
    EXPECT_EQ(windows->settings.back()["theme"], "light");
  }

  // Start at login follows the switch.
  EXPECT_EQ(save({{"autoStart", false}}), json({{"ok", false}}));
  EXPECT_FALSE(std::filesystem::exists(autostart::xdg::entry_path()));
  EXPECT_EQ(save({{"autoStart", true}}), json({{"ok", false}}));
  EXPECT_TRUE(std::filesystem::exists(autostart::xdg::entry_path()));

  // A reset back to "auto" is a language change too, and keeps what it keeps.
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& d) {
    d.permission_requested = {"files"};
    d.file_manager.roots = {"/srv/shared"};
  }));
  const json reset = run("reset_settings");
  ASSERT_TRUE(reset.contains("ok")) << reset.dump();
  EXPECT_EQ(reset["ok"]["language"], "auto");
  EXPECT_EQ(reset["ok"]["permissionRequested"], json::array({"files"}));
  const auto changed = events->take("language:changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["language"], settings::resolve_language_value("auto"));
  viewer_session::hub()->remove_sink("test-windows");
}

TEST_F(ShellCommandsTest, PermissionRowsAndRequests) {
  auto ids = [](const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"]);
    return out;
  };
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& d) {
    d.permission_requested.clear();
    d.audit.enabled = false;
  }));
  const json rows = run("check_permissions");
  ASSERT_TRUE(rows.contains("ok")) << rows.dump();
  EXPECT_EQ(ids(rows["ok"]), (std::vector<std::string>{"screen_recording", "accessibility", "files", "notifications"}));
  const json& files = rows["ok"][2];
  EXPECT_EQ(files["state"], "unknown") << "the folders are not probed before they were asked for";
  EXPECT_FALSE(files.contains("items"));
  EXPECT_EQ(rows["ok"][1]["requestable"], false);
  EXPECT_EQ(rows["ok"][0]["tier"], "core");
  for (const auto& r : rows["ok"]) EXPECT_FALSE(r.contains("desc_by_state"));

  // Asking for the folders probes them and remembers the request.
  std::filesystem::create_directories(std::filesystem::path(std::getenv("HOME")) / "Desktop");
  const json asked = run("request_permission", {{"permission", "files"}});
  ASSERT_TRUE(asked.contains("ok")) << asked.dump();
  EXPECT_EQ(settings::load_settings()->permission_requested, std::vector<std::string>{"files"});
  const json& probed = asked["ok"][2];
  ASSERT_TRUE(probed.contains("items")) << probed.dump();
  EXPECT_EQ(probed["items"][0]["id"], "desktop");

  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& d) { d.audit.enabled = true; }));
  EXPECT_EQ(ids(run("check_permissions")["ok"]),
            (std::vector<std::string>{"screen_recording", "accessibility", "files", "keychain", "notifications"}));

  EXPECT_EQ(run("open_permission_settings", {{"permission", "nonsense"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(settings::load_settings()->permission_requested, std::vector<std::string>{"files"});
}

// The start-up warm-up reads the audit key only once the user has asked for
// it with the log on; before that the key row stays unknown.
TEST_F(ShellCommandsTest, StartupWarmUpReadsTheKeyOnlyOnceAskedFor) {
  // The program's log, with its key in the configuration folder.
  identity::audit::Log log(identity::audit::LogOptions{[] { return identity::secret_store::open_key_file(base::config_dir()); }, {}});
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& d) {
    d.permission_requested = {"files"};
    d.audit.enabled = true;
  }));
  commands::permissions::startup_warm();
  EXPECT_EQ(identity::audit::key_state(), identity::audit::KeyState::NotInitialised);
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& d) {
    d.permission_requested = {"keychain"};
    d.audit.enabled = false;
  }));
  commands::permissions::startup_warm();
  EXPECT_EQ(identity::audit::key_state(), identity::audit::KeyState::NotInitialised) << "the log is off";
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& d) { d.audit.enabled = true; }));
  commands::permissions::startup_warm();
  EXPECT_NE(identity::audit::key_state(), identity::audit::KeyState::NotInitialised);
}

TEST_F(ShellCommandsTest, UpdateStateHotkeysAndNothingLeftUnbuilt) {
  events->take("update:state");
  EXPECT_EQ(run("update_resync"), json({{"ok", nullptr}}));
  auto states = events->take("update:state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["reason"], "resync");
  EXPECT_EQ(states[0]["prompt"], false);
  EXPECT_EQ(states[0]["status"], "unknown");
  EXPECT_EQ(states[0]["version"], nullptr);

  // No update facility here: a manual check is shown as failed.
  EXPECT_EQ(run("update_check"), json({{"ok", nullptr}}));
  states = events->take("update:state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["reason"], "manual");
  EXPECT_EQ(states[0]["prompt"], true);
  EXPECT_EQ(states[0]["status"], "failed");

  for (bool ctrl : {false, true}) {
    EXPECT_EQ(run("hotkey_window_key", {{"code", 65}, {"ctrl", ctrl}, {"alt", false}, {"shift", false}, {"meta", true}}),
              json({{"ok", false}}));
  }
}

// A save that turns audio sharing on or off tells the sessions, through the
// audio supervisor, whether host audio can be had now.
TEST_F(ShellCommandsTest, AChangedAudioShareIsAnnouncedThroughTheSupervisor) {
  ASSERT_EQ(save({{"audioShareEnabled", true}}), json({{"ok", false}}));
  auto announced = audio::engine()->supervisor().subscribe();
  using Event = audio::supervisor::CaptureEvent;

  ASSERT_EQ(save({{"audioShareEnabled", false}}), json({{"ok", false}}));
  auto off = announced.blocking_recv(std::chrono::seconds(5));
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, (Event{false, std::nullopt}));

  // Unchanged: nothing to tell.
  ASSERT_EQ(save({{"audioShareEnabled", false}, {"theme", "dark"}}), json({{"ok", false}}));
  EXPECT_FALSE(announced.blocking_recv(std::chrono::milliseconds(300)));

  ASSERT_EQ(save({{"audioShareEnabled", true}}), json({{"ok", false}}));
  auto on = announced.blocking_recv(std::chrono::seconds(5));
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (Event{audio::host_audio_supported(), std::nullopt}));
}

// The status icon counts this device's own sessions to others only while the
// setting says so, and a save or reset that changes the theme or that
// setting draws it again.
TEST_F(ShellCommandsTest, TheStatusIconCountsOutgoingSessionsAsTheSettingSays) {
  struct Icon {
    std::mutex mutex;
    int drawn = 0;
    bool dark = false;
    bool active = false;
  };
  auto icon = std::make_shared<Icon>();
  // From a known theme, with what earlier saves posted run and gone.
  ASSERT_EQ(save({{"theme", "system"}, {"trayIncludeOutgoing", true}}), json({{"ok", false}}));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  commands::status::Sources sources;
  sources.apply_icon = [icon](bool dark, bool active, const std::string&) {
    std::lock_guard lock(icon->mutex);
    ++icon->drawn;
    icon->dark = dark;
    icon->active = active;
  };
  commands::status::set_sources(sources);
  // Runs what was posted to the main thread until the icon was drawn `n` times.
  auto drawn = [&](int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      {
        std::lock_guard lock(icon->mutex);
        if (icon->drawn >= n) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto state_of = [&] {
    std::lock_guard lock(icon->mutex);
    return std::pair{icon->dark, icon->active};
  };

  host_session::testing::StateFixture fixture;
  cloud::State cloud;
  cloud::set_server_state(fixture.state);
  auto sessions = viewer_session::ViewerSessions::create(runtime.executor());
  viewer_session::install_sessions(sessions);
  sessions->open("remote-a", {"general"});
  EXPECT_EQ(commands::status::snapshot().to_json()["viewer_count"], 1);

  ASSERT_EQ(save({{"theme", "light"}, {"trayIncludeOutgoing", true}}), json({{"ok", false}}));
  ASSERT_TRUE(drawn(1));
  EXPECT_EQ(state_of(), (std::pair{false, true})) << "light, and active for the outgoing session";

  ASSERT_EQ(save({{"trayIncludeOutgoing", false}}), json({{"ok", false}}));
  ASSERT_TRUE(drawn(2));
  EXPECT_EQ(state_of(), (std::pair{false, false}));
  // Other settings leave the icon alone.
  ASSERT_EQ(save({{"pinDuration", 120}}), json({{"ok", false}}));
  EXPECT_FALSE(drawn(3, std::chrono::milliseconds(300)));

  // An incoming connection makes it active whatever the setting.
  ASSERT_NE(fixture.state->try_reserve_slot("viewer-b", "viewer-b", "", false, "desktop", std::nullopt,
                                            std::vector<std::string>{"general"}),
            0u);
  ASSERT_EQ(save({{"theme", "dark"}}), json({{"ok", false}}));
  ASSERT_TRUE(drawn(3));
  EXPECT_EQ(state_of(), (std::pair{true, true}));

  // The reset brings the theme back to "system" and outgoing sessions back in.
  ASSERT_TRUE(run("reset_settings").contains("ok"));
  EXPECT_TRUE(drawn(4));

  sessions->teardown("remote-a");
  viewer_session::install_sessions(nullptr);
  commands::status::set_sources({});
}

}  // namespace
}  // namespace talvenor::commands
