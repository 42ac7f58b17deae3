// The exit sequence's order and deadlines on a manual clock, and the exit
// cause learnt from a logind that speaks on a private bus.
#include "core/startup/exit_cause.h"
#include "core/startup/shutdown.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bus_name.h"
#include "process.h"

namespace talvenor::core::startup {
namespace {

using namespace std::chrono_literals;

TEST(Shutdown, UnacknowledgedExitEndsOneAndAHalfSecondsAfterTheDisconnectReturned) {
  rt::ManualClock clock;
  const rt::TimePoint t0 = clock.now();
  std::vector<std::string> order;
  std::optional<rt::TimePoint> deadline, audio_off;
  ShutdownCalls calls;
  calls.close_native_viewers = [&] { order.push_back("native_viewers"); };
  calls.disconnect_viewers = [&](rt::Duration limit) {
    order.push_back("disconnect");
    EXPECT_EQ(limit, 500ms);
    clock.advance(limit);  // a peer that takes the whole limit
  };
  calls.announce_exit = [&](ExitCause cause) {
    order.push_back("announce " + std::to_string(static_cast<int>(cause)));
    return Announcement{7, 2};
  };
  calls.wait_acks = [&](const Announcement& a, rt::TimePoint until, std::string_view label) {
    order.push_back("wait " + std::string(label));
    EXPECT_EQ(a.generation, 7u);
    deadline = until;
    // The one subscriber never acknowledges: the wait lasts to the deadline.
    while (clock.now() < until) clock.advance(100ms);
  };
  calls.deactivate_audio = [&] {
    order.push_back("audio");
    audio_off = clock.now();
  };
  run_shutdown(calls, kQuitShutdown, clock);
  EXPECT_EQ(order, (std::vector<std::string>{"native_viewers", "disconnect", "announce 1", "wait kapanis", "audio"}));
  ASSERT_TRUE(deadline && audio_off);
  EXPECT_EQ(*deadline - t0, 2000ms);
  EXPECT_EQ(*audio_off - t0, 2000ms);
}

TEST(Shutdown, MissingSubsystemsAreSkippedAndCausesFollowTheQuitReason) {
  rt::ManualClock clock;
  run_shutdown(ShutdownCalls{}, std::nullopt, clock);  // nothing behind any step: returns at once
  EXPECT_EQ(exit_cause(std::nullopt), ExitCause::quit);
  EXPECT_EQ(exit_cause(kQuitShutdown), ExitCause::shutdown);
  EXPECT_EQ(exit_cause(kQuitRestart), ExitCause::restart);
  EXPECT_EQ(exit_cause(0x71756974), ExitCause::quit);  // 'quit'
  for (auto [kind, reason] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"reboot", kQuitRestart}, {"kexec", kQuitRestart}, {"soft-reboot.target", kQuitRestart},
           {"dry-reboot", kQuitRestart}, {"poweroff", kQuitShutdown}, {"halt.target", kQuitShutdown},
           {"", kQuitShutdown}}) {
    EXPECT_EQ(reason_for_shutdown_kind(kind), reason) << kind;
  }
}

// Stands in for logind on a private bus: owns its name, answers
// ScheduledShutdown and sends PrepareForShutdown.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) throw std::runtime_error(error->message);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<property name='ScheduledShutdown' type='(st)' access='read'/>"
        "<signal name='PrepareForShutdown'><arg type='b'/></signal></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{nullptr, &FakeLogind::get_property, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    (void)::talvenor::test::own_bus_name(bus_, "org.freedesktop.login1");
  }
  ~FakeLogind() { g_object_unref(bus_); }

  std::string scheduled;  // the kind ScheduledShutdown reports; empty: none

  void prepare(bool starting) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForShutdown", g_variant_new("(b)", starting), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GError**, gpointer self) {
    return g_variant_new("(st)", static_cast<FakeLogind*>(self)->scheduled.c_str(), guint64{0});
  }
  GDBusConnection* bus_ = nullptr;
};

// Turns the default main context until `done` or the time is up.
bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

TEST(ExitCause, LogindsShutdownSignalAndScheduledKindAreRecorded) {
  test::PrivateBus bus;
  const std::string& address = bus.address();

  FakeLogind logind(address);
  set_quit_reason(std::nullopt);
  install_exit_cause_watch(address);

  // The watch may still be learning who owns logind's name: say it until heard.
  auto announce_until = [&](bool starting, const std::function<bool()>& heard) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!heard()) {
      if (std::chrono::steady_clock::now() > until) return false;
      logind.prepare(starting);
      turn_until(heard, 200ms);
    }
    return true;
  };

  logind.scheduled = "reboot";
  ASSERT_TRUE(announce_until(true, [] { return quit_reason() == kQuitRestart; }));
  EXPECT_EQ(exit_cause(quit_reason()), ExitCause::restart);

  // Called off: an ordinary quit again.
  ASSERT_TRUE(announce_until(false, [] { return !quit_reason(); }));

  // No scheduled kind and no systemd on this bus: a shutdown.
  logind.scheduled.clear();
  ASSERT_TRUE(announce_until(true, [] { return quit_reason().has_value(); }));
  turn_until([] { return false; }, 300ms);  // the follow-up questions find no answer on this bus
  EXPECT_EQ(quit_reason(), kQuitShutdown);

  // Nobody else on the bus may claim a shutdown.
  set_quit_reason(std::nullopt);
  {
    GDBusConnection* other = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(other);
    g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForShutdown", g_variant_new("(b)", TRUE), nullptr);
    g_dbus_connection_flush_sync(other, nullptr, nullptr);
    turn_until([] { return quit_reason().has_value(); }, 500ms);
    g_object_unref(other);
  }
  EXPECT_FALSE(quit_reason());
}

}  // namespace
}  // namespace talvenor::core::startup
