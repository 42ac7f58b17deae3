// Page sections of the real program under Xvfb, driven through
// WebKitWebDriver as a person uses them: the dashboard's PIN and the
// wrong-PIN blocks, the encoder list of the screen tab and its retest, the
// module health and removal, the update dialogs and the install overlay, and
// the errors in the user's language. Each step under test is a click or a
// typed value; the page bridge only reads what the program holds, and signs
// in where signing in is not the step under test.
#include "driver_http.h"
#include "talvenor/built_path.h"
#include "process.h"
#include "standin.h"
#include "support/display.h"
#include "driven_program.h"
#include "lan/client.h"
#include "minisign_cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef TALVENOR_PROGRAM
#error "TALVENOR_PROGRAM must name the program under test"
#endif
#ifndef TALVENOR_ARTEFACTS
#error "TALVENOR_ARTEFACTS must name the folder of the screenshots"
#endif

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class UpkeepTest : public ::testing::Test {
 protected:
  // Runs before the program starts, with its settings file in place.
  virtual void prepare(const std::filesystem::path& /*config_dir*/) {}

  // A fatal failure here makes gtest skip the test body but still run TearDown, which therefore
  // copes with a missing driver or session.
  void SetUp() override {
    webview::test::display(true);
    auto env = test::app_env(home.path());
    prepare(home.path() / ".talvenor");
    // Applied after app_env, so a fixture's value replaces a default of the same name. The driver
    // hands its environment on to the program it launches.
    for (const auto& [k, v] : extra_env) env[k] = v;
    port = test::free_port();
    driver.emplace("/usr/bin/WebKitWebDriver", std::vector<std::string>{"--port=" + std::to_string(port)}, env);
    const auto started = std::chrono::steady_clock::now() + 20s;
    // The child needs a moment before it listens on its port; asking for a session earlier would
    // fail the test for no reason of the program's.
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
    // A session exists before the page has built itself. The helpers rely on _appRef and the
    // sidebar, so the test body must not begin until both are there.
    ASSERT_TRUE(until("return !!window._appRef && !!document.querySelector('.sidebar .nav-item')", 60s));
  }

  // The session is deleted while the driver can still answer, which lets it close the program;
  // then the driver is asked to stop and given ten seconds.
  void TearDown() override {
    if (!session.empty()) test::http(port, "DELETE", session);
    if (driver) {
      driver->signal(SIGTERM);
      driver->wait(10s);
    }
  }

  // The source is the body of a function: it needs its own return, and finds args as arguments[0],
  // arguments[1] and so on. A missing answer records a failure and yields null, but the test goes
  // on, because gtest's ASSERT macros cannot be used in a function that returns a value.
  json run(const std::string& source, const json& args = json::array()) {
    auto r = test::http(port, "POST", session + "/execute/sync", json{{"script", source}, {"args", args}});
    EXPECT_TRUE(r && r->contains("value")) << source;
    return r && r->contains("value") ? (*r)["value"] : json();
  }
  bool until(const std::string& source, std::chrono::seconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      // The comparison is strict: a script that returns 1, a string or an object counts as not
      // yet. Conditions therefore turn elements into booleans with !! before returning them.
      if (run(source) == json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // A click as the page gets it, once the element is there and enabled.
  // Under Xvfb the driver's own click misses elements inside the scrolling
  // content.
  void click(const std::string& css) {
    // Dumping the selector as JSON makes a quoted and escaped JavaScript literal of it, so the
    // double quotes in a selector such as [data-tab="screen"] do not end the string early.
    const std::string q = "document.querySelector(" + json(css).dump() + ")";
    // offsetParent is null for an element that is hidden or inside a hidden parent, so a button on
    // a section not on show is waited for. If the wait runs out, the ASSERT leaves this helper but
    // not the test that called it.
    ASSERT_TRUE(until("return !!" + q + " && !" + q + ".disabled && " + q + ".offsetParent !== null")) << css;
    run("document.querySelector(arguments[0]).click(); return true", json::array({css}));
  }
  // Typed into a field: one input and one change event.
  void type(const std::string& css, const std::string& v) {
    ASSERT_TRUE(until("return !!document.querySelector(" + json(css).dump() + ")")) << css;
    // Setting value from a script fires no events, so the page would not notice the change without
    // the two dispatched here. They bubble, so a listener on a parent element gets them as well.
    run("const el = document.querySelector(arguments[0]); el.focus(); el.value = arguments[1];"
        "el.dispatchEvent(new Event('input', {bubbles: true}));"
        "el.dispatchEvent(new Event('change', {bubbles: true})); return true",
        json::array({css, v}));
  }
  // Reads what the program holds, not a step of the test.
  json invoke(const std::string& cmd, const json& args = json::object()) {
    // A synchronous script cannot wait for a promise, so the outcome is parked in window.__out and
    // polled for. It is cleared first, or the previous call's result would be taken for this one.
    // Success gives {"ok": value}, with null for a command that returns nothing, and a rejection
    // gives {"err": ...}. There is one slot, so calls must follow one another.
    run("window.__out = undefined; window.__TALVENOR__.core.invoke(arguments[0], arguments[1])"
        ".then(v => window.__out = {ok: v === undefined ? null : v}, e => window.__out = {err: e}); return true",
        json::array({cmd, args}));
    EXPECT_TRUE(until("return window.__out !== undefined", 30s)) << cmd;
    return run("return window.__out");
  }
  // Asks the page's own t(), so the expected wording follows the language the program is set to at
  // that moment.
  std::string text(const std::string& key, const json& params = json::object()) {
    return run("return t(arguments[0], arguments[1])", json::array({key, params})).get<std::string>();
  }
  std::string content(const std::string& css) {
    const json v = run("const el = document.querySelector(arguments[0]); return el ? el.textContent.trim() : null",
                       json::array({css}));
    // The marker keeps a missing element apart from one that is there but empty.
    return v.is_string() ? v.get<std::string>() : std::string("<none>");
  }
  // Whether a toast with this title is shown.
  bool toast(const std::string& title, std::chrono::seconds deadline = 20s) {
    return until("return [...document.querySelectorAll('.toast-title')].some(e => e.textContent === " +
                     json(title).dump() + ")",
                 deadline);
  }
  // The visible section in both themes, kept beside the test results.
  void shots(const std::string& name) {
    namespace fs = std::filesystem;
    for (const std::string theme : {"dark", "light"}) {
      run("_appRef.setTheme(arguments[0]); return 1", json::array({theme}));
      // The result is not checked: a theme that is slow to switch should spoil a picture, not the
      // test. The pause after it gives the page time to repaint once the attribute has changed.
      until("return document.documentElement.dataset.theme === " + json(theme).dump());
      std::this_thread::sleep_for(300ms);
      auto png = test::http(port, "GET", session + "/screenshot");
      if (!png || !png->contains("value") || !(*png)["value"].is_string()) continue;
      fs::create_directories(TALVENOR_ARTEFACTS);
      // One file per theme, for example dashboard-pairing-dark.png and
      // dashboard-pairing-light.png; a later run overwrites them.
      std::ofstream(fs::path(TALVENOR_ARTEFACTS) / (name + "-" + theme + ".png"), std::ios::binary)
          << test::base64_decode((*png)["value"].get<std::string>());
    }
    // Leaves the page dark whatever it was before, so the steps after a screenshot start from a
    // known theme.
    run("_appRef.setTheme('dark'); return 1");
  }
  void open_page(const std::string& page) { click(".sidebar .nav-item[data-page=\"" + page + "\"]"); }
  void open_settings_tab(const std::string& tab) {
    open_page("settings");
    // The tabs belong to the settings page; click waits for the tab to appear, so no extra wait is
    // needed after the page change.
    click(".settings-tab[data-tab=\"" + tab + "\"]");
  }

  // Declared before the driver and so destroyed after it: the folder outlives the child object
  // whose program writes into it.
  test::TempDir home;
  std::map<std::string, std::string> extra_env;
  int port = 0;
  std::optional<test::Child> driver;
  std::string session;
};

TEST_F(UpkeepTest, DashboardRenewsThePinAndSecurityTabLiftsTheBlocks) {
  open_page("dashboard");
  // The sidebar can be ready before the PIN has arrived, so the test waits for six digits before
  // it keeps the old value for comparison.
  ASSERT_TRUE(until("return /^\\d{6}$/.test(document.querySelector('.big-pin').textContent)", 30s))
      << content(".big-pin");
  const std::string before = content(".big-pin");
  ASSERT_EQ(invoke("get_pin")["ok"]["pin"], before);

  click("[data-pin-refresh]");
  EXPECT_TRUE(toast(text("toast.pinRefreshed")));
  shots("dashboard-pairing");
  const json now = invoke("get_pin")["ok"];
  EXPECT_NE(now["pin"], before);
  // The program already holds the new PIN when the page may still show the old one, hence a wait
  // rather than a single look. The dumped value keeps its quotes and is compared as text, so a PIN
  // such as 012345 keeps its leading zero.
  EXPECT_TRUE(until("return document.querySelector('.big-pin').textContent === " + now["pin"].dump()))
      << content(".big-pin") << " " << now.dump();
  // The QR code of the new PIN fills its box: the drawing has its own coordinates.
  EXPECT_TRUE(until("const svg = document.querySelector('.pairing-qr svg.qr');"
                    "const n = _appRef.qrSize + 4; return !!svg && n > 4 && svg.getAttribute('viewBox') === "
                    "'-2 -2 ' + n + ' ' + n"))
      << run("const svg = document.querySelector('.pairing-qr svg'); return svg ? svg.outerHTML.slice(0, 200) : null");

  // Nothing is blocked in a fresh program: the tab says so.
  open_settings_tab("security");
  click("[data-clear-blocks]");
  EXPECT_TRUE(toast(text("settings.clearBlocksNoneTitle")));

  // A LAN viewer that keeps guessing is blocked; lifting the blocks names it.
  std::ifstream in(home.path() / ".talvenor" / "settings.json");
  const json doc = json::parse(in, nullptr, false);
  // The port is read from the settings file of this run's home; a missing entry becomes 0, which
  // the next line refuses.
  const auto ws_port = static_cast<std::uint16_t>(doc.value("wsPort", 0));
  ASSERT_NE(ws_port, 0);
  // The guess must differ from the real PIN, even in the rare case that this is 000000.
  const std::string wrong = now["pin"] == "000000" ? "111111" : "000000";
  bool blocked = false;
  // Each guess uses a new connection. The loop ends at the first reply whose error is something
  // other than wrong_pin, so the test does not fix the exact limit, just that it is reached within
  // eight guesses.
  for (int i = 0; i < 8 && !blocked; ++i) {
    lan::testing::ViewerClient viewer;
    ASSERT_TRUE(viewer.connect("127.0.0.1", ws_port));
    viewer.send(json{{"type", "pair"}, {"deviceName", "Guesser"}, {"pin", wrong}, {"os", "android"},
                     {"deviceId", "guesser-1"}});
    const auto reply = viewer.next_of("pairResponse");
    ASSERT_TRUE(reply.has_value()) << "attempt " << i;
    blocked = reply->value("error", "") != "wrong_pin";
  }
  ASSERT_TRUE(blocked) << "the address was never blocked";
  click("[data-clear-blocks]");
  EXPECT_TRUE(toast(text("settings.clearBlocksDoneTitle", {{"count", 1}})));
  EXPECT_TRUE(until("return [...document.querySelectorAll('.toast-message')].some(e => e.textContent === '127.0.0.1')"));
}

TEST_F(UpkeepTest, ScreenTabShowsEachFamilysChoiceAndRetestsTheEncoders) {
  open_settings_tab("screen");
  // A fresh home probes at start: the tab says so and then lists the verdicts.
  const std::string settled =
      "return !_appRef.encoderRetesting && _appRef.encoderView.families.length > 0 && "
      "!!document.querySelector('[data-encoder-family]') && "
      "document.querySelector('[data-encoders-testing]').offsetParent === null";
  // Settled means that no retest is running, the families are loaded, at least one is drawn and
  // the testing notice is hidden. The same condition is used again after the retest.
  ASSERT_TRUE(until(settled, 240s)) << run("return JSON.stringify(_appRef.encoderView)");
  // Compares the page with the program's own report, family by family. It is called before and
  // after the retest, as the verdicts may differ between the two.
  auto check_families = [&] {
    const json report = invoke("encoder_selection_report")["ok"];
    ASSERT_EQ(report["status"], "ready") << report.dump();
    for (const auto& f : report["families"]) {
      const std::string fam = f["family"].get<std::string>();
      const std::string head = "[data-encoder-family=\"" + fam + "\"]";
      // Stands unless the report recommends a candidate; recommended may be something other than a
      // string, and then the page must say that none was chosen.
      std::string chosen = text("encoders.noneChosen");
      for (const auto& c : f["candidates"]) {
        if (f["recommended"].is_string() && c["id"] == f["recommended"]) {
          chosen = text("encoders.chosen", {{"label", c["label"]}});
        }
        // Candidates reported as unavailable are not looked up on the page. The check for the
        // recommended one comes first, so its label is taken whatever its status.
        if (c["status"] == "unavailable") continue;
        // A family f with a candidate a gives [data-encoder-family="f"] [data-encoder="f:a"]
        // .badge. If that badge is missing the script returns null, which matches no status, and
        // the selector is printed.
        const std::string row = head + " [data-encoder=\"" + fam + ":" + c["id"].get<std::string>() + "\"] .badge";
        EXPECT_EQ(run("const b = document.querySelector(arguments[0]); return b && b.dataset.encoderStatus",
                      json::array({row})),
                  c["status"])
            << row;
      }
      EXPECT_EQ(content(head + " [data-encoder-chosen]"), chosen) << fam;
    }
  };
  check_families();
  const std::string last = content("[data-encoders-last]");
  const json probed = invoke("encoder_selection_report")["ok"]["probed_at_unix"];

  click("[data-encoders-retest]");
  // The page was settled before the click, so waiting for that state straight away could succeed
  // on the old results. Seeing the button disabled and the notice shown first proves that the
  // retest began.
  EXPECT_TRUE(until("return document.querySelector('[data-encoders-retest]').disabled", 10s));
  EXPECT_TRUE(until("return document.querySelector('[data-encoders-testing]').offsetParent !== null", 20s));
  ASSERT_TRUE(until(settled, 240s)) << run("return JSON.stringify(_appRef.encoderView)");
  // A changed probe time shows that the encoders were really tested again and the old report was
  // not simply shown once more.
  EXPECT_NE(invoke("encoder_selection_report")["ok"]["probed_at_unix"], probed);
  check_families();
  shots("settings-screen-encoders");
  EXPECT_FALSE(content("[data-encoders-last]").empty()) << last;
}

// The stand-in's signed catalog with the display module, which needs no
// confirmation and installs as a marker file.
class ModulesSectionTest : public UpkeepTest {
 protected:
  ModulesSectionTest() {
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

TEST_F(ModulesSectionTest, CheckingAgainFindsAModuleRemovedBehindTheProgramsBack) {
  ASSERT_EQ(invoke("auth_login", {{"email", "mod@example.test"}, {"password", "pw"}})["ok"]["user"]["email"],
            "mod@example.test");
  open_page("store");
  click("[data-store-item=\"monitor-control\"]");
  click("[data-store-action=\"install\"]");
  // The empty object stands in when the badge is missing, so the script returns no text instead of
  // throwing. There is no closing semicolon because the waits below append a comparison to it.
  const std::string badge = "return (document.querySelector('[data-store-badge]') || {}).textContent";
  ASSERT_TRUE(until(badge + " === t('store.stateInstalled')", 60s)) << run(badge);
  const auto marker = home.path() / ".talvenor" / "modules" / "monitor-control.installed";
  ASSERT_TRUE(std::filesystem::exists(marker));
  shots("store-module-detail");

  // The page keeps what it was told until the checks run again.
  std::filesystem::remove(marker);
  // Gives the page time to react by itself; if it followed the file without being asked, the next
  // line would fail.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(run(badge), text("store.stateInstalled"));
  click("[data-store-recheck]");
  EXPECT_TRUE(until(badge + " === t('store.stateNotInstalled')", 20s)) << run(badge);
  EXPECT_TRUE(until("return !!document.querySelector('[data-store-action=\"install\"]')"));
  // The list draws its own badge for the module, and it must agree with the detail view after the
  // recheck.
  click("[data-store-back]");
  EXPECT_TRUE(until("return (document.querySelector('[data-store-item=\"monitor-control\"] .store-badge') || {})"
                    ".textContent === t('store.stateNotInstalled')"));
}

// The update endpoint of the stand-in: up to date, then failing, then a
// newer version whose package does not match its signature.
class UpdatesSectionTest : public UpkeepTest {
 protected:
  // The script's answers are used in order, and the test's three checks depend on that: 204, then
  // 500, then version 99.0.0. Entries with times 0 keep answering.
  UpdatesSectionTest() {
    const auto package = keys.path() / "package";
    const auto other = keys.path() / "other";
    test::write_text(package, std::string(300 * 1024, 'p'));
    // The signature is made with the release key but over this file, so it is well formed and
    // fails just because the downloaded package has other content.
    test::write_text(other, "not the package");
    const std::string base = "https://localhost:" + std::to_string(cloud.port());
    cloud.control("script", json::array({
        {{"path", "/updates/linux/*"}, {"status", 204}},
        {{"path", "/updates/linux/*"}, {"status", 500}, {"body", {{"message", "down"}}}},
        {{"path", "/updates/linux/*"},
         {"times", 0},
         {"body",
          {{"version", "99.0.0"}, {"notes", "**Faster** start"}, {"url", base + "/packages/99.0.0"},
           {"signature", key.sign(other, "version:99.0.0")}}}},
        {{"path", "/packages/99.0.0"}, {"times", 0}, {"raw", test::read_text(package)}}}));
    // 300 * 1024 gives 307200 bytes, which the test later expects as the downloaded count.
    package_size = std::filesystem::file_size(package);
    extra_env["SSL_CERT_FILE"] = cloud.ca().string();
    extra_env["TALVENOR_API_BASE"] = cloud.base();
    // The doubled braces go to the program as they stand; it fills in the target, architecture and
    // its own version when it asks.
    extra_env["TALVENOR_UPDATE_ENDPOINT"] = base + "/updates/{{target}}/{{arch}}/{{current_version}}";
    extra_env["TALVENOR_UPDATE_PUBKEY"] = key.public_key_setting();
  }
  // No background check takes the scripted answers.
  void prepare(const std::filesystem::path& dir) override {
    // The whole document is read and written back with one key changed, so the other settings
    // survive. The file is already there because SetUp calls app_env first.
    std::ifstream in(dir / "settings.json");
    json doc = json::parse(in, nullptr, false);
    in.close();
    ASSERT_TRUE(doc.is_object());
    doc["autoUpdateCheck"] = false;
    std::ofstream(dir / "settings.json") << doc.dump(2);
  }
  cloud::testing::StandIn cloud;
  test::TempDir keys;
  // Built from keys.path(), so it has to stay declared after keys.
  test::SigningKey key{keys.path(), "release"};
  std::uintmax_t package_size = 0;
};

TEST_F(UpdatesSectionTest, CheckDialogsAndTheInstallOverlayThroughAFailedSignature) {
  const std::string title = "return (document.querySelector('.modal-card .modal-title') || {}).textContent";
  const std::string body = "return (document.querySelector('.modal-card .modal-body') || {}).textContent";
  open_settings_tab("general");
  const std::string version = run("return _appRef.appVersion").get<std::string>();

  // Each click uses up one scripted answer, so an extra check anywhere before this would shift
  // every dialog that follows.
  click("[data-update-check]");
  ASSERT_TRUE(until(title + " === t('update.upToDateTitle')", 30s)) << run(title);
  EXPECT_EQ(run(body), text("update.upToDateBody", {{"version", version}}));
  click(".modal-actions .btn-primary");

  click("[data-update-check]");
  ASSERT_TRUE(until(title + " === t('update.failedTitle')", 30s)) << run(title);
  // The dialog shows the program's own translated sentence, not the word "down" that the server
  // sent.
  EXPECT_EQ(run(body), text("update.checkFailedBody"));
  click(".modal-actions .btn-primary");

  click("[data-update-check]");
  ASSERT_TRUE(until(title + " === t('update.availableTitle')", 30s)) << run(title);
  EXPECT_EQ(content(".modal-card .modal-badge"), text("update.versionBadge", {{"version", "99.0.0"}}));
  // The notes carry **Faster** as Markdown; a strong element shows that they were rendered and not
  // printed with their asterisks.
  EXPECT_EQ(run("return document.querySelector('.modal-card .modal-body strong').textContent"), "Faster");
  EXPECT_EQ(content(".modal-actions .btn-secondary"), text("update.later"));
  EXPECT_EQ(content(".modal-actions .btn-primary"), text("update.install"));
  shots("update-available");

  // Install: the download runs to its end, then the signature fails it.
  ASSERT_TRUE(until("if (!window.__st) { window.__st = []; window.__stReady = false;"
                    "  window.__TALVENOR__.event.listen('update-status', e => window.__st.push(e.payload))"
                    "    .then(() => window.__stReady = true); }"
                    "return window.__stReady"));
  click(".modal-actions .btn-primary");
  // offsetParent is also null for an element with fixed position, even a visible one, so the
  // computed display is accepted as a second proof.
  ASSERT_TRUE(until("return document.querySelector('[data-update-overlay]').offsetParent !== null || "
                    "getComputedStyle(document.querySelector('[data-update-overlay]')).display !== 'none'"));
  ASSERT_TRUE(until("return _appRef.updateInstall.state === 'failed'", 60s))
      << run("return JSON.stringify(_appRef.updateInstall)");
  // The full size shows that the failure came after the download and not from a transfer that
  // broke off.
  EXPECT_EQ(run("return _appRef.updateInstall.downloaded"), json(package_size));
  EXPECT_EQ(content("[data-update-title]"), text("update.status.failed"));
  EXPECT_EQ(content("[data-update-body]"), text("update.failedBody"));
  shots("update-overlay-failed");
  // One request means that the rejected package was not fetched a second time.
  EXPECT_EQ(cloud.requests_to("/packages/99.0.0").size(), 1u);
  EXPECT_EQ(run("return window.__st"), json::array({"downloading", "installing"}));
  click("[data-update-close]");
  EXPECT_TRUE(until("return getComputedStyle(document.querySelector('[data-update-overlay]')).display === 'none'"));
}

// The cloud's configuration as the program finds it at start decides the
// blocking overlay; an update check answers that there is nothing newer.
class BlockingOverlayTest : public UpkeepTest {
 protected:
  // The derived fixtures differ in this configuration alone. It is set before the program starts,
  // since the overlay is decided from what it finds then.
  explicit BlockingOverlayTest(const json& config) {
    cloud.control("config", config);
    cloud.control("script", json::array({{{"path", "/updates/linux/*"}, {"status", 204}, {"times", 0}}}));
    extra_env["SSL_CERT_FILE"] = cloud.ca().string();
    extra_env["TALVENOR_API_BASE"] = cloud.base();
    extra_env["TALVENOR_UPDATE_ENDPOINT"] =
        "https://localhost:" + std::to_string(cloud.port()) + "/updates/{{target}}/{{arch}}/{{current_version}}";
    extra_env["TALVENOR_UPDATE_PUBKEY"] = key.public_key_setting();
  }
  // Being displayed is not enough: the overlay must also be on top. For a size of 1000 by 700 the
  // points tested are (500, 350) and (5, 695), and what lies there must be the overlay or
  // something inside it. The points come from its width and height alone, which fits an overlay
  // starting at the page's top left corner.
  bool overlay_shown() {
    return until("const o = document.querySelector('[data-blocked-overlay]');"
                 " if (!o || getComputedStyle(o).display === 'none') return false;"
                 " const r = o.getBoundingClientRect();"
                 " return o.contains(document.elementFromPoint(r.width / 2, r.height / 2)) &&"
                 "   o.contains(document.elementFromPoint(5, r.height - 5))",
                 60s);
  }
  cloud::testing::StandIn cloud;
  test::TempDir keys;
  test::SigningKey key{keys.path(), "release"};
};

class MaintenanceOverlayTest : public BlockingOverlayTest {
 protected:
  // The flag is the text "true", not a JSON boolean.
  MaintenanceOverlayTest() : BlockingOverlayTest({{"maintenance_mode", "true"}}) {}
};

class RequiredUpdateOverlayTest : public BlockingOverlayTest {
 protected:
  RequiredUpdateOverlayTest() : BlockingOverlayTest({{"desktop_min_version", "99.0.0"}}) {}
};

TEST_F(MaintenanceOverlayTest, CoversThePageWithItsTextsAndNoUpdateAction) {
  ASSERT_TRUE(overlay_shown()) << run("return JSON.stringify([_appRef.appBlocked, _appRef.appBlockReason])");
  EXPECT_EQ(content("[data-blocked-title]"), text("app.maintenanceTitle"));
  EXPECT_EQ(content("[data-blocked-message]"), text("app.maintenanceMessage"));
  // Neither the button nor the version lines may exist in the page at all; hidden ones would be
  // counted too.
  EXPECT_EQ(run("return document.querySelectorAll('[data-blocked-update], [data-blocked-versions]').length"), json(0));
  shots("blocked-maintenance");
}

TEST_F(RequiredUpdateOverlayTest, ShowsBothVersionsAndItsUpdateSaysWhyNothingInstalled) {
  ASSERT_TRUE(overlay_shown()) << run("return JSON.stringify([_appRef.appBlocked, _appRef.appBlockReason])");
  const std::string version = run("return _appRef.appVersion").get<std::string>();
  EXPECT_EQ(content("[data-blocked-title]"), text("app.updateTitle"));
  EXPECT_EQ(content("[data-blocked-message]"), text("app.updateMessage"));
  const std::string versions = content("[data-blocked-versions]");
  EXPECT_NE(versions.find(text("app.currentVersion", {{"version", version}})), std::string::npos) << versions;
  EXPECT_NE(versions.find(text("app.requiredVersion", {{"version", "99.0.0"}})), std::string::npos) << versions;
  // The endpoint ends in the running version, which is what this looks for. The count is taken
  // before the click because the program may have asked already at start.
  const std::size_t asked = cloud.requests_to("/" + version).size();
  click("[data-blocked-update]");
  ASSERT_TRUE(until("const e = document.querySelector('[data-blocked-error]');"
                    " return !!e && e.offsetParent !== null && e.textContent.length > 0", 60s));
  EXPECT_EQ(content("[data-blocked-error]"), text("errors.no_update_available"));
  EXPECT_GT(cloud.requests_to("/" + version).size(), asked) << "the update action asks the update service";
  // The button has to come back after the failure so that the user can try again.
  EXPECT_TRUE(until("return !document.querySelector('[data-blocked-update]').disabled"));
  shots("blocked-update");
}

class ErrorTextSectionTest : public UpkeepTest {
 protected:
  ErrorTextSectionTest() {
    cloud.add_user("err@example.test", "right");
    extra_env["SSL_CERT_FILE"] = cloud.ca().string();
    extra_env["TALVENOR_API_BASE"] = cloud.base();
  }
  cloud::testing::StandIn cloud;
};

// A refused sign-in reads in the chosen language, never as its code.
TEST_F(ErrorTextSectionTest, AWrongPasswordReadsInTheChosenLanguage) {
  const std::string error = "[data-section=\"account\"] .form-error";
  // The order matters: German comes last, and the literal sentence after the loop expects the page
  // to be still in it.
  for (const std::string lang : {"en", "de"}) {
    open_settings_tab("general");
    type("[data-setting=\"language\"]", lang);
    ASSERT_TRUE(until("return document.documentElement.lang === " + json(lang).dump())) << lang;
    // Capitals as the chosen language writes them, not with the Turkish dotted I.
    EXPECT_EQ(run("return document.querySelector('.sidebar .pin-label').innerText"),
              json(lang == "en" ? "PAIRING PIN" : "KOPPLUNGS-PIN"));
    open_page("account");
    type("[data-section=\"account\"] input[type=\"email\"]", "err@example.test");
    // Gives wrong-en and wrong-de, neither of which is the account's password.
    type("[data-section=\"account\"] input[type=\"password\"]", "wrong-" + lang);
    click("[data-section=\"account\"] form button[type=\"submit\"]");
    ASSERT_TRUE(until("const e = document.querySelector(" + json(error).dump() + ");"
                      "return !!e && e.offsetParent !== null && e.textContent.length > 0", 30s))
        << lang;
    EXPECT_EQ(content(error), text("errors.invalid_credentials")) << lang;
    // Both sides of the comparison above come from t(), so they would also agree if it returned
    // the bare key; this line rules that out.
    EXPECT_EQ(content(error).find("invalid_credentials"), std::string::npos);
    shots("account-error-" + lang);
  }
  // A fixed sentence, independent of t() on the expected side, proves that the German text itself
  // is in use.
  EXPECT_EQ(text("errors.invalid_credentials"), "E-Mail oder Passwort ist falsch.");
}

}  // namespace
}  // namespace talvenor
