// The start-up order, and the set-up step run for real on a window under Xvfb.
#include "core/startup/sequence.h"

#include "core/app_context.h"
#include "core/main_window.h"
#include "../../host_state/fake_queries.h"
#include "settings/capabilities.h"
#include "support/display.h"
#include "support/harness.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"
#include "talvenor/rt/thread.h"
#include "talvenor/webview/app.h"
#include "ui_watchdog/watchdog.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvenor::core::startup {
namespace {

using namespace std::chrono_literals;
namespace wt = webview::test;

template <typename Steps>
std::vector<std::string> names(Steps steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.emplace_back(s.name);
  return out;
}

TEST(StartupOrder, RunAndSetUpFollowTheirOrder) {
  EXPECT_EQ(names(run_steps()),
            (std::vector<std::string>{"tls_provider", "log_files", "termination_signals", "settings", "server_state",
                                      "plugin_single_instance", "plugin_shell", "plugin_opener", "plugin_deep_link",
                                      "plugin_updater", "plugin_process", "plugin_dialog", "managed_server_state",
                                      "setup_step", "command_handler", "context", "build", "event_loop"}));
  EXPECT_EQ(names(setup_steps()),
            (std::vector<std::string>{
                "app_handle", "viewer_resource_dir", "viewer_event_hub", "permissions_warm_up",
                "audio_mute_guard_and_output_watch", "monitor_change_watch", "now_playing", "vpn_helper_pin_sweep",
                "clipboard_baseline_and_watcher", "app_menu", "tray", "notification_delegate", "app_update",
                "main_window_handler", "lan_server", "zombie_reaper", "lan_service_registration", "network_monitor",
                "cloud_boot", "encoder_warm_up", "host_cursor_watcher", "text_focus_test_source", "exit_cause_watch",
                "wake_refresh", "ui_watchdog", "autostart_reconcile", "sleep_watcher", "panic_hook"}));
}

constexpr const char* kPage =
    "<!doctype html><html><head><script src=\"/ping.js\"></script></head><body>main</body></html>";
constexpr const char* kPingCounter = R"JS(
  window.pings = 0;
  window.stored = null;
  window.__TALVENOR__.event.listen('ui:ping', () => window.pings++);
  window.__TALVENOR__.event.listen('store:open_item', (e) => window.stored = e.payload);
)JS";

// The names the set-up step's own threads carry, as the kernel keeps them.
std::vector<std::string> our_threads() {
  static const std::set<std::string> ours = {"monitors-sync",   "monitor-contro",  "host-cursor-pos", "host-cursor-sha",
                                             "text-focus-test", "codec-probe",     "encoder-selecti", "helper-pin-swee",
                                             "wake-refresh",    "viewer-sink-web", "nowplaying",      "nowplaying-err",
                                             "a11y-focus"};
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (ours.contains(name)) out.push_back(name);
  }
  return out;
}

TEST(SetupApp, StepsRunInOrderAndTheirSubsystemsAreLive) {
  wt::display(true);
  wt::TempDir tmp;
  // The start-at-login entry goes to the test's folder, not the user's.
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  auto config = wt::test_config(tmp.path(), {{"/index.html", {kPage, "text/html", {}}},
                                             {"/ping.js", {kPingCounter, "text/javascript", {}}}});
  config.permissions.allow("plugin:event|listen", {"main"});
  auto made = webview::App::create(std::move(config), {"talvenor"});
  ASSERT_TRUE(made) << made.error();
  auto& app = **made;
  auto main = app.create_window(app_context::main_window_options());
  ASSERT_TRUE(main) << main.error();
  ASSERT_TRUE(wt::wait_loaded(**main));
  // The page listens before the first ping can come.
  ASSERT_TRUE(wt::wait_for(**main, "window.pings === 0 || null"));

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1});
  rt::ManualClock clock(runtime.context());
  ProgramState state;
  ProgramThreads threads;
  SetupEnv env{app, runtime, clock, SetupValues{"masa", 8765, true, nullptr}, nullptr, &threads, &state};
  std::vector<std::string> ran;
  log::testing::CaptureLogs logs;
  power::testing::ScopedFakeQueries queries;
  setup_app(env, [&](std::string_view step) { ran.emplace_back(step); });
  clock.run_until_idle();  // the spawned tasks take their first turn
  // Without a server state the LAN steps have nothing to start.
  EXPECT_EQ(ran, (std::vector<std::string>{"app_handle", "viewer_resource_dir", "viewer_event_hub",
                                           "permissions_warm_up", "audio_mute_guard_and_output_watch", "monitor_change_watch", "now_playing", "vpn_helper_pin_sweep",
                                           "clipboard_baseline_and_watcher", "app_menu", "tray", "notification_delegate", "app_update",
                                           "main_window_handler", "lan_server", "lan_service_registration",
                                           "network_monitor", "cloud_boot", "encoder_warm_up", "host_cursor_watcher",
                                           "text_focus_test_source", "exit_cause_watch", "wake_refresh", "ui_watchdog", "autostart_reconcile",
                                           "sleep_watcher", "panic_hook"}));
  // The capabilities answer Wake-on-LAN from the wake module: nothing
  // measured yet means no adapter, and the system setting is read live.
  EXPECT_EQ(settings::capabilities::snapshot()["wake_on_lan"],
            (nlohmann::json{{"powerOn", false}, {"ready", false}, {"reason", "no_adapter"}}));

  // Main window handler: closing hides and keeps the window.
  (*main)->close();
  EXPECT_TRUE(wt::spin_until([&] { return !(*main)->is_visible(); }));
  ASSERT_EQ(app.window("main"), *main);

  // The application handle: a store request reveals the window and reaches the page.
  ASSERT_TRUE(main_window::open_store_item("net-map"));
  EXPECT_TRUE(wt::wait_for(**main, "window.stored === 'net-map' || null"));
  EXPECT_TRUE((*main)->is_visible());

  // The watchdog pings "main" once a minute from its start.
  clock.advance(59s);
  wt::spin_for(100ms);
  EXPECT_EQ(wt::eval(**main, "window.pings"), "0");
  clock.advance(1s);
  EXPECT_TRUE(wt::wait_for(**main, "window.pings === 1 || null"));

  // The panic hook, installed last, logs a worker thread's exception.
  { auto t = rt::spawn_thread("setup-test", [] { throw std::runtime_error("bozuk"); }); }
  EXPECT_EQ(logs.count("[PANIC] bozuk (bilinmeyen konum)"), 1u);

  // The viewer event hub: the page sink in place, the sessions made.
  EXPECT_EQ(viewer_session::hub()->sink_count(), 1u);
  ASSERT_TRUE(viewer_session::installed_sessions());

  // Every thread the steps started is gone once the program's threads stop.
  EXPECT_FALSE(our_threads().empty());
  threads.stop();
  EXPECT_EQ(our_threads(), std::vector<std::string>{});
  EXPECT_EQ(viewer_session::hub()->sink_count(), 0u);

  rt::set_panic_handler({});
}

}  // namespace
}  // namespace talvenor::core::startup
