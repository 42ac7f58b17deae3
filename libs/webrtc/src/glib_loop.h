// A GLib main context served by a thread of its own. libnice and the
// transports above it run their protocol work here.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace talvenor::webrtc::detail {

class GlibLoop {
 public:
  GlibLoop();
  // May run on the loop thread itself: the thread then ends on its own.
  ~GlibLoop();
  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

  GMainContext* context() const;
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Runs `fn` on the loop thread, after the work posted before it.
  // False when the loop has stopped and `fn` will not run.
  bool post(std::function<void()> fn);
  // Runs `fn` on the loop thread and waits for it; inline when already there.
  void run_sync(const std::function<void()>& fn);
  // Calls `fn` on the loop thread after `delay`; the returned id cancels it.
  guint add_timeout(std::chrono::milliseconds delay, std::function<void()> fn);
  void cancel_timeout(guint id);

  // Ends the thread after the posted work; safe to call twice.
  void stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace talvenor::webrtc::detail
