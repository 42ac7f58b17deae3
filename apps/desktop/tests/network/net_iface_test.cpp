// The Wi-Fi exclusion decision, the filter memory on an injected clock, and
// the address filter as an ICE agent applies it.
#include <gtest/gtest.h>

#include "network/ice_filter.h"
#include "network/net_iface.h"
#include "network/net_iface_state.h"
#include "talvenor/log/testing.h"

namespace talvenor::network::net_iface {
namespace {

using namespace std::chrono_literals;

IfaceInfo wired(const char* name, Ipv4 ip, Ipv4 mask = {255, 255, 255, 0}) { return {name, ip, mask, false}; }
IfaceInfo wifi(const char* name, Ipv4 ip, Ipv4 mask = {255, 255, 255, 0}) { return {name, ip, mask, true}; }

TEST(DecideExclusions, OnlyAWifiAddressThatAWiredOneAlsoReaches) {
  struct Case {
    const char* what;
    std::vector<IfaceInfo> interfaces;
    std::optional<std::vector<Exclusion>> expected;
  };
  const Case cases[] = {
      {"same /24", {wired("en0", {192, 168, 1, 10}), wifi("en1", {192, 168, 1, 20})},
       std::vector<Exclusion>{{"en1", {192, 168, 1, 20}}}},
      {"other subnet", {wired("en0", {10, 0, 0, 5}), wifi("en1", {192, 168, 1, 20})}, std::nullopt},
      {"Wi-Fi alone", {wifi("en1", {192, 168, 1, 20})}, std::nullopt},
      {"wired alone", {wired("en0", {192, 168, 1, 10})}, std::nullopt},
      {"nothing", {}, std::nullopt},
      // The wired netmask decides: a /16 wired link covers the Wi-Fi /24.
      {"wired /16", {wifi("en1", {10, 1, 2, 3}), wired("en0", {10, 1, 9, 9}, {255, 255, 0, 0})},
       std::vector<Exclusion>{{"en1", {10, 1, 2, 3}}}},
      {"wired /25 misses", {wired("en0", {192, 168, 1, 10}, {255, 255, 255, 128}), wifi("en1", {192, 168, 1, 200})},
       std::nullopt},
      {"two Wi-Fi, one shared",
       {wired("en0", {192, 168, 1, 10}), wifi("en1", {192, 168, 1, 20}), wifi("en2", {172, 16, 0, 2})},
       std::vector<Exclusion>{{"en1", {192, 168, 1, 20}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_exclusions(c.interfaces), c.expected) << c.what;
}

TEST(Addresses, PrivateRangesAndPrefixes) {
  EXPECT_TRUE(is_private({10, 200, 0, 1}));
  EXPECT_TRUE(is_private({172, 16, 0, 1}));
  EXPECT_TRUE(is_private({172, 31, 255, 1}));
  EXPECT_FALSE(is_private({172, 32, 0, 1}));
  EXPECT_TRUE(is_private({192, 168, 0, 1}));
  EXPECT_FALSE(is_private({203, 0, 113, 7}));
  EXPECT_FALSE(is_private({192, 169, 0, 1}));
  EXPECT_EQ(prefix_length({255, 255, 255, 0}), 24);
  EXPECT_EQ(prefix_length({255, 240, 0, 0}), 12);
  EXPECT_EQ(prefix_length({0, 0, 0, 0}), 0);
}

// The memory on a clock the test moves.
class FilterMemory : public ::testing::Test {
 protected:
  void SetUp() override { install_clock([this] { return now_; }); }
  State state_;  // the memory and its clock, for this test only
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(FilterMemory, AFailureSoonAfterAFilterTurnsFilteringOffForAMinute) {
  log::testing::CaptureLogs logs;
  note_pc_failed();  // no filter yet: nothing to hold against it
  EXPECT_FALSE(recent_filtered_failure());

  note_filter_built();
  now_ += 119s;
  note_pc_failed();
  EXPECT_EQ(logs.count("[ICE] filtreli baglanti basarisiz isaretlendi — 60sn filtresiz denenecek"), 1u);
  now_ += 59s;
  EXPECT_TRUE(recent_filtered_failure());
  // Meanwhile a new connection gathers unfiltered.
  EXPECT_FALSE(exclusions_for_new_connection(true).has_value());
  now_ += 1s;
  EXPECT_FALSE(recent_filtered_failure());
}

TEST_F(FilterMemory, AFailureLongAfterTheFilterCountsForNothing) {
  note_filter_built();
  now_ += 121s;
  note_pc_failed();
  EXPECT_FALSE(recent_filtered_failure());
}

TEST(IceAddressFilter, RejectsExactlyTheExcludedIpv4Addresses) {
  auto filter = address_filter({{"wlan0", {192, 168, 1, 20}}});
  EXPECT_FALSE(filter({"wlan0", "192.168.1.20", false, false}));
  EXPECT_TRUE(filter({"eth0", "192.168.1.10", false, false}));
  EXPECT_TRUE(filter({"wlan0", "fd00::20", true, false}));
}

}  // namespace
}  // namespace talvenor::network::net_iface
