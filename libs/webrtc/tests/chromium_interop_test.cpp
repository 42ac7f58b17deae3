// Headless Chromium as the remote peer: it answers our offer, and offers to
// us; data-channel messages go both ways.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/interop.h"

namespace talvenor::webrtc {
namespace {

using namespace testing;

const std::string kPeers = std::string(TALVENOR_SOURCE_DIR) + "/tools/webrtc-peers";

class ChromiumInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPeers + "/node_modules/playwright-core")) {
      ChildProcess npm({"npm", "ci", "--no-audit", "--no-fund", "--prefer-offline"}, kPeers);
      ASSERT_EQ(npm.wait(120s), 0) << "npm ci failed in " << kPeers;
    }
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is not installed";
  }

  void start(const std::string& role) {
    browser_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "node", kPeers + "/chromium-peer.mjs", fmt::format("ws://127.0.0.1:{}", server_.port()), role});
    ASSERT_TRUE(browser_->started());
    ASSERT_TRUE(server_.wait_connected(60s)) << "the browser never reached the signaling server";
  }

  void exchange(InteropSession& s, const std::shared_ptr<DataChannel>& channel, const std::string& label) {
    exchange_with_echo_peer(s, channel, "chromium", label, 200 * 1024);
  }

  void finish() {
    server_.send({{"type", "quit"}});
    EXPECT_EQ(browser_->wait(30s), 0);
  }

  Runtime rt_;
  SignalingServer server_;
  std::unique_ptr<ChildProcess> browser_;
};

TEST_F(ChromiumInterop, AnswersOurOfferAndExchangesMessages) {
  start("answer");
  InteropSession s(rt_, server_);
  auto channel = s.pc().create_data_channel("control").value();
  s.wire(channel);
  s.send_offer();
  s.pump([&] { return s.opened().is_set() || !s.errors.empty(); }, 45s);
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  ASSERT_TRUE(s.opened().is_set()) << "the data channel did not open";
  EXPECT_EQ(s.connected().wait(), true);
  exchange(s, channel, "control");
  finish();
}

TEST_F(ChromiumInterop, OffersToUsAndWeAnswer) {
  start("offer");
  InteropSession s(rt_, server_);
  s.pump([&] { return s.opened().is_set() || !s.errors.empty(); }, 45s);
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  auto channel = s.opened().wait();
  ASSERT_TRUE(channel && *channel);
  EXPECT_EQ((*channel)->label(), "chat");
  EXPECT_EQ(s.connected().wait(), true);
  exchange(s, *channel, "chat");
  finish();
}

}  // namespace
}  // namespace talvenor::webrtc
