// The real program under Xvfb and openbox, driven through WebKitWebDriver:
// its one main window and that window's size limits, a talvenor:// link from
// a second launch reaching the first copy's page, the main page against the
// real commands (start-up, navigation, the dialog, toasts, tooltips, swipe
// back, an incoming connection prompt), the web viewer window showing a
// second copy of the program as its host, and screenshots kept for a person
// to look at.
#include "driver_http.h"
#include "talvenor/built_path.h"
#include "minisign_cli.h"
#include "cloud/session.h"
#include "process.h"
#include "standin.h"
#include "support/display.h"
#include "xvfb.h"
#include "x_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <functional>

// Xlib's macros last: they would clash with the names above.
#include <X11/Xlib.h>

#ifndef TALVENOR_PROGRAM
#error "TALVENOR_PROGRAM must name the program under test"
#endif

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::free_port;
using test::http;

class WebDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webview::test::display(true);
    port = free_port();
    auto env = test::app_env(home.path());
    for (const auto& [k, v] : extra_env) env[k] = v;
    driver.emplace("/usr/bin/WebKitWebDriver", std::vector<std::string>{"--port=" + std::to_string(port)}, env);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!http(port, "GET", "/status")) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the driver never answered";
      std::this_thread::sleep_for(50ms);
    }
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
    auto made = http(port, "POST", "/session", caps);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->contains("value") && (*made)["value"].contains("sessionId")) << made->dump();
    session = "/session/" + (*made)["value"]["sessionId"].get<std::string>();
  }

  void TearDown() override {
    if (!session.empty()) http(port, "DELETE", session);
    if (driver) {
      driver->signal(SIGTERM);
      driver->wait(10s);
    }
  }

  json value(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
    auto r = http(port, method, session + path, body);
    EXPECT_TRUE(r && r->contains("value")) << path;
    return r && r->contains("value") ? (*r)["value"] : json();
  }
  json script(const std::string& source) {
    return value("POST", "/execute/sync", json{{"script", source}, {"args", json::array()}});
  }
  // Evaluates `source` until it is true or the deadline passes.
  bool script_until(const std::string& source, std::chrono::seconds deadline = 15s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (script(source) == json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The first element matching `css`, as the driver's element reference.
  std::string element(const std::string& css) {
    const json e = value("POST", "/element", json{{"using", "css selector"}, {"value", css}});
    return e.is_object() && e.contains("element-6066-11e4-a52e-4f735466cecf")
               ? e["element-6066-11e4-a52e-4f735466cecf"].get<std::string>()
               : std::string();
  }
  // Clicks once nothing animates the element or its ancestors (a dialog that
  // scales in, a section that fades in): the driver aims at where it is now.
  void click(const std::string& css) {
    const std::string settled =
        "const el = document.querySelector(arguments[0]); return !!el && document.getAnimations()"
        ".every(a => !(a.effect && a.effect.target && a.effect.target.contains(el)))";
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (value("POST", "/execute/sync", json{{"script", settled}, {"args", json::array({css})}}) != json(true) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    const std::string id = element(css);
    ASSERT_FALSE(id.empty()) << css;
    const json clicked = value("POST", "/element/" + id + "/click", json::object());
    if (clicked.is_null()) return;
    // Under Xvfb this driver calls elements inside the scrolling content and
    // the dialog "not interactable", or says the click was "intercepted"
    // (the engine's hit test answers with another element there): click them
    // from the page and keep what the hit test said in the test's output.
    const std::string error = clicked.value("error", "");
    EXPECT_TRUE(error == "element not interactable" || error == "element click intercepted")
        << css << ": " << clicked.dump();
    const std::string fallback =
        "const el = document.querySelector(arguments[0]); const r = el.getBoundingClientRect();"
        "const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
        "el.click(); return el.contains(top) ? 'on top' : 'hit test: ' + (top ? top.className : 'nothing')";
    const json said = value("POST", "/execute/sync", json{{"script", fallback}, {"args", json::array({css})}});
    RecordProperty("click_" + css, said.dump());
  }
  // Presses the keys together, then lets them go in reverse order.
  void chord(const std::vector<std::string>& keys) {
    json actions = json::array();
    for (const auto& k : keys) actions.push_back({{"type", "keyDown"}, {"value", k}});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) actions.push_back({{"type", "keyUp"}, {"value", *it}});
    value("POST", "/actions", json{{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  }
  void save_screenshot(const std::string& name) {
    const auto png = value("GET", "/screenshot");
    ASSERT_TRUE(png.is_string());
    std::filesystem::create_directories(TALVENOR_WEBDRIVER_ARTIFACT_DIR);
    const std::string bytes = base64_decode(png.get<std::string>());
    ASSERT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    std::ofstream(std::string(TALVENOR_WEBDRIVER_ARTIFACT_DIR) + "/" + name + ".png", std::ios::binary) << bytes;
  }
  static std::string base64_decode(const std::string& base64) {
    std::string bytes;
    int bits = 0, acc = 0;
    for (char c : base64) {
      const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const char* at = std::strchr(table, c);
      if (!at || c == '\0') continue;
      acc = (acc << 6) | static_cast<int>(at - table);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
      }
    }
    return bytes;
  }
  // The window showing `path` (its handle), the current one again after.
  std::string handle_of(const std::string& path) {
    const json current = value("GET", "/window");
    std::string found;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         found.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      for (const auto& h : value("GET", "/window/handles")) {
        value("POST", "/window", json{{"handle", h}});
        if (script("return location.pathname") == json(path)) found = h.get<std::string>();
      }
    }
    if (current.is_string()) value("POST", "/window", json{{"handle", current}});
    return found;
  }
  // The main page's component has finished its start-up.
  void wait_for_main_page() {
    ASSERT_TRUE(script_until("return !!window._appRef && !!document.querySelector('.sidebar .nav-item')", 60s))
        << script("return document.documentElement.outerHTML.slice(0, 400)").dump();
  }

  test::TempDir home;
  // Set by a derived fixture before SetUp: reaches the program through the driver.
  std::map<std::string, std::string> extra_env;
  std::string program = TALVENOR_PROGRAM;
  int port = 0;
  std::optional<test::Child> driver;
  std::string session;
};

TEST_F(WebDriverTest, OneMainWindowOfItsSizeAndDeepLinksFromASecondLaunch) {
  // Two windows: the main page of the app's own scheme and the hidden status pop-up.
  EXPECT_EQ(value("GET", "/window/handles").size(), 2u);
  EXPECT_FALSE(handle_of("/tray.html").empty());
  ASSERT_TRUE(script_until("return document.readyState === 'complete' && !!window.__TALVENOR__"));
  EXPECT_EQ(script("return location.href"), "talvenor-app://localhost/index.html");
  EXPECT_TRUE(script_until("return innerWidth === 1075 && innerHeight === 650"))
      << script("return [innerWidth, innerHeight]").dump();

  // It keeps its minimum when asked to shrink.
  value("POST", "/window/rect", json{{"width", 300}, {"height", 200}});
  EXPECT_TRUE(script_until("return innerWidth === 800 && innerHeight === 450"))
      << script("return [innerWidth, innerHeight]").dump();
  value("POST", "/window/rect", json{{"width", 1075}, {"height", 650}});
  ASSERT_TRUE(script_until("return innerWidth >= 1000"));

  // A second launch with a link hands it to this copy's page and ends.
  ASSERT_TRUE(script_until(
      "if (!window.__links) { window.__links = []; window.__listening = false;"
      "  window.__TALVENOR__.event.listen('deep-link://new-url', e => window.__links.push(...e.payload))"
      "    .then(() => window.__listening = true); }"
      "return window.__listening"));
  auto second = test::run_process(TALVENOR_PROGRAM, {"talvenor://device/abc-123"}, test::app_env(home.path()), 20s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(script_until("return window.__links.includes('talvenor://device/abc-123')"))
      << script("return window.__links").dump();

  // A picture of the main window for a person to look at.
  save_screenshot("main-window");
}

// Start-up against the real commands: the frame is the real page (not a
// placeholder), the inline head script ran under the policy, and what the
// commands answer today is on the page.
TEST_F(WebDriverTest, MainPageStartsAgainstTheRealCommands) {
  wait_for_main_page();
  EXPECT_EQ(script("return document.documentElement.getAttribute('data-os')"), "linux");
  EXPECT_EQ(script("return document.querySelectorAll('.sidebar .nav-item').length"), 5) << "the store stays hidden";
  EXPECT_EQ(script("return [...document.querySelectorAll('.content-body > section')].map(s => s.dataset.section)"),
            json::array({"dashboard", "connections", "devices", "store", "help", "settings", "account"}));
  EXPECT_TRUE(script_until("return /^[0-9]{6}$/.test(_appRef.pin.value)")) << script("return _appRef.pin").dump();
  EXPECT_TRUE(script_until("return _appRef.settingsLoaded && _appRef.settings.deviceName.length > 0"));
  EXPECT_TRUE(script_until("return _appRef.caps !== null")) << "the core snapshot was applied";
  EXPECT_TRUE(script_until("return _appRef.server.running === true"));
  EXPECT_TRUE(script_until(
      "return document.querySelector('.status-pill .status-text').textContent === _appRef.t('header.localOnly')"))
      << script("return document.querySelector('.status-pill').textContent").dump();
  EXPECT_NE(script("return document.querySelector('.sidebar-logo').getAttribute('src')"), json(nullptr));
  EXPECT_TRUE(script_until("return document.querySelector('.sidebar-logo').naturalWidth > 0"));
  EXPECT_TRUE(script_until("return document.querySelectorAll('.nav-item svg').length === 5"));

  // The context menu is refused outside a development build.
  const json debug = script(
      "window.__dbg = undefined; window.__TALVENOR__.core.invoke('is_debug').then(v => window.__dbg = v); return 1");
  ASSERT_TRUE(script_until("return window.__dbg !== undefined"));
  const bool shown = script("return document.body.dispatchEvent(new MouseEvent('contextmenu', "
                            "{bubbles: true, cancelable: true}))") == json(true);
  EXPECT_EQ(shown, script("return window.__dbg") == json(true));
}

// Every way to a section: sidebar entries, the help button, the numeric
// shortcuts (not while typing), Control-W hiding the window; each section in
// both themes for a person to look at.
TEST_F(WebDriverTest, NavigationShortcutsAndScreenshotsOfEverySection) {
  wait_for_main_page();
  const std::string visible =
      "return [...document.querySelectorAll('.content-body > section')]"
      ".filter(s => getComputedStyle(s).display !== 'none').map(s => s.dataset.section)";
  for (const std::string page : {"connections", "devices", "settings", "account", "dashboard"}) {
    click(".nav-item[data-page='" + page + "']");
    EXPECT_TRUE(script_until(visible + ".join() === '" + page + "'")) << page << script(visible).dump();
    EXPECT_EQ(script("return document.querySelector('.nav-item.active').dataset.page"), page);
  }
  click(".help-btn");
  EXPECT_TRUE(script_until(visible + ".join() === 'help'"));
  EXPECT_TRUE(script_until("return document.querySelector('.help-btn').classList.contains('active')"));

  const std::string ctrl = "\uE009";
  chord({ctrl, "3"});
  EXPECT_TRUE(script_until("return _appRef.currentPage === 'devices'"));
  chord({ctrl, ","});
  EXPECT_TRUE(script_until("return _appRef.currentPage === 'settings'"));
  click("#connect-input");
  chord({ctrl, "1"});
  EXPECT_EQ(script("return _appRef.currentPage"), "settings") << "a numeric shortcut while typing does nothing";
  script("document.activeElement.blur(); return 1");

  for (const std::string theme : {"dark", "light"}) {
    script("_appRef.setTheme('" + theme + "'); return 1");
    ASSERT_TRUE(script_until("return document.documentElement.dataset.theme === '" + theme + "'"));
    for (const std::string page : {"dashboard", "connections", "devices", "store", "help", "settings", "account"}) {
      script("_appRef.navigate('" + page + "'); return 1");
      ASSERT_TRUE(script_until(visible + ".join() === '" + page + "'"));
      // The section fades in over 150 ms: wait until it has.
      ASSERT_TRUE(script_until("return getComputedStyle(document.querySelector(\"[data-section='" + page +
                               "']\")).opacity === '1'"));
      save_screenshot("section-" + page + "-" + theme);
    }
    // Each settings tab, as its own picture.
    script("_appRef.navigate('settings'); return 1");
    ASSERT_TRUE(script_until(visible + ".join() === 'settings'"));
    for (const std::string tab : {"general", "network", "security", "screen", "audio", "fileManager", "clipboard",
                                  "permissions", "theme"}) {
      click(".settings-tab[data-tab='" + tab + "']");
      ASSERT_TRUE(script_until("return _appRef.settingsTab === '" + tab + "'")) << tab;
      save_screenshot("settings-" + tab + "-" + theme);
    }
  }
  EXPECT_TRUE(script_until("return document.querySelector('.sidebar-brand').getAttribute('src')"
                           " === 'assets/talvenor-text-light.svg'"));

  // Control-W hides the main window; the program keeps running.
  chord({ctrl, "w"});
  EXPECT_TRUE(script_until(
      "if (window.__vis === undefined) { window.__vis = null;"
      "  window.__TALVENOR__.window.getCurrentWindow().isVisible().then(v => window.__vis = v); }"
      "if (window.__vis === null) return false; if (window.__vis === false) return true;"
      "window.__vis = undefined; return false", 20s));
}

// The global dialog and the toasts: Escape and Cancel close the reset
// confirmation without resetting; a real command's failure comes as an error
// toast; at most three toasts, each gone after its time, their text plain.
// (The reset itself is not pressed: it would bring back the default ports
// and the LAN beacon.)
TEST_F(WebDriverTest, DialogAndToasts) {
  wait_for_main_page();
  ASSERT_TRUE(script_until("return _appRef.settingsLoaded"));
  const json port = script("return _appRef.settings.wsPort");
  script("_appRef.navigate('settings'); return 1");
  click(".settings-title-row .btn");
  ASSERT_TRUE(script_until("return getComputedStyle(document.querySelector('.modal-backdrop')).display !== 'none'"));
  EXPECT_EQ(script("return document.querySelector('.modal-title').textContent"),
            script("return _appRef.t('modal.resetSettings')"));
  chord({"\uE00C"});
  EXPECT_TRUE(script_until("return _appRef.modal.visible === false"));
  click(".settings-title-row .btn");
  ASSERT_TRUE(script_until("return _appRef.modal.visible === true"));
  click(".modal-actions .btn-secondary");
  EXPECT_TRUE(script_until("return _appRef.modal.visible === false"));
  EXPECT_EQ(script("return _appRef.settings.wsPort"), port);
  EXPECT_EQ(script("return _appRef.toasts.length"), 0);

  // Connecting by ID with no connection service behind it fails visibly.
  script("_appRef.navigate('dashboard'); return 1");
  click("#connect-input");
  value("POST", "/element/" + element("#connect-input") + "/value", json{{"text", "TV-TARGET"}});
  click(".connect-form .btn-primary");
  EXPECT_TRUE(script_until("return [...document.querySelectorAll('.toast.toast-error .toast-title')]"
                           ".some(t => t.textContent === _appRef.t('toast.connectionFailed'))"));
  EXPECT_TRUE(script_until("return document.querySelectorAll('.toast').length === 0", 30s))
      << "an error toast goes after its time";

  script("for (const n of ['1', '2', '3']) _appRef.showToast(n, 'info');"
         "_appRef.showToast('<b id=\"boom\">x</b>', 'warning'); return 1");
  EXPECT_TRUE(script_until("return document.querySelectorAll('.toast').length === 3"));
  EXPECT_EQ(script("return [...document.querySelectorAll('.toast-title')].map(t => t.textContent)"),
            json::array({"2", "3", "<b id=\"boom\">x</b>"}));
  EXPECT_EQ(script("return document.getElementById('boom')"), json(nullptr));
}

// An incoming connection request raises a prompt: the name is text, Enter
// does not accept, a click on Accept answers and closes it. (The page's call
// itself is checked by the page tests; here the native side answers the same
// call, with no prompt of its own pending.)
TEST_F(WebDriverTest, IncomingConnectionPrompt) {
  wait_for_main_page();
  script("window.__TALVENOR__.event.emit('connection_request', {fromId: 'R-1', fromName: '<img id=pwn src=x>',"
         " kinds: ['general']}); return 1");
  ASSERT_TRUE(script_until("return _appRef.modal.visible && _appRef.modal.config.kind === 'connection_request'"));
  EXPECT_EQ(script("return document.getElementById('pwn')"), json(nullptr));
  EXPECT_EQ(script("return document.querySelector('.modal-body').textContent"),
            script("return _appRef.t('connection.requestMessage', {name: '<img id=pwn src=x>'})"));
  chord({"\uE007"});
  EXPECT_EQ(script("return _appRef.modal.visible"), true) << "Enter never accepts an access request";
  click(".modal-actions .btn-primary");
  EXPECT_TRUE(script_until("return _appRef.modal.visible === false"));
  script("window.__answer = undefined;"
         "window.__TALVENOR__.core.invoke('respond_connection_request', {fromId: 'R-1', accepted: true})"
         ".then(v => window.__answer = {ok: v}, e => window.__answer = {err: e}); return 1");
  EXPECT_TRUE(script_until("return window.__answer !== undefined"));

  // The request's end closes its prompt, and only its prompt.
  script("window.__TALVENOR__.event.emit('connection_request', {fromId: 'R-2'}); return 1");
  ASSERT_TRUE(script_until("return _appRef.modal.visible === true"));
  script("window.__TALVENOR__.event.emit('connection_request_done', null); return 1");
  EXPECT_TRUE(script_until("return _appRef.modal.visible === false"));
}

// Tooltips open after their delay and close when the pointer leaves; a
// horizontal swipe over a help detail goes back exactly one level; lists
// reconciled 500 times keep the page's node count flat.
TEST_F(WebDriverTest, TooltipsSwipeBackAndFlatMemory) {
  wait_for_main_page();
  const json opened = script(
      "const b = document.querySelector('.help-btn');"
      "b.dispatchEvent(new PointerEvent('pointerover', {bubbles: true, pointerType: 'mouse'}));"
      "return document.querySelector('.tip').classList.contains('is-open')");
  EXPECT_EQ(opened, false) << "the tip waits for its delay";
  EXPECT_TRUE(script_until("return document.querySelector('.tip').classList.contains('is-open')"));
  EXPECT_EQ(script("return document.querySelector('.tip .tip-body').textContent"), script("return _appRef.t('header.help')"));
  script("document.querySelector('.help-btn').dispatchEvent(new PointerEvent('pointerout',"
         " {bubbles: true, pointerType: 'mouse', relatedTarget: document.body})); return 1");
  EXPECT_TRUE(script_until("return !document.querySelector('.tip').classList.contains('is-open')"));

  // The help section one level down: the ticket detail.
  script("_appRef.navigate('help'); _appRef.helpView = 'detail'; _appRef.ticketDetailId = 7; return 1");
  ASSERT_TRUE(script_until("return !!document.querySelector('.help-page-detail')"));
  script("window.__backs = 0; const orig = _appRef.helpBack.bind(_appRef);"
         "_appRef.helpBack = () => { window.__backs++; orig(); };"
         "const p = document.querySelector('.help-page-detail');"
         "for (let i = 0; i < 40; i++) p.dispatchEvent(new WheelEvent('wheel', {bubbles: true, cancelable: true,"
         " deltaX: -30, deltaY: 0, deltaMode: 0})); return 1");
  EXPECT_TRUE(script_until("return _appRef.helpView === 'home'"));
  EXPECT_TRUE(script_until("return !document.querySelector('.swipeback-dragging')"));
  EXPECT_EQ(script("return window.__backs"), 1);

  // 500 refreshes of a rendered list, each rendered before the next: the
  // same records, the same node count.
  script("_appRef.navigate('devices');"
         "window.__refresh = (round) => TalvenorListSync.sync(_appRef.pairedDevices,"
         "  Array.from({length: 30}, (_, i) => ({deviceId: 'd' + i, deviceName: 'Device ' + i, deviceType: 'desktop',"
         "  os: 'linux', online: (i + round) % 2 === 0})), 'deviceId');"
         "window.__refresh(0); return 1");
  ASSERT_TRUE(script_until("return document.querySelectorAll(\"[data-section='devices'] .list-row\").length === 30"));
  const json before = script("return document.getElementsByTagName('*').length");
  const json first = script("return document.querySelector(\"[data-section='devices'] .list-row\").dataset.mark = 'x'");
  script("window.__done = false; (async () => { for (let r = 1; r <= 500; r++) { window.__refresh(r);"
         " await Alpine.nextTick(); } window.__done = true; })(); return 1");
  ASSERT_TRUE(script_until("return window.__done === true", 60s));
  EXPECT_EQ(script("return document.querySelectorAll(\"[data-section='devices'] .list-row\").length"), 30);
  EXPECT_EQ(script("return document.getElementsByTagName('*').length"), before);
  EXPECT_EQ(script("return document.querySelector(\"[data-section='devices'] .list-row\").dataset.mark"), first)
      << "the rendered rows are the same elements";
  EXPECT_EQ(script("return document.querySelector(\"[data-section='dashboard'] .list-row .dot\").className"),
            "dot dot-on");
  EXPECT_TRUE(script("return TalvenorMemDiag.summary()").get<std::string>().starts_with("alp{el:"));
}

// The file-manager settings as the settings page reads, saves and resets
// them: saved entries come back in their client form, and a reset keeps the
// allowed folders.
TEST_F(WebDriverTest, FileManagerSettingsFromThePage) {
  ASSERT_TRUE(script_until("return document.readyState === 'complete' && !!window.__TALVENOR__"));
  const std::string call =
      "const [cmd, args] = [arguments[0], arguments[1]]; window.__out = undefined;"
      "window.__TALVENOR__.core.invoke(cmd, args).then(v => window.__out = {ok: v}, e => window.__out = {err: e});"
      "return true";
  auto invoke = [&](const std::string& cmd, const json& args) {
    value("POST", "/execute/sync", json{{"script", call}, {"args", json::array({cmd, args})}});
    EXPECT_TRUE(script_until("return window.__out !== undefined", 30s)) << cmd;
    return script("return window.__out");
  };
  json config = invoke("fm_config_get", json::object())["ok"];
  ASSERT_TRUE(config.is_object()) << config.dump();
  EXPECT_EQ(config["deleteMode"], "trash");
  config["roots"] = json::array({"\\\\?\\C:\\data", "/srv/share"});
  config["deleteMode"] = "permanent";
  config["denylist"] = json::array({"/tmp/blocked"});
  EXPECT_EQ(invoke("fm_config_set", {{"config", config}}), json({{"ok", nullptr}}));
  json saved = invoke("fm_config_get", json::object())["ok"];
  EXPECT_EQ(saved["roots"], json::array({"C:\\data", "/srv/share"}));
  EXPECT_EQ(saved["deleteMode"], "permanent");
  EXPECT_EQ(invoke("fm_config_reset", json::object()), json({{"ok", nullptr}}));
  json reset = invoke("fm_config_get", json::object())["ok"];
  EXPECT_EQ(reset["roots"], saved["roots"]);
  EXPECT_EQ(reset["deleteMode"], "trash");
  EXPECT_NE(reset["denylist"], json::array({"/tmp/blocked"}));
}

// The display controls inside the real program: its commands answer for the
// one Xvfb screen (no display control there), and the status pop-up's
// displays section, mounted over scripted commands, keeps a dragged slider
// until the pointer is up.
TEST_F(WebDriverTest, DisplayControlsSectionAndCommands) {
  ASSERT_TRUE(script_until(
      "return document.readyState === 'complete' && !!window.__TALVENOR__ && !!window.TalvenorDisplayControls"));
  const std::string call =
      "const [cmd, args] = [arguments[0], arguments[1]]; window.__out = undefined;"
      "window.__TALVENOR__.core.invoke(cmd, args).then(v => window.__out = {ok: v}, e => window.__out = {err: e});"
      "return true";
  auto invoke = [&](const std::string& cmd, const json& args) {
    value("POST", "/execute/sync", json{{"script", call}, {"args", json::array({cmd, args})}});
    EXPECT_TRUE(script_until("return window.__out !== undefined", 30s)) << cmd;
    return script("return window.__out");
  };
  EXPECT_EQ(invoke("tray_monitors", json::object()), json({{"ok", json::array()}}));
  EXPECT_EQ(invoke("tray_set_control", {{"id", "nope"}, {"control", "brightness"}, {"level", 0.5}}),
            json({{"err", "ekran yok: nope"}}));
  EXPECT_EQ(invoke("tray_set_control", {{"id", "nope"}, {"control", "contrast"}, {"level", 0.5}}),
            json({{"err", "bilinmeyen kontrol: contrast"}}));

  script(R"(
    const calls = [];
    const handlers = {};
    let list = [{id: '2', name: 'Monitor A', builtin: false, controls: {brightness: 0.5, volume: 0.25}, muted: true}];
    const el = document.createElement('div');
    document.body.append(el);
    const invoke = (c, a) => { calls.push([c, a]); return Promise.resolve(c === 'tray_monitors' ? JSON.parse(JSON.stringify(list)) : null); };
    const listen = (e, f) => { handlers[e] = f; return () => {}; };
    TalvenorDisplayControls.mountTrayDisplays(el, {api: TalvenorApi.bind(invoke), listen, t: window.t});
    window.__tray = {calls, handlers, el, set: (l) => { list = l; }};
    return true;)");
  ASSERT_TRUE(script_until("return !!window.__tray.el.querySelector('.tray-display')"));
  EXPECT_EQ(script("return window.__tray.el.querySelector('.tray-display-title').textContent"), "Monitor A");
  EXPECT_EQ(script("return [...window.__tray.el.querySelectorAll('.tray-display-line')].map(l => l.dataset.key.split('\\u001f')[1])"),
            json::array({"brightness", "volume"}));
  EXPECT_EQ(script("return window.__tray.el.querySelectorAll('.tray-display-line')[1].classList.contains('tray-muted')"), true);

  // A drag: written at once, unmuted locally; a change event meanwhile is ignored.
  script(R"(
    const input = window.__tray.el.querySelectorAll('.tray-display-line')[1].querySelector('input');
    window.__dragged = input;
    input.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true}));
    input.value = '40';
    input.dispatchEvent(new Event('input', {bubbles: true}));
    window.__tray.set([{id: '2', name: 'Monitor A', builtin: false, controls: {brightness: 0.9, volume: 0.4}, muted: false}]);
    window.__tray.handlers['monitors:changed']();
    return true;)");
  EXPECT_EQ(script("return JSON.stringify(window.__tray.calls.filter(c => c[0] === 'tray_set_control'))"),
            R"([["tray_set_control",{"id":"2","control":"volume","level":0.4}]])");
  EXPECT_EQ(script("return window.__tray.el.querySelectorAll('.tray-display-line')[1].classList.contains('tray-muted')"), false);
  EXPECT_EQ(script("return window.__tray.el.contains(window.__dragged)"), true) << "no redraw while dragging";
  // Released: the next change redraws with the host's values.
  script("window.dispatchEvent(new PointerEvent('pointerup')); window.__tray.handlers['monitors:changed'](); return true");
  EXPECT_TRUE(script_until("return !window.__tray.el.contains(window.__dragged)"));
  EXPECT_EQ(script("return window.__tray.el.querySelector('.tray-display-value').textContent"), "90%");
}

// The status pop-up's page inside the real program with what its commands
// answer there, then its rules over scripted commands in a document of its own.
TEST_F(WebDriverTest, StatusPopupPage) {
  const json main = value("GET", "/window");
  const std::string popup = handle_of("/tray.html");
  ASSERT_FALSE(popup.empty());
  value("POST", "/window", json{{"handle", popup}});
  ASSERT_TRUE(script_until("return document.readyState === 'complete' && !!window.__trayPage"));

  // While hidden the pop-up's page is not woken for the PIN's ticks, which
  // the main page keeps drawing; only a new PIN reaches it.
  script("window.__ticks = []; __TALVENOR__.event.listen('pin_changed', e => { __ticks.push(e.payload.pin); })"
         ".then(() => { window.__counting = true; }); return 1");
  ASSERT_TRUE(script_until("return window.__counting === true"));
  value("POST", "/window", json{{"handle", main}});
  wait_for_main_page();
  script("window.__seen = new Set(); window.__pinTicks = setInterval(() => __seen.add(_appRef.pin.remainingSeconds), 100);"
         " return 1");
  EXPECT_TRUE(script_until("return __seen.size >= 3", 30s)) << "the main page's countdown";
  script("clearInterval(window.__pinTicks); return 1");
  value("POST", "/window", json{{"handle", popup}});
  EXPECT_EQ(script("return document.visibilityState"), "hidden");
  EXPECT_EQ(script("return __ticks.length === 0 || (__ticks.length === 1 && __ticks[0] === __trayPage.state.pin)"), true)
      << script("return [__ticks, __trayPage.state.pin]").dump();
  EXPECT_TRUE(script_until("return document.getElementById('badgeText').textContent === t('header.localOnly')"))
      << script("return document.getElementById('badgeText').textContent").dump();
  EXPECT_TRUE(script_until("return /^[0-9]+:[0-9]{2}$/.test(document.getElementById('timerText').textContent) &&"
                           " document.getElementById('timerText').textContent !== '0:00'"))
      << "the LAN server's countdown";
  EXPECT_TRUE(script_until("const p = document.getElementById('pin').textContent;"
                           " return __trayPage.state.pinVisible ? /^[0-9]{6}$/.test(p) : p === '••••••'"));
  EXPECT_TRUE(script_until("return !!__trayPage.state.qr && __trayPage.state.qr.size >= 21"));
  EXPECT_TRUE(script_until("const e = document.querySelector('#devices .tray-empty');"
                           " return !!e && e.textContent === t('tray.noDevices')"));
  EXPECT_TRUE(script_until("return document.getElementById('displays').hidden === true")) << "no display to control";
  EXPECT_TRUE(script_until("return /^[0-9]{3}-[0-9]{3}-[0-9]{3}$/.test(document.getElementById('deviceId').textContent)"));

  script(R"(
    const d = document.implementation.createHTMLDocument('');
    d.body.innerHTML = document.body.innerHTML;
    // A document without a window counts as hidden; this one stands for the
    // pop-up while it is shown, which draws every countdown tick.
    Object.defineProperty(d, 'visibilityState', {value: 'visible'});
    const device = (n, online, os) => ({device_name: 'Device ' + n, os, online});
    const answers = {
      get_settings: {language: 'en', theme: 'dark', pinVisible: false},
      get_server_status: {running: true, signaling_connected: true, local_ip: '10.0.0.2', ws_port: 1},
      get_app_state: {blocked: false},
      get_talvenor_id: '111-222-333',
      get_paired_devices: [device(1, true, 'macos'), device(2, false, 'windows'), device(3, true, 'linux'),
                           device(4, false, 'android'), device(5, true, 'ios'), device(6, true, 'linux')],
      generate_qr: {size: 21, modules: Array(441).fill(true)},
      tray_monitors: [],
      is_debug: true,
      get_connected_devices: [{device_id: 'v-1', device_name: 'Office viewer', kinds: ['general']}],
    };
    const calls = [], handlers = {}, refusals = {};
    const invoke = (c, a) => {
      calls.push([c, a]);
      if (c in refusals) return Promise.reject(refusals[c]);
      return Promise.resolve(c in answers ? JSON.parse(JSON.stringify(answers[c])) : null);
    };
    const listen = (e, f) => { handlers[e] = f; return Promise.resolve(() => {}); };
    const page = TalvenorTray.start({doc: d, invoke, listen, clipboard: null, matchDark: () => true});
    window.__t = {d, calls, handlers, page, refusals, answers, fire: (e, p) => handlers[e]({payload: p})};
    page.ready.then(() => { window.__t.ready = true; });
    return true;)");
  ASSERT_TRUE(script_until("return __t.ready === true"));
  const auto q = [&](const std::string& expr) { return script("const d = __t.d; return " + expr); };
  EXPECT_EQ(q("d.getElementById('badgeText').textContent"), "Online");
  EXPECT_EQ(q("d.getElementById('deviceId').textContent"), "111-222-333");
  EXPECT_EQ(q("[...d.querySelectorAll('#devices .tray-device-name')].map(n => n.textContent)"),
            json::array({"Device 1", "Device 2", "Device 3", "Device 4", "Device 5"}))
      << "six paired devices show the first five";
  EXPECT_EQ(q("[...d.querySelectorAll('#devices .tray-dot')].map(n => n.classList.contains('online'))"),
            json::array({true, false, true, false, true}));
  EXPECT_EQ(q("d.getElementById('displays').hidden"), true);

  // The PIN: hidden unless pointed at; the countdown warns from 30 s on.
  script("__t.fire('pin_changed', {pin: '123456', remaining_seconds: 31, total_seconds: 120}); return 1");
  EXPECT_EQ(q("[d.getElementById('timerText').textContent, d.getElementById('timer').classList.contains('warning')]"),
            json::array({"0:31", false}));
  script("__t.fire('pin_changed', {pin: '123456', remaining_seconds: 30, total_seconds: 120}); return 1");
  EXPECT_EQ(q("[d.getElementById('timerText').textContent, d.getElementById('timer').classList.contains('warning')]"),
            json::array({"0:30", true}));
  EXPECT_EQ(q("d.getElementById('pin').textContent"), "••••••");
  script("__t.d.getElementById('pin').dispatchEvent(new MouseEvent('mouseenter')); return 1");
  EXPECT_EQ(q("d.getElementById('pin').textContent"), "123456");
  script("__t.d.getElementById('pin').dispatchEvent(new MouseEvent('mouseleave')); return 1");
  EXPECT_EQ(q("d.getElementById('pin').textContent"), "••••••");

  // Connect: digits only, grouped; complete ids only; sent as id and name.
  script(R"(
    const input = __t.d.getElementById('connectInput');
    for (const c of '12a3456789') { input.value += c; input.dispatchEvent(new Event('input')); }
    return 1;)");
  EXPECT_EQ(q("[d.getElementById('connectInput').value, d.getElementById('connectButton').disabled]"),
            json::array({"123-456-789", false}));
  script(R"(
    const input = __t.d.getElementById('connectInput');
    input.value = input.value.slice(0, -1); input.dispatchEvent(new Event('input'));
    return 1;)");
  EXPECT_EQ(q("[d.getElementById('connectInput').value, d.getElementById('connectButton').disabled]"),
            json::array({"123-456-78", true}));
  script(R"(
    const input = __t.d.getElementById('connectInput');
    input.value += '9'; input.dispatchEvent(new Event('input'));
    input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));
    return 1;)");
  EXPECT_TRUE(script_until("return __t.d.getElementById('connectInput').value === ''"));
  EXPECT_EQ(q("JSON.stringify(__t.calls.filter(c => c[0] === 'open_viewer_window'))"),
            R"([["open_viewer_window",{"targetId":"123-456-789","targetName":"123-456-789"}]])");
  EXPECT_EQ(q("d.getElementById('connectButton').disabled"), true);

  // A failed connect reads in the user's language under the field, from the
  // command or, for a viewer that opened, from the host's refusal.
  const auto connect_to = [&](const std::string& digits) {
    script("const input = __t.d.getElementById('connectInput'); input.value = '" + digits + "';"
           "input.dispatchEvent(new Event('input')); __t.d.getElementById('connectButton').click(); return 1;");
  };
  script("__t.refusals.open_viewer_window = 'device_offline'; return 1");
  connect_to("111222333");
  EXPECT_TRUE(script_until("return __t.d.getElementById('connectNote').textContent === 'The device is offline'"))
      << q("d.getElementById('connectNote').textContent").dump();
  EXPECT_EQ(q("d.getElementById('connectInput').value"), "111-222-333") << "kept to try again";
  script("delete __t.refusals.open_viewer_window; return 1");
  connect_to("111222334");
  EXPECT_TRUE(script_until("return __t.d.getElementById('connectInput').value === ''"));
  script("__t.fire('viewer:rejected', {targetId: '111222399', error: 'rejected'}); return 1");
  EXPECT_EQ(q("d.getElementById('connectNote').classList.contains('error')"), false) << "another device's answer";
  script("__t.fire('viewer:rejected', {targetId: '111222334', error: 'rejected'}); return 1");
  EXPECT_EQ(q("d.getElementById('connectNote').textContent"), "The connection request was rejected");

  // The viewers of this device, each with its disconnect.
  EXPECT_EQ(q("[d.getElementById('viewers').hidden, d.querySelector('[data-viewer=\"v-1\"] .tray-device-name').textContent]"),
            json::array({false, "Office viewer"}));
  script("__t.answers.get_connected_devices = []; __t.d.querySelector('[data-viewer=\"v-1\"] .tray-kick').click(); return 1");
  EXPECT_TRUE(script_until("return __t.d.getElementById('viewers').hidden === true"));
  EXPECT_EQ(q("JSON.stringify(__t.calls.filter(c => c[0] === 'kick_active_device'))"),
            R"([["kick_active_device",{"deviceId":"v-1"}]])");

  // The large QR view opens online; a status without an address dims the
  // preview and closes it, while the badge keeps its parts.
  script("__t.d.getElementById('qr').click(); return 1");
  EXPECT_EQ(q("d.getElementById('qrLarge').hidden"), false);
  script("__t.fire('status_changed', {running: true}); return 1");
  EXPECT_EQ(q("[d.getElementById('qrLarge').hidden, d.getElementById('qr').classList.contains('dimmed'),"
              " d.getElementById('offlineHint').hidden, d.getElementById('badgeText').textContent]"),
            json::array({true, true, false, "Online"}));
  script("__t.d.getElementById('qr').click(); return 1");
  EXPECT_EQ(q("d.getElementById('qrLarge').hidden"), true) << "no large view offline";

  // Blocked for an update: the card with its texts and a single button that quits.
  script("__t.fire('app_state:changed', {blocked: true, reason: 'update'}); return 1");
  EXPECT_EQ(q("[d.getElementById('blockCard').hidden, d.getElementById('blockTitle').textContent,"
              " d.getElementById('blockMessage').textContent, d.querySelectorAll('#blockCard button').length]"),
            json::array({false, "Update required", "Update Talvenor to continue.", 1}));
  script("__t.d.getElementById('blockQuit').click(); return 1");
  EXPECT_TRUE(script_until("return __t.calls.some(c => c[0] === 'quit_app')"));
  script("__t.fire('app_state:changed', {blocked: true, current: '1.0.0', reason: 'maintenance', required: ''});"
         " return 1");
  EXPECT_EQ(q("[d.getElementById('blockTitle').textContent, d.getElementById('blockMessage').textContent]"),
            json::array({"Maintenance", "Talvenor is under maintenance. Please try again later."}));
  script("__t.fire('app_state:changed', {blocked: false}); return 1");
  EXPECT_EQ(q("d.getElementById('blockCard').hidden"), true);

  value("POST", "/window", json{{"handle", handle_of("/index.html")}});
}

// The settings page against the real program: a language change redraws
// every text at once (dates the page formats included) and reaches
// settings.json; theme, port and name go through the page's own controls.
// A PIN set to live three seconds: the dashboard counts each one down a
// second at a time and shows every new PIN the program draws, while the
// program's once-a-second ticks reach the page only with a new PIN.
TEST_F(WebDriverTest, TheDashboardCountsThePinDownAndShowsEachNewOne) {
  wait_for_main_page();
  ASSERT_TRUE(script_until("return _appRef.settingsLoaded === true"));
  script("_appRef.settings.pinDuration = 3; return 1");  // as the settings page's choice saves it
  ASSERT_TRUE(script_until("return document.querySelector('.pin-countdown').textContent === '0:03'"));
  script(R"(
    window.__events = [];
    __TALVENOR__.event.listen('pin_changed', e => __events.push(e.payload.pin));
    window.__samples = [];
    window.__sampler = setInterval(() => __samples.push([document.querySelector('.big-pin').textContent,
                                                         document.querySelector('.pin-countdown').textContent]), 50);
    return 1)");
  std::this_thread::sleep_for(10s);
  const json samples = script("clearInterval(__sampler); return __samples");
  const json events = script("return __events");
  ASSERT_TRUE(samples.is_array() && samples.size() > 100) << samples.dump();
  // The countdown of each PIN shown, in the order seen.
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  for (const auto& s : samples) {
    const std::string pin = s[0], left = s[1];
    if (runs.empty() || runs.back().first != pin) runs.push_back({pin, {}});
    if (runs.back().second.empty() || runs.back().second.back() != left) runs.back().second.push_back(left);
  }
  ASSERT_GE(runs.size(), 3u) << samples.dump();
  for (std::size_t i = 1; i + 1 < runs.size(); ++i) {  // the first and last are seen in part
    EXPECT_EQ(runs[i].second, (std::vector<std::string>{"0:03", "0:02", "0:01", "0:00"})) << runs[i].first;
    EXPECT_TRUE(runs[i].first.size() == 6u && std::all_of(runs[i].first.begin(), runs[i].first.end(),
                                                           [](char c) { return c >= '0' && c <= '9'; }))
        << runs[i].first;
    EXPECT_NE(runs[i].first, runs[i - 1].first);
  }
  // One tick since listening, then one for each new PIN: ten seconds of ticks would be ten.
  ASSERT_TRUE(events.is_array());
  EXPECT_LE(events.size(), runs.size() + 1) << events.dump();
  EXPECT_TRUE(script_until("return __TALVENOR__.core.invoke('get_pin')"
                           ".then(p => p.pin === document.querySelector('.big-pin').textContent)"))
      << "the page shows the program's PIN";
}

TEST_F(WebDriverTest, SettingsPageLanguageSwitchAndRoundTrip) {
  wait_for_main_page();
  ASSERT_TRUE(script_until("return _appRef.settingsLoaded"));
  const auto file = home.path() / ".talvenor" / "settings.json";
  auto stored = [&] {
    std::ifstream in(file);
    return json::parse(in, nullptr, false);
  };
  auto stored_until = [&](const std::string& key, const json& want) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      const json doc = stored();
      if (doc.is_object() && doc.contains(key) && doc[key] == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // Sets a control's value the way a person leaves it: one change event.
  auto set_control = [&](const std::string& css, const std::string& v) {
    value("POST", "/execute/sync",
          json{{"script", "const el = document.querySelector(arguments[0]); el.value = arguments[1];"
                          "el.dispatchEvent(new Event('change', {bubbles: true})); return true"},
               {"args", json::array({css, v})}});
  };
  script("_appRef.navigate('settings'); return 1");
  ASSERT_TRUE(script_until("return _appRef.currentPage === 'settings'"));
  const std::string texts =
      "return [document.querySelector('.nav-item[data-page=\"settings\"] .nav-label').textContent,"
      " document.querySelector('[data-section=\"settings\"] .page-title').textContent,"
      " document.querySelector('.settings-tab[data-tab=\"network\"]').textContent.trim(),"
      " _appRef.formatDate(Date.UTC(2026, 2, 12, 10, 15))]";

  for (const auto& [lang, nav, tab, locale] :
       {std::tuple{"de", "Einstellungen", "Netzwerk", "de-DE"}, std::tuple{"fr", "Réglages", "Réseau", "fr-FR"},
        std::tuple{"tr", "Ayarlar", "Ağ", "tr-TR"}}) {
    SCOPED_TRACE(lang);
    set_control("[data-setting=\"language\"]", lang);
    // The redraw does not wait for the save.
    ASSERT_TRUE(script_until("return _appRef._lang === '" + std::string(lang) + "'"));
    const json shown = script(texts);
    EXPECT_EQ(shown[0], nav);
    EXPECT_EQ(shown[1], nav);
    EXPECT_EQ(shown[2], tab);
    EXPECT_EQ(script("return _appRef.dateLocale"), locale);
    EXPECT_EQ(shown[3], script("return new Date(Date.UTC(2026, 2, 12, 10, 15)).toLocaleString(_appRef.dateLocale,"
                               " {dateStyle: 'medium', timeStyle: 'short'})"));
    EXPECT_TRUE(stored_until("language", lang));
  }

  // Appearance is applied and saved at once.
  click(".settings-tab[data-tab=\"theme\"]");
  click("[data-theme-choice=\"light\"]");
  EXPECT_EQ(script("return document.documentElement.getAttribute('data-theme')"), "light");
  EXPECT_EQ(script("return getComputedStyle(document.documentElement).getPropertyValue('--bg-app').trim()"), "#f0f1f5");
  EXPECT_TRUE(stored_until("theme", "light"));
  click("[data-accent-choice=\"navy\"]");
  EXPECT_EQ(script("return getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()"), "#052042");
  EXPECT_TRUE(stored_until("accent", "navy"));
  click("[data-theme-choice=\"dark\"]");
  EXPECT_EQ(script("return getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()"), "#2980b9");
  EXPECT_EQ(script("return getComputedStyle(document.documentElement).getPropertyValue('--warning-text').trim()"),
            "#f59e0b");

  // A port below the range is stored as 1024 and asks for a restart; "later"
  // leaves the program running with the new value stored.
  click(".settings-tab[data-tab=\"network\"]");
  set_control("[data-setting=\"wsPort\"]", "80");
  EXPECT_TRUE(stored_until("wsPort", 1024));
  ASSERT_TRUE(script_until("return _appRef.modal.visible === true"));
  EXPECT_EQ(script("return document.querySelector('.modal-title').textContent"), "Yeniden başlatma gerekli");
  click(".modal-actions .btn-secondary");
  EXPECT_TRUE(script_until("return _appRef.modal.visible === false"));

  // The name is taken when the field is left, and the device facts follow.
  click(".settings-tab[data-tab=\"general\"]");
  set_control("[data-setting=\"deviceName\"]", "Masa İki");
  EXPECT_TRUE(stored_until("deviceName", "Masa İki"));
  // The file is written before the running program takes the new name: the
  // facts are asked again until they have it.
  script("window.__info = undefined; return true");
  EXPECT_TRUE(script_until("window.__TALVENOR__.core.invoke('get_device_info').then(v => window.__info = v);"
                           "return window.__info !== undefined && window.__info.name === 'Masa İki'"))
      << script("return window.__info === undefined ? null : window.__info.name");
  EXPECT_EQ(script("return 'pop_secret' in window.__info"), false);
}

// The main page signs in through the commands against the cloud stand-in:
// the two-factor step with a backup code, the session stored and announced,
// the device registered for the account; signing out goes back to a guest.
class CloudPageTest : public WebDriverTest {
 protected:
  CloudPageTest() {
    extra_env["SSL_CERT_FILE"] = cloud.ca().string();
    extra_env["TALVENOR_API_BASE"] = cloud.base();
  }
  cloud::testing::StandIn cloud;
};

TEST_F(CloudPageTest, SignInWithASecondFactorAndOut) {
  ASSERT_TRUE(script_until("return document.readyState === 'complete' && !!window.__TALVENOR__"));
  ASSERT_TRUE(cloud.wait_requests("/device/guest", 1, 40s));
  cloud.add_user("fay@example.test", "pw", true);
  ASSERT_TRUE(script_until(
      "if (!window.__changes) { window.__changes = []; window.__ready = false;"
      "  window.__TALVENOR__.event.listen('session:changed', e => window.__changes.push(e.payload.reason))"
      "    .then(() => window.__ready = true); }"
      "return window.__ready"));
  const std::string call =
      "const [cmd, args] = [arguments[0], arguments[1]]; window.__out = undefined;"
      "window.__TALVENOR__.core.invoke(cmd, args).then(v => window.__out = {ok: v}, e => window.__out = {err: e});"
      "return true";
  auto invoke = [&](const std::string& cmd, const json& args) {
    value("POST", "/execute/sync", json{{"script", call}, {"args", json::array({cmd, args})}});
    EXPECT_TRUE(script_until("return window.__out !== undefined", 30s)) << cmd;
    return script("return window.__out");
  };

  EXPECT_EQ(invoke("auth_login", {{"email", "fay@example.test"}, {"password", "wrong"}}),
            json({{"err", "invalid_credentials"}}));
  const json first = invoke("auth_login", {{"email", "fay@example.test"}, {"password", "pw"}});
  ASSERT_EQ(first["ok"]["totp_required"], true) << first.dump();
  const std::string temp = first["ok"]["temp_token"].get<std::string>();
  EXPECT_EQ(invoke("auth_totp", {{"tempToken", temp}, {"code", "000000"}, {"backup", false}}),
            json({{"err", "invalid_totp_code"}}));
  const json signed_in = invoke("auth_totp", {{"tempToken", temp}, {"code", "12345678"}, {"backup", true}});
  ASSERT_EQ(signed_in["ok"]["user"]["email"], "fay@example.test") << signed_in.dump();
  EXPECT_FALSE(signed_in.dump().find("access_token") != std::string::npos);  // the token stays native
  EXPECT_TRUE(script_until("return window.__changes.includes('login')"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".talvenor" / "session.json"));
  ASSERT_TRUE(cloud.wait_requests("/device/registration", 1, 30s));
  EXPECT_TRUE(cloud.requests_to("/auth/two-factor").back()["body"].contains("backup_code"));
  EXPECT_EQ(invoke("auth_refresh_profile", json::object())["ok"]["email"], "fay@example.test");

  EXPECT_EQ(invoke("auth_logout", json::object()), json({{"ok", nullptr}}));
  EXPECT_TRUE(script_until("return window.__changes.includes('logout')"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".talvenor" / "session.json"));
  EXPECT_TRUE(cloud.wait_requests("/device/guest", 2, 30s));
  EXPECT_EQ(invoke("auth_refresh_profile", json::object()), json({{"err", "profile_failed"}}));
}

// The real program's web viewer with a second copy of the program as its
// host: both signed in to one account at the cloud stand-in (so the host
// admits the viewer without a prompt), the host sharing its own X server with
// a known picture. The viewer window reads back what its canvas shows, and a
// click on the canvas moves the host's pointer.
class ViewerWindowTest : public WebDriverTest {
 protected:
  // The viewer window shows this size without scaling: software rendering
  // here is too slow for a picture scaled down every frame.
  static constexpr unsigned kHostW = 1280, kHostH = 720;
  static constexpr std::uint32_t kRed = 0xd02020, kBlue = 0x2040d0;

  ViewerWindowTest() : host_screen(kHostW, kHostH) {
    user = cloud.add_user("viewer@example.test", "pw");
    extra_env["SSL_CERT_FILE"] = cloud.ca().string();
    extra_env["TALVENOR_API_BASE"] = cloud.base();

    // The host's own screen: red and blue bands at the sides, where its main
    // window (in the middle) leaves them visible.
    capture::test::Painter paint(host_screen.name());
    paint.fill(0, 0, kHostW, kHostH, 0x303030);
    paint.fill(0, 0, 90, kHostH, kRed);
    paint.fill(kHostW - 90, 0, 90, kHostH, kBlue);

    auto env = test::app_env(host_home.path());
    const auto config = host_home.path() / ".talvenor";
    std::filesystem::create_directories(config);
    std::ofstream(config / "device.json")
        << json({{"deviceId", "aaaaaaaa-bbbb-cccc-dddd-000000000001"}, {"deviceName", "Test host"}}).dump();
    const std::string token = cloud.token_of("viewer@example.test", "pw");
    std::ofstream(config / "session.json")
        << json({{"sig", cloud::session::compute_sig(user, token)}, {"token", token}, {"user", {{"id", user}}}}).dump();
    std::filesystem::permissions(config / "session.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    env["DISPLAY"] = host_screen.name();
    env["SSL_CERT_FILE"] = cloud.ca().string();
    env["TALVENOR_API_BASE"] = cloud.base();
    host.emplace(TALVENOR_PROGRAM, std::vector<std::string>{}, env);

    // The driver starts the viewing copy through this script, which keeps
    // what the test needs to quit it and read how it ended.
    program = (home.path() / "viewer-program").string();
    std::ofstream(program) << "#!/bin/sh\n\"" << TALVENOR_PROGRAM << "\" \"$@\" 2>\"$HOME/stderr.txt\" &\n"
                              "echo $! > \"$HOME/pid\"\nwait $!\necho $? > \"$HOME/status\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }

  // Ends the viewing copy as a logout would and returns its exit status and
  // its standard error; none when it does not end in time.
  std::optional<std::pair<int, std::string>> quit_viewer() {
    const auto read = [&](const char* name) {
      std::ifstream in(home.path() / name);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const pid_t pid = static_cast<pid_t>(std::atoi(read("pid").c_str()));
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return std::nullopt;
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      const std::string status = read("status");
      if (!status.empty() && status.back() == '\n') return std::pair{std::atoi(status.c_str()), read("stderr.txt")};
    }
    return std::nullopt;
  }

  json invoke(const std::string& cmd, const json& args) {
    const std::string call =
        "const [cmd, args] = [arguments[0], arguments[1]]; window.__out = undefined;"
        "window.__TALVENOR__.core.invoke(cmd, args).then(v => window.__out = {ok: v}, e => window.__out = {err: e});"
        "return true";
    value("POST", "/execute/sync", json{{"script", call}, {"args", json::array({cmd, args})}});
    EXPECT_TRUE(script_until("return window.__out !== undefined", 60s)) << cmd;
    return script("return window.__out");
  }

  std::vector<std::string> online() {
    std::vector<std::string> ids;
    const json state = cloud.call("POST", "/__control/signaling/state").second;
    for (const auto& d : state["online"]) ids.push_back(d["deviceId"].get<std::string>());
    return ids;
  }

  std::pair<int, int> host_pointer() {
    Display* dpy = XOpenDisplay(host_screen.name().c_str());
    if (!dpy) return {-1, -1};
    Window root, child;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    return {rx, ry};
  }

  // The last lines of a copy's log, for a failure's message.
  static std::string log_tail(const test::TempDir& dir, std::size_t lines = 80) {
    std::ifstream in(dir.path() / ".talvenor" / "talvenor.log");
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) {
      // Without a sound server or media players here these repeat all the time.
      if (line.find("pa_context") != std::string::npos || line.find("[Calan]") != std::string::npos ||
          line.find("[Ses]") != std::string::npos || line.find("LAN ping") != std::string::npos) {
        continue;
      }
      all.push_back(line);
    }
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
  }

  cloud::testing::StandIn cloud;
  std::uint64_t user = 0;
  capture::test::Xvfb host_screen;
  test::TempDir host_home;
  std::optional<test::Child> host;
};

TEST_F(ViewerWindowTest, ShowsTheHostsScreenAndClicksMoveItsPointer) {
  wait_for_main_page();
  ASSERT_EQ(invoke("auth_login", {{"email", "viewer@example.test"}, {"password", "pw"}})["ok"]["user"]["email"],
            "viewer@example.test");
  const std::string me = invoke("get_talvenor_id", json::object())["ok"].get<std::string>();
  std::string target;
  ASSERT_TRUE(std::invoke([&] {
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      auto ids = online();
      if (ids.size() == 2 && std::find(ids.begin(), ids.end(), me) != ids.end()) {
        target = ids[0] == me ? ids[1] : ids[0];
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  })) << "both copies on the signaling service";

  // The web viewer, not the native one, which lies beside the program in the build.
  ASSERT_TRUE(invoke("save_app_settings", {{"newSettings", {{"viewerEngine", "standard"}}}}).contains("ok"));
  const std::string main_handle = value("GET", "/window").get<std::string>();
  const json before = value("GET", "/window/handles");  // main and the status pop-up
  EXPECT_EQ(invoke("open_viewer_window", {{"targetId", target}, {"targetName", "Test host"}}), json({{"ok", nullptr}}));
  std::string viewer_handle;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       viewer_handle.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    for (const auto& h : value("GET", "/window/handles")) {
      if (std::find(before.begin(), before.end(), h) == before.end()) viewer_handle = h.get<std::string>();
    }
  }
  ASSERT_FALSE(viewer_handle.empty()) << "the viewer window";
  value("POST", "/window", json{{"handle", viewer_handle}});
  ASSERT_TRUE(script_until("return location.pathname === '/viewer.html' && document.readyState === 'complete'"));
  EXPECT_EQ(script("return new URLSearchParams(location.search).get('targetName')"), "Test host");

  // The host's picture: red at the left edge, blue at the right.
  const std::string colour =
      "const c = document.getElementById('screen'); if (!c.width || c.classList.contains('hidden')) return null;"
      "const copy = document.createElement('canvas'); copy.width = c.width; copy.height = c.height;"
      "const g = copy.getContext('2d'); g.drawImage(c, 0, 0);"
      "const at = (fx) => Array.from(g.getImageData(Math.floor(c.width * fx), Math.floor(c.height / 2), 1, 1).data"
      "  .slice(0, 3));"
      "return [at(0.03), at(0.97)];";
  const auto near = [](const json& c, std::uint32_t rgb) {
    return c.is_array() && std::abs(c[0].get<int>() - int(rgb >> 16)) < 40 &&
           std::abs(c[1].get<int>() - int((rgb >> 8) & 0xff)) < 40 && std::abs(c[2].get<int>() - int(rgb & 0xff)) < 40;
  };
  json seen;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    seen = script(colour);
    if (seen.is_array() && near(seen[0], kRed) && near(seen[1], kBlue)) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(seen.is_array() && near(seen[0], kRed) && near(seen[1], kBlue))
      << seen.dump() << " state " << script("return JSON.stringify(window.__viewerState && window.__viewerState())")
      << "\n--- viewer log\n" << log_tail(home) << "\n--- host log\n" << log_tail(host_home);
  save_screenshot("viewer-window");
  // Xvfb renders GL in software only: the page took the bilinear path.
  EXPECT_EQ(script("return window.__viewerState().filter"), "bilinear") << log_tail(home);

  // The connection is lost, then back: the loss's overlay comes and goes, and
  // the decoder closed with it is made again and draws the picture anew.
  const auto connection = [&](const char* event) {
    value("POST", "/execute/sync",
          json{{"script", "window.__TALVENOR__.event.emit(arguments[0], {targetId: arguments[1]}); return true"},
               {"args", json::array({event, target})}});
  };
  connection("viewer:disconnected");
  EXPECT_TRUE(script_until("return !document.getElementById('error').classList.contains('hidden')"));
  // Frames still come while the page holds the link for lost: none is drawn.
  const auto drawn = script("return window.__viewerState().drawn").get<long long>();
  const auto seq = script("return window.__viewerState().lastSeq").get<long long>();
  EXPECT_TRUE(script_until("return window.__viewerState().lastSeq > " + std::to_string(seq + 10)));
  EXPECT_EQ(script("return window.__viewerState().drawn").get<long long>(), drawn) << "nothing drawn while lost";
  connection("viewer:connected");
  EXPECT_TRUE(script_until("return document.getElementById('error').classList.contains('hidden') && "
                           "window.__viewerState().error === null && window.__viewerState().drawn > " +
                               std::to_string(drawn),
                           60s))
      << script("return JSON.stringify(window.__viewerState())") << "\n--- viewer log\n" << log_tail(home)
      << "\n--- host log\n" << log_tail(host_home);
  seen = script(colour);
  EXPECT_TRUE(seen.is_array() && near(seen[0], kRed) && near(seen[1], kBlue)) << seen.dump();

  // A click at 97 % across and half-way down lands there on the host.
  // The window fits itself to the picture after the first one: the picture's
  // place is read once it has stopped moving.
  const std::string place = "const r = document.getElementById('screen').getBoundingClientRect();"
                            "return [r.left, r.top, r.width, r.height]";
  json rect = script(place);
  for (int same = 0, rounds = 0; same < 3 && rounds < 60; ++rounds) {
    std::this_thread::sleep_for(500ms);
    const json again = script(place);
    same = again == rect ? same + 1 : 0;
    rect = again;
  }
  // Its content is the picture's size: the window's frame is not added to it.
  EXPECT_EQ(script("return [window.innerWidth, window.innerHeight]"), json::array({kHostW, kHostH}))
      << log_tail(home);
  const int x = static_cast<int>(rect[0].get<double>() + rect[2].get<double>() * 0.97);
  const int y = static_cast<int>(rect[1].get<double>() + rect[3].get<double>() * 0.5);
  value("POST", "/actions",
        json{{"actions", json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                       {"actions", json::array({{{"type", "pointerMove"}, {"x", x}, {"y", y},
                                                                  {"origin", "viewport"}},
                                                                 {{"type", "pointerDown"}, {"button", 0}},
                                                                 {{"type", "pointerUp"}, {"button", 0}}})}}})}});
  const int want_x = static_cast<int>(kHostW * 0.97), want_y = static_cast<int>(kHostH * 0.5);
  std::pair<int, int> at;
  for (const auto limit = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < limit;
       std::this_thread::sleep_for(100ms)) {
    at = host_pointer();
    if (std::abs(at.first - want_x) <= 6 && std::abs(at.second - want_y) <= 6) break;
  }
  EXPECT_NEAR(at.first, want_x, 6);
  EXPECT_NEAR(at.second, want_y, 6);

  // Text typed into this computer by a viewer of its own, which the input
  // router hands to the focused viewer window as "textInput", reaches the
  // window's host (here a window of the host's X server that takes keys).
  {
    test::EventRecorder typed_on_host(host_screen.name());
    const std::string forward =
        "window.__TALVENOR__.event.emitTo(arguments[0], 'mobile_input_forward', {type: 'textInput', text: 'hi'});"
        "return true";
    value("POST", "/execute/sync", json{{"script", forward}, {"args", json::array({"viewer-" + target})}});
    EXPECT_TRUE(typed_on_host.wait_typed("hi", 30s)) << "typed on the host: " << typed_on_host.typed()
                                                      << "\n--- host log\n" << log_tail(host_home);
  }

  // The disconnect button closes the window.
  script("document.getElementById('btn-disconnect').click(); return 1");
  for (const auto limit = std::chrono::steady_clock::now() + 30s;
       value("GET", "/window/handles").size() != before.size() && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(value("GET", "/window/handles").size(), before.size());
  value("POST", "/window", json{{"handle", main_handle}});

  // The session's threads (its frame pump, the event sinks) stop and are
  // joined with the program: the quit ends with status 0 and no panic.
  const auto ended = quit_viewer();
  ASSERT_TRUE(ended) << "the viewing copy did not end\n--- viewer log\n" << log_tail(home);
  EXPECT_EQ(ended->first, 0) << ended->second.substr(ended->second.size() > 4000 ? ended->second.size() - 4000 : 0);
  EXPECT_EQ(ended->second.find("[PANIC]"), std::string::npos) << ended->second;
  EXPECT_EQ(ended->second.find("panic in"), std::string::npos) << ended->second;
  EXPECT_NE(ended->second.find("[App] cikis 0"), std::string::npos) << log_tail(home);
}

// The running program updates itself: a copy of it in a temporary folder
// downloads a package signed for a newer version from the cloud stand-in,
// puts it in its own place (keeping itself as the backup) and starts it.
class UpdatePageTest : public WebDriverTest {
 protected:
  UpdatePageTest() {
    namespace fs = std::filesystem;
    program = (prefix.path() / "talvenor").string();
    fs::copy_file(TALVENOR_PROGRAM, program);
    fs::permissions(program, fs::perms::owner_all);
    // The new "program" only says that it was started, and with what.
    const fs::path package = keys.path() / "package";
    test::write_text(package, "#!/bin/sh\necho \"$@\" > " + (prefix.path() / "started").string() + "\n");
    const std::string signature = key.sign(package, "version:99.0.0");
    cloud.control("script", {{"path", "/updates/linux/*"},
                             {"times", 0},
                             {"body",
                              {{"version", "99.0.0"},
                               {"url", "https://localhost:" + std::to_string(cloud.port()) + "/packages/99.0.0"},
                               {"signature", signature}}}});
    cloud.control("script", {{"path", "/packages/99.0.0"}, {"times", 0}, {"raw", test::read_text(package)}});
    extra_env["SSL_CERT_FILE"] = cloud.ca().string();
    extra_env["TALVENOR_API_BASE"] = cloud.base();
    extra_env["TALVENOR_UPDATE_ENDPOINT"] =
        "https://localhost:" + std::to_string(cloud.port()) + "/updates/{{target}}/{{arch}}/{{current_version}}";
    extra_env["TALVENOR_UPDATE_PUBKEY"] = key.public_key_setting();
  }
  cloud::testing::StandIn cloud;
  test::TempDir prefix, keys;
  test::SigningKey key{keys.path(), "release"};
};

TEST_F(UpdatePageTest, InstallReplacesTheProgramAndStartsTheNewOne) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(script_until("return document.readyState === 'complete' && !!window.__TALVENOR__"));
  ASSERT_TRUE(script_until(
      "if (!window.__status) { window.__status = []; window.__ready = false;"
      "  window.__TALVENOR__.event.listen('update-status', e => window.__status.push(e.payload))"
      "    .then(() => window.__ready = true); }"
      "return window.__ready"));
  script("window.__TALVENOR__.core.invoke('install_app_update').catch(e => window.__failed = e); return true");
  const auto started = prefix.path() / "started";
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(started) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(started)) << "the new program never started";
  EXPECT_NE(test::read_text(started).find("--automation"), std::string::npos);
  EXPECT_EQ(test::read_text(program).rfind("#!/bin/sh", 0), 0u);
  // The old program stays beside it until a real new one has started.
  EXPECT_EQ(fs::file_size(program + ".backup"), fs::file_size(TALVENOR_PROGRAM));
  EXPECT_EQ(cloud.requests_to("/packages/99.0.0").size(), 1u);
}

}  // namespace
}  // namespace talvenor
