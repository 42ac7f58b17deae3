// The portal session's restore token against a stand-in of the desktop
// portal on a private bus, written from the portal's documented interfaces
// (RemoteDesktop and ScreenCast, a Request object and its Response signal
// per call): a portal whose RemoteDesktop interface is version 2 or later is
// asked to persist, gets the kept token offered at the next session and has
// its new token kept 0600; an older one is asked for neither.
#include "bus_name.h"
#include "capture/portal_session.h"
#include "process.h"
#include "talvenor/log/testing.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <expected>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvenor::capture::portal {
namespace {

using namespace std::chrono_literals;

constexpr const char* kXml = R"(
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="AvailableCursorModes" type="u" access="read"/>
  </interface>
</node>)";

// Answers every request at once as a user who shares one monitor would.
class FakePortal {
 public:
  // `answer_start` false: the dialog stays up, nobody answers it.
  FakePortal(const std::string& address, std::uint32_t version, bool answer_start = true)
      : version_(version), answer_start_(answer_start) {
    std::string failure;
    std::atomic<bool> ready{false};
    thread_ = std::thread([&] { serve(address, failure, ready); });
    while (!ready.load()) std::this_thread::sleep_for(2ms);
    if (!failure.empty()) {
      thread_.join();
      throw std::runtime_error(failure);
    }
  }
  ~FakePortal() {
    g_main_context_invoke(context_, &FakePortal::quit, loop_);
    thread_.join();
  }

  // What the last SelectDevices carried.
  std::optional<std::uint32_t> persist_mode() const {
    std::lock_guard lock(mutex_);
    return persist_mode_;
  }
  std::optional<std::string> offered_token() const {
    std::lock_guard lock(mutex_);
    return offered_token_;
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  // The request path of the last Start, and whom it answers.
  std::pair<std::string, std::string> start_request() const {
    std::lock_guard lock(mutex_);
    return {start_path_, start_sender_};
  }

 private:
  struct Pending {
    GDBusConnection* bus;
    std::string destination, path;
    GVariant* results;
  };

  static gboolean respond(gpointer data) {
    auto* p = static_cast<Pending*>(data);
    g_dbus_connection_emit_signal(p->bus, p->destination.c_str(), p->path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(u@a{sv})", 0u, p->results), nullptr);
    delete p;
    return G_SOURCE_REMOVE;
  }

  static std::string sender_part(const gchar* sender) {
    std::string s = sender + 1;
    for (char& c : s) {
      if (c == '.') c = '_';
    }
    return s;
  }

  static void call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakePortal*>(self_ptr);
    GVariant* options = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_part(sender) + "/" + token;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    const std::string m = method;
    if (m == "CreateSession") {
      const gchar* session = "s";
      g_variant_lookup(options, "session_handle_token", "&s", &session);
      const std::string handle = "/org/freedesktop/portal/desktop/session/" + sender_part(sender) + "/" + session;
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(handle.c_str()));
    } else if (m == "SelectDevices") {
      std::lock_guard lock(self->mutex_);
      std::uint32_t mode = 0;
      self->persist_mode_ = g_variant_lookup(options, "persist_mode", "u", &mode) ? std::optional(mode) : std::nullopt;
      const gchar* offered = nullptr;
      self->offered_token_ =
          g_variant_lookup(options, "restore_token", "&s", &offered) ? std::optional<std::string>(offered) : std::nullopt;
    } else if (m == "Start") {
      int n = 0;
      {
        std::lock_guard lock(self->mutex_);
        n = ++self->starts_;
        self->start_path_ = path;
        self->start_sender_ = sender;
      }
      if (!self->answer_start_) {
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        return;
      }
      g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(3));
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", 0, 0));
      g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", 800, 600));
      GVariantBuilder streams;
      g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
      g_variant_builder_add(&streams, "(ua{sv})", 40u + n, &props);
      g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
      const std::string restore = "secret-token-" + std::to_string(n);
      g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(restore.c_str()));
    }
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    // The answer follows the call's reply, as the user's click would.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, &FakePortal::respond,
                          new Pending{bus, sender, path, g_variant_ref_sink(g_variant_builder_end(&results))}, nullptr);
    g_source_attach(idle, self->context_);
    g_source_unref(idle);
  }

  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer self) {
    if (g_strcmp0(name, "version") == 0) return g_variant_new_uint32(static_cast<FakePortal*>(self)->version_);
    return g_variant_new_uint32(7);
  }

  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  void serve(const std::string& address, std::string& failure, std::atomic<bool>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&FakePortal::call, &FakePortal::get, nullptr, {}};
    if (!bus || !info) {
      failure = error ? error->message : "no bus";
    } else {
      for (int i = 0; info->interfaces[i]; ++i) {
        g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[i], &vtable, this,
                                          nullptr, nullptr);
      }
      if (!test::own_bus_name(bus, "org.freedesktop.portal.Desktop")) failure = "the portal's name is taken";
    }
    g_clear_error(&error);
    ready = true;
    if (failure.empty()) g_main_loop_run(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::uint32_t version_;
  bool answer_start_;
  std::string start_path_, start_sender_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> persist_mode_;
  std::optional<std::string> offered_token_;
  int starts_ = 0;
};

std::optional<std::string> read_token(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(PortalSession, TheRestoreTokenIsAskedForKeptPrivateAndOfferedOnlyWherePortalsPersist) {
  struct Case {
    std::uint32_t version;
    bool persists;
  };
  for (const Case c : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.version);
    log::testing::CaptureLogs logs("debug");
    test::PrivateBus bus;
    FakePortal portal(bus.address(), c.version);
    test::TempDir home;
    const auto token_file = home.path() / "config" / "token";
    auto session = RemoteDesktopSession::create({.bus_address = bus.address(), .token_file = token_file});
    EXPECT_EQ(session->grant(), Grant::Unknown);

    ASSERT_TRUE(session->ensure_started(10s));
    EXPECT_EQ(session->grant(), Grant::Granted);
    EXPECT_EQ(session->input_grant(), Grant::Granted);
    ASSERT_EQ(session->streams().size(), 1u);
    EXPECT_EQ(session->streams()[0].stable_id, "monitor@0,0");
    EXPECT_EQ(portal.offered_token(), std::nullopt);
    if (c.persists) {
      EXPECT_EQ(portal.persist_mode(), 2u);
      EXPECT_EQ(read_token(token_file), "secret-token-1");
      struct stat st {};
      ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(portal.persist_mode(), std::nullopt);
      EXPECT_FALSE(std::filesystem::exists(token_file));
    }

    // The next session (the next start of the program) offers what was kept.
    session->close();
    EXPECT_EQ(session->grant(), Grant::Unknown);
    const auto first_node = 41u;
    ASSERT_TRUE(session->ensure_started(10s));
    EXPECT_EQ(portal.starts(), 2);
    EXPECT_NE(session->streams().at(0).node_id, first_node);
    EXPECT_EQ(session->streams().at(0).stable_id, "monitor@0,0") << "a monitor keeps its id across sessions";
    if (c.persists) {
      EXPECT_EQ(portal.offered_token(), "secret-token-1");
      EXPECT_EQ(read_token(token_file), "secret-token-2");
    } else {
      EXPECT_EQ(portal.offered_token(), std::nullopt);
    }
    EXPECT_FALSE(logs.contains("secret-token")) << "the token is never logged";
    session->shutdown();
  }
}

// Another program on the bus answers the dialog in the user's place: the
// forged answer is dropped and the session waits for the portal's own.
TEST(PortalSession, AnAnswerFromAnyoneButThePortalIsIgnored) {
  test::PrivateBus bus;
  FakePortal portal(bus.address(), 1, /*answer_start=*/false);
  auto session = RemoteDesktopSession::create({.bus_address = bus.address(), .token_file = {}});
  std::expected<void, std::string> started;
  std::thread asking([&] { started = session->ensure_started(3s); });
  for (int i = 0; i < 300 && portal.start_request().first.empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto [path, sender] = portal.start_request();
  ASSERT_FALSE(path.empty());

  GError* error = nullptr;
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(other) << error->message;
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  GVariantBuilder streams;
  g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&streams, "(ua{sv})", 99u, &props);
  g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
  g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(3));
  EXPECT_TRUE(g_dbus_connection_emit_signal(other, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                                            "Response", g_variant_new("(ua{sv})", 0u, &results), nullptr));
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  asking.join();
  EXPECT_FALSE(started);
  EXPECT_NE(session->grant(), Grant::Granted);
  EXPECT_TRUE(session->streams().empty());
  g_object_unref(other);
  session->shutdown();
}

}  // namespace
}  // namespace talvenor::capture::portal
