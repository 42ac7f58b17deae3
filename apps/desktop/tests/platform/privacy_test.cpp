// The facts behind the permission rows, on Xvfb and on a private bus.
#include <gtest/gtest.h>

#include "fake_logind.h"
#include "platform/privacy.h"
#include "platform/state.h"
#include "process.h"
#include "x_fixture.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace talvenor::platform {
namespace {

TEST(Privacy, CaptureAndInputFollowTheDisplay) {
  test::Xvfb x;
  EXPECT_TRUE(screen_capture_access(x.name()));
  EXPECT_TRUE(input_synthesis_access(x.name()));
  EXPECT_FALSE(screen_capture_access(":999"));
  EXPECT_FALSE(input_synthesis_access(":999"));
}

// A display number nobody serves: no socket and no lock file.
std::string free_display_name() {
  for (int n = 400 + ::getpid() % 400;; ++n) {
    const std::string number = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + number) && !std::filesystem::exists("/tmp/.X" + number + "-lock"))
      return ":" + number;
  }
}

// A display that comes up later is seen once it is there; after that its
// answers stand without a new connection (the pages ask every few seconds),
// so they are still yes once its server is gone, for as long as the State
// that saw them is in use.
TEST(Privacy, ADisplayIsSeenWhenItComesUpAndThenAnswersWithoutAConnection) {
  State state;
  const std::string name = free_display_name();
  EXPECT_FALSE(screen_capture_access(name));
  EXPECT_FALSE(input_synthesis_access(name));
  {
    test::TempDir home;
    test::Child server("/usr/bin/Xvfb", {name, "-nolisten", "tcp", "-noreset"}, test::base_env(home.path()));
    const auto socket = "/tmp/.X11-unix/X" + name.substr(1);
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(socket));
    EXPECT_TRUE(screen_capture_access(name));
    EXPECT_TRUE(input_synthesis_access(name));
    server.signal(SIGTERM);
    ASSERT_FALSE(server.wait().timed_out);
  }
  EXPECT_TRUE(screen_capture_access(name));
  EXPECT_TRUE(input_synthesis_access(name));
  State fresh;
  EXPECT_FALSE(screen_capture_access(name));
  EXPECT_FALSE(input_synthesis_access(name));
}

// "Unknown" is also what a bus too slow for the bounded question gives, so
// a loaded machine asks again before the answer counts.
std::optional<bool> ask_notifications(const std::string& address) {
  std::optional<bool> answer;
  for (int i = 0; i < 10 && !answer; ++i) answer = notification_permission(address);
  return answer;
}

TEST(Privacy, NotificationsNeedTheirServiceOnTheBus) {
  test::PrivateBus bus;
  EXPECT_EQ(ask_notifications(bus.address()), false);
  {
    // Any owner of the name serves notifications.
    test::FakeLogind service(bus.address(), "org.freedesktop.Notifications");
    EXPECT_EQ(ask_notifications(bus.address()), true);
  }
  test::TempDir dir;
  EXPECT_EQ(notification_permission("unix:path=" + (dir.path() / "none").string()), std::nullopt);
}

}  // namespace
}  // namespace talvenor::platform
