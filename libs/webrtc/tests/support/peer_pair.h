// Two of our peer connections wired to each other in-process, and the test
// fixture that owns them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/runtime.h"
#include "talvenor/rt/clock.h"
#include "talvenor/webrtc/peer_connection.h"

namespace talvenor::webrtc::testing {

// Carries candidates of one side to the other, holding them until the other
// side has a remote description, as a signaling server would. It holds the
// target weakly: each side's handler keeps a link to the other side, and
// strong links would keep both connections alive for ever.
class CandidateLink {
 public:
  explicit CandidateLink(const std::shared_ptr<PeerConnection>& to) : to_(to) {}
  void deliver(const IceCandidateInit& c) {
    std::lock_guard lock(mu_);
    if (!ready_) {
      pending_.push_back(c);
      return;
    }
    if (auto to = to_.lock()) (void)to->add_ice_candidate(c);
  }
  void ready() {
    std::lock_guard lock(mu_);
    ready_ = true;
    auto to = to_.lock();
    for (const auto& c : pending_) {
      if (to) (void)to->add_ice_candidate(c);
    }
    pending_.clear();
  }

 private:
  std::weak_ptr<PeerConnection> to_;
  std::mutex mu_;
  bool ready_ = false;
  std::vector<IceCandidateInit> pending_;
};

// The handlers installed here point into the pair; the destructor destroys
// the connections first, after which none of their handlers runs.
struct Pair {
  Pair(std::shared_ptr<PeerConnection> first, std::shared_ptr<PeerConnection> second)
      : a(std::move(first)), b(std::move(second)),
        to_a(std::make_shared<CandidateLink>(a)), to_b(std::make_shared<CandidateLink>(b)) {
    a->on_ice_candidate([link = to_b](std::optional<IceCandidateInit> c) {
      if (c) link->deliver(*c);
    });
    b->on_ice_candidate([link = to_a](std::optional<IceCandidateInit> c) {
      if (c) link->deliver(*c);
    });
    a->on_connection_state_change([this](PeerConnectionState s) { record(a_states, a_connected, s); });
    b->on_connection_state_change([this](PeerConnectionState s) { record(b_states, b_connected, s); });
  }
  ~Pair() {
    a.reset();
    b.reset();
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  std::shared_ptr<PeerConnection> a;
  std::shared_ptr<PeerConnection> b;
  std::shared_ptr<CandidateLink> to_a;
  std::shared_ptr<CandidateLink> to_b;
  Latch<bool> a_connected;  // true once connected; false on failed or closed first
  Latch<bool> b_connected;
  std::mutex mu;
  std::vector<PeerConnectionState> a_states;
  std::vector<PeerConnectionState> b_states;

 private:
  void record(std::vector<PeerConnectionState>& states, Latch<bool>& connected, PeerConnectionState s) {
    std::lock_guard lock(mu);
    states.push_back(s);
    if (s == PeerConnectionState::connected) connected.set(true);
    if (s == PeerConnectionState::failed || s == PeerConnectionState::closed) connected.set(false);
  }
};

inline std::unique_ptr<Pair> make_pair(Runtime& rt, Configuration ca = loopback_config(),
                                       Configuration cb = loopback_config()) {
  return std::make_unique<Pair>(PeerConnection::create(rt.executor(), std::move(ca)).value(),
                                PeerConnection::create(rt.executor(), std::move(cb)).value());
}

// One offer/answer round from a to b; returns the first error text, if any.
// `tweak_answer` may change the answer text before `a` applies it.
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

// A fixture with a runtime and a pair. The pair goes in TearDown, before the
// members of the derived fixture that its handlers may point to.
class PairTest : public ::testing::Test {
 protected:
  void TearDown() override { pair_.reset(); }

  // Negotiates pair_ from a to b and waits until both sides are connected.
  void negotiate_and_connect(const std::function<void(std::string&)>& tweak_answer = nullptr) {
    ASSERT_TRUE(pair_);
    auto error = negotiate(*pair_, tweak_answer);
    ASSERT_FALSE(error) << *error;
    ASSERT_EQ(pair_->a_connected.wait(), true);
    ASSERT_EQ(pair_->b_connected.wait(), true);
  }

  rt::ManualClock clock_;  // outlives the runtime whose timers wait on it
  Runtime rt_;
  std::unique_ptr<Pair> pair_;
};

}  // namespace talvenor::webrtc::testing
