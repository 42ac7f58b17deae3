#include "host_session/server_state.h"

#include <fstream>

#include <gtest/gtest.h>

#include "fixture.h"

namespace talvenor::host_session {
namespace {

using testing::StateFixture;

TEST(ServerState, GenerationsTakeOverAndStaleReleasesDoNothing) {
  StateFixture f;
  auto& s = *f.state;
  const auto g1 = s.try_reserve_slot("d", "Phone", "10.0.0.5", false, "mobile", std::nullopt, {"general"});
  EXPECT_EQ(g1, 1u);
  EXPECT_EQ(s.client_count.load(), 1u);
  s.set_lan_ping("d", 12);
  const auto g2 = s.try_reserve_slot("d", "Phone", "10.0.0.5", false, "mobile", std::string("ios"), {"general"});
  EXPECT_EQ(g2, g1 + 1);
  EXPECT_EQ(s.client_count.load(), 1u);
  f.events.clear();
  f.status_publishes = 0;

  s.release_slot("d", g1);
  EXPECT_EQ(s.client_count.load(), 1u);
  EXPECT_EQ(s.lan_ping("d"), 12u);
  EXPECT_TRUE(f.events.empty());
  EXPECT_FALSE(s.is_slot_current("d", g1));
  EXPECT_TRUE(s.is_slot_current("d", g2));
  EXPECT_EQ(s.get_client_gen("d"), g2);

  s.release_slot("d", g2);
  EXPECT_EQ(s.client_count.load(), 0u);
  EXPECT_FALSE(s.lan_ping("d"));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0], "device_disconnected {\"device_id\":\"d\",\"device_name\":\"\"}");
  EXPECT_EQ(f.status_publishes, 1);
  EXPECT_EQ(f.unregistered_audio, std::vector<std::string>{"d"});
}

TEST(ServerState, KillMarksAreTakenOnceAndLiftedByAReservation) {
  StateFixture f;
  auto& s = *f.state;
  auto [tx, rx] = rt::unbounded<SignalingNotify>();
  s.set_signaling_notify(tx);

  s.kill_device("ghost");
  EXPECT_TRUE(f.events.empty());
  auto kick = rx.try_recv();
  ASSERT_TRUE(kick);
  EXPECT_EQ(std::get<Kick>(*kick).device_id, "ghost");
  EXPECT_TRUE(s.is_device_killed("ghost"));
  EXPECT_FALSE(s.is_device_killed("ghost"));

  s.kill_device("ghost");
  (void)rx.try_recv();
  s.try_reserve_slot("ghost", "G", "10.0.0.9", false, "mobile", std::nullopt, {"general"});
  EXPECT_FALSE(s.is_device_killed("ghost"));

  s.try_reserve_slot("lan", "L", "10.0.0.8", false, "mobile", std::nullopt, {"general"});
  s.try_reserve_slot("p2p", "P", "webrtc", true, "desktop", std::nullopt, {"general"});
  f.events.clear();
  s.kill_device("ghost");
  EXPECT_EQ(f.events.size(), 1u);  // the release's "device_disconnected"
  auto count = rx.try_recv();
  ASSERT_TRUE(count);
  EXPECT_EQ(std::get<LanConnections>(*count).devices, std::vector<std::string>{"lan"});
  EXPECT_EQ(std::get<LanConnections>(*count).count, 1u);
  EXPECT_TRUE(std::holds_alternative<Kick>(rx.try_recv().value()));

  s.set_signaling_notify(std::nullopt);
  s.kill_device("lan");
  s.notify_lan_count_to_signaling();
  EXPECT_FALSE(rx.try_recv());
}

TEST(ServerState, CutVpnKeepsOtherKindsAndAlwaysEmits) {
  StateFixture f;
  auto& s = *f.state;
  s.try_reserve_slot("d", "D", "webrtc", true, "desktop", std::nullopt, {"general", "vpn"});
  s.cut_vpn_channel("d");
  EXPECT_EQ(s.clients().at("d").kinds, std::vector<std::string>{"general"});
  f.events.clear();
  s.cut_vpn_channel("unknown");
  EXPECT_EQ(f.events, std::vector<std::string>{"connection_kinds_changed {\"deviceId\":\"unknown\"}"});
}

TEST(ServerState, PinHasSixDigitsAndCountsDownToARenewal) {
  StateFixture f(StateFixture::Options{.pin_duration = 3});
  auto& s = *f.state;
  f.next_pin = 42;
  s.renew_pin();
  EXPECT_EQ(s.pin(), "000042");
  std::vector<std::uint32_t> remaining;
  f.next_pin = 999999;
  for (int i = 0; i < 5; ++i) {
    s.pin_tick();
    remaining.push_back(s.get_pin().remaining_seconds);
  }
  EXPECT_EQ(remaining, (std::vector<std::uint32_t>{2, 1, 0, 3, 2}));
  EXPECT_EQ(s.pin(), "999999");
  s.emit_pin();
  EXPECT_EQ(f.events.back(), "pin_changed {\"pin\":\"999999\",\"remaining_seconds\":2,\"total_seconds\":3}");
  f.next_pin = 7;
  auto fresh = s.refresh_pin();
  EXPECT_EQ(fresh.to_json().dump(), "{\"pin\":\"000007\",\"remaining_seconds\":3,\"total_seconds\":3}");
}

TEST(ServerState, EventsBeforeTheServerStartsAreDropped) {
  StateFixture f(StateFixture::Options{.with_emitter = false});
  f.state->emit("pin_changed", nlohmann::json::object());
  EXPECT_TRUE(f.events.empty());
}

TEST(ServerState, PersistedOutdatedMarker) {
  talvenor::test::TempDir dir;
  const struct {
    const char* text;
    bool outdated;
  } cases[] = {{"true", true}, {"  true\n", true}, {"TRUE", false}, {"1", false}, {"", false}, {"true false", false}};
  for (const auto& c : cases) {
    std::ofstream(dir.path() / "host_outdated") << c.text;
    EXPECT_EQ(read_persisted_outdated(dir.path()), c.outdated) << c.text;
  }
  std::filesystem::remove(dir.path() / "host_outdated");
  EXPECT_FALSE(read_persisted_outdated(dir.path()));
  write_persisted_outdated(dir.path() / "sub", true);
  EXPECT_TRUE(read_persisted_outdated(dir.path() / "sub"));
  write_persisted_outdated(dir.path() / "sub", false);
  EXPECT_FALSE(read_persisted_outdated(dir.path() / "sub"));
}

TEST(ServerState, DeviceInfoHasEveryKeyInOrder) {
  StateFixture f;
  auto info = f.state->device_info();
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "os", "ip", "pop_secret"}));
  EXPECT_EQ(info["os"], "linux");
  EXPECT_TRUE(info["pop_secret"].is_null());
  EXPECT_TRUE(info["ip"].is_string());
}

}  // namespace
}  // namespace talvenor::host_session
