// The display kept awake in a Wayland session, where no client may suspend the
// screen saver itself: an idle inhibitor asked of the desktop portal, else of
// org.freedesktop.ScreenSaver, on the session bus.
#include "power/sleep.h"

#include "talvenor/log/log.h"

#include <gio/gio.h>

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

TLOG_TARGET("talvenor_desktop::power");

namespace talvenor::power {
namespace {

constexpr const char* kReason = "Talvenor viewer connected";
constexpr const char* kAppName = "Talvenor";
constexpr std::uint32_t kInhibitIdle = 8;
constexpr int kCallTimeoutMs = 2000;
// A portal whose backend cannot inhibit answers the call and then closes the
// request with a failure response; this long is left for that answer.
constexpr auto kPortalSettle = std::chrono::milliseconds(300);

constexpr int kNoBus = 1;
constexpr int kNothingAnswered = 3;

std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "?";
  g_clear_error(&error);
  return text;
}

class IdleInhibitAssertions final : public DisplayAssertions {
 public:
  explicit IdleInhibitAssertions(std::optional<std::string> bus_address) : bus_address_(std::move(bus_address)) {}
  ~IdleInhibitAssertions() override {
    std::lock_guard lock(mutex_);
    for (auto& [id, held] : held_) release_locked(held);
    if (bus_ != nullptr) g_object_unref(bus_);
    if (context_ != nullptr) g_main_context_unref(context_);
  }

  std::expected<std::uint32_t, int> create() override {
    std::lock_guard lock(mutex_);
    if (!connect_locked()) return std::unexpected(kNoBus);
    Held held;
    if (auto path = portal_inhibit_locked()) {
      held.portal_request = *path;
      LOG_INFO("[Power] ekran uykusu Inhibit portali ile engellendi");
    } else if (auto cookie = screensaver_inhibit_locked()) {
      held.screensaver_cookie = *cookie;
      LOG_INFO("[Power] ekran uykusu org.freedesktop.ScreenSaver ile engellendi");
    } else {
      return std::unexpected(kNothingAnswered);
    }
    if (++next_id_ == 0) ++next_id_;
    held_.emplace(next_id_, std::move(held));
    return next_id_;
  }

  void release(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return;
    release_locked(it->second);
    held_.erase(it);
  }

  std::string failure_text(int code) const override {
    if (code == kNoBus) return "ekran uykusu engellenemedi: oturum veri yolu yok, hicbir sey tutulmuyor";
    return "ekran uykusu engellenemedi: ne Inhibit portali ne org.freedesktop.ScreenSaver yanit verdi, "
           "hicbir sey tutulmuyor";
  }

 private:
  struct Held {
    std::string portal_request;
    std::optional<std::uint32_t> screensaver_cookie;
  };

  bool connect_locked() {
    if (bus_ != nullptr && !g_dbus_connection_is_closed(bus_)) return true;
    if (bus_ != nullptr) g_clear_object(&bus_);
    if (context_ == nullptr) context_ = g_main_context_new();
    // Signals (the portal's response) are delivered to this context alone.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    if (bus_address_) {
      bus_ = g_dbus_connection_new_for_address_sync(
          bus_address_->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    } else {
      char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (address != nullptr) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
      }
    }
    g_main_context_pop_thread_default(context_);
    if (bus_ == nullptr) {
      LOG_WARN("[Power] oturum veri yoluna baglanilamadi: {}", error_text(error));
      return false;
    }
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    return true;
  }

  GVariant* call_locked(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                        const GVariantType* reply, std::string& why) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, dest, path, iface, method, args, reply,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (r == nullptr) why = error_text(error);
    return r;
  }

  std::optional<std::string> portal_inhibit_locked() {
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    const std::string token = fmt::format("talvenor_inhibit{}_{}", static_cast<unsigned>(::getpid()), ++tokens_);
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    struct Answer {
      bool arrived = false;
      std::uint32_t code = 2;
    };
    // The subscription owns its share: a response already queued on the
    // context may still be dispatched after it is dropped.
    auto answer = std::make_shared<Answer>();
    g_main_context_push_thread_default(context_);
    const guint sub = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer a) {
          auto& got = **static_cast<std::shared_ptr<Answer>*>(a);
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
          g_variant_get(params, "(u@a{sv})", &got.code, nullptr);
          got.arrived = true;
        },
        new std::shared_ptr<Answer>(answer), [](gpointer a) { delete static_cast<std::shared_ptr<Answer>*>(a); });
    g_main_context_pop_thread_default(context_);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(kReason));
    std::string why;
    GVariant* r = call_locked("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                              "org.freedesktop.portal.Inhibit", "Inhibit",
                              g_variant_new("(sua{sv})", "", kInhibitIdle, &options), G_VARIANT_TYPE("(o)"), why);
    std::optional<std::string> held;
    if (r != nullptr) {
      const char* handle = nullptr;
      g_variant_get(r, "(&o)", &handle);
      held = handle;
      g_variant_unref(r);
      const auto end = std::chrono::steady_clock::now() + kPortalSettle;
      while (!answer->arrived && std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (answer->arrived && answer->code != 0) {
        LOG_INFO("[Power] Inhibit portali engelleyemedi (yanit {})", answer->code);
        held.reset();
      }
    } else {
      LOG_INFO("[Power] Inhibit portali yok: {}", why);
    }
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    return held;
  }

  std::optional<std::uint32_t> screensaver_inhibit_locked() {
    std::string why;
    GVariant* r = call_locked("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                              "org.freedesktop.ScreenSaver", "Inhibit", g_variant_new("(ss)", kAppName, kReason),
                              G_VARIANT_TYPE("(u)"), why);
    if (r == nullptr) {
      LOG_INFO("[Power] org.freedesktop.ScreenSaver yok: {}", why);
      return std::nullopt;
    }
    std::uint32_t cookie = 0;
    g_variant_get(r, "(u)", &cookie);
    g_variant_unref(r);
    return cookie;
  }

  void release_locked(const Held& held) {
    if (bus_ == nullptr) return;
    std::string why;
    GVariant* r = nullptr;
    if (!held.portal_request.empty()) {
      r = call_locked("org.freedesktop.portal.Desktop", held.portal_request.c_str(), "org.freedesktop.portal.Request",
                      "Close", nullptr, nullptr, why);
    } else if (held.screensaver_cookie) {
      r = call_locked("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                      "UnInhibit", g_variant_new("(u)", *held.screensaver_cookie), nullptr, why);
    }
    if (r != nullptr) {
      g_variant_unref(r);
    } else {
      LOG_WARN("[Power] ekran uykusu engeli birakilamadi: {}", why);
    }
  }

  std::optional<std::string> bus_address_;
  std::mutex mutex_;
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::map<std::uint32_t, Held> held_;
  std::uint32_t next_id_ = 0;
  std::uint64_t tokens_ = 0;
};

}  // namespace

std::shared_ptr<DisplayAssertions> idle_inhibit_display_assertions(std::optional<std::string> bus_address) {
  return std::make_shared<IdleInhibitAssertions>(std::move(bus_address));
}

}  // namespace talvenor::power
