// The commands the application answers itself, through the real dispatcher
// with a recording stand-in for the running application.
#include "fakes.h"

#include "app/os_release.h"
#include "commands/command_table.h"
#include "commands/state.h"
#include "commands/system_info.h"
#include "commands/tray_popup.h"
#include "settings/settings.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace talvenor::commands {
namespace {

using nlohmann::json;
using core::Dispatcher;
using core::test::err_of;
using core::test::ok_of;
namespace test = core::test;

// Each test gets a fresh fixture. Members are destroyed in reverse order, so the dispatcher goes
// first, then the fake, and the runtime whose executor it uses after them.
class AppCommandsTest : public ::testing::Test {
 protected:
  // `label` names the window that the call appears to come from.
  test::Dispatched run(const std::string& command, const json& args, const std::string& label = "main") {
    return test::dispatch(dispatcher, command, args, label);
  }

  State state;  // the pop-up's kept height; outlives the runtime's calls
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<test::FakeServices> fake = std::make_shared<test::FakeServices>();
  Dispatcher dispatcher{command_table(), runtime.executor(), fake};
};

TEST_F(AppCommandsTest, OpenUrlOpensOnlyWebAndMailAddresses) {
  struct Case {
    const char* url;
    const char* refusal;  // "" when it is opened
  };
  // Two refusals are told apart: a well-formed address with another scheme is unsupported, while
  // text that is no complete URL is invalid, such as a bare path, an option-like "--help" or a
  // missing host. The scheme check ignores case.
  const Case cases[] = {
      {"https://example.com/download?x=1", ""},
      {"http://example.com", ""},
      {"HTTPS://example.com/", ""},
      {"mailto:help@example.com", ""},
      {"file:///etc/passwd", "unsupported_scheme"},
      {"javascript:alert(1)", "unsupported_scheme"},
      {"talvenor://pair?code=1", "unsupported_scheme"},
      {"otpauth://totp/x", "unsupported_scheme"},
      {"/etc/passwd", "invalid_url"},
      {"--help", "invalid_url"},
      {"https://exa mple.com", "invalid_url"},
      {"https://", "invalid_url"},
      {"", "invalid_url"},
  };
  for (const auto& c : cases) {
    // The fake collects addresses across calls, so it is emptied for each row.
    fake->opened.clear();
    auto r = run("open_url", {{"url", c.url}});
    SCOPED_TRACE(c.url);
    if (*c.refusal) {
      EXPECT_EQ(r.answer, err_of(c.refusal));
      EXPECT_TRUE(fake->opened.empty());
    } else {
      EXPECT_EQ(r.answer, ok_of(nullptr));
      // The address must arrive exactly as given, so "HTTPS" keeps its capitals.
      EXPECT_EQ(fake->opened, std::vector<std::string>{c.url});
    }
  }
}

// A failed launch goes to the log and the page still gets a null success. Only a bad argument,
// here a missing key, is answered as an error.
TEST_F(AppCommandsTest, OpenUrlAnswersNullWhenTheDesktopCannotOpenIt) {
  log::testing::CaptureLogs logs;
  fake->launch_error = "no handler";
  EXPECT_EQ(run("open_url", {{"url", "https://example.com"}}).answer, ok_of(nullptr));
  EXPECT_TRUE(logs.contains("no handler"));
  EXPECT_EQ(run("open_url", json::object()).answer,
            err_of("invalid args `url` for command open_url: missing required key `url`"));
}

TEST_F(AppCommandsTest, TrayPopupResizeSizesThePopupByTheReportedHeight) {
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // No icon rectangle: the primary monitor's scale, at least 120 high, not moved.
  fake->primary_scale = 2.0;
  EXPECT_EQ(run("tray_popup_resize", {{"height", 50}}).answer, ok_of(nullptr));
  // At scale 2, the 312 units of width become 624 pixels, and the height of 50 is raised to 120
  // before scaling, giving 240.
  EXPECT_EQ(fake->sizes, (Sizes{{624, 240}}));
  fake->primary_scale.reset();
  run("tray_popup_resize", {{"height", 400}});
  run("tray_popup_resize", {{"height", 130.5}});
  // With no known scale, 1 is used. 130.5 rounds up to 131 pixels, but the kept height below stays
  // unrounded.
  EXPECT_EQ(fake->sizes, (Sizes{{624, 240}, {312, 400}, {312, 131}}));
  EXPECT_TRUE(fake->positions.empty());
  EXPECT_EQ(last_content_height(), 130.5);

  // Under a known icon: the frame's height and place, the icon monitor's scale.
  fake->sizes.clear();
  fake->frame = PopupFrame{10.5, -3.5, 700.4, 1.5};
  run("tray_popup_resize", {{"height", 300}});
  // The width is 312 * 1.5 = 468. The height comes from the frame, 700.4 rounded to 700 without
  // scaling, and not from the reported 300.
  EXPECT_EQ(fake->sizes, (Sizes{{468, 700}}));
  // Halves round away from zero on both sides of it: 10.5 gives 11 and -3.5 gives -4.
  EXPECT_EQ(fake->positions, (std::vector<std::pair<std::int32_t, std::int32_t>>{{11, -4}}));

  // No pop-up window: only the height is kept for its next showing.
  fake->sizes.clear();
  fake->popup = false;
  EXPECT_EQ(run("tray_popup_resize", {{"height", 222}}).answer, ok_of(nullptr));
  EXPECT_TRUE(fake->sizes.empty());
  EXPECT_EQ(last_content_height(), 222.0);

  // A height that is no number changes nothing.
  fake->popup = true;
  EXPECT_EQ(run("tray_popup_resize", {{"height", "500"}}).answer,
            err_of("invalid args `height` for command tray_popup_resize: invalid type: string \"500\", expected f64"));
  EXPECT_TRUE(fake->sizes.empty());
  EXPECT_EQ(last_content_height(), 222.0);
}

// Sizes are unsigned, so negative values end at 0, while positions may be negative. Values too
// large for the type stop at its limit, and NaN becomes 0 in both.
TEST(PopupPixels, RoundHalfAwayFromZeroAndClampToTheirRange) {
  EXPECT_EQ(physical_size(2.5), 3u);
  EXPECT_EQ(physical_size(2.49), 2u);
  EXPECT_EQ(physical_size(-2.5), 0u);
  EXPECT_EQ(physical_size(1e20), 4294967295u);
  EXPECT_EQ(physical_size(std::nan("")), 0u);
  EXPECT_EQ(physical_position(-2.5), -3);
  // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be
  // written as one negated int literal.
  EXPECT_EQ(physical_position(-1e20), -2147483647 - 1);
  EXPECT_EQ(physical_position(1e20), 2147483647);
  EXPECT_EQ(physical_position(std::nan("")), 0);
}

TEST_F(AppCommandsTest, SystemInfoAnswersTheFactsWithTheirFallbacks) {
  auto r = run("get_system_info", json::object());
  // The version differs between machines, so the expected value comes from the same function the
  // application provides.
  EXPECT_EQ(r.answer, ok_of({{"os", "linux"}, {"os_version", app::os_version_string()}, {"hostname", "desk-01"},
                             {"ip", "192.168.1.20"}}));
  fake->ipv4.reset();
  fake->host = "Unknown";
  EXPECT_EQ(run("get_system_info", json::object()).answer,
            ok_of({{"os", "linux"},
                   {"os_version", app::os_version_string()},
                   {"hostname", "Unknown"},
                   {"ip", "0.0.0.0"}}));
  // Comparing the dumped text also pins the key order, which the json comparisons above do not
  // check.
  EXPECT_EQ(system_info("12", "h", std::nullopt).dump(),
            R"({"os":"linux","os_version":"12","hostname":"h","ip":"0.0.0.0"})");
}

TEST_F(AppCommandsTest, RestartAppNeverAnswers) {
  // No answer is expected, so the wait is cut to 200 ms to keep the test short. `handled` shows
  // that the command was known and not just ignored.
  auto r = test::dispatch(dispatcher, "restart_app", json::object(), "main", std::chrono::milliseconds(200));
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.answer) << r.answer->dump();
  EXPECT_EQ(fake->restarts, 1);
}

TEST_F(AppCommandsTest, WindowAndExitCommandsReachTheApplication) {
  EXPECT_EQ(run("ui_pong", json::object()).answer, ok_of(nullptr));
  // The label comes from the calling window. The "forged" one in the arguments must have no
  // effect, or one page could answer for another.
  EXPECT_EQ(run("ui_pong", {{"label", "forged"}}, "tray-popup").answer, ok_of(nullptr));
  EXPECT_EQ(fake->pongs, (std::vector<std::string>{"main", "tray-popup"}));

  EXPECT_EQ(run("show_main_window", json::object(), "tray-popup").answer, ok_of(nullptr));
  EXPECT_EQ(fake->reveals, 1);

  EXPECT_EQ(run("quit_app", json::object(), "tray-popup").answer, ok_of(nullptr));
  // One quit with exit code 0.
  EXPECT_EQ(fake->quits, std::vector<int>{0});
}

TEST_F(AppCommandsTest, UiLogWritesThePagesLineUnchanged) {
  log::testing::CaptureLogs logs;
  run("ui_log", {{"message", "[BellekT] cb=12 dom=340"}});
  // An empty message still writes a line, which then holds only the "[UI] " prefix.
  run("ui_log", {{"message", ""}});
  EXPECT_EQ(run("ui_log", {{"msg", "x"}}).answer,
            err_of("invalid args `message` for command ui_log: missing required key `message`"));
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    // Other parts may log during the calls, so only records with this target are compared.
    if (r.target == "talvenor_desktop::ipc") {
      EXPECT_EQ(r.level, log::Level::Info);
      lines.push_back(r.message);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"[UI] [BellekT] cb=12 dom=340", "[UI] "}));
}

// Works on the raw reply text and parses it as ordered_json, because plain json sorts its keys and
// would lose the order under test.
TEST_F(AppCommandsTest, GetSettingsAnswersTheSettingsDocumentInItsFilesOrder) {
  test::Answers answers;
  auto reply = answers.reply();
  ASSERT_TRUE(dispatcher.dispatch({"main", "", "get_settings", "{}"}, reply));
  ASSERT_TRUE(answers.wait());
  // Loaded by the test itself, so the expected document is whatever settings apply where the test
  // runs.
  const auto doc = settings::load_settings();
  const auto expected = settings::to_json(*doc);
  const auto got = nlohmann::ordered_json::parse(answers.text());
  ASSERT_TRUE(got.contains("ok")) << answers.text();
  EXPECT_EQ(got["ok"], expected);
  // Only the top-level keys are listed here, in the order they were written.
  std::vector<std::string> order, expected_order;
  for (const auto& [key, value] : got["ok"].items()) order.push_back(key);
  for (const auto& [key, value] : expected.items()) expected_order.push_back(key);
  EXPECT_EQ(order, expected_order);
  EXPECT_EQ(got["ok"]["deviceName"], doc->device_name);
}

// The expected answer follows the build type of this test, as NDEBUG picks the branch.
TEST_F(AppCommandsTest, IsDebugAnswersFalseInAReleaseBuild) {
  auto r = run("is_debug", json::object());
#ifdef NDEBUG
  EXPECT_EQ(r.answer, ok_of(false));
#else
  EXPECT_EQ(r.answer, ok_of(true));
#endif
}

}  // namespace
}  // namespace talvenor::commands
