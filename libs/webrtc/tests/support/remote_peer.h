// The two data-channel cases every external peer program is run through: it
// answers our offer, and it offers to us.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/interop.h"

namespace talvenor::webrtc::testing {

class RemotePeerTest : public ::testing::Test {
 protected:
  // The peer program's command line for a signaling URL and a role ("answer" or "offer").
  virtual std::vector<std::string> peer_command(const std::string& url, const std::string& role) = 0;
  virtual std::string peer_name() const = 0;
  virtual std::size_t binary_size() const = 0;

  void start(const std::string& role) {
    peer_ = std::make_unique<ChildProcess>(peer_command(fmt::format("ws://127.0.0.1:{}", server_.port()), role));
    ASSERT_TRUE(peer_->started());
    ASSERT_TRUE(server_.wait_connected(60s)) << peer_name() << " never reached the signaling server";
  }

  void finish() {
    server_.send({{"type", "quit"}});
    EXPECT_EQ(peer_->wait(30s), 0);
  }

  void answers_our_offer() {
    start("answer");
    InteropSession s(rt_, server_);
    auto channel = s.pc().create_data_channel("control").value();
    s.wire(channel);
    s.send_offer();
    s.pump([&] { return s.opened().is_set() || !s.errors.empty(); }, 45s);
    ASSERT_TRUE(s.errors.empty()) << s.errors.front();
    ASSERT_TRUE(s.opened().is_set()) << "the data channel did not open";
    EXPECT_EQ(s.connected().wait(), true);
    exchange_with_echo_peer(s, channel, peer_name(), "control", binary_size());
    finish();
  }

  void offers_to_us() {
    start("offer");
    InteropSession s(rt_, server_);
    s.pump([&] { return s.opened().is_set() || !s.errors.empty(); }, 45s);
    ASSERT_TRUE(s.errors.empty()) << s.errors.front();
    auto channel = s.opened().wait();
    ASSERT_TRUE(channel && *channel);
    EXPECT_EQ((*channel)->label(), "chat");
    EXPECT_EQ(s.connected().wait(), true);
    exchange_with_echo_peer(s, *channel, peer_name(), "chat", binary_size());
    finish();
  }

  Runtime rt_;
  SignalingServer server_;
  std::unique_ptr<ChildProcess> peer_;
};

}  // namespace talvenor::webrtc::testing
