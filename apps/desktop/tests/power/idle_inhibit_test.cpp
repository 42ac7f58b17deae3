// The display-sleep guard in a Wayland session: an idle inhibitor through the
// desktop portal (GNOME's backend forwards it to the session manager), else
// through org.freedesktop.ScreenSaver, else a log line that nothing is held.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "fake_inhibitor.h"
#include "power/sleep.h"
#include "power/state.h"
#include "process.h"
#include "talvenor/log/testing.h"
#include "wayland_desktop.h"

namespace talvenor::power {
namespace {

using namespace std::chrono_literals;
using test::FakeInhibitor;

bool one_held(const std::vector<FakeInhibitor::Inhibition>& all) {
  return all.size() == 1 && !all[0].released;
}
bool one_released(const std::vector<FakeInhibitor::Inhibition>& all) {
  return all.size() == 1 && all[0].released;
}

// The session manager must be there when the portal's GNOME backend starts,
// as it is on a GNOME desktop; a headless compositor runs none.
TEST(IdleInhibit, ThroughThePortalTheSessionManagerHoldsAnIdleInhibitorWhileSessionsLive) {
  std::optional<FakeInhibitor> manager;
  test::WaylandDesktop desktop({test::MonitorSize{}}, [&](const std::string& bus) {
    manager.emplace(bus, FakeInhibitor::Kind::SessionManager);
  });
  State state;
  install_display_assertions(idle_inhibit_display_assertions(desktop.bus_address()));
  log::testing::CaptureLogs logs;
  {
    auto first = SleepGuard::acquire();
    auto second = SleepGuard::acquire();
    ASSERT_TRUE(manager->wait_for(one_held)) << desktop.logs();
    const auto in = manager->inhibitions().front();
    EXPECT_EQ(in.reason, "Talvenor viewer connected");
    EXPECT_NE(in.flags & 8u, 0u) << "idle";
    EXPECT_NE(assertion_id(), 0u);
    EXPECT_EQ(logs.count("[Power] ekran uykusu Inhibit portali ile engellendi"), 1u);
  }
  EXPECT_TRUE(manager->wait_for(one_released)) << desktop.logs();
  EXPECT_EQ(assertion_id(), 0u);
}

// Without a portal the screen saver's own interface holds it; a Wayland
// session picks this kind of guard by itself.
TEST(IdleInhibit, WithoutAPortalTheScreenSaverHoldsItAndAWaylandSessionChoosesThisGuard) {
  test::PrivateBus bus;
  FakeInhibitor saver(bus.address(), FakeInhibitor::Kind::ScreenSaver);
  const char* saved_type = std::getenv("XDG_SESSION_TYPE");
  const std::optional<std::string> had_type = saved_type ? std::optional<std::string>(saved_type) : std::nullopt;
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> had_bus = saved_bus ? std::optional<std::string>(saved_bus) : std::nullopt;
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  {
    State state;  // nothing installed: the session's kind decides
    {
      auto guard = SleepGuard::acquire();
      ASSERT_TRUE(saver.wait_for(one_held));
      EXPECT_EQ(saver.inhibitions().front().app, "Talvenor");
      EXPECT_EQ(saver.inhibitions().front().reason, "Talvenor viewer connected");
    }
    EXPECT_TRUE(saver.wait_for(one_released));
  }
  had_type ? (void)::setenv("XDG_SESSION_TYPE", had_type->c_str(), 1) : (void)::unsetenv("XDG_SESSION_TYPE");
  had_bus ? (void)::setenv("DBUS_SESSION_BUS_ADDRESS", had_bus->c_str(), 1)
          : (void)::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(IdleInhibit, WhereNeitherAnswersTheGuardSaysItHoldsNothingAndStillCounts) {
  test::PrivateBus bus;
  State state;
  install_display_assertions(idle_inhibit_display_assertions(bus.address()));
  log::testing::CaptureLogs logs;
  {
    auto guard = SleepGuard::acquire();
    EXPECT_EQ(active_guards(), 1u);
    EXPECT_EQ(assertion_id(), 0u);
  }
  EXPECT_EQ(logs.count("[Power] ekran uykusu engellenemedi: ne Inhibit portali ne org.freedesktop.ScreenSaver "
                       "yanit verdi, hicbir sey tutulmuyor"),
            1u);
  EXPECT_EQ(active_guards(), 0u);
}

}  // namespace
}  // namespace talvenor::power
