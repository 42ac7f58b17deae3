// The module interface's pure rules, the descriptor's JSON form, the marker
// files, and the runtime's settings, events, focus refresh and menus.
#include "../core/fakes.h"
#include "talvenor/built_path.h"
#include "../support/contract_check.h"
#include "base/fs_util.h"
#include "base/paths.h"
#include "commands/command_table.h"
#include "commands/modules_commands.h"
#include "fixture.h"
#include "modules/marker.h"
#include "modules/monitor_control/backend.h"
#include "modules/vpn_module.h"
#include "settings/settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace talvenor::modules::testing {
namespace {

using api::SettingKind;
using T = api::SettingKind::Type;

// Makes a kind of the given type and lets the caller fill in its limits. The callback is tested
// first because calling an empty std::function throws.
SettingKind with(T type, std::function<void(SettingKind&)> set = {}) {
  auto k = SettingKind::of(type);
  if (set) set(k);
  return k;
}

// Each case is a kind, a value and the expected verdict. Nested pairs such as {{"1", 50}} become a
// JSON object, while {"en0", "wlan0.1"} stays an array, so map and list kinds get the shape they
// expect.
TEST(ModuleApi, SettingValidationByKind) {
  const auto num5 = with(T::Number, [](auto& k) { k.min = 5; });
  const auto slider = with(T::Slider, [](auto& k) { k.min = 0; k.max = 100; });
  const auto select = with(T::Select, [](auto& k) { k.options = {"cursor", "all"}; });
  const auto sliders = with(T::SliderList, [](auto& k) { k.min = 5; k.max = 100; });
  // 33 names that would each pass alone, so the number of entries is the one thing that can refuse
  // the list. The object below does the same for sliders, with values inside the limits of 5 to
  // 100.
  json names33 = json::array();
  for (int i = 0; i < 33; ++i) names33.push_back("en" + std::to_string(i));
  json obj33 = json::object();
  for (int i = 0; i < 33; ++i) obj33[std::to_string(i)] = 50;
  // A binding with all four members, which passes under a known action and is refused under
  // "launch". So the name of the action is checked as well as the binding.
  const json binding = {{"code", 145}, {"sys", true}, {"mods", json::array()}, {"name", "F1"}};
  struct Case {
    SettingKind kind;
    json value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {with(T::Text), "x", true},         {with(T::Text), 1, false},
      {with(T::Email), "a.b@c", true},    {with(T::Email), "a@b", false},
      {with(T::Email), "a.b", false},     {with(T::Email), 5, false},
      {with(T::Number), -3.5, true},      {num5, 4.9, false},
      {num5, 5, true},                    {slider, 0, true},
      {slider, 100u, true},               {slider, 100.5, false},
      {slider, "50", false},              {select, "all", true},
      {select, "All", false},             {with(T::Switch), false, true},
      {with(T::Checkbox), 0, false},      {with(T::Button), nullptr, false},
      {with(T::Info), "x", false},        {with(T::SwitchList), true, true},
      {with(T::SwitchList), false, false}, {with(T::SwitchList), json::array(), true},
      {with(T::SwitchList), {"en0", "wlan0.1"}, true}, {with(T::SwitchList), {"0en"}, false},
      {with(T::SwitchList), {"en 0"}, false}, {with(T::SwitchList), {"abcdefghijklmnop"}, false},
      {with(T::SwitchList), names33, false}, {sliders, json::object(), true},
      {sliders, {{"1", 50}}, true},       {sliders, {{"", 50}}, false},
      {sliders, {{"1", "50"}}, false},    {sliders, {{"1", 4}}, false},
      {sliders, obj33, false},            {with(T::HotkeyList), json::object(), true},
      {with(T::HotkeyList), {{"brightnessDown", binding}}, true},
      {with(T::HotkeyList), {{"launch", binding}}, false},
      {with(T::HotkeyList), {{"mute", {{"code", 1}}}}, false},
      // Bindings the key-binding model refuses: an empty or too long name, a
      // system key with modifiers, a modifier twice.
      {with(T::HotkeyList), {{"mute", {{"code", 1}, {"sys", false}, {"mods", json::array()}, {"name", ""}}}}, false},
      {with(T::HotkeyList), {{"mute", {{"code", 1}, {"sys", false}, {"mods", {"ctrl"}}, {"name", std::string(17, 'K')}}}}, false},
      {with(T::HotkeyList), {{"mute", {{"code", 1}, {"sys", true}, {"mods", {"ctrl"}}, {"name", "Mute"}}}}, false},
      {with(T::HotkeyList), {{"mute", {{"code", 1}, {"sys", false}, {"mods", {"ctrl", "ctrl"}}, {"name", "M"}}}}, false},
      {with(T::HotkeyList), {{"mute", {{"code", 1}, {"sys", false}, {"mods", {"ctrl", "alt"}}, {"name", "M"}}}}, true},
  };
  // An index is used so that a failure can name its case, as the kind and the value alone may
  // occur twice.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(api::validate_setting(cases[i].kind, cases[i].value), cases[i].ok)
        << "case " << i << ": " << api::kind_name(cases[i].kind.type) << " " << cases[i].value.dump();
  }
}

TEST(ModuleApi, ErrorCodesActionsTabsAndMerges) {
  using E = api::ModuleError;
  EXPECT_EQ(E::catalog("signature_invalid").code(), "signature_invalid");
  // Codes of the module's own get the prefix "module:", which keeps them apart from the catalog's
  // codes with the same spelling.
  EXPECT_EQ(E::module("admin_canceled").code(), "module:admin_canceled");
  EXPECT_EQ(E::removal_blocked({"a"}).code(), "removal_blocked");
  EXPECT_EQ(E::module("x").debug(), "Module(\"x\")");
  EXPECT_EQ(E::of(E::Kind::SettingsSaveFailed).code(), "settings_save_failed");
  EXPECT_EQ(E::of(E::Kind::SettingsSaveFailed).debug(), "SettingsSaveFailed");
  // The blockers are added for this kind of error; others, like the unknown module below, are sent
  // with the code alone.
  EXPECT_EQ(commands::module_err(E::removal_blocked({"a", "b"})).dump(),
            R"({"blockers":["a","b"],"code":"removal_blocked"})");
  EXPECT_EQ(commands::module_err(E::of(E::Kind::UnknownModule)).dump(), R"({"code":"unknown_module"})");

  using S = views::InstallState;
  // Remove is offered both for an installed module and for a broken one, reset just for a broken
  // one when the flag allows it. While an install is running there are no actions at all, whatever
  // the flag says.
  EXPECT_EQ(api::derive_actions(S::Installed, false), (std::vector<std::string>{"remove"}));
  EXPECT_EQ(api::derive_actions(S::NeedsRepair, false), (std::vector<std::string>{"repair", "remove"}));
  EXPECT_EQ(api::derive_actions(S::NeedsRepair, true), (std::vector<std::string>{"repair", "reset", "remove"}));
  EXPECT_TRUE(api::derive_actions(S::Installing, true).empty());

  // The module's own "settings" tab is there to be discarded. Without settings it disappears, and
  // with settings it is replaced by the standard one with the section "settings", placed after the
  // others.
  std::vector<views::TabDef> tabs = {{"settings", {"x"}}, {"general", {"description"}}};
  EXPECT_EQ(api::arrange_tabs(tabs, false), (std::vector<views::TabDef>{{"general", {"description"}}}));
  EXPECT_EQ(api::arrange_tabs(tabs, true),
            (std::vector<views::TabDef>{{"general", {"description"}}, {"settings", {"settings"}}}));

  auto menu = api::merge_menu({{"vpn", {api::TrayMenuItem{"a", "A", {}, true}}}, {"monitor-control", {}}});
  // A module with an empty menu gets no group, so one entry is left of two.
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].first, "vpn");
  EXPECT_EQ(api::merge_tray({}).to_json().dump(), R"({"color":null,"icon":null,"badges":[],"info":[]})");
  // The last field is the priority. 5 beats 1, so the colour and the icon come from `high` and its
  // info is listed first, although `low` comes first in the input. Badges are not a contest: `low`
  // keeps its badge because `high` has none to add.
  api::TrayContribution low{{{"x", 1}}, "gray", "b1", std::nullopt, 1};
  api::TrayContribution high{{{"y", 2}}, "green", std::nullopt, "ico", 5};
  EXPECT_EQ(api::merge_tray({{"vpn", low}, {"monitor-control", high}}).to_json().dump(),
            R"({"color":"green","icon":"ico","badges":[{"module":"vpn","code":"b1"}],)"
            R"("info":[{"module":"monitor-control","code":"y","value":2},{"module":"vpn","code":"x","value":1}]})");

  // Signed and unsigned integers of the same value are equal, an integer and a floating-point
  // number are not, at the top or inside an object. The library's own == would call 50 and 50.0
  // equal, so it can't replace this function.
  EXPECT_TRUE(api::strict_equal(json(50), json(50u)));
  EXPECT_FALSE(api::strict_equal(json(50), json(50.0)));
  EXPECT_FALSE(api::strict_equal(json{{"a", 1}}, json{{"a", 1.0}}));
}

// Compares exact text, since null and a missing member are different answers to a page. A row
// writes null for `detail` and `kindCode` but leaves out its level, status, keys and notes when
// they are empty.
TEST(ModuleViews, OptionalFieldsAreNullOrLeftOutAsEachRecordSays) {
  views::SettingRow row{"en0", "en0", std::nullopt, std::nullopt, true, {}, {}, {}, {}, {}};
  EXPECT_EQ(views::to_json(row).dump(), R"({"id":"en0","label":"en0","detail":null,"kindCode":null,"on":true})");
  EXPECT_EQ(views::to_json(views::Remedy{views::Remedy::Type::UserAction, {}}).dump(), R"({"type":"userAction"})");
  EXPECT_EQ(views::to_json(views::SettingsPlacement{true, {}}).dump(), R"({"mode":"inline"})");
  EXPECT_EQ(views::to_json(views::Stat::rate_of("r", 1.5)).dump(), R"({"code":"r","type":"rate","value":1.5})");
  EXPECT_EQ(views::to_json(views::TableCell::mono("1.2.3.4")).dump(), R"({"cell":"mono","value":"1.2.3.4"})");
  // JSON has no NaN, so a level that is not a number is written as null.
  EXPECT_EQ(views::to_json(views::SliderView{"volume", std::nanf(""), {}}).dump(),
            R"({"code":"volume","level":null})");
  views::NetMapView map;
  EXPECT_EQ(views::to_json(map).dump(), R"({"guests":[],"shared":[]})");
}

// Every view record filled, each variant of the tagged ones once: the
// descriptor the pages are told to expect is the one written.
TEST(ModuleViews, EveryRecordWritesTheDeclaredDescriptor) {
  using views::TableCell;
  views::ModuleDescriptor d;
  d.key = "vpn";
  d.platforms = {{views::ModuleOs::Linux, true}, {views::ModuleOs::Windows, false}};
  d.install_state = views::InstallState::NeedsRepair;
  d.last_error = "busy";
  // The remedy takes each of its three types once, and the user action also carries its optional
  // argument.
  d.health = {{"a", false, {views::Remedy::Type::SelfRepair, {}}},
              {"b", false, {views::Remedy::Type::UserAction, std::string("network")}},
              {"c", true, {views::Remedy::Type::Reinstall, {}}}};
  d.actions = {"repair", "remove"};
  views::SettingRow row{"k", "Keys", "detail", "hotkey", false, 0.5, "recording", {{"Ctrl", "ctrl"}, {"M", {}}},
                        "duplicate", "other"};
  // The first setting has a filled row. The second has an empty list of rows and a code for that
  // case, so both forms of the optional members are checked.
  d.settings = {{"s", views::Json{{"kind", "sliderList"}, {"min", 0}, {"max", 100}, {"step", 5}, {"unit", "%"}},
                 "displays", true, json::object(), true, std::vector{row}, std::nullopt},
                {"t", views::Json{{"kind", "switchList"}}, std::nullopt, false, true, false, std::vector<views::SettingRow>{},
                 "empty"}};
  d.settings_placement = {true, std::string("audio")};
  d.tabs = {{"general", {"description", "preconditions", "map", "controls"}}};
  d.kunye = {{"version", "1.0"}};
  // One figure of each type, with "rate" as the one that takes a fraction.
  d.stats = views::StatsView{{{"traffic", {views::Stat::bytes("in", 1), views::Stat::rate_of("rate", 1.5),
                                           views::Stat::count("n", 2), views::Stat::duration("up", 3)}}},
                             "noStats"};
  // Covers each type of cell, with notes on a column and on one cell and absent elsewhere, so the
  // optional note is checked both ways.
  d.table = views::TableView{{{"addr", views::CellNote{"why", "info"}}, {"state", {}}},
                             {{"r1",
                               {TableCell::text("x"), TableCell::mono("10.0.0.1", views::CellNote{"nat", "warn"}),
                                TableCell::code("up"), TableCell::badge("ok", "good")},
                               std::string("open")}},
                             "map",
                             "noRows",
                             "alert",
                             true};
  views::MapNet net{"eth0", "wifi", "tip"};
  // The NaN checks that a session with an unknown figure still fits the contract.
  d.map = views::NetMapView{views::MapSession{"host", 1, std::nan(""), true, false, true, false, {net}},
                            {{"guest", true, 1, 2, 3, false}},
                            {net}};
  d.controls = views::ControlsView{{{"dp-1", "Display", "external", "asleep", {{"link", "hdmi"}},
                                     {{"brightness", 0.5f, true}, {"volume", 1.0f, {}}}}}};
  EXPECT_TRUE(test_contract::no_problems(
      test_contract::answer_problems("module_descriptor", json(views::to_json(d)))));

  // And a declared member the module left out is still read as declared.
  views::ModuleDescriptor bare;
  // Everything but the key is left at its default, which tests the optional members from the other
  // side: a descriptor this bare must satisfy the contract too.
  bare.key = "monitor-control";
  EXPECT_TRUE(test_contract::no_problems(
      test_contract::answer_problems("module_descriptor", json(views::to_json(bare)))));
  EXPECT_TRUE(test_contract::no_problems(test_contract::type_problems(
      "TrayView", json(api::merge_tray({{"vpn", api::TrayContribution{{{"x", 1}}, "gray", "b1", "ico", 1}}}).to_json()))));
}

TEST(ModuleMarker, FilesAndTheirFailures) {
  // Works in a directory apart from the real configuration, because the test puts obstacles in the
  // way of the markers. HOME must be set for it.
  const auto dir = std::filesystem::path(std::getenv("HOME")) / "marker-test";
  const auto path = marker::marker_path_in(dir, "monitor-control");
  EXPECT_EQ(path, dir / "modules" / "monitor-control.installed");
  ASSERT_TRUE(marker::write_marker(path));
  // Writing a marker that already exists succeeds, just as removing one that is gone does below,
  // so enabling or disabling twice does no harm.
  ASSERT_TRUE(marker::write_marker(path));
  EXPECT_EQ(*base::read_file(path), "1");
  ASSERT_TRUE(marker::remove_marker(path));
  EXPECT_TRUE(marker::remove_marker(path));  // already gone
  // A directory in the marker's place is not taken for a marker and deleted, even though it is
  // empty. The removal reports an error.
  std::filesystem::create_directories(path);
  EXPECT_EQ(marker::remove_marker(path).error().code(), "module:marker_remove_failed");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A plain file where the directory `modules` has to be makes the write fail without relying on
  // permissions, which would not stop root.
  std::ofstream(dir / "modules") << "file";
  EXPECT_EQ(marker::write_marker(path).error().code(), "module:marker_write_failed");

  // Any regular file counts, whatever it holds; a directory does not.
  const auto real = marker::marker_path_in(base::config_dir(), "monitor-control");
  // Besides testing a directory in the marker's place, this creates the parent directory that the
  // empty file needs a few lines on.
  std::filesystem::create_directories(real);
  EXPECT_FALSE(marker::installed("monitor-control"));
  std::filesystem::remove(real);
  std::ofstream(real) << "";
  EXPECT_TRUE(marker::installed("monitor-control"));
  std::filesystem::remove(real);
  // The same key must give the same object each time and different keys different ones, so callers
  // can share one marker by its address.
  EXPECT_EQ(&marker::shared("a"), &marker::shared("a"));
  EXPECT_NE(&marker::shared("a"), &marker::shared("b"));
}

class Runtime : public ModulesTest {
 protected:
  // Clears the stored settings, the marker and the tunnel, since these could otherwise carry over
  // from one test to the next and change the defaults the tests count on.
  void SetUp() override {
    ModulesTest::SetUp();
    (void)settings::update_settings([](settings::AppSettings& doc) { doc.modules.clear(); });
    (void)marker::disable("monitor-control");
    vpn_module::set_tunnel({});
  }
  // Parses the file anew at each call, so a check sees what is on disk and not what the program
  // holds in memory. A test must have caused a save before it calls this.
  json settings_file() {
    return json::parse(*base::read_file(base::config_dir() / "settings.json"));
  }
};

TEST_F(Runtime, DescriptorsMatchTheirGoldenText) {
  // A fixed machine: no helper installed, one wired and one wireless network.
  vpn_module::Tunnel t;
  // Stands in for the machine's interfaces so that the text is the same everywhere. The third
  // network has no interface name, which puts the optional name into the golden text as well.
  t.local_interfaces = [] {
    return std::vector<vpn_module::SharedNet>{{{{192, 168, 1, 0}, 24}, "eth0", false},
                                              {{{10, 0, 0, 0}, 8}, "wlan0", true},
                                              {{{172, 16, 0, 0}, 12}, std::nullopt, false}};
  };
  vpn_module::set_tunnel(t);
  std::string text;
  for (const auto& d : runtime::list_descriptors()) {
    // The descriptors are written one after the other with a line break between them, so the
    // golden file is a sequence of JSON texts and not one array.
    text += views::to_json(d).dump(2) + "\n";
    EXPECT_TRUE(test_contract::no_problems(
        test_contract::answer_problems("module_descriptor", json(views::to_json(d)))));
  }
  const std::string golden_path = std::string(TALVENOR_GOLDEN_DIR) + "/module_list.json";
  // With the variable set, the file is rewritten before it is read back, so the comparison in that
  // run can't fail on the text. The stream is a temporary and is closed by the end of the
  // statement. Look at the changed file before keeping it.
  if (std::getenv("TALVENOR_WRITE_GOLDEN")) std::ofstream(golden_path) << text;
  std::ifstream golden(golden_path);
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(text, want.str());
}

TEST_F(Runtime, SettingsValidatePersistWithoutDefaultsAndAnnounce) {
  // Three refusals in the order of the checks: the module's key, which is case-sensitive, then the
  // setting's key, then the value. None of them may send an event to the pages.
  EXPECT_EQ(runtime::setting_set("Vpn", "allowInternet", false).error().code(), "unknown_module");
  EXPECT_EQ(runtime::setting_set("vpn", "nope", false).error().code(), "invalid_setting");
  EXPECT_EQ(runtime::setting_set("vpn", "allowInternet", "no").error().code(), "invalid_setting");
  EXPECT_TRUE(pages->of("module:changed").empty());

  auto d = runtime::setting_set("vpn", "allowInternet", false);
  ASSERT_TRUE(d);
  // The file holds just the value that differs from its default. requestInternet is not in it, yet
  // it reads as false below because the default fills in.
  EXPECT_EQ(settings_file()["modules"], json({{"vpn", {{"allowInternet", false}}}}));
  EXPECT_EQ(runtime::setting_value("vpn", "allowInternet"), json(false));
  EXPECT_EQ(runtime::setting_value("vpn", "requestInternet"), json(false));
  EXPECT_EQ(runtime::setting_value("vpn", "nope"), std::nullopt);
  ASSERT_EQ(pages->of("module:changed").size(), 1u);
  // The event carries the same descriptor that the caller gets back, so a page can use either one.
  EXPECT_EQ(pages->of("module:changed")[0], json(views::to_json(*d)));

  ASSERT_TRUE(runtime::setting_set("vpn", "allowInternet", true));  // the default: the entry and the module go
  EXPECT_FALSE(settings_file().contains("modules") && settings_file()["modules"].contains("vpn"));

  // 50.0 is not the default 50 as a JSON value: it is stored.
  ASSERT_TRUE(runtime::setting_set("monitor-control", "brightnessCeiling", json{{"7", 50}}));
  ASSERT_TRUE(runtime::setting_set("monitor-control", "hotkeysEnabled", false));
  auto mc = views::to_json(runtime::build_descriptor(*runtime::find("monitor-control")));
  EXPECT_EQ(mc["settings"][1]["key"], "brightnessTarget");
  EXPECT_EQ(mc["settings"][1]["enabled"], false);  // tied to the switch that is off
  EXPECT_EQ(mc["settings"][3]["enabled"], true);
  ASSERT_TRUE(runtime::settings_reset("monitor-control"));
  // Indexing the parsed temporary gives null if "modules" is gone altogether, and contains() on
  // null is false. The check so holds whether the module's entry or the whole member was removed.
  EXPECT_FALSE(settings_file()["modules"].contains("monitor-control"));
}

// The page's commands when settings.json cannot be written: the error
// reaches the page, and the module, the settings and the pages keep the old
// value.
TEST_F(Runtime, ASettingsSaveThatFailsIsAnErrorAndChangesNothing) {
  rt::Runtime commands_rt{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  core::Dispatcher dispatcher{commands::command_table(), commands_rt.executor(),
                                       std::make_shared<core::test::FakeServices>()};
  const auto call = [&](const std::string& command, const json& args) {
    auto r = core::test::dispatch(dispatcher, command, args);
    EXPECT_TRUE(r.handled) << command;
    // A command without an answer becomes a plain string, on which contains("ok") is false, so it
    // fails the expectation and doesn't throw.
    return r.answer.value_or(json("no answer"));
  };
  const platform::Display display{"7", "", false};
  // Asks for the ceiling the backend works with, 0.4 for a stored 40. This is a separate path from
  // the stored setting, and the test has to see both stay unchanged. The display has no name, so
  // its id "7" is the key.
  const auto ceiling = [&] { return monitor_control::ceiling_of(display, monitors::Control::Brightness); };
  const json stored_ceiling = {{"7", 40}};
  ASSERT_TRUE(call("module_setting_set", {{"key", "monitor-control"}, {"settingKey", "brightnessCeiling"},
                                          {"value", stored_ceiling}})
                  .contains("ok"));
  ASSERT_FLOAT_EQ(ceiling(), 0.4f);
  const json file_before = settings_file();
  pages->clear();

  // Nothing can be written where the temporary must go, not even by root.
  const auto blocker = base::config_dir() / "settings.json.tmp";
  // Saving goes through this temporary name, and a directory there can't be opened as a file for
  // writing.
  ASSERT_TRUE(std::filesystem::create_directory(blocker));
  const json refused = {{"err", {{"code", "settings_save_failed"}}}};
  EXPECT_EQ(call("module_setting_set",
                 {{"key", "monitor-control"}, {"settingKey", "brightnessCeiling"}, {"value", {{"7", 70}}}}),
            refused);
  EXPECT_EQ(call("module_setting_set", {{"key", "monitor-control"}, {"settingKey", "hotkeysEnabled"}, {"value", false}}),
            refused);
  // A reset has to save as well, so it must fail in the same way and leave the stored ceiling in
  // place.
  EXPECT_EQ(call("module_settings_reset", {{"key", "monitor-control"}}), refused);
  std::filesystem::remove(blocker);

  // The refused value was 70. Reading 0.7 here would mean that the ceiling was applied before the
  // save had succeeded.
  EXPECT_FLOAT_EQ(ceiling(), 0.4f);
  EXPECT_EQ(runtime::setting_value("monitor-control", "brightnessCeiling"), stored_ceiling);
  EXPECT_EQ(runtime::setting_value("monitor-control", "hotkeysEnabled"), json(true));
  EXPECT_EQ(settings_file(), file_before);
  EXPECT_TRUE(pages->of("module:changed").empty());
  const auto shown = call("module_descriptor", {{"key", "monitor-control"}});
  EXPECT_EQ(shown["ok"]["settings"][3]["key"], "brightnessCeiling");
  EXPECT_EQ(shown["ok"]["settings"][3]["value"], stored_ceiling);

  // Once the file can be written again the same reset goes through.
  EXPECT_TRUE(call("module_settings_reset", {{"key", "monitor-control"}}).contains("ok"));
  // With the entry gone the display has its full range again, which shows that the reset reached
  // the backend's ceilings as well as the file.
  EXPECT_FLOAT_EQ(ceiling(), 1.0f);
  EXPECT_FALSE(settings_file()["modules"].contains("monitor-control"));
}

TEST_F(Runtime, FocusRefreshIsThrottledAndAnnouncesOnlyHealthChanges) {
  runtime::on_focus();
  // One event for each of the two modules.
  EXPECT_EQ(pages->of("module:changed").size(), 2u);  // first run: nothing recorded before
  pages->clear();
  runtime::on_focus();  // within 2 s
  EXPECT_TRUE(pages->of("module:changed").empty());
  new_run();
  // Building a descriptor records the module's health. Without this loop the refresh would find
  // nothing to compare with and would announce both modules, as in the first run above.
  for (const auto* m : runtime::registry()) (void)runtime::build_descriptor(*m);
  runtime::on_focus();  // same health as recorded
  EXPECT_TRUE(pages->of("module:changed").empty());
}

// Without the program's state each call starts afresh: no throttle is kept.
TEST_F(Runtime, WithoutAStateNothingIsKeptBetweenCalls) {
  state.reset();
  runtime::on_focus();
  // Drops the events of the first call, so the two counted next come from the second alone, which
  // neither the throttle nor a recorded health holds back.
  pages->clear();
  runtime::on_focus();
  EXPECT_EQ(pages->of("module:changed").size(), 2u);
}

TEST_F(Runtime, MenusHealthRefreshAndLookups) {
  EXPECT_TRUE(runtime::merged_menu().empty());
  runtime::dispatch_tray_menu("other", "x");  // only a warning
  // No key means all modules, and the answer keeps the registry's order with "vpn" first. An
  // explicit refresh announces each of them, whether or not its health has changed.
  auto all = runtime::health_refresh(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].key, "vpn");
  EXPECT_EQ(pages->of("module:changed").size(), 2u);
  // The key is spelled with a hyphen, so the underscore form is an unknown module and is not
  // matched loosely.
  EXPECT_EQ(runtime::health_refresh("monitor_control").error().code(), "unknown_module");
  // The action exists for monitor-control, but an action is judged by the module it is sent to,
  // and this one refuses it.
  EXPECT_EQ(runtime::module_action("vpn", "record:mute").error().code(), "unsupported");
  EXPECT_EQ(runtime::settings_reset("nope").error().code(), "unknown_module");
  EXPECT_TRUE(runtime::enabled_module_keys().empty());
  // The marker alone makes the module count as enabled; no installer has run here.
  ASSERT_TRUE(marker::enable("monitor-control"));
  EXPECT_EQ(runtime::enabled_module_keys(), (std::vector<std::string>{"monitor-control"}));
  EXPECT_EQ(runtime::status_values(), json::object());
  EXPECT_EQ(runtime::removal_readiness("vpn")->warnings.size(), 0u);
}

}  // namespace
}  // namespace talvenor::modules::testing
