// The Wake-on-LAN description: what the pages and the other devices read,
// and the measurement behind it with a fake wake query.
#include <gtest/gtest.h>

#include <cerrno>
#include <linux/ethtool.h>
#include <map>

#include "fake_queries.h"
#include "network/net_iface.h"
#include "power/wake.h"

namespace talvenor::power::wake {
namespace {

Adapter adapter(std::optional<std::string> mac, network::net_iface::Ipv4 ip, std::optional<bool> wake, std::uint8_t prefix) {
  return Adapter{std::move(mac), ip, wake, prefix};
}

TEST(WakeInfo, TheTwoDescriptionsInTheirExactForm) {
  struct Case {
    const char* what;
    WakeInfo info;
    const char* capability;
    const char* wire;
  };
  WakeInfo none;
  WakeInfo one_off;
  one_off.adapters = {adapter("aa:bb:cc:00:00:01", {192, 168, 1, 10}, std::nullopt, 24)};
  WakeInfo two_on;
  two_on.wol = true;
  two_on.adapters = {adapter("aa:bb:cc:00:00:01", {192, 168, 1, 10}, std::nullopt, 24),
                     adapter(std::nullopt, {10, 0, 0, 5}, std::nullopt, 8)};
  WakeInfo unreadable;
  unreadable.unknown = true;
  unreadable.adapters = one_off.adapters;
  WakeInfo device_off;
  device_off.wol = true;
  device_off.adapters = {adapter("aa:bb:cc:00:00:01", {192, 168, 1, 10}, false, 24)};
  const Case cases[] = {
      {"nothing measured", none, R"({"powerOn":false,"ready":false,"reason":"no_adapter"})",
       R"({"autoPacket":true,"macs":[],"nets":[],"powerOn":false,"ready":false})"},
      {"one wired adapter, setting off", one_off, R"({"powerOn":false,"ready":false,"reason":"womp_off"})",
       R"({"autoPacket":true,"macs":[],"nets":[{"ip":"192.168.1.10","prefix":24}],"powerOn":false,"ready":false})"},
      {"two adapters, one without an address, setting on", two_on,
       R"({"powerOn":false,"ready":true,"reason":null})",
       R"({"autoPacket":true,"macs":["aa:bb:cc:00:00:01"],"nets":[{"ip":"192.168.1.10","prefix":24},)"
       R"({"ip":"10.0.0.5","prefix":8}],"powerOn":false,"ready":true})"},
      {"settings unreadable", unreadable, R"({"powerOn":false,"ready":false,"reason":"unknown"})", nullptr},
      {"the device refuses", device_off, R"({"powerOn":false,"ready":false,"reason":"device_wake_disabled"})",
       R"({"autoPacket":true,"macs":[],"nets":[{"ip":"192.168.1.10","prefix":24}],"powerOn":false,"ready":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.info.capability_json().dump(), c.capability) << c.what;
    if (c.wire) {
      EXPECT_EQ(c.info.wire_json().dump(), c.wire) << c.what;
    }
  }
}

class FakeWol final : public WolQuery {
 public:
  std::map<std::string, std::expected<std::uint32_t, int>> options_by_name;
  std::map<std::string, std::string> macs;
  std::expected<std::uint32_t, int> options(std::string_view name) override {
    auto it = options_by_name.find(std::string(name));
    return it == options_by_name.end() ? std::unexpected(EPERM) : it->second;
  }
  std::optional<std::string> mac(std::string_view name) override {
    auto it = macs.find(std::string(name));
    if (it == macs.end()) return std::nullopt;
    return it->second;
  }
};

network::net_iface::IfaceInfo iface(std::string name, network::net_iface::Ipv4 ip, network::net_iface::Ipv4 mask) {
  return network::net_iface::IfaceInfo{std::move(name), ip, mask, false};
}

TEST(WakeMeasure, EachAdapterSaysWhatTheSystemLetsUsRead) {
  FakeWol q;
  q.macs = {{"eth0", "aa:bb:cc:00:00:01"}, {"eth1", "aa:bb:cc:00:00:02"}};
  q.options_by_name = {{"eth0", WAKE_MAGIC | WAKE_PHY}, {"eth1", 0u}, {"eth2", std::unexpected(EOPNOTSUPP)}};
  const std::vector<network::net_iface::IfaceInfo> ifs = {iface("eth0", {192, 168, 1, 2}, {255, 255, 255, 0}),
                                                 iface("eth1", {10, 1, 0, 2}, {255, 255, 0, 0}),
                                                 iface("eth2", {10, 2, 0, 2}, {255, 0, 0, 0}),
                                                 iface("wlan0", {172, 16, 0, 9}, {255, 240, 0, 0})};
  const Measured m = measure(ifs, q);
  ASSERT_EQ(m.adapters.size(), 4u);
  EXPECT_EQ(m.adapters[0], adapter("aa:bb:cc:00:00:01", {192, 168, 1, 2}, true, 24));
  EXPECT_EQ(m.adapters[1], adapter("aa:bb:cc:00:00:02", {10, 1, 0, 2}, false, 16));
  EXPECT_EQ(m.adapters[2], adapter(std::nullopt, {10, 2, 0, 2}, false, 8));
  // Refused: follows the system setting.
  EXPECT_EQ(m.adapters[3], adapter(std::nullopt, {172, 16, 0, 9}, std::nullopt, 12));
  EXPECT_FALSE(m.unknown);

  // Nothing readable at all: the description says so.
  FakeWol refused;
  const Measured blind = measure({ifs[0], ifs[1]}, refused);
  EXPECT_TRUE(blind.unknown);
  EXPECT_FALSE(blind.adapters[0].wake.has_value());
  EXPECT_TRUE(measure({}, refused).adapters.empty());
}

}  // namespace
}  // namespace talvenor::power::wake
