/*
 * Owns worker threads in a list under a mutex; join marks the set as stopping, asks each worker to
 * stop, empties the list and then waits for them.
 */
#include "talvenor/rt/thread_set.h"

namespace talvenor::rt {

void ThreadSet::take_finished_locked(std::list<Worker>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // splice moves the node into out, so the next position is read first.
    auto next = std::next(it);
    if (it->done->load(std::memory_order_acquire)) out.splice(out.end(), workers_, it);
    it = next;
  }
}

void ThreadSet::request_stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& worker : workers_) worker.thread.request_stop();
}

void ThreadSet::join() {
  std::list<Worker> taken;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& worker : workers_) worker.thread.request_stop();
    taken.splice(taken.end(), workers_);
  }
  // Joined without the lock: a worker may still call size() or spawn() on its way out.
  for (auto& worker : taken) {
    // A thread cannot join itself, so a worker that calls join is detached.
    if (worker.thread.get_id() == std::this_thread::get_id()) {
      worker.thread.detach();
    } else if (worker.thread.joinable()) {
      worker.thread.join();
    }
  }
}

std::size_t ThreadSet::size() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

}  // namespace talvenor::rt
