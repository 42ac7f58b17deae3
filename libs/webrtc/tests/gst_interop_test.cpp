// GStreamer's webrtcbin as the remote peer: it answers our offer, and offers
// to us; data-channel messages go both ways.
#include <gtest/gtest.h>

#include "support/remote_peer.h"

namespace talvenor::webrtc {
namespace {

using namespace testing;

class GstInterop : public RemotePeerTest {
 protected:
  std::vector<std::string> peer_command(const std::string& url, const std::string& role) override {
    return {TALVENOR_GST_PEER, url, role};
  }
  std::string peer_name() const override { return "webrtcbin"; }
  std::size_t binary_size() const override { return 60 * 1024; }
};

TEST_F(GstInterop, AnswersOurOfferAndExchangesMessages) { answers_our_offer(); }

TEST_F(GstInterop, OffersToUsAndWeAnswer) { offers_to_us(); }

}  // namespace
}  // namespace talvenor::webrtc
