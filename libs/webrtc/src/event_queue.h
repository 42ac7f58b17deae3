// Delivers events to user code on the application's executor, one at a time
// and in the order they were raised, whatever thread raised them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "talvenor/log/log.h"

namespace talvenor::webrtc::detail {

class EventQueue {
 public:
  explicit EventQueue(boost::asio::any_io_executor executor)
      : strand_(boost::asio::make_strand(std::move(executor))), gate_(std::make_shared<Gate>()) {}

  template <typename Fn>
  void post(Fn&& fn) {
    boost::asio::post(strand_, [gate = gate_, fn = std::forward<Fn>(fn)]() mutable {
      {
        std::lock_guard lock(gate->mu);
        if (gate->shut) return;
        ++gate->running;
      }
      Running done{*gate};
      try {
        fn();
      } catch (const std::exception& e) {
        TLOG_TARGET("talvenor_webrtc::events");
        LOG_ERROR("[WebRTC] event handler threw: {}", e.what());
      }
    });
  }

  // The owner is going away and its handlers may capture objects that die
  // with it: events not yet started are dropped from here on.
  void stop_delivery() {
    std::lock_guard lock(gate_->mu);
    gate_->shut = true;
  }
  // Waits for a handler that is still running on another thread. Inside a
  // handler (the owner released from its own event) there is nothing to
  // wait for: the strand runs one handler at a time.
  void wait_idle() {
    std::unique_lock lock(gate_->mu);
    if (strand_.running_in_this_thread()) return;
    gate_->idle.wait(lock, [&] { return gate_->running == 0; });
  }

  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable idle;
    bool shut = false;
    int running = 0;
  };
  struct Running {
    Gate& gate;
    ~Running() {
      std::lock_guard lock(gate.mu);
      --gate.running;
      gate.idle.notify_all();
    }
  };

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace talvenor::webrtc::detail
