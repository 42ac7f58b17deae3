/*
 * Runs a GLib main loop on its own thread and feeds it closures from other threads. Posted work
 * goes into a mutex-guarded queue, and a single idle source on the context drains that queue on
 * the loop thread; synchronous calls wait on a promise fulfilled by such a closure. Stopping
 * closes the queue first, then quits the loop, whose thread drains what was already accepted
 * before it ends.
 */
#include "glib_loop.h"

#include <deque>
#include <future>
#include <mutex>
#include <utility>

namespace talvenor::webrtc::detail {

// Owned jointly by the object and its thread, so that whichever ends last
// frees the GLib objects.
struct GlibLoop::Shared {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  // True from the moment a dispatch source is due until drain() finds the queue empty. Both
  // changes happen under mu, so work is never queued without a drain to come.
  bool scheduled = false;
  bool stopped = false;

  ~Shared() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs each batch with mu released, so a closure may call post() itself. If A posts B, B lands
  // in the emptied queue while scheduled is still true; no second source is attached and the next
  // pass runs B.
  void drain() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mu);
        if (queue.empty()) {
          scheduled = false;
          return;
        }
        batch.swap(queue);
      }
      for (auto& fn : batch) fn();
    }
  }

  static gboolean dispatch(gpointer self) {
    static_cast<Shared*>(self)->drain();
    return G_SOURCE_REMOVE;
  }
};

namespace {

struct TimeoutData {
  std::function<void()> fn;
};

gboolean run_timeout(gpointer data) {
  static_cast<TimeoutData*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_timeout(gpointer data) { delete static_cast<TimeoutData*>(data); }

}  // namespace

GlibLoop::GlibLoop() : shared_(std::make_shared<Shared>()) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([shared = shared_, &started] {
    g_main_context_push_thread_default(shared->context);
    started.set_value();
    g_main_loop_run(shared->loop);
    // Work posted before stop() still runs, so that nobody waits forever.
    shared->drain();
    g_main_context_pop_thread_default(shared->context);
  });
  // Kept as a copy because thread_ no longer reports this id once joined or detached.
  thread_id_ = thread_.get_id();
  ready.wait();
}

GlibLoop::~GlibLoop() { stop(); }

GMainContext* GlibLoop::context() const { return shared_->context; }

bool GlibLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return false;
    shared_->queue.push_back(std::move(fn));
    if (shared_->scheduled) return true;
    shared_->scheduled = true;
  }
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority; this puts posted work level with ordinary sources,
  // so steady traffic cannot hold it back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &Shared::dispatch, shared_.get(), nullptr);
  g_source_attach(source, shared_->context);
  g_source_unref(source);
  return true;
}

void GlibLoop::run_sync(const std::function<void()>& fn) {
  if (on_loop_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  if (!post([&] {
        fn();
        done.set_value();
      })) {
    // The loop refused the work, so fn has not run; callers notice through values they set
    // beforehand.
    return;
  }
  finished.wait();
}

guint GlibLoop::add_timeout(std::chrono::milliseconds delay, std::function<void()> fn) {
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  // GLib calls free_timeout when the source is destroyed, whether it fired or was cancelled.
  g_source_set_callback(source, &run_timeout, new TimeoutData{std::move(fn)}, &free_timeout);
  guint id = g_source_attach(source, shared_->context);
  g_source_unref(source);
  return id;
}

void GlibLoop::cancel_timeout(guint id) {
  if (id == 0) return;
  GSource* source = g_main_context_find_source_by_id(shared_->context, id);
  if (source) g_source_destroy(source);
}

void GlibLoop::stop() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return;
    shared_->stopped = true;
  }
  g_main_loop_quit(shared_->loop);
  if (!thread_.joinable()) return;
  // A thread cannot join itself. Once detached, it keeps the context alive through its own
  // reference to Shared.
  if (on_loop_thread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace talvenor::webrtc::detail
