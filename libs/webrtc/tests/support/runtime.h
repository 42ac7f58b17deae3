// Test scaffolding: an Asio runtime on worker threads, bounded waits, and two
// peer connections wired to each other in-process.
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

// Carries candidates of one side to the other, holding them until the other
// side has a remote description, as a signaling server would.
class CandidateLink {
 public:
  explicit CandidateLink(std::shared_ptr<PeerConnection> to) : to_(std::move(to)) {}
  void deliver(const IceCandidateInit& c) {
    std::lock_guard lock(mu_);
    if (ready_) {
      (void)to_->add_ice_candidate(c);
    } else {
      pending_.push_back(c);
    }
  }
  void ready() {
    std::lock_guard lock(mu_);
    ready_ = true;
    for (const auto& c : pending_) (void)to_->add_ice_candidate(c);
    pending_.clear();
  }

 private:
  std::shared_ptr<PeerConnection> to_;
  std::mutex mu_;
  bool ready_ = false;
  std::vector<IceCandidateInit> pending_;
};

struct Pair {
  std::shared_ptr<PeerConnection> a;
  std::shared_ptr<PeerConnection> b;
  std::shared_ptr<CandidateLink> to_a;
  std::shared_ptr<CandidateLink> to_b;
  Latch<bool> a_connected;
  Latch<bool> b_connected;
  std::mutex mu;
  std::vector<PeerConnectionState> a_states;
  std::vector<PeerConnectionState> b_states;
};

// Creates two connections and installs the candidate and state handlers.
// `tweak_answer` may change the answer text before `a` applies it.
inline std::unique_ptr<Pair> make_pair(Runtime& rt, Configuration ca = loopback_config(),
                                       Configuration cb = loopback_config()) {
  auto pair = std::make_unique<Pair>();
  pair->a = PeerConnection::create(rt.executor(), std::move(ca)).value();
  pair->b = PeerConnection::create(rt.executor(), std::move(cb)).value();
  pair->to_a = std::make_shared<CandidateLink>(pair->a);
  pair->to_b = std::make_shared<CandidateLink>(pair->b);
  auto* p = pair.get();
  pair->a->on_ice_candidate([link = pair->to_b](std::optional<IceCandidateInit> c) {
    if (c) link->deliver(*c);
  });
  pair->b->on_ice_candidate([link = pair->to_a](std::optional<IceCandidateInit> c) {
    if (c) link->deliver(*c);
  });
  pair->a->on_connection_state_change([p](PeerConnectionState s) {
    std::lock_guard lock(p->mu);
    p->a_states.push_back(s);
    if (s == PeerConnectionState::connected) p->a_connected.set(true);
    if (s == PeerConnectionState::failed || s == PeerConnectionState::closed) p->a_connected.set(false);
  });
  pair->b->on_connection_state_change([p](PeerConnectionState s) {
    std::lock_guard lock(p->mu);
    p->b_states.push_back(s);
    if (s == PeerConnectionState::connected) p->b_connected.set(true);
    if (s == PeerConnectionState::failed || s == PeerConnectionState::closed) p->b_connected.set(false);
  });
  return pair;
}

// One offer/answer round from a to b; returns the first error text, if any.
inline std::optional<std::string> negotiate(Pair& pair,
                                            const std::function<void(std::string&)>& tweak_answer = nullptr) {
  auto offer = pair.a->create_offer();
  if (!offer) return offer.error().to_string();
  if (auto r = pair.a->set_local_description(*offer); !r) return r.error().to_string();
  if (auto r = pair.b->set_remote_description(*offer); !r) return r.error().to_string();
  pair.to_b->ready();
  auto answer = pair.b->create_answer();
  if (!answer) return answer.error().to_string();
  if (auto r = pair.b->set_local_description(*answer); !r) return r.error().to_string();
  SessionDescription applied = *answer;
  if (tweak_answer) tweak_answer(applied.sdp);
  if (auto r = pair.a->set_remote_description(applied); !r) return r.error().to_string();
  pair.to_a->ready();
  return std::nullopt;
}

}  // namespace talvenor::webrtc::testing
