// The devices page, the recent connections, the security tab's activity log,
// the permissions wizard, the account forms and picture and the help page's
// tickets of the real program under Xvfb, driven through WebKitWebDriver as a
// person uses them: clicks and keys on the page's controls, checked against
// what the program stored (its files in the home folder) and what the cloud
// stand-in was asked. Each test keeps screenshots of its section in both
// themes as artefacts.
#include "driver_http.h"
#include "talvenor/built_path.h"
#include "driven_program.h"
#include "process.h"
#include "standin.h"
#include "support/display.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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


// Parsing runs with exceptions off, so a missing, empty or half-written file comes back as a
// discarded value instead of a throw. file_until relies on this to read a file while the program
// may be writing it.
json read_json(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in, nullptr, false);
}

// The program in a home of its own under its own driver, with the controls
// a person has.
class Program : public test::PageDriver {
 public:
  // The base class is built before any member, so the request function it receives captures `this`
  // and reads `port_` at the moment of each call. No request may go out before the body has set
  // the port. `config_` is built from `home_`, which has to stay declared ahead of it.
  Program(cloud::testing::StandIn& cloud, const std::function<void(const fs::path&)>& prepare)
      : test::PageDriver([this](const std::string& method, const std::string& path, const std::optional<json>& body) {
          return test::http(port_, method, path, body);
        }),
        config_(home_.path() / ".talvenor") {
    // `prepare` runs before the driver is started, so the files it writes are already in the home
    // folder when the program first reads them.
    auto env = test::app_env(home_.path());
    prepare(config_);
    env["SSL_CERT_FILE"] = cloud.ca().string();
    env["TALVENOR_API_BASE"] = cloud.base();
    port_ = test::free_port();
    driver_.emplace("/usr/bin/WebKitWebDriver", std::vector<std::string>{"--port=" + std::to_string(port_)}, env);
    const auto until = std::chrono::steady_clock::now() + 30s;
    // A started process does not listen at once, so the status address is polled every 50 ms.
    // Opening the session before the first answer would fail on a refused connection. After 30
    // seconds without an answer the constructor throws.
    while (!test::http(port_, "GET", "/status")) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the driver never answered");
      std::this_thread::sleep_for(50ms);
    }
    // A program that does not start is reported by the driver with little detail, so the collected
    // stderr is added to the message. The throw leaves the constructor, which means ~Program does
    // not run and the members built so far are cleaned up by their own destructors.
    try {
      open(TALVENOR_PROGRAM);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) + "\nthe driver's and the program's stderr:\n" +
                               driver_->stderr_so_far());
    }
  }
  // The session is closed first, while the driver can still take the request. Then the driver is
  // told to end and is given up to 20 seconds. The members go afterwards in reverse order, so the
  // home folder object outlives the driver's.
  ~Program() {
    close();
    driver_->signal(SIGTERM);
    driver_->wait(20s);
  }

  const fs::path& config() const { return config_; }
  const fs::path& home() const { return home_.path(); }

  // Picks the option of a shown list by its value, with the change event a
  // pick on the list gives. The driver's own click on an option leaves the
  // list's pop-up open under Xvfb, over whatever is clicked next.
  void choose(const std::string& select_css, const std::string& option_value) {
    // A list filled late or still disabled would take the value silently or not at all, so the
    // wait asks for a visible, enabled list that has the option. A failed ASSERT returns from
    // `choose` alone; the calling test goes on, so look at the first failure in its output.
    ASSERT_TRUE(until("const el = document.querySelector(arguments[0]); return !!el && !el.disabled &&"
                      " el.getClientRects().length > 0 && [...el.options].some(o => o.value === arguments[1])",
                      30s, json::array({select_css, option_value})))
        << select_css << " " << option_value;
    // Setting `value` from a script fires no event, so the change event is sent by hand. It
    // bubbles, so a listener placed on an ancestor hears it as well.
    script("const el = document.querySelector(arguments[0]); el.value = arguments[1];"
           "el.dispatchEvent(new Event('change', {bubbles: true})); return 1",
           json::array({select_css, option_value}));
    // Read back once the handlers have run, so a pick that did not take is reported here with its
    // selector instead of at some later check.
    ASSERT_TRUE(until("return document.querySelector(arguments[0]).value === arguments[1]", 10s,
                      json::array({select_css, option_value})))
        << select_css;
  }
  // Counts elements in the document whether or not they are shown; a check for visibility needs
  // getClientRects as well.
  int count(const std::string& css) {
    return script("return document.querySelectorAll(arguments[0]).length", json::array({css})).get<int>();
  }
  // The text comes from the page's own `t`, so the expectations follow the language the program
  // runs in and need no change when a wording does.
  std::string t(const std::string& key, const json& params = json::object()) {
    return script("return t(arguments[0], arguments[1])", json::array({key, params})).get<std::string>();
  }
  // The section as it looks now in the dark and the light theme, for a
  // person to look at; the chosen theme comes back after.
  void screenshots(const std::string& name) {
    // Each theme is set straight on the document element, which leaves the stored choice alone.
    // The name "devices-detail" gives devices-detail-dark.png and devices-detail-light.png.
    for (const char* theme : {"dark", "light"}) {
      script("document.documentElement.setAttribute('data-theme', arguments[0]); return 1", json::array({theme}));
      // Gives the page time to repaint in the new colours; a picture taken at once could still
      // show the previous theme.
      std::this_thread::sleep_for(300ms);
      const json png = value("GET", "/screenshot");
      ASSERT_TRUE(png.is_string());
      fs::create_directories(TALVENOR_ARTEFACTS);
      std::ofstream(fs::path(TALVENOR_ARTEFACTS) / (name + "-" + std::string(theme) + ".png"), std::ios::binary)
          << test::base64_decode(png.get<std::string>());
    }
    script("_appRef.applyTheme(); return 1");
  }
  // Waits until the file holds what `ok` wants.
  bool file_until(const std::string& name, const std::function<bool(const json&)>& ok, std::chrono::seconds deadline = 30s) {
    // The file is read anew every 100 ms, and one that does not parse counts as not ready yet.
    // `ok` therefore gets whole JSON, but possibly an older state of it, so it must cope with keys
    // that are not there yet. True means the state was reached once, not that it lasts.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      const json doc = read_json(config_ / name);
      if (!doc.is_discarded() && ok(doc)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  // The declaration order matters: `config_` is derived from `home_` during construction, and on
  // destruction `driver_` goes before the folder it was working in.
  test::TempDir home_;
  fs::path config_;
  int port_ = 0;
  // Optional because the driver can be started only in the constructor's body, after the port has
  // been picked and the home folder prepared.
  std::optional<test::Child> driver_;
};

// Whole seconds since the Unix epoch. The activity log takes them as they are, while the ledger
// and the recent connections hold milliseconds, hence the `* 1000` in devices_home.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class DevicesAccountTest : public ::testing::Test {
 protected:
  void SetUp() override { webview::test::display(true); }
  // The program is started here and not in SetUp, so a test can first add users to the cloud and
  // choose what the home folder holds. Without an argument nothing is added to the folder.
  void start(const std::function<void(const fs::path&)>& prepare = [](const fs::path&) {}) {
    program.emplace(cloud, prepare);
    // The sidebar alone is not enough: a switch clicked before the settings are loaded would act
    // on values that are not the stored ones. The long limit covers the program's whole start.
    ASSERT_TRUE(program->until("return !!window._appRef && !!document.querySelector('.sidebar .nav-item') &&"
                               " _appRef.settingsLoaded", 90s));
  }
  // Declared before `program`, so it is destroyed after it: the program can still reach its cloud
  // while it is shutting down.
  cloud::testing::StandIn cloud;
  std::optional<Program> program;
};

// The same id keys the ledger entry, the activity log and the device's record in the settings,
// which ties the three files together.
constexpr const char* kDevice = "dev-aa";
constexpr const char* kRecent = "100000077";

// A PIN-paired device, a recent connection and an activity log of the older
// format (rows without tags) in the home folder before the program starts.
void devices_home(const fs::path& config) {
  fs::create_directories(config);
  const std::uint64_t now = now_seconds();
  // The outer braces make a list with one object. The times are in milliseconds: paired a day ago
  // (86400 s), last connected an hour ago (3600 s).
  std::ofstream(config / "paired_devices.json") << json::array({{{"deviceId", kDevice}, {"deviceName", "Old laptop"},
                                                                 {"token", "tok-aa"}, {"pairedAt", (now - 86400) * 1000},
                                                                 {"lastConnected", (now - 3600) * 1000}, {"os", "linux"},
                                                                 {"connectionCount", 4}, {"origin", "pin"}}})
                                                       .dump();
  // The permissions are picked so that the test changes three of them: `general` and `vpn` get
  // other values, and `vpnInternet` starts true, so one click makes it false. `customName` is null
  // until the rename sets it.
  std::ofstream(config / "recent_connections.json")
      << json::array({{{"talvenorId", kRecent}, {"deviceName", "Front desk"}, {"deviceType", "desktop"}, {"os", "linux"},
                       {"talvenorHash", nullptr}, {"lastConnected", (now - 60) * 1000}, {"connectionCount", 2},
                       {"permissions", {{"allowAll", false}, {"general", "sameAccount"}, {"vpn", "ask"}, {"vpnInternet", true}}},
                       {"lastDirection", "incoming"}, {"customName", nullptr}}})
             .dump();
  // The device id stands at the top level here, where the current format has a "devices" object.
  // The rows are one sign-in and two file actions, stamped 3000, 2000 and 1000 seconds ago, so
  // old.txt is the newest. It is also the row the test expects to see marked as denied.
  std::ofstream(config / "device_audit.json")
      << json({{kDevice, {{"l", json::array({{{"t", now - 3000}, {"x", 0}, {"a", 3}, {"k", 1}}})},
                          {"f", json::array({{{"t", now - 2000}, {"o", 2}, {"p", "/home/ada/report.pdf"}, {"r", 0}},
                                             {{"t", now - 1000}, {"o", 3}, {"p", "/home/ada/old.txt"}, {"r", 1}}})}}}})
             .dump();
}

// One long walk over one device, where later steps build on earlier ones: the filters need the
// three rows untouched, the clearing needs the filters done, and the removal comes last because it
// takes the page away.
TEST_F(DevicesAccountTest, DeviceDetailRenamesSetsItsSwitchesShowsAndClearsItsActivityAndRemovesIt) {
  start(devices_home);
  Program& p = *program;
  p.click(".nav-item[data-page=devices]");
  p.click(std::string("[data-device=\"") + kDevice + "\"]");
  ASSERT_TRUE(p.until("return !!document.querySelector('[data-device-detail]')"));
  EXPECT_EQ(p.text_of("[data-device-name]"), "Old laptop");
  p.screenshots("devices-detail");

  // Rename: typed, saved, kept in the ledger and shown.
  p.click("[data-device-rename]");
  // The spaces around the name are typed on purpose: the ledger must hold "Work laptop" without
  // them.
  p.type("[data-device-rename-input]", "  Work laptop ");
  p.click("[data-device-rename-save]");
  // The size is checked along with the name, so a rename that added a second record instead of
  // changing the first would fail. It also guards `d[0]` against an empty list.
  EXPECT_TRUE(p.file_until("paired_devices.json", [](const json& d) {
    return d.is_array() && d.size() == 1 && d[0].value("deviceName", "") == "Work laptop";
  }));
  EXPECT_TRUE(p.until("return (document.querySelector('[data-device-name]') || {}).textContent === 'Work laptop'"));

  // The device's switches, each stored in its record of the settings.
  const auto device_settings = [](const json& d) {
    return d.value("deviceSettings", json::object()).value(kDevice, json::object());
  };
  // The switches sit on separate tabs, so each tab is opened before its switch is clicked.
  p.click("[data-device-tab=files]");
  p.click("[data-device-perm=fileManager]");
  p.click("[data-device-tab=clipboard]");
  p.click("[data-device-perm=clipboard]");
  // Without the clipboard its history cannot be shared.
  EXPECT_TRUE(p.until("return document.querySelector('[data-device-perm=clipboardHistory]').disabled"));
  p.click("[data-device-tab=keys]");
  p.click("[data-device-perm=keyForwarding]");
  p.click("[data-device-tab=tunnel]");
  p.choose("select[data-device-perm=vpn]", "deny");
  // The tunnel's internet starts as the program keeps it for a new device.
  const bool internet = p.script("return document.querySelector('[data-device-perm=vpnInternet]').checked") == json(true);
  p.click("[data-device-perm=vpnInternet]");
  // Each default passed to `value` is one that fails its comparison, so a key that was never
  // stored cannot pass. For `fileManager` a missing key reads as true and the check wants false;
  // for `vpnInternet` it reads as the old state and the check wants its opposite.
  EXPECT_TRUE(p.file_until("settings.json", [&](const json& d) {
    const json s = device_settings(d);
    return s.value("fileManager", true) == false && s.value("clipboard", true) == false &&
           s.value("keyForwarding", false) == true && s.value("vpn", "") == "deny" &&
           s.value("vpnInternet", internet) == !internet;
  })) << read_json(p.config() / "settings.json").value("deviceSettings", json()).dump();
  p.screenshots("devices-tunnel");

  // The activity: every row, then only file actions, then only downloads.
  p.click("[data-device-tab=activity]");
  // Three rows are the one sign-in and the two file actions of devices_home. The label read next
  // is that of the newest one, old.txt with its operation 3.
  ASSERT_TRUE(p.until("return document.querySelectorAll('[data-activity-row]').length === 3"))
      << p.script("return JSON.stringify(_appRef.deviceActivity)").dump();
  EXPECT_EQ(p.text_of("[data-activity-row] [data-activity-label]"), p.t("activity.op3"));
  // The rows come before their badges are laid out: wait for the badge too.
  EXPECT_TRUE(p.until("return [...document.querySelectorAll('[data-activity-row=fm] .badge-warning:not([data-activity-issue])')]"
                      ".filter(b => b.getClientRects().length > 0).length === 1")) << "the denied delete";
  // From here the filters add up. The kind takes three rows to two by dropping the sign-in, and
  // operation 2 then leaves just report.pdf.
  p.choose("[data-activity-kind]", "fm");
  EXPECT_TRUE(p.until("return document.querySelectorAll('[data-activity-row]').length === 2 &&"
                      " !document.querySelector('[data-activity-row=login]')"));
  p.choose("[data-activity-op]", "2");
  EXPECT_TRUE(p.until("const rows = document.querySelectorAll('[data-activity-row]');"
                      " return rows.length === 1 && rows[0].textContent.includes('report.pdf')"));
  // No match must show the empty note, not merely a blank list.
  p.type("[data-activity-search]", "nothing-like-this");
  EXPECT_TRUE(p.until("return document.querySelectorAll('[data-activity-row]').length === 0 &&"
                      " !!document.querySelector('[data-activity-empty]')"));
  // Capitals find "report.pdf", so the search ignores case. The kind and operation filters are
  // still set, and the row passes them too.
  p.type("[data-activity-search]", "REPORT");
  EXPECT_TRUE(p.until("return document.querySelectorAll('[data-activity-row]').length === 1"));
  p.screenshots("devices-activity");

  // Clearing this device's history asks first and leaves its record.
  p.click("[data-activity-menu]");
  p.click("[data-activity-clear]");
  ASSERT_TRUE(p.until("return _appRef.modal.visible && _appRef.modal.config.kind === 'activity_clear'"));
  p.click(".modal-actions .btn-danger");
  // The kind is widened first; with it still on file actions, an empty list could be owed to the
  // filter and not to the clearing.
  p.choose("[data-activity-kind]", "all");
  EXPECT_TRUE(p.until("return document.querySelectorAll('[data-activity-row]').length === 0"));
  // Written again in the current format, without the device's rows.
  EXPECT_TRUE(p.file_until("device_audit.json", [](const json& d) {
    // While the file is still in the older format it has no "devices" key, so the wait goes on
    // until it has been rewritten. After that either form is accepted: the device missing
    // altogether, or present with no file rows.
    if (!d.contains("devices")) return false;
    const json devices = d["devices"];
    return !devices.contains(kDevice) || devices[kDevice].value("f", json::array()).empty();
  }));

  // Removal asks, then the device is gone from the ledger and the list.
  p.click("[data-device-tab=general]");
  p.click("[data-device-remove]");
  ASSERT_TRUE(p.until("return _appRef.modal.visible && _appRef.modal.config.kind === 'device_remove'"));
  p.click(".modal-actions .btn-danger");
  // The ledger stays as a file with an empty list; a deleted file would not parse and would fail
  // here.
  EXPECT_TRUE(p.file_until("paired_devices.json", [](const json& d) { return d.is_array() && d.empty(); }));
  EXPECT_TRUE(p.until("return !document.querySelector('[data-device-detail]') && !document.querySelector('[data-device]')"));
}

TEST_F(DevicesAccountTest, RecentConnectionTakesItsPermissionsAOwnNameAndIsRemoved) {
  start(devices_home);
  Program& p = *program;
  // The quotes are needed: an unquoted attribute value in a CSS selector must be an identifier,
  // and an identifier cannot begin with a digit as this id does.
  const std::string row = std::string("\"") + kRecent + "\"";
  p.click(".nav-item[data-page=connections]");
  p.click("[data-recent-perms=" + row + "]");
  ASSERT_TRUE(p.until("return !!document.querySelector('[data-perm-modal] .perm-modal')"));
  p.choose("[data-perm-field=general]", "always");
  p.choose("[data-perm-field=vpn]", "allow");
  p.click("[data-perm-field=vpnInternet]");
  p.screenshots("connections-recent-permissions");
  p.click("[data-perm-save]");
  // Gives an empty object unless the list holds exactly one entry, so a save that duplicated or
  // dropped the connection fails the checks that use it.
  const auto entry = [](const json& d) { return d.is_array() && d.size() == 1 ? d[0] : json::object(); };
  // The whole object is compared, not just the three edited fields: `allowAll` has to come back as
  // the false it started with, and no extra key may appear.
  EXPECT_TRUE(p.file_until("recent_connections.json", [&](const json& d) {
    return entry(d).value("permissions", json::object()) ==
           json({{"allowAll", false}, {"general", "always"}, {"vpn", "allow"}, {"vpnInternet", false}});
  })) << read_json(p.config() / "recent_connections.json").dump();
  EXPECT_TRUE(p.until("return !_appRef.permModal.open"));

  p.click("[data-recent-rename=" + row + "]");
  ASSERT_TRUE(p.until("return _appRef.modal.visible && _appRef.modal.config.kind === 'recent_rename'"));
  p.type(".modal-card input.modal-input", "Reception");
  p.click(".modal-actions .btn-primary");
  EXPECT_TRUE(p.file_until("recent_connections.json",
                           [&](const json& d) { return entry(d).value("customName", json()) == json("Reception"); }));
  // The file and the list are checked separately, since a name could be stored without the open
  // page showing it.
  EXPECT_TRUE(p.until("return [...document.querySelectorAll('section[data-section=connections] .row-main')]"
                      ".some(e => e.textContent === 'Reception')"));

  p.click("[data-recent-remove=" + row + "]");
  ASSERT_TRUE(p.until("return _appRef.modal.visible && _appRef.modal.config.kind === 'recent_remove'"));
  p.click(".modal-actions .btn-danger");
  EXPECT_TRUE(p.file_until("recent_connections.json", [](const json& d) { return d.is_array() && d.empty(); }));
  EXPECT_TRUE(p.until("return !document.querySelector('[data-recent-perms]')"));
}

// The steps run in a fixed order: the legacy rows are reported before the log is emptied, and the
// switch-off comes last because its record replaces "cleared" as the one shown.
TEST_F(DevicesAccountTest, SecurityTabReportsTheLogsIntegrityClearsItAndSwitchesItOff) {
  start(devices_home);
  Program& p = *program;
  p.click(".nav-item[data-page=settings]");
  p.click(".settings-tab[data-tab=security]");
  ASSERT_TRUE(p.until("return !!document.querySelector('[data-audit-integrity]')"));
  // The older file's rows carry no tag: counted, and the report says so.
  EXPECT_TRUE(p.until("return !!document.querySelector('[data-audit-finding=\"settings.auditLegacyRows\"]')"))
      << p.script("return JSON.stringify(_appRef.auditIntegrity)").dump();
  // Without a keyring on this machine the key lives beside the log: warned.
  const json answer = p.call("audit_integrity").value_or(json::object());
  // Where the key is kept depends on the machine running the test, so the program is asked and the
  // page is held to that answer. The warning must be shown in the one case and hidden in the
  // other.
  const bool beside = answer.value("ok", json::object()).value("tamperEvidentAgainst", json()) == json("no_config_dir_access");
  EXPECT_TRUE(p.until(std::string("return (document.querySelector('[data-audit-key-beside]') || {getClientRects: () => []})"
                                  ".getClientRects().length > 0 === ") + (beside ? "true" : "false")))
      << answer.dump() << p.script("return JSON.stringify(_appRef.auditIntegrity)").dump();
  // The size is asked from the program just before the text is compared, because the log's length
  // is not fixed by the test. A size of 3 must appear as "3 KB" inside the translated sentence.
  const json kb = p.call("audit_file_size").value_or(json::object()).value("ok", json());
  ASSERT_TRUE(kb.is_number()) << kb.dump();
  EXPECT_EQ(p.text_of("[data-audit-size]"), p.t("settings.auditSizeDesc", {{"size", std::to_string(kb.get<int>()) + " KB"}}));
  p.screenshots("settings-security-audit");

  // Clearing the whole log asks, empties it and leaves its own record.
  p.click("[data-audit-flush]");
  ASSERT_TRUE(p.until("return _appRef.modal.visible && _appRef.modal.config.kind === 'auditFlush'"));
  p.click(".modal-actions .btn-danger");
  // Clearing the whole log leaves "devices" there but empty, so a file without that key does not
  // pass.
  EXPECT_TRUE(p.file_until("device_audit.json",
                           [](const json& d) { return d.contains("devices") && d["devices"].empty(); }));
  EXPECT_TRUE(p.until("return !!document.querySelector('[data-audit-clear=cleared]')"));

  // Switching off asks too; the switch-off is the log's last record.
  p.click("[data-audit-enabled]");
  ASSERT_TRUE(p.until("return _appRef.modal.visible && _appRef.modal.config.kind === 'audit_off'"));
  // The click alone must not switch anything: until the question is answered the box stays
  // checked.
  EXPECT_TRUE(p.until("return document.querySelector('[data-audit-enabled]').checked")) << "unchanged before the answer";
  p.click(".modal-actions .btn-danger");
  // A missing key reads as true here, so the switch-off passes only when it was really written.
  EXPECT_TRUE(p.file_until("settings.json", [](const json& d) {
    return d.value("audit", json::object()).value("enabled", true) == false;
  }));
  EXPECT_TRUE(p.until("return !!document.querySelector('[data-audit-clear=switched_off]') &&"
                      " !document.querySelector('[data-audit-enabled]').checked"));
  p.screenshots("settings-security-audit-off");
}

TEST_F(DevicesAccountTest, PermissionWizardAsksForTheFoldersAndTheTabShowsWhatTheProgramReports) {
  start([](const fs::path& config) {
    // A first start: no permission seen yet, and the folders are there to read.
    fs::create_directories(config);
    // The file is changed and not written anew, so the settings already in it are kept. It must
    // exist and hold an object: setting a key on a document that failed to parse throws.
    json doc = read_json(config / "settings.json");
    doc["permissionWizardSeen"] = json::array();
    std::ofstream(config / "settings.json") << doc.dump(2);
    // The folders go into the home folder itself, one level above the configuration.
    for (const char* dir : {"Desktop", "Documents", "Downloads"}) fs::create_directories(config.parent_path() / dir);
  });
  Program& p = *program;
  ASSERT_TRUE(p.until("return _appRef.wizardVisible && !!document.querySelector('[data-wizard-step]')", 60s));
  // The program's own list says which steps there are.
  const json rows = p.call("check_permissions").value_or(json::object()).value("ok", json::array());
  std::vector<std::string> missing;
  for (const auto& r : rows) {
    // A step is expected for a permission that is not granted and whose tier is not "listed"; one
    // without a tier is taken as "core". The list keeps the program's order, and the comparison
    // with `wizardSteps` checks that order too.
    if (r.value("state", "") != "granted" && r.value("tier", "core") != "listed") missing.push_back(r.value("id", ""));
  }
  ASSERT_FALSE(missing.empty()) << rows.dump();
  EXPECT_EQ(p.script("return _appRef.wizardSteps"), json(missing));
  EXPECT_EQ(p.text_of("[data-wizard-step] .wizard-count"),
            p.t("wizard.step", {{"n", 1}, {"count", missing.size()}}));
  p.screenshots("permissions-wizard");

  // Through the steps to the folders, granted there by the request.
  for (std::size_t i = 0; i < missing.size() && missing[i] != "files"; ++i) p.click("[data-wizard-next]");
  ASSERT_TRUE(p.until("return document.querySelector('[data-wizard-step]').dataset.wizardStep === 'files'"));
  p.click("[data-wizard-ask]");
  EXPECT_TRUE(p.until("return document.querySelector('[data-wizard-state]').textContent === t('wizard.granted')", 30s));
  EXPECT_TRUE(p.until("return document.querySelector('[data-wizard-ask]').getClientRects().length === 0"));
  // The request itself is remembered in the settings, apart from whether it was granted.
  EXPECT_TRUE(p.file_until("settings.json", [](const json& d) {
    const json asked = d.value("permissionRequested", json::array());
    return std::find(asked.begin(), asked.end(), json("files")) != asked.end();
  }));
  p.click("[data-wizard-skip]");
  EXPECT_TRUE(p.until("return !_appRef.wizardVisible"));
  // Closing marks every permission of the list as seen.
  EXPECT_TRUE(p.file_until("settings.json", [&](const json& d) {
    // The size is held against `rows`, the full list, and not against `missing`, so permissions
    // that never had a step are counted as well.
    return d.value("permissionWizardSeen", json::array()).size() == rows.size();
  })) << read_json(p.config() / "settings.json").value("permissionWizardSeen", json()).dump();

  // The tab: each row as the program reports it, the folders one by one,
  // and the badge counts what is missing.
  p.click(".nav-item[data-page=settings]");
  p.click(".settings-tab[data-tab=permissions]");
  // Asked again because the wizard has since changed the state of the folders; the first answer
  // would be out of date.
  const json now = p.call("check_permissions").value_or(json::object()).value("ok", json::array());
  int still_missing = 0;
  for (const auto& r : now) {
    const std::string id = r.value("id", "");
    EXPECT_TRUE(p.until("return (document.querySelector('[data-permission=\"' + arguments[0] + '\"] [data-permission-state]')"
                        " || {}).dataset.permissionState === arguments[1]", 30s, json::array({id, r["state"]})))
        << id;
    // Unlike the wizard's steps, the badge also counts permissions of the "listed" tier, so this
    // number can be larger than the steps still open.
    if (r.value("state", "") != "granted") ++still_missing;
  }
  // Three items for Desktop, Documents and Downloads, none of them marked as off after the grant.
  EXPECT_EQ(p.count("[data-permission=files] [data-permission-item]"), 3);
  EXPECT_EQ(p.count("[data-permission=files] .chip-off"), 0);
  const std::string badge = "const b = document.querySelector('.nav-item[data-page=settings] .nav-badge-warning');";
  // The number depends on the machine, so both outcomes are covered. With nothing missing the
  // badge stays in the document but is not shown.
  if (still_missing > 0) {
    EXPECT_TRUE(p.until(badge + " return b.getClientRects().length > 0 && b.textContent === arguments[0]", 30s,
                        json::array({std::to_string(still_missing)})))
        << p.text_of(".nav-item[data-page=settings] .nav-badge-warning");
  } else {
    EXPECT_TRUE(p.until(badge + " return b.getClientRects().length === 0"));
  }
  p.screenshots("settings-permissions");
}

TEST_F(DevicesAccountTest, SignUpTwoStepSignInProfileSyncAndAccountDeletion) {
  // The account has to exist in the cloud before the sign-in further down; the last argument gives
  // it two-step verification.
  cloud.add_user("second@example.test", "pw-2", true);
  start();
  Program& p = *program;
  p.click(".user-row");
  p.click("[data-account-register]");
  p.type("[data-register=firstname]", "Ada");
  p.type("[data-register=lastname]", "Lovelace");
  p.type("[data-register=email]", "ada@example.test");
  p.type("[data-register=password]", "long-password-1");
  p.type("[data-register=passwordConfirmation]", "long-password-2");
  p.click("[data-register-submit]");
  // The message is read before the requests are counted, so the form has already dealt with the
  // click when the count of zero is taken.
  EXPECT_EQ(p.text_of("[data-register-error=passwordConfirmation]"), p.t("account.passwordMismatch"));
  EXPECT_EQ(cloud.requests_to("/auth/register").size(), 0u) << "the form's own check sends nothing";
  p.screenshots("account-register");
  // Just the second field is corrected; the other entries must have survived the refused attempt,
  // or the sign-up would fail.
  p.type("[data-register=passwordConfirmation]", "long-password-1");
  p.click("[data-register-submit]");
  ASSERT_TRUE(p.until("return _appRef.user.loggedIn && !!document.querySelector('[data-account-view=profile]')", 60s));
  EXPECT_EQ(p.text_of("[data-profile-name]"), "Ada Lovelace");
  EXPECT_EQ(p.text_of("[data-profile-email]"), "ada@example.test");

  // The profile is read again on request.
  const std::size_t reads = cloud.requests_to("/user/account").size();
  p.click("[data-profile-refresh]");
  EXPECT_TRUE(cloud.wait_requests("/user/account", reads + 1));
  p.screenshots("account-profile");

  // Sync now: the devices page starts a cycle against the account.
  p.click(".nav-item[data-page=devices]");
  ASSERT_TRUE(p.until("return !!document.querySelector('[data-cloud-sync-now]') && "
                      "document.querySelector('[data-cloud-sync]').getClientRects().length > 0", 60s));
  ASSERT_TRUE(p.until("return !document.querySelector('[data-cloud-sync-now]').disabled", 30s));
  // The cycle of the sign-in has ended once its requests stand still.
  std::size_t cycles = cloud.requests_to("/device/pairing").size();
  // The loop ends after 20 equal counts in a row, about two seconds without a new request. With
  // counts 5, 5, 6 `quiet` goes 1, then back to 0, and 6 becomes the new base. Without this, a
  // late request of the sign-in's cycle could pass for the one the button starts.
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t n = cloud.requests_to("/device/pairing").size();
    quiet = n == cycles ? quiet + 1 : 0;
    cycles = n;
  }
  p.click("[data-cloud-sync-now]");
  EXPECT_TRUE(cloud.wait_requests("/device/pairing", cycles + 1, 30s));

  // Out, and in again with an account that has two-step verification.
  p.click(".user-row");
  p.click("[data-logout]");
  ASSERT_TRUE(p.until("return !_appRef.user.loggedIn", 30s));
  p.type("[data-login-email]", "second@example.test");
  p.type("[data-login-password]", "pw-2");
  p.click("[data-login-submit]");
  ASSERT_TRUE(p.until("return !!document.querySelector('[data-totp-code]')", 30s));
  // A wrong code must leave the person on the code step with the error shown, so the right one can
  // be entered there without signing in again.
  p.type("[data-totp-code]", "000000");
  p.click("[data-totp-submit]");
  EXPECT_TRUE(p.until("return (document.querySelector('[data-totp-error]') || {}).textContent === t('auth.invalidTotpCode')", 30s))
      << p.text_of("[data-totp-error]");
  p.screenshots("account-two-step");
  p.type("[data-totp-code]", "123456");
  p.click("[data-totp-submit]");
  // The address is checked too, so that the state left by the first account cannot satisfy the
  // wait.
  ASSERT_TRUE(p.until("return _appRef.user.loggedIn && _appRef.user.email === 'second@example.test'", 60s));

  // Deleting the account takes its password.
  p.click("[data-delete-account]");
  ASSERT_TRUE(p.until("return _appRef.modal.visible && _appRef.modal.config.kind === 'delete_account'"));
  // The button stays disabled until the password is typed, so an empty confirmation cannot be
  // sent.
  EXPECT_TRUE(p.until("return document.querySelector('.modal-actions .btn-danger').disabled"));
  p.type(".modal-card input[type=password]", "pw-2");
  p.click(".modal-actions .btn-danger");
  ASSERT_TRUE(p.until("return _appRef.modal.visible && _appRef.modal.config.kind === 'account_deleted'", 60s));
  EXPECT_TRUE(p.until("return !_appRef.user.loggedIn", 30s));
  bool deleted = false;
  // The request's path goes on after "/user/account/", so the log is searched for that part
  // together with the method; reads of the account do not count.
  for (const auto& r : cloud.requests()) {
    deleted = deleted || (r.value("method", "") == "DELETE" && r.value("path", "").find("/user/account/") != std::string::npos);
  }
  EXPECT_TRUE(deleted);
}

// Signs in through the account page's form.
void sign_in(Program& p, const std::string& email, const std::string& password) {
  p.click(".user-row");
  p.type("[data-login-email]", email);
  p.type("[data-login-password]", password);
  p.click("[data-login-submit]");
  ASSERT_TRUE(p.until("return _appRef.user.loggedIn", 60s));
}

json last_request(const cloud::testing::StandIn& cloud, const std::string& method, const std::string& suffix) {
  json found;
  for (const auto& r : cloud.requests_to(suffix)) {
    if (r.value("method", "") == method) found = r;
  }
  return found;
}

// An encoder log whose lines hold what the diagnostics must not carry.
void log_with_secrets(const fs::path& config) {
  fs::create_directories(config);
  std::ofstream(config / "talvenor_encoder.log")
      << "encoder started for ada@example.test at 10.20.30.40 token=abc123\nframe 1 sent\n";
}

TEST_F(DevicesAccountTest, HelpTicketFromTopicToReplyWithTheDiagnosticsItCarries) {
  cloud.add_user("help@example.test", "pw-help");
  start(log_with_secrets);
  Program& p = *program;
  sign_in(p, "help@example.test", "pw-help");
  p.click(".help-btn");
  ASSERT_TRUE(p.until("return !!document.querySelector('[data-tickets-empty]') &&"
                      " document.querySelector('[data-tickets-empty]').getClientRects().length > 0"));
  p.screenshots("help-home-empty");

  p.click("[data-ticket-new]");
  p.click("[data-ticket-category=bug]");
  EXPECT_EQ(p.text_of("[data-ticket-topic]"), "Bug");
  // Sent with the fields still empty, to see the form refuse it; the cloud must end up with a
  // single ticket, which is checked further down.
  p.click("[data-ticket-send]");
  EXPECT_EQ(p.text_of("[data-ticket-error=subject]"), p.t("help.requiredField"));
  EXPECT_EQ(p.count("[data-ticket-email]"), 0) << "a signed-in user is answered through the account";
  p.type("[data-ticket-field=subject]", "No picture");
  EXPECT_TRUE(p.until("return document.querySelector('[data-ticket-error=subject]').getClientRects().length === 0"))
      << "the corrected field drops its problem";
  p.type("[data-ticket-field=message]", "The screen stays black.");
  p.click("[data-ticket-diag-preview]");
  // The text is filled in after the click, so the wait asks for the encoder log's heading and not
  // just for a visible box.
  ASSERT_TRUE(p.until("const el = document.querySelector('[data-ticket-diag-text]');"
                      " return !!el && el.getClientRects().length > 0 && el.textContent.includes('talvenor_encoder.log (kuyruk)')"));
  const std::string preview = p.text_of("[data-ticket-diag-text]");
  // The marker shows that something was replaced, and the three checks after it that none of the
  // planted values is left.
  EXPECT_NE(preview.find("[GIZLENDI]"), std::string::npos) << preview;
  EXPECT_EQ(preview.find("ada@example.test"), std::string::npos) << preview;
  EXPECT_EQ(preview.find("10.20.30.40"), std::string::npos) << preview;
  EXPECT_EQ(preview.find("abc123"), std::string::npos) << preview;
  p.screenshots("help-new-ticket");
  p.click("[data-ticket-send]");

  ASSERT_TRUE(p.until("return [...document.querySelectorAll('[data-ticket-summary]')].some(e => e.textContent === 'No picture')"));
  const json sent = last_request(cloud, "POST", "/api/customer/v1/ticket");
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent["body"]["category_key"], "bug");
  // Compared as a whole, so a field added to the form's data without being asked for fails here.
  EXPECT_EQ(sent["body"]["form_data"], (json{{"subject", "No picture"}, {"message", "The screen stays black."}}));
  EXPECT_TRUE(sent["body"]["email"].is_null());
  ASSERT_TRUE(sent["body"]["diag_log"].is_string());
  const std::string carried = sent["body"]["diag_log"].get<std::string>();
  // What was sent is checked apart from the preview, so the two cannot differ unnoticed in these
  // points.
  EXPECT_NE(carried.find("frame 1 sent"), std::string::npos) << carried;
  EXPECT_EQ(carried.find("ada@example.test"), std::string::npos) << carried;
  EXPECT_NE(sent["authorization"].get<std::string>().find("Bearer "), std::string::npos);

  // Support answers; the conversation shows both sides and takes a reply.
  const json state = cloud.control("state");
  // Exactly one ticket: the refused attempt with the empty subject must not have made another.
  ASSERT_EQ(state["tickets"].size(), 1u);
  const std::uint64_t id = state["tickets"][0]["item"]["id"].get<std::uint64_t>();
  // The answer is placed before the conversation is opened, so the two messages awaited next are
  // the ticket's own text and this reply.
  cloud.control("admin-reply", {{"id", id}, {"message", "Which version do you run?"}});
  p.click("[data-ticket-row='" + std::to_string(id) + "']");
  ASSERT_TRUE(p.until("return document.querySelectorAll('[data-ticket-message]').length === 2"));
  EXPECT_EQ(p.text_of("[data-ticket-detail-summary]"), "No picture");
  EXPECT_NE(p.text_of(".help-msg-team").find("Which version do you run?"), std::string::npos);
  EXPECT_NE(p.text_of(".help-msg-own").find(p.t("help.you")), std::string::npos);
  p.type("[data-ticket-reply]", "The newest one.");
  p.click("[data-ticket-reply-send]");
  ASSERT_TRUE(p.until("return document.querySelectorAll('[data-ticket-message]').length === 3"));
  const json reply = last_request(cloud, "POST", "/ticket/" + std::to_string(id) + "/reply");
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["body"], (json{{"message", "The newest one."}}));
  EXPECT_EQ(p.script("return document.querySelector('[data-ticket-reply]').value").get<std::string>(), "");
  p.screenshots("help-conversation");

  p.click("[data-help-back]");
  ASSERT_TRUE(p.until("return _appRef.helpView === 'home' && !!document.querySelector('[data-ticket-row]')"));
}

TEST_F(DevicesAccountTest, TheSidebarShowsTheAccountsPicture) {
  const std::uint64_t id = cloud.add_user("picture@example.test", "pw-pic");
  // An 8×8 picture of one colour, (255, 0, 128).
  const json avatar = cloud.control(
      "avatar", {{"user", id},
                 {"content_type", "image/png"},
                 {"base64", "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGP4z9CAFTEMLQkAibNfwVYq284AAAAASUVORK5CYII="}});
  start();
  Program& p = *program;
  sign_in(p, "picture@example.test", "pw-pic");
  // `complete` is also true for an image that failed to load, so the natural width of 8 is what
  // proves that it was decoded.
  ASSERT_TRUE(p.until("const img = document.querySelector('.user-row .avatar img');"
                      " return !!img && img.complete && img.naturalWidth === 8", 60s));
  // The picture is drawn on a canvas and one pixel near its middle is read, which shows the right
  // image and not a placeholder. The fourth number, 255, is full opacity. Reading pixels works
  // only if the image does not taint the canvas, as one from a foreign origin would.
  const json pixel = p.script(
      "const img = document.querySelector('.user-row .avatar img'); const c = document.createElement('canvas');"
      " c.width = 8; c.height = 8; const g = c.getContext('2d'); g.drawImage(img, 0, 0);"
      " return [...g.getImageData(4, 4, 1, 1).data]");
  EXPECT_EQ(pixel, json::array({255, 0, 128, 255}));
  EXPECT_EQ(p.count(".user-row .avatar-initials"), 0);
  const std::string path = avatar["avatar"].get<std::string>().substr(avatar["avatar"].get<std::string>().find("/avatars/"));
  const json fetched = last_request(cloud, "GET", path);
  ASSERT_TRUE(fetched.is_object()) << "the program fetches the picture itself";
  EXPECT_EQ(fetched["authorization"], "") << "the account's token stays with the cloud's API";
  p.screenshots("account-picture");
}

}  // namespace
}  // namespace talvenor
