// The headless Wayland desktop that the Wayland suites stand on: the portal's
// dialog is answered as a user would, and a native window gets the input a
// granted session sends.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include "wayland_desktop.h"

namespace talvenor::test {
namespace {

using namespace std::chrono_literals;

// A bare client of the desktop portal's RemoteDesktop interface, the way any
// program asks for a session: one connection, a Request object per call.
class PortalClient {
 public:
  explicit PortalClient(const std::string& bus_address) : context_(g_main_context_new()) {
    // GDBus delivers signals to the main context that is the thread's default when they are
    // subscribed to. With a context of its own the client can run it by hand in request(), and
    // needs no main loop elsewhere.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_main_context_pop_thread_default(context_);
    if (bus_ == nullptr) throw std::runtime_error(error->message);
    // The portal puts the caller's bus name into request paths, without the leading colon and with
    // underscores for dots: ":1.42" becomes "1_42".
    sender_ = g_dbus_connection_get_unique_name(bus_) + 1;
    for (char& c : sender_) {
      if (c == '.') c = '_';
    }
  }
  ~PortalClient() {
    g_object_unref(bus_);
    g_main_context_unref(context_);
  }

  struct Response {
    // The initial 99 is no portal code, so it means that no answer came before the deadline.
    guint32 code = 99;  // 0 granted, 1 cancelled by the user, 2 other
    // Stays null until an answer arrives; from then on it is a reference that the receiver has to
    // release.
    GVariant* results = nullptr;
  };

  // CreateSession, SelectDevices (keyboard and pointer), SelectSources (every
  // monitor) and Start, whose answer waits for the user.
  Response start_session(std::chrono::milliseconds deadline) {
    // The deadline applies to each of the four requests separately, so the whole sequence can take
    // longer than the value passed in. A code other than 0 ends it at once, since the later steps
    // need the session this one creates.
    Response r = request("org.freedesktop.portal.RemoteDesktop", "CreateSession", nullptr, deadline);
    if (r.code != 0) return r;
    const char* handle = nullptr;
    g_variant_lookup(r.results, "session_handle", "&s", &handle);
    // The lookup with "&s" only borrows the text from the results, so it is copied before r is
    // overwritten by the next step.
    session_ = handle != nullptr ? handle : "";
    r = request("org.freedesktop.portal.RemoteDesktop", "SelectDevices", [](GVariantBuilder* b) {
      // A bit mask: 1 for the keyboard plus 2 for the pointer.
      g_variant_builder_add(b, "{sv}", "types", g_variant_new_uint32(3));
    }, deadline);
    if (r.code != 0) return r;
    // The sources are chosen through the ScreenCast interface but on the same session. That is
    // what makes Start return streams, whose node ids absolute pointer motion needs.
    r = request("org.freedesktop.portal.ScreenCast", "SelectSources", [](GVariantBuilder* b) {
      g_variant_builder_add(b, "{sv}", "types", g_variant_new_uint32(1));
      g_variant_builder_add(b, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    }, deadline);
    if (r.code != 0) return r;
    return request("org.freedesktop.portal.RemoteDesktop", "Start", nullptr, deadline);
  }

  // The Notify methods have no Request object: the method's own return is the whole answer, and an
  // error becomes an exception that names the method.
  void call(const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.RemoteDesktop", method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (r == nullptr) {
      const std::string why = error->message;
      g_clear_error(&error);
      throw std::runtime_error(std::string(method) + ": " + why);
    }
    g_variant_unref(r);
  }
  const std::string& session() const { return session_; }

 private:
  Response request(const char* iface, const char* method, void (*options)(GVariantBuilder*),
                   std::chrono::milliseconds deadline) {
    // A new number per request gives each one its own path, so a late answer to an earlier request
    // cannot be taken for this one's. The first request of "1_42" listens on .../request/1_42/t1.
    const std::string token = "t" + std::to_string(++serial_);
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_ + "/" + token;
    Response got;
    bool answered = false;
    // The handler writes through pointers into this stack frame, so the subscription has to be
    // removed on both ways out, the throwing one included.
    struct Sink {
      Response* r;
      bool* answered;
    } sink{&got, &answered};
    g_main_context_push_thread_default(context_);
    // Subscribing comes before the call. The path can be worked out from the token, and a Response
    // sent right after the call would be lost if listening began only once the call had returned.
    const guint sub = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          auto* s = static_cast<Sink*>(data);
          g_variant_get(params, "(u@a{sv})", &s->r->code, &s->r->results);
          *s->answered = true;
        },
        &sink, nullptr);
    g_main_context_pop_thread_default(context_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (std::string(method) == "CreateSession") {
      g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string("s1"));
    }
    if (options != nullptr) options(&b);
    // The three argument shapes differ: CreateSession takes options alone, Start has an extra
    // string for the parent window, and the others take the session and options. g_variant_new
    // uses up the builder.
    GVariant* args = std::string(method) == "CreateSession" ? g_variant_new("(a{sv})", &b)
                     : std::string(method) == "Start" ? g_variant_new("(osa{sv})", session_.c_str(), "", &b)
                                                       : g_variant_new("(oa{sv})", session_.c_str(), &b);
    GError* error = nullptr;
    // This returns as soon as the portal has accepted the request; the user's decision comes later
    // as the signal. The 10 s limit is therefore for acceptance, and deadline is for the answer.
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                              iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                              &error);
    if (r == nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, sub);
      const std::string why = error->message;
      g_clear_error(&error);
      throw std::runtime_error(std::string(method) + ": " + why);
    }
    g_variant_unref(r);
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!answered && std::chrono::steady_clock::now() < end) {
      // The context is polled without blocking, since a blocking iteration with no events could
      // sleep past the deadline.
      if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(5ms);
    }
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    return got;
  }

  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  std::string sender_;
  std::string session_;
  int serial_ = 0;
};

class WaylandDesktopTest : public ::testing::Test {
 protected:
  // gtest calls this once for the suite, so the tests of this fixture share one desktop while
  // opening their own portal connections and windows.
  static void SetUpTestSuite() { desktop_ = new WaylandDesktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  static WaylandDesktop* desktop_;
};
WaylandDesktop* WaylandDesktopTest::desktop_ = nullptr;

// Gives 0 for a null dictionary, a missing key or a value of another type, so a cancelled request
// compares as "no devices".
guint32 lookup_u(GVariant* dict, const char* key) {
  guint32 v = 0;
  if (dict != nullptr) g_variant_lookup(dict, key, "u", &v);
  return v;
}

TEST_F(WaylandDesktopTest, SharedWithInteractionTheSessionsClickReachesTheNativeWindowAtItsPoint) {
  WaylandWindow window(*desktop_, 0xff0000, 0x00ff00);
  EXPECT_EQ(window.width(), 1280u);
  EXPECT_EQ(window.height(), 720u);

  PortalClient portal(desktop_->bus_address());
  // start_session blocks this thread until the dialog is answered, so the user's part has to run
  // on another one. An empty string from it means the dialog was answered without trouble.
  auto answered = std::async(std::launch::async, [&] { return desktop_->answer_dialog(WaylandDesktop::Answer::share); });
  const PortalClient::Response r = portal.start_session(60s);
  EXPECT_EQ(answered.get(), "");
  ASSERT_EQ(r.code, 0u) << desktop_->logs();
  EXPECT_EQ(lookup_u(r.results, "devices") & 3u, 3u) << "keyboard and pointer granted";
  GVariant* streams = g_variant_lookup_value(r.results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  ASSERT_NE(streams, nullptr);
  ASSERT_EQ(g_variant_n_children(streams), 1u);
  guint32 node = 0;
  GVariant* props = nullptr;
  // Each stream is a node id with its properties. The "@" form hands over a reference to the
  // properties, which is released at the end of the test.
  g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
  gint32 w = 0, h = 0;
  ASSERT_TRUE(g_variant_lookup(props, "size", "(ii)", &w, &h));
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);

  GVariantBuilder none;
  // The session's virtual pointer is made at its first event, and the window
  // hears nothing from it until it has bound the new device: the first motion
  // makes it, the second after a moment puts the pointer on the window.
  for (int i = 0; i < 2; ++i) {
    if (i == 1) std::this_thread::sleep_for(500ms);
    // The previous call used the builder up, so it is set up again before each use, also for the
    // button events below.
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    portal.call("NotifyPointerMotionAbsolute",
                g_variant_new("(oa{sv}udd)", portal.session().c_str(), &none, node, 321.0, 123.0));
  }
  for (bool pressed : {true, false}) {
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    portal.call("NotifyPointerButton",
                g_variant_new("(oa{sv}iu)", portal.session().c_str(), &none, 0x110 /* BTN_LEFT */, pressed ? 1u : 0u));
  }
  EXPECT_TRUE(window.wait_for([](const std::vector<WindowEvent>& evs) {
    for (const auto& e : evs) {
      // The window fills the monitor, so stream and window coordinates agree. 321 and 123 lie off
      // the centre and differ, so swapped axes would show. The button goes out as an evdev code
      // and is reported as number 1.
      if (e.kind == "release" && e.fields == std::vector<std::string>{"321", "123", "1"}) return true;
    }
    return false;
  })) << window.describe();
  g_variant_unref(props);
  g_variant_unref(streams);
  g_variant_unref(r.results);
}

TEST_F(WaylandDesktopTest, TheUsersOtherAnswersReachTheAskingProgram) {
  struct Case {
    WaylandDesktop::Answer answer;
    guint32 code;
    guint32 devices;
  };
  // Cancelling gives code 1. Sharing without interaction gives code 0, a success, but grants no
  // devices, so a program must look at the devices and not at the code alone before it sends
  // input.
  for (const Case& c : {Case{WaylandDesktop::Answer::cancel, 1, 0}, Case{WaylandDesktop::Answer::share_view_only, 0, 0}}) {
    PortalClient portal(desktop_->bus_address());
    auto answered = std::async(std::launch::async, [&] { return desktop_->answer_dialog(c.answer); });
    const PortalClient::Response r = portal.start_session(60s);
    EXPECT_EQ(answered.get(), "");
    EXPECT_EQ(r.code, c.code) << desktop_->logs();
    EXPECT_EQ(lookup_u(r.results, "devices"), c.devices);
    if (r.results != nullptr) g_variant_unref(r.results);
  }
}

TEST_F(WaylandDesktopTest, NoDialogIsReportedWithinTheDeadline) {
  // No session was requested, so there is no dialog to answer and the call has to come back with
  // an error text.
  EXPECT_NE(desktop_->answer_dialog(WaylandDesktop::Answer::share, 500ms), "");
}

TEST(WaylandDesktopLifetime, EverythingItStartedEndsWithIt) {
  std::string runtime;
  {
    // This test makes its own desktop, not the suite's, because it has to see it destroyed. The
    // window is declared later and so closes first, while the compositor still runs.
    WaylandDesktop desktop;
    runtime = desktop.runtime_dir().string();
    WaylandWindow window(desktop, 0x000000, 0xffffff);
  }
  // The runtime directory is gone, and nothing that ran with it is left.
  EXPECT_FALSE(std::filesystem::exists(runtime));
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Entries of /proc with purely numeric names are processes; the rest is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The environment block separates its entries with NUL bytes. Including that byte in the
    // search matches the whole value, so a directory whose name merely starts the same is not
    // found. A process whose environment cannot be read gives an empty text and no match.
    EXPECT_EQ(env.find("XDG_RUNTIME_DIR=" + runtime + '\0'), std::string::npos) << "process " << name;
  }
}

}  // namespace
}  // namespace talvenor::test
