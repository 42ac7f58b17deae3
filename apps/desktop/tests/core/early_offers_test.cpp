#include "peer_session/early_offers.h"

#include <gtest/gtest.h>

namespace talvenor {
namespace {

TEST(EarlyOffers, KeptOnlyWhileAnAttemptIsPending) {
  peer_session::early_offers::EarlyOffers offers;
  EXPECT_FALSE(offers.offer_arrived("dev-a", "sdp-0", false));
  EXPECT_EQ(offers.size(), 0u);
  EXPECT_TRUE(offers.offer_arrived("dev-a", "sdp-1", true));
  EXPECT_TRUE(offers.offer_arrived("dev-a", "sdp-2", true));
  EXPECT_TRUE(offers.offer_arrived("dev-b", "sdp-b", true));
  EXPECT_TRUE(offers.offer_arrived("", "", true));
  EXPECT_EQ(offers.size(), 3u);
  EXPECT_EQ(offers.take("dev-a"), "sdp-2");
  EXPECT_EQ(offers.take("dev-a"), std::nullopt);
  EXPECT_EQ(offers.take("dev-b"), "sdp-b");
  EXPECT_EQ(offers.take(""), "");
  EXPECT_EQ(offers.size(), 0u);
}

}  // namespace
}  // namespace talvenor
