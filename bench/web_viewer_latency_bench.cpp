// Glass-to-glass latency of the web viewer: a second copy of the program is
// the host on an X server of its own, and this bench paints a frame number
// on that server's screen (a column of black and white blocks) while the real
// program's web viewer window, driven through WebKitWebDriver, shows it. The
// viewer page reads the blocks back from its canvas on every animation frame
// and notes when each number first appears; the latency is that moment minus
// the moment the number was painted (one machine, one wall clock). Also the
// frames the page decoded and drew per second while the picture changes.
//
//   web_viewer_latency_bench [numbers] [interval-ms]   (default 60 numbers, 250 ms apart)
//
// Sizes: 1280x720 and 1920x1080 host screens. Run by hand; each size starts
// its own cloud stand-in, host, viewer and X servers.
#include "driver_http.h"
#include "cloud/session.h"
#include "process.h"
#include "standin.h"
#include "support/display.h"
#include "xvfb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

int g_frames = 60;
int g_interval_ms = 250;

// The number's blocks: a column at the host screen's left edge, inside the
// band the host's own main window leaves free. Block 0 is always white and
// block 1 always black (the reader's threshold); then kBits bits, high first.
constexpr int kBits = 10;
constexpr int kBlock = 32, kLeft = 16, kTop = 16, kStep = 40;

void paint_number(capture::test::Painter& p, unsigned n) {
  p.fill(kLeft, kTop, kBlock, kBlock, 0xffffff);
  p.fill(kLeft, kTop + kStep, kBlock, kBlock, 0x000000);
  for (int b = 0; b < kBits; ++b) {
    const bool on = (n >> (kBits - 1 - b)) & 1u;
    p.fill(kLeft, kTop + (b + 2) * kStep, kBlock, kBlock, on ? 0xffffff : 0x000000);
  }
}

// Runs in the viewer page: on every animation frame, the blocks' centres
// are read from the canvas (scaled to its size) and a number seen for the
// first time is stamped with the wall clock.
std::string reader_script(unsigned host_w, unsigned host_h) {
  return "window.__seen = {}; window.__drawn0 = window.__viewerState().drawn; window.__t0 = Date.now();"
         "const W = " + std::to_string(host_w) + ", H = " + std::to_string(host_h) + ";"
         "const c = document.getElementById('screen');"
         "const copy = document.createElement('canvas');"
         "const g = copy.getContext('2d', {willReadFrequently: true});"
         "const read = () => {"
         "  if (c.width && c.height) {"
         "    const sx = c.width / W, sy = c.height / H;"
         "    const x = Math.floor((" + std::to_string(kLeft + kBlock / 2) + ") * sx);"
         "    const h = Math.ceil((" + std::to_string(kTop + (kBits + 2) * kStep) + ") * sy);"
         "    copy.width = x + 1; copy.height = h;"
         "    g.drawImage(c, 0, 0, x + 1, h, 0, 0, x + 1, h);"
         "    const lum = (i) => { const y = Math.floor((" + std::to_string(kTop + kBlock / 2) + " + i * " +
         std::to_string(kStep) + ") * sy);"
         "      const d = g.getImageData(x, y, 1, 1).data; return (d[0] + d[1] + d[2]) / 3; };"
         "    const white = lum(0), black = lum(1);"
         "    if (white - black > 100) {"
         "      let n = 0;"
         "      for (let b = 0; b < " + std::to_string(kBits) + "; ++b) n = n * 2 + (lum(b + 2) > (white + black) / 2 ? 1 : 0);"
         "      if (!(n in window.__seen)) window.__seen[n] = Date.now();"
         "    }"
         "  }"
         "  if (!window.__stopRead) requestAnimationFrame(read);"
         "};"
         "requestAnimationFrame(read); return true;";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class WebViewerLatency : public ::testing::TestWithParam<std::pair<unsigned, unsigned>> {
 protected:
  void SetUp() override { webview::test::display(true); }

  json value(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
    auto r = test::http(port, method, session + path, body);
    return r && r->contains("value") ? (*r)["value"] : json();
  }
  json script(const std::string& source) {
    return value("POST", "/execute/sync", json{{"script", source}, {"args", json::array()}});
  }
  bool script_until(const std::string& source, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (script(source) == json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  json invoke(const std::string& cmd, const json& args) {
    value("POST", "/execute/sync",
          json{{"script",
                "window.__out = undefined; window.__TALVENOR__.core.invoke(arguments[0], arguments[1])"
                ".then(v => window.__out = {ok: v}, e => window.__out = {err: e}); return true"},
               {"args", json::array({cmd, args})}});
    script_until("return window.__out !== undefined", 60s);
    return script("return window.__out");
  }

  int port = 0;
  std::string session;
};

TEST_P(WebViewerLatency, FrameNumbersFromTheHostsScreenToTheCanvas) {
  const auto [w, h] = GetParam();
  cloud::testing::StandIn cloud;
  const std::uint64_t user = cloud.add_user("bench@example.test", "pw");
  capture::test::Xvfb host_screen(w, h);
  capture::test::Painter paint(host_screen.name());
  paint.fill(0, 0, w, h, 0x303030);
  paint_number(paint, 0);

  test::TempDir host_home, home;
  auto host_env = test::app_env(host_home.path());
  const auto config = host_home.path() / ".talvenor";
  std::filesystem::create_directories(config);
  std::ofstream(config / "device.json")
      << json({{"deviceId", "aaaaaaaa-bbbb-cccc-dddd-000000000002"}, {"deviceName", "Bench host"}}).dump();
  const std::string token = cloud.token_of("bench@example.test", "pw");
  std::ofstream(config / "session.json")
      << json({{"sig", cloud::session::compute_sig(user, token)}, {"token", token}, {"user", {{"id", user}}}}).dump();
  std::filesystem::permissions(config / "session.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  host_env["DISPLAY"] = host_screen.name();
  host_env["SSL_CERT_FILE"] = cloud.ca().string();
  host_env["TALVENOR_API_BASE"] = cloud.base();
  test::Child host(TALVENOR_PROGRAM, std::vector<std::string>{}, host_env);

  auto env = test::app_env(home.path());
  env["SSL_CERT_FILE"] = cloud.ca().string();
  env["TALVENOR_API_BASE"] = cloud.base();
  port = test::free_port();
  test::Child driver("/usr/bin/WebKitWebDriver", std::vector<std::string>{"--port=" + std::to_string(port)}, env);
  for (const auto until = std::chrono::steady_clock::now() + 20s; !test::http(port, "GET", "/status");) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the driver never answered";
    std::this_thread::sleep_for(50ms);
  }
  auto made = test::http(port, "POST", "/session",
                         json{{"capabilities",
                               {{"alwaysMatch",
                                 {{"webkitgtk:browserOptions",
                                   {{"binary", TALVENOR_PROGRAM}, {"args", {"--automation"}}}}}}}}});
  ASSERT_TRUE(made && made->contains("value") && (*made)["value"].contains("sessionId"));
  session = "/session/" + (*made)["value"]["sessionId"].get<std::string>();
  ASSERT_TRUE(script_until("return !!window._appRef && !!document.querySelector('.sidebar .nav-item')", 60s));
  ASSERT_TRUE(invoke("auth_login", {{"email", "bench@example.test"}, {"password", "pw"}}).contains("ok"));
  const std::string me = invoke("get_talvenor_id", json::object())["ok"].get<std::string>();
  std::string target;
  for (const auto until = std::chrono::steady_clock::now() + 90s;
       target.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    const json state = cloud.call("POST", "/__control/signaling/state").second;
    std::vector<std::string> ids;
    for (const auto& d : state["online"]) ids.push_back(d["deviceId"].get<std::string>());
    if (ids.size() == 2 && std::find(ids.begin(), ids.end(), me) != ids.end()) target = ids[0] == me ? ids[1] : ids[0];
  }
  ASSERT_FALSE(target.empty()) << "both copies on the signaling service";
  ASSERT_TRUE(invoke("save_app_settings", {{"newSettings", {{"viewerEngine", "standard"}}}}).contains("ok"));
  const std::string main_handle = value("GET", "/window").get<std::string>();
  invoke("open_viewer_window", {{"targetId", target}, {"targetName", "Bench host"}});
  std::string viewer_handle;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       viewer_handle.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    for (const auto& hd : value("GET", "/window/handles")) {
      if (hd != main_handle) viewer_handle = hd.get<std::string>();
    }
  }
  ASSERT_FALSE(viewer_handle.empty());
  value("POST", "/window", json{{"handle", viewer_handle}});
  ASSERT_TRUE(script_until("return location.pathname === '/viewer.html' && !!window.__viewerState && "
                           "window.__viewerState().drawn > 0", 120s))
      << "the host's picture never arrived";
  // The window fits itself to the picture first.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(script(reader_script(w, h)), json(true));

  std::map<unsigned, std::int64_t> painted;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= g_frames; ++i) {
    const unsigned n = static_cast<unsigned>(i) % (1u << kBits);
    paint_number(paint, n);
    painted[n] = wall_ms();
    // Slow enough for each number to be drawn before the next.
    std::this_thread::sleep_until(start + i * std::chrono::milliseconds(g_interval_ms));
  }
  std::this_thread::sleep_for(2s);
  const json seen = script("window.__stopRead = true; return window.__seen");
  // Throughput: a large part of the screen changes as fast as the host's
  // server takes it, for 10 s.
  script("window.__drawn0 = window.__viewerState().drawn; window.__t0 = Date.now(); return 1");
  const auto busy_until = std::chrono::steady_clock::now() + 10s;
  for (std::uint32_t k = 0; std::chrono::steady_clock::now() < busy_until; ++k) {
    paint.fill(static_cast<int>(w / 4), static_cast<int>(h / 4), w / 2, h / 2, (k * 0x0a1b2c) & 0xffffff);
    std::this_thread::sleep_for(5ms);
  }
  const json drawn = script("return [window.__viewerState().drawn - window.__drawn0, Date.now() - window.__t0]");
  const json state = script("return JSON.stringify({webgl: window.__viewerState().webgl, "
                            "filter: window.__viewerState().filter, codec: window.__viewerState().codec, "
                            "caps: window.__viewerState().caps})");

  std::vector<double> lat;
  for (const auto& [n, at] : painted) {
    const std::string key = std::to_string(n);
    if (seen.contains(key)) lat.push_back(static_cast<double>(seen[key].get<std::int64_t>() - at));
  }
  const double seconds = drawn[1].get<double>() / 1000.0;
  std::printf("web viewer %ux%u: %zu of %zu numbers seen, latency p50 %.0f ms, p95 %.0f ms, max %.0f ms; "
              "%.1f frames decoded and drawn per second while the screen changes (%s)\n",
              w, h, lat.size(), painted.size(), percentile(lat, 0.5), percentile(lat, 0.95), percentile(lat, 1.0),
              seconds > 0 ? drawn[0].get<double>() / seconds : 0.0, state.dump().c_str());
  RecordProperty("p50_ms", std::to_string(percentile(lat, 0.5)));
  RecordProperty("p95_ms", std::to_string(percentile(lat, 0.95)));
  if (lat.size() < painted.size() / 2) std::printf("  (fewer than half the numbers were seen: the figures are rough)\n");

  test::http(port, "DELETE", session);
  driver.signal(SIGTERM);
  driver.wait(10s);
  host.signal(SIGTERM);
  host.wait(10s);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WebViewerLatency,
                         ::testing::Values(std::pair{1280u, 720u}, std::pair{1920u, 1080u}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace talvenor

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) talvenor::g_frames = std::max(10, std::atoi(argv[1]));
  if (argc > 2) talvenor::g_interval_ms = std::max(20, std::atoi(argv[2]));
  return RUN_ALL_TESTS();
}
