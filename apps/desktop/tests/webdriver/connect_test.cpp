// Opening another device's screen as a user does: two real programs signed
// in to two accounts on the cloud stand-in, each under its own WebKitWebDriver
// (the host on an X server of its own with a known picture). The viewer types
// the host's id into the header and presses Connect, the host's user accepts
// on the host's prompt, and the viewer window shows the host's picture. On
// the way: a wrong password and an offline id read in the user's language,
// the engine is chosen on the settings page, and the host's Connections page
// lists the viewer with its disconnect. Screenshots are kept as artefacts.
#include "driver_http.h"
#include "talvenor/built_path.h"
#include "driven_program.h"
#include "process.h"
#include "standin.h"
#include "support/display.h"
#include "xvfb.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TALVENOR_PROGRAM
#error "TALVENOR_PROGRAM must name the program under test"
#endif

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using test::free_port;
using test::http;


std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One program of its own HOME under its own driver, with the controls a
// user has: clicks, typing, windows.
class Program : public test::PageDriver {
 public:
  Program(cloud::testing::StandIn& cloud, std::map<std::string, std::string> extra,
          const std::function<void(const fs::path&)>& prepare)
      : test::PageDriver([this](const std::string& method, const std::string& path, const std::optional<json>& body) {
          return http(port_, method, path, body);
        }),
        config_(home_.path() / ".talvenor") {
    fs::create_directories(config_);
    prepare(config_);
    auto env = test::app_env(home_.path());
    env["SSL_CERT_FILE"] = cloud.ca().string();
    env["TALVENOR_API_BASE"] = cloud.base();
    for (const auto& [k, v] : extra) env[k] = v;
    port_ = free_port();
    driver_.emplace("/usr/bin/WebKitWebDriver", std::vector<std::string>{"--port=" + std::to_string(port_)}, env);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!http(port_, "GET", "/status")) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the driver never answered");
      std::this_thread::sleep_for(50ms);
    }
    try {
      open(TALVENOR_PROGRAM);
    } catch (const std::exception& e) {
      // What the driver, the program and its log said tells why no session came.
      const auto tail = [](const std::string& text) { return text.substr(text.size() > 6000 ? text.size() - 6000 : 0); };
      throw std::runtime_error(std::string(e.what()) + "\ndriver and program:\n" + tail(driver_->stderr_so_far()) +
                               "\nprogram log:\n" + tail(file_text(config_ / "talvenor.log")));
    }
  }
  ~Program() {
    close();
    driver_->signal(SIGTERM);
    driver_->wait(20s);
  }

  const fs::path& config() const { return config_; }

  // The window whose page is `path`, made current; empty when none comes.
  std::string switch_to(const std::string& path, std::chrono::seconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& h : value("GET", "/window/handles")) {
        value("POST", "/window", json{{"handle", h}});
        if (script("return location.pathname") == json(path)) return h.get<std::string>();
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  void to_window(const std::string& handle) { value("POST", "/window", json{{"handle", handle}}); }
  std::size_t window_count() { return value("GET", "/window/handles").size(); }
  // What the current window's page shows, as a PNG artefact.
  void screenshot(const std::string& name) {
    const json png = value("GET", "/screenshot");
    ASSERT_TRUE(png.is_string());
    fs::create_directories(TALVENOR_ARTEFACTS);
    std::ofstream(fs::path(TALVENOR_ARTEFACTS) / (name + ".png"), std::ios::binary) << test::base64_decode(png.get<std::string>());
  }
  std::string t(const std::string& key) { return script("return t(arguments[0])", json::array({key})).get<std::string>(); }

 private:
  test::TempDir home_;
  fs::path config_;
  int port_ = 0;
  std::optional<test::Child> driver_;
};


// A click on the program's status icon as a status bar passes it on: the
// item's Activate, on the program's own bus, at a point near the screen's top.
void click_status_icon(const std::string& bus_address, int x, int y) {
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  std::string item;
  for (const auto end = std::chrono::steady_clock::now() + 30s; item.empty() && std::chrono::steady_clock::now() < end;) {
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, nullptr);
    if (names != nullptr) {
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &it);
      while (g_variant_iter_next(it, "&s", &name)) {
        if (std::string_view(name).starts_with("org.kde.StatusNotifierItem-")) item = name;
      }
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
    if (item.empty()) std::this_thread::sleep_for(100ms);
  }
  GVariant* r = item.empty() ? nullptr
                             : g_dbus_connection_call_sync(bus, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                                           "Activate", g_variant_new("(ii)", x, y), nullptr,
                                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  ASSERT_NE(r, nullptr) << "the status icon " << (item.empty() ? std::string("never came") : item);
  g_variant_unref(r);
}

// Nine digits as a person reads them off another screen: 123-456-789.
std::string dashed(const std::string& id) {
  return id.size() == 9 ? id.substr(0, 3) + "-" + id.substr(3, 3) + "-" + id.substr(6) : id;
}

class ConnectFromTheWindow : public ::testing::Test {
 protected:
  static constexpr unsigned kHostW = 1280, kHostH = 720;
  static constexpr std::uint32_t kRed = 0xd02020, kBlue = 0x2040d0;

  void SetUp() override {
    webview::test::display(true);
    // The host's own screen: red and blue bands at the sides, where its main
    // window (in the middle) leaves them visible.
    host_screen.emplace(kHostW, kHostH);
    capture::test::Painter paint(host_screen->name());
    paint.fill(0, 0, kHostW, kHostH, 0x303030);
    paint.fill(0, 0, 90, kHostH, kRed);
    paint.fill(kHostW - 90, 0, 90, kHostH, kBlue);

    cloud.add_user("viewer@example.test", "pw");
    host.emplace(cloud, std::map<std::string, std::string>{{"DISPLAY", host_screen->name()},
                                                          {"DBUS_SESSION_BUS_ADDRESS", host_bus.address()}},
                 [&](const fs::path& config) {
                   test::write_signed_in_home(cloud, config, "host@example.test", kHostUuid, "Connect host");
                 });
    viewer.emplace(cloud, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", viewer_bus.address()}},
                   [&](const fs::path& config) {
                     std::ofstream(config / "device.json")
                         << json({{"deviceId", kViewerUuid}, {"deviceName", "Connect viewer"}}).dump(2);
                   });
    for (auto* p : {&*host, &*viewer}) {
      ASSERT_TRUE(p->until("return !!window._appRef && !!document.querySelector('.sidebar .nav-item') &&"
                           " _appRef.settingsLoaded", 90s));
    }
  }

  // The viewer window's picture: red at the left edge and blue at the right
  // (the canvas read back, as a page under Xvfb may read black in X).
  bool shows_host_picture(Program& p, json& seen) {
    const std::string colour =
        "const c = document.getElementById('screen'); if (!c || !c.width || c.classList.contains('hidden')) return null;"
        "const copy = document.createElement('canvas'); copy.width = c.width; copy.height = c.height;"
        "const g = copy.getContext('2d'); g.drawImage(c, 0, 0);"
        "const at = (fx) => Array.from(g.getImageData(Math.floor(c.width * fx), Math.floor(c.height / 2), 1, 1).data"
        "  .slice(0, 3));"
        "return [at(0.03), at(0.97)];";
    const auto near = [](const json& c, std::uint32_t rgb) {
      return c.is_array() && c.size() == 3 && std::abs(c[0].get<int>() - int(rgb >> 16)) < 40 &&
             std::abs(c[1].get<int>() - int((rgb >> 8) & 0xff)) < 40 && std::abs(c[2].get<int>() - int(rgb & 0xff)) < 40;
    };
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
      seen = p.script(colour);
      if (seen.is_array() && near(seen[0], kRed) && near(seen[1], kBlue)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The host's user accepts the prompt that names the viewer, by its button.
  void accept_on_host() {
    ASSERT_TRUE(host->until("return _appRef.modal.visible && _appRef.modal.config.kind === 'connection_request'", 60s))
        << "the host's prompt\n--- host log\n" << log_tail(host->config()) << "\n--- viewer log\n" << log_tail(viewer->config());
    EXPECT_EQ(host->text_of(".modal-title"), host->t("connection.requestTitle"));
    const std::string name = viewer->script("return _appRef.settings.deviceName").get<std::string>();
    EXPECT_NE(host->text_of(".modal-body").find(name), std::string::npos) << host->text_of(".modal-body");
    host->click(".modal-actions .btn-primary");
  }

  // The viewer window that opened, checked for the host's picture, then closed by its own button.
  void viewer_window_shows_host(const std::string& main, const std::string& shot) {
    const std::string win = viewer->switch_to("/viewer.html", 60s);
    ASSERT_FALSE(win.empty()) << "the viewer window";
    json seen;
    ASSERT_TRUE(shows_host_picture(*viewer, seen))
        << seen.dump() << "\n--- viewer log\n" << log_tail(viewer->config()) << "\n--- host log\n" << log_tail(host->config());
    viewer->screenshot(shot);
    const std::size_t before = viewer->window_count();
    viewer->script("document.getElementById('btn-disconnect').click(); return 1");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (viewer->window_count() == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(viewer->window_count(), before - 1);
    viewer->to_window(main);
    ASSERT_TRUE(host->until("return _appRef.activeConnections.length === 0", 60s));
  }

  // The host's user cuts the viewer off from the Connections page, after
  // saying so in the dialog: the viewer's window says the session ended and
  // the host lists nobody.
  void host_cuts_viewer_off(const std::string& main) {
    ASSERT_FALSE(viewer->switch_to("/viewer.html", 60s).empty()) << "the viewer window";
    json seen;
    ASSERT_TRUE(shows_host_picture(*viewer, seen)) << seen.dump();
    host->click(".nav-item[data-page=connections]");
    ASSERT_TRUE(host->until("return !!document.querySelector('[data-active] [data-kick]')", 30s));
    host->click("[data-active] [data-kick]");
    ASSERT_TRUE(host->until("return _appRef.modal.visible && !!document.querySelector('.modal-actions .btn-danger')", 10s));
    host->screenshot("connections-kick-confirm");
    host->click(".modal-actions .btn-danger");
    EXPECT_TRUE(host->until("return _appRef.activeConnections.length === 0", 60s))
        << host->script("return JSON.stringify(_appRef.activeConnections)").dump();
    EXPECT_TRUE(viewer->until("return !document.getElementById('error').classList.contains('hidden')", 60s))
        << "\n--- viewer log\n" << log_tail(viewer->config()) << "\n--- host log\n" << log_tail(host->config());
    viewer->screenshot("viewer-cut-off-by-host");
    viewer->value("DELETE", "/window");
    viewer->to_window(main);
  }

  // The viewer signs in on the account page and chooses the web viewer on
  // the settings page; both programs then wait to be online.
  void sign_in_viewer_with_the_web_engine(std::optional<std::string>& host_id) {
    Program& v = *viewer;
    v.click(".user-row");
    v.type("section[data-section=account] input[type=email]", "viewer@example.test");
    v.type("section[data-section=account] input[type=password]", "pw");
    v.click("section[data-section=account] button[type=submit]");
    ASSERT_TRUE(v.until("return _appRef.user.loggedIn", 60s));
    choose_the_web_engine_and_wait_online(host_id);
  }

  void choose_the_web_engine_and_wait_online(std::optional<std::string>& host_id) {
    Program& v = *viewer;
    v.click(".nav-item[data-page=settings]");
    v.click(".settings-tab[data-tab=screen]");
    v.click("select[data-setting=viewerEngine] option[value=standard]");
    const auto engine_saved = [&] {
      return json::parse(file_text(v.config() / "settings.json")).value("viewerEngine", "") == "standard";
    };
    for (const auto end = std::chrono::steady_clock::now() + 30s; !engine_saved() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(engine_saved()) << file_text(v.config() / "settings.json");
    std::optional<std::string> viewer_id;
    for (const auto end = std::chrono::steady_clock::now() + 90s;
         !(host_id && viewer_id) && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
      host_id = test::online_id(cloud, kHostUuid);
      viewer_id = test::online_id(cloud, kViewerUuid);
    }
    ASSERT_TRUE(host_id && viewer_id) << "both programs on the signaling service";
  }

  static std::string log_tail(const fs::path& config, std::size_t lines = 60) {
    std::istringstream in(file_text(config / "talvenor.log"));
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) {
      if (line.find("pa_context") != std::string::npos || line.find("[Ses]") != std::string::npos) continue;
      all.push_back(line);
    }
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
  }

  static constexpr const char* kHostUuid = "aaaaaaaa-0000-0000-0000-0000000000a1";
  static constexpr const char* kViewerUuid = "bbbbbbbb-0000-0000-0000-0000000000b2";
  cloud::testing::StandIn cloud;
  std::optional<capture::test::Xvfb> host_screen;
  test::PrivateBus host_bus, viewer_bus;
  std::optional<Program> host, viewer;
};

TEST_F(ConnectFromTheWindow, TypedIdOpensTheHostsScreenFromTheHeader) {
  Program& v = *viewer;
  Program& h = *host;
  const std::string main = v.value("GET", "/window").get<std::string>();

  // The page's language is the chosen one: English capitals without the Turkish dotted I.
  v.script("_appRef.settings.language = 'en'; return 1");
  ASSERT_TRUE(v.until("return document.documentElement.lang === 'en'"));

  // Sign in through the account page; a wrong password reads as text, not as its code.
  v.click(".user-row");
  v.type("section[data-section=account] input[type=email]", "viewer@example.test");
  v.type("section[data-section=account] input[type=password]", "wrong");
  v.click("section[data-section=account] button[type=submit]");
  ASSERT_TRUE(v.until("return !!document.querySelector('.form-error') &&"
                      " document.querySelector('.form-error').textContent.trim() !== ''"));
  EXPECT_EQ(v.text_of(".form-error"), "Wrong email or password.");
  v.type("section[data-section=account] input[type=password]", "pw");
  v.click("section[data-section=account] button[type=submit]");
  ASSERT_TRUE(v.until("return _appRef.user.loggedIn", 60s));

  // The web viewer, chosen on the settings page's screen tab.
  std::optional<std::string> host_id;
  choose_the_web_engine_and_wait_online(host_id);
  if (HasFatalFailure()) return;
  ASSERT_EQ(host_id->size(), 9u) << *host_id;

  // An id nobody has online: the cloud's "device_offline" reads as text.
  const std::size_t windows = v.window_count();
  v.type("#connect-input", "999-999-999");
  v.click(".connect-form button[type=submit]");
  ASSERT_TRUE(v.until("return [...document.querySelectorAll('.toast-message')].some(m => m.textContent === t('toast.deviceOffline'))",
                      60s))
      << v.script("return document.querySelector('.toast-container').textContent").dump();
  EXPECT_EQ(v.script("return document.body.innerText.includes('device_offline')"), false);
  // Its viewer window, which shows the same, goes.
  if (v.window_count() > windows) {
    v.switch_to("/viewer.html");
    v.value("DELETE", "/window");
    v.to_window(main);
  }

  // The host's id as its header shows it, with the display dashes, typed and
  // sent by the button; the header follows the attempt until the host answers.
  EXPECT_TRUE(h.until("return document.querySelector('.header-id-value').textContent.trim() === arguments[0]", 30s,
                      json::array({dashed(*host_id)})))
      << h.text_of(".header-id-value");
  v.type("#connect-input", dashed(*host_id));
  v.click(".connect-form button[type=submit]");
  ASSERT_TRUE(v.until("return !!document.querySelector('.connect-progress') &&"
                      " document.querySelector('.connect-stage').textContent === t('header.awaitingApproval')", 60s))
      << v.text_of(".header-connect");
  v.screenshot("connect-header-progress-dark");
  accept_on_host();
  ASSERT_TRUE(v.until("return !_appRef.connecting", 60s));
  ASSERT_TRUE(h.until("return _appRef.activeConnections.length === 1", 60s));

  // The host's Connections page lists the viewer with its disconnect.
  h.click(".nav-item[data-page=connections]");
  ASSERT_TRUE(h.until("return !!document.querySelector('[data-active] [data-kick]')", 30s))
      << h.script("return JSON.stringify(_appRef.activeConnections)").dump();
  EXPECT_EQ(h.text_of("[data-active] .row-main"), v.script("return _appRef.settings.deviceName"));
  h.screenshot("connections-active-dark");
  h.script("_appRef.setTheme('light'); return 1");
  h.until("return document.documentElement.dataset.theme === 'light'");
  h.screenshot("connections-active-light");
  h.script("_appRef.setTheme('dark'); return 1");

  viewer_window_shows_host(main, "viewer-from-header");
}

// The status pop-up shown by a click on the icon: it is as high as its panel,
// and follows the panel when a note makes it taller; its connect field opens
// the host's screen. Then one click on the recent connection opens it again,
// and the host's user cuts that viewer off.
TEST_F(ConnectFromTheWindow, StatusPopupAndARecentConnectionOpenTheHostsScreen) {
  Program& v = *viewer;
  const std::string main = v.value("GET", "/window").get<std::string>();
  std::optional<std::string> host_id;
  sign_in_viewer_with_the_web_engine(host_id);
  if (HasFatalFailure()) return;

  // Shown by the icon unless it is up; a window that took the focus hid it.
  const auto show_popup = [&] {
    ASSERT_FALSE(v.switch_to("/tray.html").empty()) << "the pop-up's page";
    if (v.script("return document.visibilityState") != json("visible")) click_status_icon(viewer_bus.address(), 900, 4);
    ASSERT_TRUE(v.until("return document.visibilityState === 'visible'", 30s)) << "the pop-up never showed";
  };
  const std::string fits =
      "const p = document.getElementById('panel');"
      " return window.innerWidth === 312 && Math.abs(window.innerHeight - Math.ceil(p.getBoundingClientRect().height)) <= 2";
  const std::string sizes =
      "return [window.innerWidth, window.innerHeight, document.getElementById('panel').getBoundingClientRect().height]";
  show_popup();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(v.until(fits, 30s)) << v.script(sizes).dump();
  const double before = v.script("return window.innerHeight").get<double>();
  v.screenshot("status-popup");

  // An id nobody has online: the note under the field makes the panel taller.
  const std::size_t windows = v.window_count();
  v.type("#connectInput", "999999999");
  EXPECT_EQ(v.script("return document.getElementById('connectInput').value"), "999-999-999");
  v.click("#connectButton");
  // The note says it is connecting at once; the answer that nobody has the
  // id online comes after the viewer window for it opened, which a loaded
  // machine opens late (left open, it took the pop-up's focus and the host's
  // screen was looked for in it).
  ASSERT_TRUE(v.until("const n = document.getElementById('connectNote');"
                      " return !n.hidden && n.classList.contains('error') && n.textContent.length > 0",
                      60s));
  // Its viewer window, which shows the same, goes.
  if (v.window_count() > windows) {
    v.switch_to("/viewer.html");
    v.value("DELETE", "/window");
  }
  show_popup();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(v.until("return window.innerHeight > arguments[0]", 30s, json::array({before}))) << v.script(sizes).dump();
  EXPECT_TRUE(v.until(fits, 30s)) << v.script(sizes).dump();
  v.screenshot("status-popup-note");

  v.type("#connectInput", *host_id);
  EXPECT_EQ(v.script("return document.getElementById('connectInput').value"), dashed(*host_id));
  v.click("#connectButton");
  ASSERT_TRUE(v.until("return document.getElementById('connectInput').value === ''", 30s)) << "sent";
  v.to_window(main);
  accept_on_host();
  viewer_window_shows_host(main, "viewer-from-status-popup");
  if (HasFatalFailure()) return;

  // The host is now a recent connection of the viewer's: one click connects.
  v.click(".nav-item[data-page=connections]");
  ASSERT_TRUE(v.until("return [...document.querySelectorAll('[data-recent]')]"
                      ".some(b => b.dataset.recent.replace(/-/g, '') === arguments[0])",
                      30s, json::array({*host_id})))
      << v.script("return JSON.stringify(_appRef.recentConnections)").dump();
  v.script("document.querySelector('[data-recent]').scrollIntoView(); return 1");
  v.screenshot("connections-recent");
  const std::string recent = v.script("return [...document.querySelectorAll('[data-recent]')]"
                                      ".find(b => b.dataset.recent.replace(/-/g, '') === arguments[0]).dataset.recent",
                                      json::array({*host_id}))
                                 .get<std::string>();
  v.click("[data-recent='" + recent + "']");
  accept_on_host();
  host_cuts_viewer_off(main);
}

}  // namespace
}  // namespace talvenor
