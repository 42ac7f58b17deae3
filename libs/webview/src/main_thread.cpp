// Handing work to the main thread: an idle source on the default main context.
#include "internal.h"

#include "talvenor/log/log.h"

#include <atomic>
#include <exception>

TLOG_TARGET("talvenor_webview");

namespace talvenor::webview {
namespace {

std::atomic<std::thread::id> g_main_thread{};

// Exceptions stop here because they must not unwind through GLib's C frames. G_SOURCE_REMOVE makes
// the job run once.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    LOG_ERROR("[WebView] ana is parcacigi isi hata verdi: {}", e.what());
  } catch (...) {
    LOG_ERROR("[WebView] ana is parcacigi isi bilinmeyen hata verdi");
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// Never runs `fn` inline, even on the main thread. The default priority puts it ahead of idle work
// such as redraws. The source owns the heap copy and frees it through free_posted, whether or not
// it ran.
void post_to_main(std::function<void()> fn) {
  if (!fn) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

namespace detail {

// False on every thread until set_main_thread has run, as a default id matches no running thread.
bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }
void set_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

}  // namespace detail
}  // namespace talvenor::webview
