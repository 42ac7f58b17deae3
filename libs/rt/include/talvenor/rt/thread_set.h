// An owned set of per-operation threads (one per probe, per connection, per
// transfer): finished ones are joined as new ones start, the rest when the
// owner stops the set or drops it. Free of Asio, like thread.h.
#pragma once

#include "talvenor/rt/thread.h"

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace talvenor::rt {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { join(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Starts fn() or fn(stop_token) on a named thread of the set, as spawn_thread does.
  // false, with nothing started, once the set is stopping; std::system_error when no
  // thread can be made.
  template <typename F>
  bool spawn(std::string name, F&& fn) {
    std::list<Worker> finished;
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    take_finished_locked(finished);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto& worker = workers_.emplace_back(Worker{{}, done});
    try {
      worker.thread = spawn_thread(
          std::move(name), [fn = std::forward<F>(fn), done = std::move(done)](std::stop_token stop) mutable {
            // Set even when fn throws, and only once what fn holds is gone:
            // a reap then never waits on a capture's destructor.
            struct Mark {
              std::atomic<bool>& done;
              ~Mark() { done.store(true, std::memory_order_release); }
            } mark{*done};
            auto body = std::move(fn);
            if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
              body(std::move(stop));
            } else {
              body();
            }
          });
    } catch (...) {
      workers_.pop_back();
      throw;
    }
    return true;
  }

  // Every worker's stop token is signalled (its stop callbacks run here) and no new
  // worker starts; returns at once.
  void request_stop();

  // request_stop(), then joins every worker. A worker that drops the last owner of
  // its own set is not joined by itself: it is already on its way out.
  void join();

  // Workers started and not reaped yet (finished ones count until the next spawn).
  std::size_t size() const;

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Moves finished workers to `out`, which joins them when it goes.
  void take_finished_locked(std::list<Worker>& out);

  mutable std::mutex mutex_;
  std::list<Worker> workers_;
  bool stopping_ = false;
};

}  // namespace talvenor::rt
