// A real page whose web process is killed: the death is noticed, the checks
// count the silence and the third miss reloads the page, which answers again.
#include "ui_watchdog/watchdog.h"
#include "ui_watchdog/state.h"

#include "support/display.h"
#include "support/harness.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace talvenor::ui_watchdog {
namespace {

using namespace std::chrono_literals;
namespace wt = webview::test;

constexpr const char* kPage =
    "<!doctype html><html><head><script src=\"/heartbeat.js\"></script></head><body>main</body></html>";
// The pages' heartbeat: once after load, then on every ping.
constexpr const char* kHeartbeat = R"JS(
  localStorage.loads = String(Number(localStorage.loads || 0) + 1);
  const pong = () => window.__TALVENOR__.core.invoke('ui_pong', {});
  window.__TALVENOR__.event.listen('ui:ping', pong);
  window.addEventListener('load', pong);
)JS";

// The page processes this test started.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && comm.starts_with("WebKitWebProces")) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(WatchdogReload, KilledWebProcessIsNoticedAndThePageReloadedAtTheThirdMiss) {
  wt::display(false);
  State state;
  wt::TempDir tmp;
  auto config = wt::test_config(tmp.path(), {{"/index.html", {kPage, "text/html", {}}},
                                             {"/heartbeat.js", {kHeartbeat, "text/javascript", {}}}});
  config.permissions.allow("plugin:event|listen", {"main"});
  auto made = webview::App::create(std::move(config), {"talvenor"});
  ASSERT_TRUE(made) << made.error();
  auto& app = **made;

  boost::asio::io_context io;
  rt::ManualClock clock(io);
  int pongs = 0;
  app.on_command([&](const webview::CommandRequest& request, webview::Reply& reply) {
    if (request.command != "ui_pong") return false;
    ui_pong(request.window_label, clock);
    ++pongs;
    reply.resolve(nullptr);
    return true;
  });
  std::vector<std::string> terminated;
  app.on_window_event([&](webview::Window& w, webview::WindowEvent& e) {
    if (e.kind == webview::WindowEventKind::WebProcessTerminated) terminated.push_back(w.label() + " " + e.reason);
  });

  webview::WindowOptions options;
  options.label = "main";
  auto window = app.create_window(options);
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(wt::wait_loaded(**window));
  ASSERT_TRUE(wt::spin_until([&] { return pongs >= 1; }));
  ASSERT_EQ(state_of("main")->misses, 0u);

  const auto victims = web_processes();
  ASSERT_FALSE(victims.empty());
  for (pid_t pid : victims) ::kill(pid, SIGKILL);
  ASSERT_TRUE(wt::spin_until([&] { return !terminated.empty(); }));
  EXPECT_EQ(terminated.front(), "main crashed");

  log::testing::CaptureLogs logs("warn");
  AppPages pages(app);
  auto task = rt::spawn(io.get_executor(), start(pages, clock.now(), clock));
  clock.run_until_idle();
  const int pongs_before = pongs;
  for (int check = 1; check <= 3; ++check) {
    clock.advance(kCheckPeriod);
    wt::spin_for(200ms);  // a dead page cannot answer the ping, however long we wait
  }
  EXPECT_EQ(pongs, pongs_before);
  EXPECT_EQ(logs.count("[UIWatchdog] main: 2. kacirma (pong yok)"), 1u);

  clock.advance(kCheckPeriod);  // the third miss in a row
  EXPECT_EQ(logs.count("[UIWatchdog] main: 3 kacirma, sayfa yeniden yukleniyor"), 1u);
  ASSERT_TRUE(wt::spin_until([&] { return pongs > pongs_before; })) << "the reloaded page never answered";
  EXPECT_EQ(wt::eval(**window, "localStorage.loads"), "\"2\"");
  EXPECT_EQ(state_of("main")->misses, 0u);

  task.abort();
  clock.run_until_idle();
}

}  // namespace
}  // namespace talvenor::ui_watchdog
