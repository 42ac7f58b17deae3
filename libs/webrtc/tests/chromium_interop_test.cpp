// Headless Chromium as the remote peer: it answers our offer, and offers to
// us; data-channel messages go both ways.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/remote_peer.h"

namespace talvenor::webrtc {
namespace {

using namespace testing;

const std::string kPeers = std::string(TALVENOR_SOURCE_DIR) + "/tools/webrtc-peers";

class ChromiumInterop : public RemotePeerTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPeers + "/node_modules/playwright-core")) {
      ChildProcess npm({"npm", "ci", "--no-audit", "--no-fund", "--prefer-offline"}, kPeers);
      ASSERT_EQ(npm.wait(120s), 0) << "npm ci failed in " << kPeers;
    }
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is not installed";
  }

  std::vector<std::string> peer_command(const std::string& url, const std::string& role) override {
    return {"node", kPeers + "/chromium-peer.mjs", url, role};
  }
  std::string peer_name() const override { return "chromium"; }
  std::size_t binary_size() const override { return 200 * 1024; }
};

TEST_F(ChromiumInterop, AnswersOurOfferAndExchangesMessages) { answers_our_offer(); }

TEST_F(ChromiumInterop, OffersToUsAndWeAnswer) { offers_to_us(); }

}  // namespace
}  // namespace talvenor::webrtc
