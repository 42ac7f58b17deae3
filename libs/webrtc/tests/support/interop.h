// Our side of an interoperability run against an external peer that speaks
// the test's JSON signaling over the loopback WebSocket.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/runtime.h"
#include "support/signaling_server.h"

namespace talvenor::webrtc::testing {

// Messages are appended by the channel's handler and never removed, so a wait also finds one that
// came before it began, and two waits can match the same message.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DataChannelMessage> messages;

  void push(DataChannelMessage m) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
    cv.notify_all();
  }
  std::optional<DataChannelMessage> wait_for(const std::function<bool(const DataChannelMessage&)>& match,
                                             std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu);
    std::optional<DataChannelMessage> found;
    // The predicate rescans the whole list from the oldest message at each wake-up, with `mu`
    // held, so `match` must not call back into this object. The result is a copy, which stays
    // valid while `push` grows the vector.
    cv.wait_for(lock, timeout, [&] {
      for (const auto& m : messages) {
        if (match(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

class InteropSession;
// Text and binary round trips through a peer that greets with
// "hello from <who> on <label>", answers "x" with "echo:x" and sends binary
// messages back with every byte inverted.
void exchange_with_echo_peer(InteropSession& s, const std::shared_ptr<DataChannel>& channel, const std::string& who,
                             const std::string& label, std::size_t binary_size);

class InteropSession {
 public:
  // The handlers capture `this` and the server by reference, so the session must stay where it was
  // built and the server must outlive it.
  InteropSession(Runtime& rt, SignalingServer& server, Configuration config = loopback_config()) : server_(server) {
    pc_ = PeerConnection::create(rt.executor(), std::move(config)).value();
    pc_->on_ice_candidate([this](std::optional<IceCandidateInit> c) {
      nlohmann::json message{{"type", "candidate"}};
      // An absent candidate is sent as JSON null, the same form that `handle` accepts and ignores
      // from the peer.
      message["candidate"] = c ? nlohmann::json::parse(candidate_to_json(*c)) : nlohmann::json(nullptr);
      server_.send(message);
    });
    pc_->on_connection_state_change([this](PeerConnectionState s) {
      if (s == PeerConnectionState::connected) connected_.set(true);
      // The latch keeps its first value: a failure before connecting reads as false, while a close
      // after a successful connection leaves it true.
      if (s == PeerConnectionState::failed || s == PeerConnectionState::closed) connected_.set(false);
    });
    pc_->on_data_channel([this](std::shared_ptr<DataChannel> c) { wire(c); });
  }

  PeerConnection& pc() { return *pc_; }
  Latch<bool>& connected() { return connected_; }
  Latch<std::shared_ptr<DataChannel>>& opened() { return opened_; }
  Received& received() { return received_; }

  void wire(const std::shared_ptr<DataChannel>& c) {
    c->on_open([this, c] { opened_.set(c); });
    // The channel may have opened before the handler above was installed, in which case the state
    // check catches it. If both fire, the latch ignores the second.
    if (c->state() == DataChannelState::open) opened_.set(c);
    c->on_message([this](DataChannelMessage m) { received_.push(std::move(m)); });
  }

  void send_offer() {
    auto offer = pc_->create_offer().value();
    // A failed assertion returns from this function, so no offer reaches the peer unless it was
    // applied locally.
    ASSERT_TRUE(pc_->set_local_description(offer));
    server_.send({{"type", "offer"}, {"sdp", offer.sdp}});
  }

  // Handles signaling until `done` holds or the deadline passes.
  void pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    pump_until(done, std::chrono::steady_clock::now() + timeout);
  }
  void pump_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    for (auto now = std::chrono::steady_clock::now(); !done() && now < deadline; now = std::chrono::steady_clock::now()) {
      // Waits are cut into slices of at most 50 ms because `done` often depends on state set by
      // other threads, which brings no signaling message to wake this loop. With 120 ms left and
      // no messages, the waits are about 50, 50 and 20 ms.
      auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, 50ms);
      auto m = server_.next(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
      if (!m) continue;
      handle(*m);
    }
  }

  std::vector<std::string> errors;
  // What the peer reported about the media it receives, oldest first.
  std::vector<nlohmann::json> media_reports;
  std::vector<std::string> remote_candidates;

 private:
  // Runs on the thread that calls `pump`, which is why `remote_set_`, `pending_` and the public
  // vectors have no lock. Failures are collected in `errors` for the test to inspect instead of
  // ending the loop.
  void handle(const nlohmann::json& m) {
    auto type = m.value("type", "");
    if (std::getenv("TALVENOR_TEST_VERBOSE")) std::fprintf(stderr, "signaling: %s\n", m.dump().substr(0, 300).c_str());
    if (type == "offer") {
      auto r = pc_->set_remote_description({SdpType::offer, m.at("sdp").get<std::string>()});
      if (!r) {
        errors.push_back(r.error().to_string());
        return;
      }
      remote_set_ = true;
      // Candidates that arrived ahead of the offer can be applied only now that the remote
      // description is in place.
      flush();
      auto answer = pc_->create_answer().value();
      (void)pc_->set_local_description(answer);
      server_.send({{"type", "answer"}, {"sdp", answer.sdp}});
    } else if (type == "answer") {
      auto r = pc_->set_remote_description({SdpType::answer, m.at("sdp").get<std::string>()});
      if (!r) errors.push_back(r.error().to_string());
      remote_set_ = true;
      flush();
    } else if (type == "candidate") {
      if (m["candidate"].is_null()) return;
      auto c = candidate_from_json(m["candidate"].dump());
      if (!c) {
        errors.push_back(c.error().to_string());
        return;
      }
      // Recorded before the loopback filter, so tests also see the candidates that are not used.
      remote_candidates.push_back(c->candidate);
      // Only loopback candidates: test traffic stays on 127.0.0.1.
      if (c->candidate.find(" 127.0.0.1 ") == std::string::npos) return;
      pending_.push_back(*c);
      // Each candidate passes through the queue, even when it can be applied at once, so arrival
      // order is kept.
      if (remote_set_) flush();
    } else if (type == "media") {
      media_reports.push_back(m);
    } else if (type == "error") {
      errors.push_back(m.value("text", ""));
    }
  }

  void flush() {
    for (const auto& c : pending_) {
      if (auto r = pc_->add_ice_candidate(c); !r) errors.push_back(r.error().to_string());
    }
    pending_.clear();
  }

  SignalingServer& server_;
  Latch<bool> connected_;
  Latch<std::shared_ptr<DataChannel>> opened_;
  Received received_;
  bool remote_set_ = false;
  std::vector<IceCandidateInit> pending_;
  // Last, so that it goes first: its handlers point at the members above.
  std::shared_ptr<PeerConnection> pc_;
};

inline void exchange_with_echo_peer(InteropSession& s, const std::shared_ptr<DataChannel>& channel,
                                    const std::string& who, const std::string& label, std::size_t binary_size) {
  // The greeting arrives through the session's handlers, so `channel` must already have been wired
  // to `s`.
  auto hello = s.received().wait_for(
      [&](const DataChannelMessage& m) { return m.text() == "hello from " + who + " on " + label; });
  ASSERT_TRUE(hello) << "no greeting from " << who;
  ASSERT_TRUE(channel->send("ping"));
  std::vector<std::uint8_t> bytes(binary_size);
  // The pattern wraps modulo 256: index 19 gives 247 and index 20 gives 260 - 256 = 4. Since 13 is
  // odd, it repeats only after 256 bytes, which exposes shifted or reordered data.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE(channel->send(std::span<const std::uint8_t>(bytes)));
  ASSERT_TRUE(s.received().wait_for([](const DataChannelMessage& m) { return m.text() == "echo:ping"; }));
  // The reply is picked by kind and length, so the loop below can index `echoed` over the full
  // range.
  auto echoed =
      s.received().wait_for([&](const DataChannelMessage& m) { return m.binary && m.data.size() == bytes.size(); });
  ASSERT_TRUE(echoed);
  // Inverting each byte tells a real reply from a plain loop back: index 1 is sent as 13 and must
  // return as 242.
  for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(echoed->data[i], bytes[i] ^ 0xff) << "at " << i;
  auto pair = s.pc().selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
}

}  // namespace talvenor::webrtc::testing
