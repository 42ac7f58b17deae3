// The real executable's mode choice, as a child process with its own HOME.
#include "process.h"
#include "talvenor/built_path.h"
#include "support/display.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace talvenor {
namespace {

using namespace std::chrono_literals;

// Every test of this binary that starts the application shares one private display.
class PrivateDisplay : public ::testing::Environment {
  void SetUp() override { webview::test::display(false); }
};
[[maybe_unused]] const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

TEST(ProcessEntry, ProbeChildUsageErrorExitsTwoWithNothingOnStdout) {
  test::TempDir home;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--encoder-probe"}, {"--encoder-probe", "h264"}, {"--encoder-probe", "jpeg", "x264"},
           {"--encoder-probe", "h264", "vtb"}}) {
    const auto r = test::run_process(TALVENOR_BIN, args, test::base_env(home.path()));
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_EQ(r.err, "kullanim: --encoder-probe <h264|h265> <aday>\n");
    EXPECT_EQ(r.out, "");
  }
  // A child mode never starts the desktop application, so it writes no logs.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".talvenor"));
}

// The desktop application opens its window on a private display.
std::map<std::string, std::string> desktop_env(const std::filesystem::path& home) {
  auto env = test::app_env(home);
  env["DISPLAY"] = webview::test::display(false).name();
  return env;
}

TEST(ProcessEntry, AnythingElseStartsTheDesktopApplication) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--AUDIO-HELPER"}, {"--audio-helper=sck"}, {"/tmp/some file"}, {"x", "--encoder-probe"}}) {
    test::TempDir home;
    test::Child child(TALVENOR_BIN, args, desktop_env(home.path()));
    ASSERT_TRUE(child.wait_for_stderr("basladi", test::kProgramDeadline)) << (args.empty() ? "(none)" : args[0]);
    child.signal(SIGTERM);
    const auto r = child.wait(test::kProgramDeadline);
    EXPECT_EQ(r.exit_code, 0) << test::describe(r);
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".talvenor" / "talvenor.log"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".talvenor" / "device.json"));
  }
}

// An ordinary desktop: the session bus has an accessibility bus, so the
// program follows the text focus on a thread of its own. Quitting still
// ends with status 0 and no panic line.
TEST(ProcessEntry, QuitsCleanlyWhereTheAccessibilityBusAnswers) {
  test::TempDir home;
  test::TempDir runtime_dir;
  test::PrivateBus bus;
  auto env = desktop_env(home.path());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["XDG_RUNTIME_DIR"] = runtime_dir.path().string();
  test::Child launcher("/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"}, env);
  const auto a11y_bus_up = [&] {
    const auto r = test::run_process("/usr/bin/dbus-send",
                                     {"--bus=" + bus.address(), "--print-reply", "--dest=org.freedesktop.DBus",
                                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"},
                                     env, 5s);
    return r.out.find("boolean true") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + test::kProgramDeadline;
  bool up = a11y_bus_up();
  while (!up && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);  // the launcher's start-up poll
    up = a11y_bus_up();
  }
  ASSERT_TRUE(up) << "the accessibility bus did not come up";

  test::Child child(TALVENOR_BIN, {}, env);
  ASSERT_TRUE(child.wait_for_stderr("[MetinOdagi] erisilebilirlik odagi izleniyor", test::kProgramDeadline));
  child.signal(SIGTERM);
  const auto r = child.wait(test::kProgramDeadline);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.signaled) << "signal " << r.term_signal;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("[App] cikis 0"), std::string::npos);
  EXPECT_EQ(r.err.find("[PANIC]"), std::string::npos) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  launcher.signal(SIGTERM);
  (void)launcher.wait(10s);
}

}  // namespace
}  // namespace talvenor

namespace talvenor {
namespace {

TEST(ProcessEntry, ASecondLaunchHandsOverAndTheFirstRevealsItsWindow) {
  test::TempDir home;
  const auto env = desktop_env(home.path());
  test::Child first(TALVENOR_BIN, {}, env);
  ASSERT_TRUE(first.wait_for_stderr("basladi", test::kProgramDeadline));

  const auto bare = test::run_process(TALVENOR_BIN, {}, env, test::kProgramDeadline);
  EXPECT_EQ(bare.exit_code, 0) << bare.err;
  const std::string handed_over = "[TekKopya] ikinci baslatma, ana pencere one getiriliyor (arguman 0)";
  EXPECT_TRUE(first.wait_for_stderr(handed_over, test::kProgramDeadline));

  const auto linked = test::run_process(TALVENOR_BIN, {"talvenor://connect/abc"}, env, test::kProgramDeadline);
  EXPECT_EQ(linked.exit_code, 0) << linked.err;
  EXPECT_EQ(linked.err.find("basladi"), std::string::npos);  // the second copy never starts the app
  EXPECT_TRUE(first.wait_for_stderr("(arguman 1)", test::kProgramDeadline));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(test::kProgramDeadline).exit_code, 0);
}

}  // namespace
}  // namespace talvenor
