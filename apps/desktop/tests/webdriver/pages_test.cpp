// The real program's settings tabs and Modules page under Xvfb, driven
// through WebKitWebDriver: the file-manager, clipboard and audio tabs edit
// what settings.json holds; the Modules page lists the signed catalog of the
// cloud stand-in, confirms the person's identity with a password and installs
// and removes a module inside the running program; every command that needs
// no other device, called from the real main page through the page bridge,
// answers as its declaration says.
#include "contract_check.h"
#include "talvenor/built_path.h"
#include "driven_program.h"
#include "driver_http.h"
#include "process.h"
#include "standin.h"
#include "support/display.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros last: they would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#ifndef TALVENOR_PROGRAM
#error "TALVENOR_PROGRAM must name the program under test"
#endif

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PagesTest : public ::testing::Test {
 protected:
  // Runs before the program starts: the settings file is in place.
  virtual void prepare(const std::filesystem::path& /*config_dir*/) {}

  void SetUp() override {
    webview::test::display(true);
    auto env = test::app_env(home.path());
    prepare(home.path() / ".talvenor");
    for (const auto& [k, v] : extra_env) env[k] = v;
    port = test::free_port();
    driver.emplace("/usr/bin/WebKitWebDriver", std::vector<std::string>{"--port=" + std::to_string(port)}, env);
    const auto started = std::chrono::steady_clock::now() + 20s;
    while (!test::http(port, "GET", "/status")) {
      ASSERT_LT(std::chrono::steady_clock::now(), started) << "the driver never answered";
      std::this_thread::sleep_for(50ms);
    }
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", TALVENOR_PROGRAM}, {"args", {"--automation"}}}}}}}}};
    auto made = test::http(port, "POST", "/session", caps);
    ASSERT_TRUE(made && made->contains("value") && (*made)["value"].contains("sessionId"));
    session = "/session/" + (*made)["value"]["sessionId"].get<std::string>();
    ASSERT_TRUE(until("return !!window._appRef && !!document.querySelector('.sidebar .nav-item')", 60s));
  }

  void TearDown() override {
    if (!session.empty()) test::http(port, "DELETE", session);
    if (driver) {
      driver->signal(SIGTERM);
      driver->wait(10s);
    }
  }

  json run(const std::string& source, const json& args = json::array()) {
    auto r = test::http(port, "POST", session + "/execute/sync", json{{"script", source}, {"args", args}});
    EXPECT_TRUE(r && r->contains("value")) << source;
    return r && r->contains("value") ? (*r)["value"] : json();
  }
  bool until(const std::string& source, std::chrono::seconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (run(source) == json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // A click as the page gets it, once the element is there. Under Xvfb the
  // driver's own click misses elements inside the scrolling content.
  void click(const std::string& css) {
    ASSERT_TRUE(until("return !!document.querySelector(" + json(css).dump() + ")")) << css;
    run("document.querySelector(arguments[0]).click(); return true", json::array({css}));
  }
  // A control left with a new value: one input and one change event.
  void set_control(const std::string& css, const std::string& v) {
    ASSERT_TRUE(until("return !!document.querySelector(" + json(css).dump() + ")")) << css;
    run("const el = document.querySelector(arguments[0]); el.value = arguments[1];"
        "el.dispatchEvent(new Event('input', {bubbles: true}));"
        "el.dispatchEvent(new Event('change', {bubbles: true})); return true",
        json::array({css, v}));
  }
  json invoke(const std::string& cmd, const json& args) {
    run("window.__out = undefined; window.__TALVENOR__.core.invoke(arguments[0], arguments[1])"
        ".then(v => window.__out = {ok: v}, e => window.__out = {err: e}); return true",
        json::array({cmd, args}));
    EXPECT_TRUE(until("return window.__out !== undefined", 30s)) << cmd;
    return run("return window.__out");
  }
  // The same call through the page's generated command module, by the command's method.
  json call_api(const std::string& cmd, const json& args) {
    run("window.__out = undefined; const api = TalvenorApi.bind(window.__TALVENOR__.core.invoke);"
        "const m = Object.keys(TalvenorApi.methods).find((k) => TalvenorApi.methods[k].command === arguments[0]);"
        "api[m](arguments[1]).then(v => window.__out = {ok: v}, e => window.__out = {err: e}); return true",
        json::array({cmd, args}));
    EXPECT_TRUE(until("return window.__out !== undefined", 30s)) << cmd;
    return run("return window.__out");
  }
  json stored() {
    std::ifstream in(home.path() / ".talvenor" / "settings.json");
    return json::parse(in, nullptr, false);
  }
  // Waits until the stored settings satisfy `ok`.
  bool stored_until(const std::function<bool(const json&)>& ok, std::chrono::seconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      const json doc = stored();
      if (doc.is_object() && ok(doc)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string text(const std::string& key) { return run("return t(arguments[0])", json::array({key})).get<std::string>(); }

  test::TempDir home;
  std::map<std::string, std::string> extra_env;
  int port = 0;
  std::optional<test::Child> driver;
  std::string session;
};

// The program's question before it takes over a sign-in: a dialog window on
// the program's display, which the person closes or answers.
class AccountQuestion {
 public:
  AccountQuestion() = default;
  ~AccountQuestion() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  AccountQuestion(const AccountQuestion&) = delete;
  AccountQuestion& operator=(const AccountQuestion&) = delete;

  // The shown dialog window, or none.
  std::optional<Window> shown() {
    // Opened at first use: the program's display is set up with the fixture.
    if (!dpy_) {
      dpy_ = XOpenDisplay(nullptr);
      // Windows come and go while they are read: a vanished one is skipped.
      XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    if (!dpy_) return std::nullopt;
    const Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
    const Atom dialog = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    for (Window w : clients()) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) continue;
      Atom actual = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, w, type, 0, 8, False, XA_ATOM, &actual, &format, &n, &after, &data) != Success)
        continue;
      bool is_dialog = false;
      for (unsigned long i = 0; data && i < n; ++i) is_dialog |= reinterpret_cast<Atom*>(data)[i] == dialog;
      if (data) XFree(data);
      if (is_dialog) return w;
    }
    return std::nullopt;
  }
  // As the window's close button does: the person gives no yes.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XFlush(dpy_);
  }

 private:
  // Every window a client made at the top, with or without a window manager.
  std::vector<Window> clients() {
    std::vector<Window> out;
    const auto walk = [&](auto&& self, Window w, int depth) -> void {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return;
      for (unsigned int i = 0; i < n; ++i) {
        out.push_back(children[i]);
        if (depth < 2) self(self, children[i], depth + 1);
      }
      if (children) XFree(children);
    };
    walk(walk, DefaultRootWindow(dpy_), 0);
    return out;
  }
  Display* dpy_ = nullptr;
};

// A sign-in from the browser handed to the program: the program asks whose
// account it is; the page starts meanwhile, and a "no" leaves the program
// signed out with no word of a sign-in.
class SignInHandOverTest : public PagesTest {
 protected:
  SignInHandOverTest() {
    cloud.add_user("hand@example.test", "pw");
    extra_env["SSL_CERT_FILE"] = cloud.ca().string();
    extra_env["TALVENOR_API_BASE"] = cloud.base();
  }
  void prepare(const std::filesystem::path& dir) override {
    std::ifstream in(dir / "settings.json");
    json doc = json::parse(in, nullptr, false);
    in.close();
    ASSERT_TRUE(doc.is_object());
    doc["language"] = "de";
    std::ofstream(dir / "settings.json") << doc.dump(2);
  }
  bool question_until(bool shown, std::chrono::seconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (question.shown().has_value() == shown) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  cloud::testing::StandIn cloud;
  AccountQuestion question;
};

TEST_F(SignInHandOverTest, ThePageStartsWhileAskedAndANoSaysNothingOfASignIn) {
  const std::string token = cloud.token_of("hand@example.test", "pw");
  ASSERT_FALSE(token.empty());
  // A token an older page kept: handed over while the page starts.
  run("localStorage.setItem('talvenor_auth_token', arguments[0]); location.reload(); return 1", json::array({token}));
  ASSERT_TRUE(question_until(true)) << "the program never asked";
  EXPECT_TRUE(until("return !!window._appRef && !!_appRef.caps && !!_appRef.caps.audio_share", 20s))
      << "the page's start waited for the answer";
  question.close(*question.shown());
  ASSERT_TRUE(question_until(false));
  EXPECT_TRUE(until("return !!window._appRef && _appRef.user.loggedIn === false"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".talvenor" / "session.json"));

  // The browser's link: asked again, and the "no" shows no success.
  auto env = test::app_env(home.path());
  for (const auto& [k, v] : extra_env) env[k] = v;
  auto second = test::run_process(TALVENOR_PROGRAM, {"talvenor://auth/callback?token=" + token}, env, 20s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(question_until(true)) << "the link was not asked about";
  question.close(*question.shown());
  ASSERT_TRUE(question_until(false));
  // The answer reaches the page at once; give it a bounded while to be wrong.
  EXPECT_FALSE(until("return _appRef.toasts.some(x => x.title === t('auth.loginSuccess') || x.message === t('auth.loginSuccess'))", 5s));
  EXPECT_EQ(run("return _appRef.user.loggedIn"), false);
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".talvenor" / "session.json"));
}

class SettingsTabsTest : public PagesTest {
 protected:
  void prepare(const std::filesystem::path& dir) override {
    std::ifstream in(dir / "settings.json");
    json doc = json::parse(in, nullptr, false);
    in.close();
    ASSERT_TRUE(doc.is_object());
    doc["fileManager"] = {{"roots", {"/srv/share"}}, {"deleteMode", "trash"}};
    std::ofstream(dir / "settings.json") << doc.dump(2);
  }
};

TEST_F(SettingsTabsTest, FileManagerClipboardAndAudioTabsEditTheirRecords) {
  run("_appRef.navigate('settings'); return 1");
  click(".settings-tab[data-tab=\"fileManager\"]");
  ASSERT_TRUE(until("return !!document.querySelector('[data-fm-list=\"roots\"] .row-main')"));
  EXPECT_EQ(run("return document.querySelector('[data-fm-list=\"roots\"] .row-main').textContent"), "/srv/share");

  click("[data-fm=\"allowUpload\"]");
  set_control("[data-fm=\"deleteMode\"]", "permanent");
  set_control("[data-fm-input=\"excludedExtensions\"]", " ..CSV ");
  click("[data-fm-add-text=\"excludedExtensions\"]");
  set_control("[data-fm-input=\"excludedDirs\"]", "node_modules");  // already listed: not added twice
  click("[data-fm-add-text=\"excludedDirs\"]");
  EXPECT_TRUE(stored_until([](const json& d) {
    const json fm = d.value("fileManager", json::object());
    return fm.value("allowUpload", true) == false && fm.value("deleteMode", "") == "permanent" &&
           fm.value("search", json::object()).value("excludedExtensions", json::array()) == json::array({"csv"});
  })) << stored().dump();
  EXPECT_EQ(stored()["fileManager"]["search"]["excludedDirs"].size(), 6u);

  // With the master switch off every other row is dimmed and takes nothing.
  click("[data-fm=\"enabled\"]");
  EXPECT_TRUE(until("return document.querySelector('[data-fm-rest]').classList.contains('set-rows-off')"
                    " && document.querySelector('[data-fm=\"deleteMode\"]').disabled"));
  EXPECT_TRUE(stored_until([](const json& d) { return d["fileManager"].value("enabled", true) == false; }));

  // A reset keeps the allowed folders.
  click("[data-fm-reset]");
  ASSERT_TRUE(until("return _appRef.modal.visible && _appRef.modal.config.kind === 'fm_reset'"));
  click(".modal-actions .btn-danger");
  EXPECT_TRUE(stored_until([](const json& d) {
    const json fm = d["fileManager"];
    return fm.value("deleteMode", "") == "trash" && fm.value("enabled", false) == true;
  })) << stored().dump();
  EXPECT_EQ(stored()["fileManager"]["roots"], json::array({"/srv/share"}));
  EXPECT_TRUE(until("return _appRef.fmConfig.deleteMode === 'trash' && _appRef.fmConfig.allowUpload === true"));

  click(".settings-tab[data-tab=\"clipboard\"]");
  click("[data-clip=\"ownDevicesOnly\"]");
  set_control("[data-clip=\"historyLimit\"]", "900");
  EXPECT_TRUE(stored_until([](const json& d) {
    const json c = d.value("clipboard", json::object());
    return c.value("ownDevicesOnly", false) == true && c.value("historyLimit", 0) == 50;
  })) << stored().dump();
  EXPECT_EQ(run("return document.querySelector('[data-clip=\"historyLimit\"]').value"), "50");
  click("[data-clip=\"historyEnabled\"]");
  EXPECT_TRUE(until("return document.querySelector('[data-clip=\"shareHistory\"]').disabled"));

  // The audio rows follow the share switch at once; without a sound server
  // to record from, the share row is shown switched off with its reason and
  // its dependants are hidden.
  click(".settings-tab[data-tab=\"audio\"]");
  const std::string rows = "return [...document.querySelectorAll('[data-audio-row]')].map(r => r.dataset.audioRow).join(',')";
  ASSERT_TRUE(until("return !!_appRef.caps && !!_appRef.caps.audio_share", 30s));
  if (run("return _appRef.caps.audio_share.available") == json(true)) {
    ASSERT_TRUE(until(rows + " === 'share,quality,muteLocal,playIncoming'")) << run(rows);
    click("[data-audio-row=\"share\"] input");
    EXPECT_TRUE(until(rows + " === 'share,playIncoming'")) << run(rows);
    EXPECT_TRUE(stored_until([](const json& d) { return d.value("audioShareEnabled", true) == false; }));
  } else {
    EXPECT_TRUE(until(rows + " === 'share,playIncoming'")) << run(rows) << run("return _appRef.caps.audio_share");
    EXPECT_EQ(run("return document.querySelector('[data-audio-row=\"share\"] input').disabled"), true);
    EXPECT_EQ(run("return document.querySelector('[data-audio-row=\"share\"] .set-note').textContent"),
              text("settings.capAudioNeedsMacos13"));
    click("[data-audio-row=\"playIncoming\"] input");
    EXPECT_TRUE(stored_until([](const json& d) { return d.value("audioPlayIncoming", true) == false; }));
  }
}

class ModulesPageTest : public PagesTest {
 protected:
  ModulesPageTest() {
    cloud.add_user("mod@example.test", "pw");
    cloud.control("config", {{"store_ui_desktop", true}});
    auto tampered = signer.item("vpn", {{"requires_confirmation", false}});
    tampered["payload"] = "changed";
    cloud.control("store", {{"items", json::array({signer.item("monitor-control", {{"requires_confirmation", true}}),
                                                   tampered})}});
    extra_env["SSL_CERT_FILE"] = cloud.ca().string();
    extra_env["TALVENOR_API_BASE"] = cloud.base();
    extra_env["TALVENOR_STORE_KEY"] = signer.hex();
  }
  test::CatalogSigner signer;
  cloud::testing::StandIn cloud;
};

TEST_F(ModulesPageTest, InstallsAndRemovesAModuleAfterAPasswordConfirmation) {
  ASSERT_EQ(invoke("auth_login", {{"email", "mod@example.test"}, {"password", "pw"}})["ok"]["user"]["email"],
            "mod@example.test");
  ASSERT_TRUE(until("return _appRef.visiblePages.some(p => p.id === 'store')", 30s));
  run("_appRef.navigate('store'); return 1");
  // Only the item whose signature verifies is listed.
  ASSERT_TRUE(until("return !!document.querySelector('[data-store-item=\"monitor-control\"]')", 30s))
      << run("return JSON.stringify({items: _appRef.storeItems, error: _appRef.storeError})");
  EXPECT_EQ(run("return document.querySelectorAll('[data-store-item]').length"), 1);
  EXPECT_EQ(run("return document.querySelector('[data-store-item=\"monitor-control\"] .store-badge').textContent"),
            text("store.stateNotInstalled"));

  click("[data-store-item=\"monitor-control\"]");
  ASSERT_TRUE(until("return !!document.querySelector('[data-store-action=\"install\"]')", 30s));
  EXPECT_EQ(run("return document.querySelector('[data-store-info=\"confirm\"]').textContent"), text("store.infoRequired"));
  // Tabs: the general one first, its blocks only.
  EXPECT_EQ(run("return _appRef.storeTab"), "general");
  EXPECT_EQ(run("return !!document.querySelector('[data-store-block=\"settings\"]')"), false);

  click("[data-store-action=\"install\"]");
  ASSERT_TRUE(until("return _appRef.modal.visible && _appRef.modal.config.confirmInput === 'password'"));
  EXPECT_EQ(run("return document.querySelector('.modal-title').textContent"), text("store.confirmTitle"));
  set_control(".modal-card input", "pw");
  click(".modal-actions .btn-primary");
  const auto marker = home.path() / ".talvenor" / "modules" / "monitor-control.installed";
  const std::string badge = "return (document.querySelector('[data-store-badge]') || {}).textContent";
  EXPECT_TRUE(until(badge + " === t('store.stateInstalled')", 60s)) << run(badge);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(cloud.requests_to("/auth/confirmation").size(), 2u);
  EXPECT_EQ(run("return _appRef.modal.visible"), false);

  // The settings tab writes through the module and resets it.
  click("[data-store-tab=\"settings\"]");
  ASSERT_TRUE(until("return !!document.querySelector('[data-store-setting=\"brightnessTarget\"] select')"));
  set_control("[data-store-setting=\"brightnessTarget\"] select", "all");
  EXPECT_TRUE(until("return _appRef.storeSettingNow('brightnessTarget').value === 'all'"));
  click("[data-store-reset-settings]");
  ASSERT_TRUE(until("return _appRef.modal.visible && _appRef.modal.config.kind === 'store_reset'"));
  click(".modal-actions .btn-danger");
  EXPECT_TRUE(until("return _appRef.storeSettingNow('brightnessTarget').value === 'cursor'"));

  click("[data-store-tab=\"general\"]");
  click("[data-store-action=\"remove\"]");
  ASSERT_TRUE(until("return _appRef.modal.visible && _appRef.modal.config.kind === 'store_remove'"));
  click(".modal-actions .btn-danger");
  EXPECT_TRUE(until(badge + " === t('store.stateNotInstalled')", 60s)) << run(badge);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Back on the list, the card follows the module.
  click("[data-store-back]");
  EXPECT_TRUE(until("return (document.querySelector('[data-store-item=\"monitor-control\"] .store-badge') || {})"
                    ".textContent === t('store.stateNotInstalled')"));
  // A language change redraws the page's texts at once.
  run("_appRef.settings.language = 'de'; return 1");
  EXPECT_TRUE(until("return document.querySelector('[data-store-item=\"monitor-control\"] .store-badge').textContent"
                    " === 'Nicht installiert' && document.querySelector('[data-section=\"store\"] .page-title')"
                    ".textContent === 'Store'"));
}

// The monitor-control module without a confirmation: its displays tab holds
// the display controls, its settings tab the calibration sliders.
class DisplayControlsPageTest : public PagesTest {
 protected:
  DisplayControlsPageTest() {
    cloud.add_user("mod@example.test", "pw");
    cloud.control("config", {{"store_ui_desktop", true}});
    cloud.control("store", {{"items", json::array({signer.item("monitor-control", {{"requires_confirmation", false}})})}});
    extra_env["SSL_CERT_FILE"] = cloud.ca().string();
    extra_env["TALVENOR_API_BASE"] = cloud.base();
    extra_env["TALVENOR_STORE_KEY"] = signer.hex();
  }
  test::CatalogSigner signer;
  cloud::testing::StandIn cloud;
};

// The store stops answering after the detail was shown: the program checks
// the item against its copy on disk, which never waives the confirmation.
// "Enable" asks the person for it and installs.
TEST_F(DisplayControlsPageTest, EnableAsksForTheConfirmationTheProgramDemandsForADiskCopy) {
  ASSERT_EQ(invoke("auth_login", {{"email", "mod@example.test"}, {"password", "pw"}})["ok"]["user"]["email"],
            "mod@example.test");
  ASSERT_TRUE(until("return _appRef.visiblePages.some(p => p.id === 'store')", 30s));
  run("_appRef.navigate('store'); return 1");
  click("[data-store-item=\"monitor-control\"]");
  ASSERT_TRUE(until("return !!document.querySelector('[data-store-action=\"install\"]')", 30s));
  cloud.control("store", {{"detail_status", 503}});
  click("[data-store-action=\"install\"]");
  ASSERT_TRUE(until("return _appRef.modal.visible && _appRef.modal.config.confirmInput === 'password'"))
      << run("return JSON.stringify(_appRef.toasts)");
  set_control(".modal-card input", "pw");
  click(".modal-actions .btn-primary");
  const std::string badge = "return (document.querySelector('[data-store-badge]') || {}).textContent";
  EXPECT_TRUE(until(badge + " === t('store.stateInstalled')", 60s)) << run(badge);
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".talvenor" / "modules" / "monitor-control.installed"));
}

TEST_F(DisplayControlsPageTest, TheModuleDetailShowsItsDisplayControlsAndCalibration) {
  ASSERT_EQ(invoke("auth_login", {{"email", "mod@example.test"}, {"password", "pw"}})["ok"]["user"]["email"],
            "mod@example.test");
  ASSERT_TRUE(until("return _appRef.visiblePages.some(p => p.id === 'store')", 30s));
  run("_appRef.navigate('store'); return 1");
  click("[data-store-item=\"monitor-control\"]");
  ASSERT_TRUE(until("return !!document.querySelector('[data-store-action=\"install\"]')", 30s));

  // Not installed: the calibration setting says so, and so does the controls
  // block, which offers the install.
  const std::string cal = "document.querySelector('[data-store-calibration=\"brightnessCeiling\"]')";
  const std::string cal_title = "return (" + cal + " && " + cal + ".querySelector('.dc-empty-title') || {}).textContent";
  click("[data-store-tab=\"settings\"]");
  EXPECT_TRUE(until(cal_title + " === t('store.setEmptyTitle.monitor-control.brightnessCeiling.inactive')"))
      << run(cal_title);
  click("[data-store-tab=\"displays\"]");
  const std::string block = "document.querySelector('[data-store-block=\"controls\"]')";
  const std::string empty_title = "return (" + block + " && " + block + ".querySelector('.dc-empty-title') || {}).textContent";
  ASSERT_TRUE(until(empty_title + " === t('store.controls.inactiveTitle')")) << run(empty_title);
  click("[data-store-block=\"controls\"] .dc-empty .btn-primary");
  const std::string badge = "return (document.querySelector('[data-store-badge]') || {}).textContent";
  EXPECT_TRUE(until(badge + " === t('store.stateInstalled')", 60s)) << run(badge);
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".talvenor" / "modules" / "monitor-control.installed"));

  // Installed: the same block follows the module's controls view as the
  // live refresh brings it: a card per display with its status, info cells
  // and hint (Xvfb's output answers no DDC/CI, or is still being read).
  const std::string drawn = R"JS(
    const rows = (_appRef.storeDetail.module.controls || {}).rows;
    const el = document.querySelector('[data-store-block="controls"]');
    if (!rows || !el) return false;
    if (!rows.length) return el.querySelector('.dc-empty-title').textContent === t('store.controls.emptyTitle');
    const cards = [...el.querySelectorAll('.dc-card')];
    if (cards.length !== rows.length) return false;
    return rows.every((r, i) => {
      const card = cards[i];
      const pill = card.querySelector('.dc-pill').textContent;
      const want = r.status ? t('store.controls.status.' + r.status) : t('store.controls.connected');
      const res = r.info.find((c) => c.code === 'resolution');
      const cell = card.querySelector('[data-code="resolution"] .dc-cell-value');
      return card.dataset.row === r.id && pill === want &&
        (!res || (cell && cell.textContent === t('store.controls.fmt.resolution', {w: res.value.w, h: res.value.h}))) &&
        card.querySelector('.dc-hint').hidden === (r.status !== 'noResponse') &&
        card.querySelectorAll('.dc-line').length === r.sliders.length;
    });)JS";
  EXPECT_TRUE(until(drawn, 30s)) << run("return JSON.stringify(_appRef.storeDetail.module.controls)") << "\n"
                                 << run("return document.querySelector('[data-store-block=\"controls\"]').innerHTML");
  // The block is mounted once: a refresh redraws the same card in place.
  run("window.__card = document.querySelector('[data-store-block=\"controls\"] .dc-card'); return 1");
  run("_appRef.storeReadDescriptor(); return 1");
  EXPECT_TRUE(until("return !!window.__card && window.__card.isConnected && "
                    "window.__card === document.querySelector('[data-store-block=\"controls\"] .dc-card') || !window.__card"));

  // Calibration: a row per display the poller has read, else the empty view.
  click("[data-store-tab=\"settings\"]");
  EXPECT_TRUE(until("const s = _appRef.storeSettingNow('brightnessCeiling'); const el = " + cal + ";"
                    "return !!el && (s.rows.length ? el.querySelectorAll('.dc-cal-row').length === s.rows.length"
                    " : el.querySelector('.dc-empty-title').textContent ==="
                    " t('store.setEmptyTitle.monitor-control.brightnessCeiling.noDisplay'))"))
      << run("return JSON.stringify(_appRef.storeSettingNow('brightnessCeiling'))");
}

// The commands whose call would end or replace the program, change the
// machine (volume, brightness, installed system files), open other programs,
// or need a page channel or another device's window.
const std::map<std::string, std::string>& not_called() {
  static const std::map<std::string, std::string> skip = {
      {"quit_app", "ends the program under test"},
      {"restart_app", "ends the program under test"},
      {"install_app_update", "replaces the program"},
      {"open_url", "opens another program"},
      {"open_permission_settings", "opens the system settings"},
      {"request_permission", "asks the desktop for rights"},
      {"toggle_mute", "changes the machine's volume"},
      {"tray_set_control", "changes a display or the volume"},
      {"module_control_set", "changes a display"},
      {"module_install", "installs system files"},
      {"module_remove", "removes system files"},
      {"module_repair", "installs system files"},
      {"module_reset", "removes system files"},
      {"module_force_remove", "removes system files"},
      {"module_action", "runs a module's action on the machine"},
      {"encoder_selection_retest", "measures the encoders for a minute"},
      {"open_viewer_window", "opens a window connecting to another device"},
      {"subscribe_viewer_frames", "takes a page channel"},
      {"ipc_channel_benchmark", "takes a page channel"},
  };
  return skip;
}

// The commands that refuse the generated arguments in this test's program,
// and why: the cloud is a closed port, no signaling server or tunnel is there,
// or the values name nothing that exists. Every other command must succeed.
const std::map<std::string, std::string>& rejected_here() {
  static const std::map<std::string, std::string> rejected = {
      {"api_request", "the cloud is a closed port"},
      {"auth_confirm", "the cloud is a closed port"},
      {"auth_delete_account", "nobody is signed in"},
      {"auth_login", "the cloud is a closed port"},
      {"auth_refresh_profile", "nobody is signed in"},
      {"auth_register", "the cloud is a closed port"},
      {"auth_totp", "the cloud is a closed port"},
      {"store_catalog", "the cloud is a closed port"},
      {"store_item_detail", "the cloud is a closed port"},
      {"ticket_categories", "the cloud is a closed port"},
      {"ticket_detail", "the cloud is a closed port"},
      {"ticket_reply", "the cloud is a closed port"},
      {"ticket_submit", "the cloud is a closed port"},
      {"check_online", "no signaling server"},
      {"connect_to_device", "no signaling server"},
      {"disconnect_viewer", "no signaling server"},
      {"viewer_send", "no signaling server"},
      {"unsubscribe_viewer_frames", "no viewer session"},
      {"viewer_heartbeat", "no viewer session"},
      {"viewer_set_audio_muted", "no viewer session"},
      {"join_vpn_network", "the tunnel module is not installed"},
      {"vpn_device_options", "no tunnel is joined"},
      {"vpn_map_device", "no tunnel is joined"},
      {"vpn_refresh_devices", "no tunnel is joined"},
      {"vpn_unmap_device", "no tunnel is joined"},
  };
  return rejected;
}

TEST_F(PagesTest, EveryCommandAnswersTheMainPageAsDeclared) {
  // The generated command module is one of the page's scripts.
  EXPECT_EQ(run("return typeof TalvenorApi === 'object' && Object.keys(TalvenorApi.methods).length"), json(117));
  // Arguments for the commands that take some: values that read, and the
  // records the matching reads answered.
  const std::map<std::string, json> text_of = {
      {"uuid", "dev-1"}, {"key", "monitor-control"}, {"targetId", "123-456-789"}, {"deviceId", "dev-1"},
      {"talvenorId", "123-456-789"}, {"mac", "02:00:00:00:00:01"}, {"address", "10.0.0.9"},
      {"content", "talvenor"}, {"purpose", "delete_account"}, {"name", "statsHud"}, {"method", "GET"},
      {"path", "/config/app"}, {"message", "contract"}, {"line", "contract"}, {"fromId", "dev-1"},
      {"newName", "renamed"}, {"settingKey", "brightnessCeiling"}, {"row", "none"}, {"code", "none"}, {"token", ""},
      {"tempToken", "t"}, {"email", "a@example.invalid"}, {"password", "x"}, {"categoryKey", "general"}};
  const json records = {
      {"device_settings_set", invoke("device_settings_get", {{"uuid", "dev-1"}})["ok"]},
      {"fm_config_set", invoke("fm_config_get", json::object())["ok"]},
      {"clipboard_config_set", invoke("clipboard_config_get", json::object())["ok"]},
      {"audit_config_set", invoke("audit_config_get", json::object())["ok"]},
      {"save_app_settings", json::object()},
      {"set_recent_permissions", {{"allowAll", false}, {"general", "never"}, {"vpn", "ask"}, {"vpnInternet", false}}}};
  const json& commands = test_contract::declaration()["commands"];
  std::size_t called = 0;
  for (const auto& [name, c] : commands.items()) {
    if (not_called().contains(name)) continue;
    json args = json::object();
    for (const auto& [key, type] : c["args"].items()) {
      if (key.ends_with('?')) continue;
      const std::string t = type.is_string() ? type.get<std::string>() : (type.is_array() ? "array" : "object");
      if (t == "string") {
        args[key] = text_of.contains(key) ? text_of.at(key) : json("x");
      } else if (t == "boolean") {
        args[key] = false;
      } else if (t == "number" || t.starts_with('u')) {
        args[key] = 1;
      } else if (t == "array") {
        args[key] = json::array();
      } else if (records.contains(name)) {
        args[key] = records[name];
      } else {
        args[key] = nullptr;
      }
    }
    // A setting's write carries its value: no ceiling for any display.
    if (name == "module_setting_set") args["value"] = json::object();
    SCOPED_TRACE(name + " " + args.dump());
    const json answer = call_api(name, args);
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    if (answer.contains("err") && answer["err"].is_string()) {
      EXPECT_FALSE(answer["err"].get<std::string>().starts_with("invalid args")) << "arguments made from the declaration did not read";
    }
    EXPECT_TRUE(test_contract::answers_as_declared(name, answer));
    // A declared rejection is no success: only the commands listed above may refuse.
    const auto expected = rejected_here().find(name);
    if (answer.contains("err")) {
      std::cout << "[ rejected ] " << name << ": " << answer["err"].dump() << " ("
                << (expected != rejected_here().end() ? expected->second : "not expected") << ")\n";
      EXPECT_NE(expected, rejected_here().end()) << name << " refuses the generated arguments: " << answer["err"].dump();
    } else {
      EXPECT_EQ(expected, rejected_here().end()) << name << " now succeeds: take it off the list";
    }
    ++called;
  }
  EXPECT_EQ(called + not_called().size(), 117u);
  for (const auto& [name, why] : rejected_here()) EXPECT_TRUE(commands.contains(name)) << name << " (" << why << ")";
}

}  // namespace
}  // namespace talvenor
