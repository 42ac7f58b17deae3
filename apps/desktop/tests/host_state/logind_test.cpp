// "Fully awake" on Linux: logind's PreparingForSleep, asked on a private bus
// where a stand-in for logind answers from a thread of its own.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "power/power.h"
#include "process.h"

namespace talvenor::desktop::power {
namespace {

using namespace std::chrono_literals;

class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    std::promise<std::string> started;
    auto result = started.get_future();
    thread_ = std::thread([this, address, &started] { serve(address, started); });
    const auto failure = result.get();
    if (!failure.empty()) {
      thread_.join();
      throw std::runtime_error(failure);
    }
  }
  ~FakeLogind() {
    g_main_context_invoke(context_, &FakeLogind::quit, loop_);
    thread_.join();
  }

  std::atomic<bool> preparing{false};

 private:
  void serve(const std::string& address, std::promise<std::string>& started) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
      started.set_value(error ? error->message : "no bus");
      g_clear_error(&error);
      g_main_context_pop_thread_default(context_);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<property name='PreparingForSleep' type='b' access='read'/></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{nullptr, &FakeLogind::get_property, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    loop_ = g_main_loop_new(context_, FALSE);
    started.set_value("");
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                gpointer self) {
    return g_variant_new_boolean(static_cast<FakeLogind*>(self)->preparing.load());
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

TEST(LinuxPowerQueries, FullyAwakeUnlessLogindPreparesForSleep) {
  test::PrivateBus bus;
  const std::string& address = bus.address();
  auto queries = linux_queries(address);
  // Nobody owns logind's name yet.
  EXPECT_EQ(queries->fully_awake(), Awake::unknown);

  FakeLogind logind(address);
  EXPECT_EQ(queries->fully_awake(), Awake::yes);
  logind.preparing = true;
  EXPECT_EQ(queries->fully_awake(), Awake::no);
}

}  // namespace
}  // namespace talvenor::desktop::power
