// The facts behind the permission rows, on Xvfb and on a private bus.
#include <gtest/gtest.h>

#include "fake_logind.h"
#include "platform/privacy.h"
#include "process.h"
#include "x_fixture.h"

namespace talvenor::platform {
namespace {

TEST(Privacy, CaptureAndInputFollowTheDisplay) {
  test::Xvfb x;
  EXPECT_TRUE(screen_capture_access(x.name()));
  EXPECT_TRUE(input_synthesis_access(x.name()));
  EXPECT_FALSE(screen_capture_access(":999"));
  EXPECT_FALSE(input_synthesis_access(":999"));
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
