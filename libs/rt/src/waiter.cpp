#include "talvenor/rt/detail/waiter.h"

#include <boost/asio/execution_context.hpp>

#include <random>
#include <unordered_map>
#include <vector>

namespace talvenor::rt::detail {

namespace asio = boost::asio;

// Pending async waits of one execution context. When the context shuts down, the parked
// handlers (and the coroutine frames they own) are destroyed while the context still
// exists, as Asio does for its own operations; otherwise a coroutine parked on a channel
// would keep a work count on a dead scheduler and be woken into it later.
class WaitRegistry {
 public:
  // False once the context is shut down: the caller then keeps the handler parked.
  bool add(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    pending_.emplace(waiter, waiter->weak_from_this());
    return true;
  }

  void remove(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    pending_.erase(waiter);
  }

  void shutdown() {
    std::unordered_map<Waiter*, std::weak_ptr<Waiter>> pending;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      pending.swap(pending_);
    }
    std::vector<Waiter::Completion> doomed;
    for (auto& [raw, weak] : pending) {
      if (auto waiter = weak.lock()) {
        std::lock_guard lock(waiter->mutex_);
        if (waiter->completion_) doomed.push_back(std::move(waiter->completion_));
        waiter->completion_ = nullptr;
        waiter->registry_.reset();
      }
    }
    // Destroyed outside every lock: frame destructors may touch channels and waiters.
    doomed.clear();
  }

 private:
  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> pending_;
};

namespace {

class WaitService : public asio::execution_context::service {
 public:
  using key_type = WaitService;
  static asio::execution_context::id id;

  explicit WaitService(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<WaitRegistry>()) {}

  const std::shared_ptr<WaitRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override { registry_->shutdown(); }

  std::shared_ptr<WaitRegistry> registry_;
};

asio::execution_context::id WaitService::id;

}  // namespace

Waiter::~Waiter() {
  if (registry_) registry_->remove(this);
}

void Waiter::arm(Completion completion, asio::execution_context& context) {
  std::unique_lock lock(mutex_);
  if (woken_) {
    lock.unlock();
    completion(boost::system::error_code{});
    return;
  }
  completion_ = std::move(completion);
  auto registry = asio::use_service<WaitService>(context).registry();
  if (registry->add(this)) registry_ = std::move(registry);
}

Waiter::Completion Waiter::take_locked() {
  Completion completion = std::move(completion_);
  completion_ = nullptr;
  if (registry_) {
    registry_->remove(this);
    registry_.reset();
  }
  return completion;
}

void Waiter::wake() {
  Completion completion;
  {
    std::lock_guard lock(mutex_);
    if (woken_) return;
    woken_ = true;
    completion = take_locked();
    cv_.notify_all();
  }
  if (completion) completion(boost::system::error_code{});
}

void Waiter::cancel() {
  Completion completion;
  {
    std::lock_guard lock(mutex_);
    completion = take_locked();
  }
  if (completion) completion(asio::error::operation_aborted);
}

bool Waiter::woken() const {
  std::lock_guard lock(mutex_);
  return woken_;
}

void Waiter::reset() {
  std::lock_guard lock(mutex_);
  woken_ = false;
}

bool Waiter::wait_blocking(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  if (deadline) return cv_.wait_until(lock, *deadline, [this] { return woken_; });
  cv_.wait(lock, [this] { return woken_; });
  return true;
}

std::size_t select_start(std::size_t count) noexcept {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return count <= 1 ? 0 : static_cast<std::size_t>(engine() % count);
}

}  // namespace talvenor::rt::detail
