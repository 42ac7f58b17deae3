// Test scaffolding: an Asio runtime on worker threads, bounded waits and the
// loopback configuration.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "talvenor/webrtc/peer_connection.h"

namespace talvenor::webrtc::testing {

using namespace std::chrono_literals;

class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(ctx_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A value set once from any thread and awaited with a deadline.
template <typename T>
class Latch {
 public:
  void set(T value) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(value);
    cv_.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Waits until `predicate` holds, polling; false after the deadline.
inline bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

// ICE on 127.0.0.1 only, so that test traffic stays on loopback.
inline Configuration loopback_config() {
  Configuration config;
  config.ipv4_only = true;
  config.include_loopback = true;
  config.address_filter = [](const LocalAddress& a) { return a.loopback && a.address == "127.0.0.1"; };
  return config;
}

}  // namespace talvenor::webrtc::testing
