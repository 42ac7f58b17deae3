// Notifications through a stand-in notification service on a private session
// bus: what is delivered when, in which language, once per version, and what
// a click on it does.
#include "base/persist.h"
#include "app/app.h"
#include "commands/app_update.h"
#include "core/startup/wiring.h"
#include "notify/notify.h"
#include "bus_name.h"
#include "process.h"
#include "settings/settings.h"
#include "talvenor/log/testing.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace talvenor::notify {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Shown {
  std::uint32_t replaces;
  std::string summary, body;
  std::vector<std::string> actions;
};

// org.freedesktop.Notifications on its own thread and main loop; records
// every Notify call and can send ActionInvoked.
class FakeNotifications {
 public:
  explicit FakeNotifications(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    if (!ready_cv_.wait_for(lock, 20s, [&] { return ready_; }) || !owned_) throw std::runtime_error("no service");
  }
  ~FakeNotifications() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void click(std::uint32_t id) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNotifications*>(self_ptr);
    if (std::string_view(method) != "Notify") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    Shown s{replaces, summary, body, {}};
    const gchar* a = nullptr;
    while (g_variant_iter_next(actions, "&s", &a)) s.actions.emplace_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    std::uint32_t id = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->shown_.push_back(s);
      id = replaces ? replaces : static_cast<std::uint32_t>(self->shown_.size()) + 40;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
    bool owned = false;
    if (connection_) {
      g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      owned = talvenor::test::own_bus_name(connection_, "org.freedesktop.Notifications");
    }
    {
      std::lock_guard lock(mutex_);
      owned_ = owned;
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    if (connection_) g_object_unref(connection_);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false, owned_ = false;
  std::vector<Shown> shown_;
};

class Pages final : public app::AppHandle {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void reveal_main() override { ++reveals; }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  std::atomic<int> reveals{0};
};

bool spin_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    state.emplace();
    testing::set_synchronous(true);
    app::set_handle(pages);
    set_click_routes(core::startup::notification_routes());
    base::persist::remove("notify_last");
    set_language("en");
  }
  void TearDown() override { state.reset(); }
  void set_language(const std::string& lang) {
    ASSERT_TRUE(settings::update_settings([&](settings::AppSettings& s) { s.language = lang; }));
  }

  app::State app_state;
  test::PrivateBus bus;
  std::optional<State> state;  // the connection to `bus` ends with it
  commands::app_update::State updates;
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();
};

TEST_F(Notifications, AnUpdateIsDeliveredOncePerVersionAndOnlyWhileUnfocused) {
  FakeNotifications service(bus.address());
  setup();
  log::testing::CaptureLogs logs;

  // Focused: the pages show it themselves.
  set_window_focused(true);
  EXPECT_FALSE(announce(Notice::update_ready("2.0.0")));
  EXPECT_TRUE(logs.contains("sonuc=uygulama_ici"));
  EXPECT_TRUE(service.shown().empty());
  EXPECT_EQ(last_target("update_ready"), std::nullopt);

  set_window_focused(false);
  EXPECT_TRUE(announce(Notice::update_ready("2.0.0")));
  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Talvenor update is ready");
  EXPECT_EQ(shown[0].body, "Click to install version 2.0.0.");
  EXPECT_EQ(shown[0].actions.front(), "default");
  EXPECT_TRUE(logs.contains("[Notify] tur=update_ready odak=false izin=verildi sonuc=gonderildi"));
  EXPECT_EQ(last_target("update_ready"), "2.0.0");

  EXPECT_TRUE(announce(Notice::update_ready("2.0.0")));
  EXPECT_EQ(service.shown().size(), 1u);
  EXPECT_TRUE(logs.contains("sonuc=zaten_bildirildi"));

  // A newer version replaces the older notification.
  EXPECT_TRUE(announce(Notice::update_ready("2.1.0")));
  shown = service.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].replaces, 41u);
}

TEST_F(Notifications, TextsFollowTheLanguage) {
  FakeNotifications service(bus.address());
  setup();
  set_window_focused(false);
  set_language("de");
  announce(Notice::ticket_reply(std::nullopt, 7));
  set_language("xx");
  announce(Notice::update_ready("3.0"));
  set_language("fr");
  announce(Notice::ticket_reply(std::string("Merci, c'est réglé"), 8));
  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].summary, "Ihre Supportanfrage wurde beantwortet");
  EXPECT_EQ(shown[0].body, "Klicken Sie hier, um die Antwort anzuzeigen.");
  EXPECT_EQ(shown[1].summary, "Talvenor güncellemesi hazır");
  EXPECT_EQ(shown[1].body, "3.0 sürümünü yüklemek için tıkla.");
  EXPECT_EQ(shown[2].summary, "Votre demande d'assistance a reçu une réponse");
  EXPECT_EQ(shown[2].body, "Merci, c'est réglé");
}

TEST_F(Notifications, AClickLeadsToTheUpdatePromptOrTheTicket) {
  FakeNotifications service(bus.address());
  setup();
  set_window_focused(false);
  // An update the pages have not been told to show yet.
  log::testing::CaptureLogs logs;
  announce(Notice::update_ready("2.0.0"));
  service.click(41);
  ASSERT_TRUE(spin_until([&] { return pages->reveals.load() == 1; }));
  EXPECT_TRUE(logs.contains("[Notify] tiklandi tur=update_ready hedef=2.0.0 sonuc=acildi"));

  announce(Notice::ticket_reply(std::nullopt, 12));
  service.click(42);
  ASSERT_TRUE(spin_until([&] {
    auto n = pages->names();
    return std::find(n.begin(), n.end(), "ticket:open") != n.end();
  }));
}

TEST_F(Notifications, TicketTargetsAndUnknownKindsAreChecked) {
  EXPECT_EQ(ticket_id_of("+12"), 12u);
  EXPECT_EQ(ticket_id_of("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"0", "-1", "12a", "", "+", "18446744073709551616", " 12"}) {
    EXPECT_EQ(ticket_id_of(bad), std::nullopt) << bad;
  }
  log::testing::CaptureLogs logs;
  EXPECT_FALSE(on_activated("ticket_reply", "0"));
  EXPECT_FALSE(on_activated("other", "1"));
  EXPECT_EQ(logs.count("sonuc=taninmadi"), 2u);
  EXPECT_EQ(pages->reveals.load(), 0);
}

TEST_F(Notifications, WithoutAServiceOrBusDeliveryFailsAndIsLogged) {
  log::testing::CaptureLogs logs;
  set_window_focused(false);
  // Not set up: no connection yet.
  EXPECT_TRUE(announce(Notice::update_ready("2.0.0")));
  EXPECT_TRUE(logs.contains("sonuc=hata: bildirim merkezi kurulmadi"));
  // A bus without a notification service.
  setup();
  announce(Notice::update_ready("2.0.0"));
  EXPECT_TRUE(logs.contains("izin=yok sonuc=hata: "));
  EXPECT_EQ(last_target("update_ready"), std::nullopt);
}

TEST_F(Notifications, FocusChangesAreLoggedAtMostSixTimesAMinute) {
  const auto minute = [] {
    return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch());
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    state.emplace();  // a new run, whose budget is whole
    log::testing::CaptureLogs logs;
    const auto before = minute();
    set_window_focused(true);  // unchanged: no line
    for (int i = 0; i < 7; ++i) set_window_focused(i % 2 == 0 ? false : true);
    if (minute() != before) continue;  // the budget renewed in between: try again
    EXPECT_EQ(logs.count("[Notify] odak="), 6u);
    return;
  }
  ADD_FAILURE() << "no run within one minute";
}

}  // namespace
}  // namespace talvenor::notify
