// A host peer session built as the LAN upgrade builds it, and its viewer: a
// bare peer connection on 127.0.0.1 that keeps every text of "control" and
// hands the frames of "file" to the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_session/host_peer.h"
#include "support/runtime.h"
#include "talvenor/rt/channel.h"
#include "talvenor/rt/task.h"

namespace talvenor::peer_session::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class ViewerPeer {
 public:
  ViewerPeer(rt::Runtime& host_rt, webrtc::testing::Runtime& viewer_rt, HostSetup setup) {
    open(host_rt, viewer_rt, std::move(setup));
  }
  ~ViewerPeer() {
    kill();
    if (host) host->close();
  }
  ViewerPeer(const ViewerPeer&) = delete;
  ViewerPeer& operator=(const ViewerPeer&) = delete;

  // The viewer's connection goes away at once; the host finds out by itself.
  void kill() {
    stop_relay_ = true;
    if (relay_.joinable()) relay_.join();
    if (pc) pc->close();
  }

 private:
  void open(rt::Runtime& host_rt, webrtc::testing::Runtime& viewer_rt, HostSetup setup) {
    auto [out_tx, out_rx] = rt::unbounded<SignalingOut>();
    setup.signaling_out = std::move(out_tx);
    // The input thread is not there: what reaches it waits, unanswered.
    setup.input_tx = input_.first;
    setup.include_loopback = true;
    auto made = PeerSession::new_host(host_rt.executor(), std::move(setup));
    if (!made) {
      ADD_FAILURE() << made.error().to_string();
      return;
    }
    host = *made;
    pc = webrtc::PeerConnection::create(viewer_rt.executor(), webrtc::testing::loopback_config()).value();
    pc->on_data_channel([this](std::shared_ptr<webrtc::DataChannel> channel) { adopt(std::move(channel)); });
    pc->on_ice_candidate([this](std::optional<webrtc::IceCandidateInit> candidate) {
      if (!candidate) return;
      std::lock_guard lock(mu_);
      if (!answered_) {
        held_.push_back(*candidate);
        return;
      }
      (void)host->add_ice_candidate(*candidate);
    });
    // Candidates may overtake the offer; they wait for it, as the
    // program's viewer session holds them.
    std::vector<std::string> early;
    std::optional<std::string> offer;
    while (!offer) {
      auto item = out_rx.blocking_recv(20s);
      ASSERT_TRUE(item) << "no offer";
      if (item->kind == SignalingOut::Kind::Offer) offer = item->text;
      else early.push_back(item->text);
    }
    ASSERT_TRUE(pc->set_remote_description({webrtc::SdpType::offer, *offer}));
    for (const auto& text : early) {
      if (auto c = webrtc::candidate_from_json(text)) (void)pc->add_ice_candidate(*c);
    }
    auto answer = pc->create_answer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(pc->set_local_description(*answer));
    ASSERT_TRUE(host->apply_answer(answer->sdp));
    {
      std::lock_guard lock(mu_);
      answered_ = true;
      for (const auto& c : held_) (void)host->add_ice_candidate(c);
      held_.clear();
    }
    relay_ = std::thread([this, rx = std::move(out_rx)]() mutable {
      while (!stop_relay_.load()) {
        auto item = rx.blocking_recv(50ms);
        if (!item) {
          if (item.error() == rt::RecvError::closed) return;
          continue;
        }
        if (item->kind != SignalingOut::Kind::Ice) continue;
        if (auto c = webrtc::candidate_from_json(item->text)) (void)pc->add_ice_candidate(*c);
      }
    });
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] {
      return control && file && control->state() == webrtc::DataChannelState::open &&
             file->state() == webrtc::DataChannelState::open;
    })) << "the session's channels did not open";
  }

 public:
  void send(const Json& message) {
    ASSERT_TRUE(control);
    ASSERT_TRUE(control->send(message.dump()).has_value());
  }
  // Frames of "file", on the connection's thread, one at a time.
  // Once it returns, the handler before is no longer running.
  void on_frame(std::function<void(const webrtc::DataChannelMessage&)> handler) {
    std::lock_guard lock(frame_mu_);
    frame_handler_ = std::move(handler);
  }

  // The first text of "control" since the last forget() that `match` takes.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& t : texts_) {
        if (match(t)) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Json> wait_type(const std::string& type, std::chrono::seconds limit = 120s) {
    return wait_for([&](const Json& j) { return j.value("type", "") == type; }, limit);
  }
  void forget() {
    std::lock_guard lock(mu_);
    texts_.clear();
  }
  std::vector<Json> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

  // What the session handed to the input thread.
  rt::Receiver<input::InputCommand>& input() { return input_.second; }

  std::shared_ptr<PeerSession> host;
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<webrtc::DataChannel> control;
  std::shared_ptr<webrtc::DataChannel> file;

 private:
  void adopt(std::shared_ptr<webrtc::DataChannel> channel) {
    const bool is_control = channel->label() == "control";
    channel->on_open([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    if (is_control) {
      channel->on_message([this](webrtc::DataChannelMessage m) {
        auto j = Json::parse(m.text(), nullptr, false);
        std::lock_guard lock(mu_);
        if (!j.is_discarded()) texts_.push_back(std::move(j));
        cv_.notify_all();
      });
    } else {
      channel->on_message([this](webrtc::DataChannelMessage m) {
        std::lock_guard lock(frame_mu_);
        if (frame_handler_) frame_handler_(m);
      });
    }
    std::lock_guard lock(mu_);
    (is_control ? control : file) = std::move(channel);
    cv_.notify_all();
  }

  std::pair<rt::Sender<input::InputCommand>, rt::Receiver<input::InputCommand>> input_ =
      rt::unbounded<input::InputCommand>();
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
  std::vector<webrtc::IceCandidateInit> held_;
  std::vector<Json> texts_;
  std::mutex frame_mu_;
  std::function<void(const webrtc::DataChannelMessage&)> frame_handler_;
  std::atomic<bool> stop_relay_{false};
  std::thread relay_;
};

}  // namespace talvenor::peer_session::testing
