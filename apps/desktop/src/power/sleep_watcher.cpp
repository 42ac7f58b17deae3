// The system's sleep and wake, heard from logind: a delay inhibitor gives
// the host up to a bounded moment before the system sleeps.
#include "power/sleep.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/thread_set.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <future>
#include <thread>

TLOG_TARGET("talvenor_desktop::power");

namespace talvenor::power {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr int kCallTimeoutMs = 2000;

void run_guarded(const std::function<void()>& work, const char* what) {
  if (!work) return;
  try {
    work();
  } catch (const std::exception& e) {
    LOG_ERROR("[Power] {} basarisiz: {}", what, e.what());
  }
}

}  // namespace

struct SleepWatcher::Impl {
  std::optional<std::string> address;
  SleepHandlers handlers;
  int wait_ms = 1500;
  std::thread thread;
  rt::ThreadSet work;  // the pre-sleep work, which may outlast its wait
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  int inhibitor = -1;

  void take_inhibitor() {
    if (inhibitor >= 0) return;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kLogind, kLogindPath, kLogindManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Talvenor", "Bagli izleyicilere uyku haberi", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (!reply) {
      LOG_WARN("[Power] uyku geciktirme kilidi alinamadi: {}", error ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (fds) {
      inhibitor = g_unix_fd_list_get(fds, index, &error);
      if (inhibitor < 0) {
        LOG_WARN("[Power] uyku geciktirme kilidi okunamadi: {}", error ? error->message : "?");
        g_clear_error(&error);
      }
      g_object_unref(fds);
    }
  }

  void let_go() {
    if (inhibitor < 0) return;
    ::close(inhibitor);
    inhibitor = -1;
  }

  void on_prepare(bool starting) {
    if (!starting) {
      run_guarded(handlers.did_wake, "uyanma isi");
      take_inhibitor();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Its own thread, so that the wait below stays bounded however long the
    // work takes.
    work.spawn("power-presleep", [work = handlers.will_sleep, done] {
      run_guarded(work, "uyku oncesi is");
      done->set_value();
    });
    if (finished.wait_for(std::chrono::milliseconds(wait_ms)) != std::future_status::ready) {
      LOG_WARN("[Power] uyku oncesi is {} ms icinde bitmedi", wait_ms);
    }
    let_go();
    LOG_INFO("[Power] uyku izni verildi");
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = FALSE;
    g_variant_get(parameters, "(b)", &starting);
    static_cast<Impl*>(self)->on_prepare(starting != FALSE);
  }

  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  // On the watcher's thread; "" once it listens, else why not.
  std::string open() {
    GError* error = nullptr;
    bus = address ? g_dbus_connection_new_for_address_sync(
                        address->c_str(),
                        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                        nullptr, nullptr, &error)
                  : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
      std::string why = error ? error->message : "?";
      g_clear_error(&error);
      return why;
    }
    // Only logind itself may announce a sleep.
    g_dbus_connection_signal_subscribe(bus, kLogind, kLogindManager, "PrepareForSleep", kLogindPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, this, nullptr);
    take_inhibitor();
    return "";
  }

  void serve(std::promise<std::string>& started) {
    g_main_context_push_thread_default(context);
    std::string failure = open();
    if (!failure.empty()) {
      g_main_context_pop_thread_default(context);
      started.set_value(failure);
      return;
    }
    started.set_value("");
    g_main_loop_run(loop);
    let_go();
    g_object_unref(bus);
    bus = nullptr;
    g_main_context_pop_thread_default(context);
  }
};

SleepWatcher::SleepWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<SleepWatcher> SleepWatcher::start(std::optional<std::string> bus_address, SleepHandlers handlers,
                                                  int wait_ms) {
  auto impl = std::make_unique<Impl>();
  impl->address = std::move(bus_address);
  impl->handlers = std::move(handlers);
  impl->wait_ms = wait_ms;
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  std::promise<std::string> started;
  auto result = started.get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, &started] { raw->serve(started); });
  const std::string failure = result.get();
  if (!failure.empty()) {
    impl->thread.join();
    g_main_loop_unref(impl->loop);
    g_main_context_unref(impl->context);
    LOG_WARN("[Power] uyku bildirimi kaydi basarisiz: {}", failure);
    return nullptr;
  }
  LOG_INFO("[Power] uyku bildirimi dinleyicisi aktif");
  return std::unique_ptr<SleepWatcher>(new SleepWatcher(std::move(impl)));
}

SleepWatcher::~SleepWatcher() {
  g_main_context_invoke(impl_->context, &Impl::quit, impl_->loop);
  impl_->thread.join();
  impl_->work.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

}  // namespace talvenor::power
