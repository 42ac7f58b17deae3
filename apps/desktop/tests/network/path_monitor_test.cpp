// What each path delivery means and what it sets in motion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/network_monitor.h"
#include "talvenor/log/testing.h"

namespace talvenor::network::network_monitor {
namespace {

TEST(PathClassify, EveryKindOfDelivery) {
  struct Case {
    Path previous, next;
    Change expected;
  };
  const Case cases[] = {
      {{true, "192.168.1.4"}, {false, "0.0.0.0"}, Change::went_offline},
      {{false, "0.0.0.0"}, {true, "192.168.1.4"}, Change::came_online},
      {{true, "192.168.1.4"}, {true, "192.168.1.4"}, Change::none},
      {{false, "0.0.0.0"}, {false, "0.0.0.0"}, Change::none},
      {{true, "192.168.1.4"}, {true, "10.0.0.7"}, Change::address_changed},
      // The address arrives after the path: coming online.
      {{true, "0.0.0.0"}, {true, "10.0.0.7"}, Change::came_online},
      {{true, "10.0.0.7"}, {true, "0.0.0.0"}, Change::address_changed},
      // The first delivery, from the initial state.
      {{true, ""}, {true, "10.0.0.7"}, Change::address_changed},
      {{true, ""}, {false, "0.0.0.0"}, Change::went_offline},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.previous, c.next), c.expected) << c.previous.ip << " -> " << c.next.ip;
  }
}

TEST(PathReactor, EachChangeRunsItsReactionsOnce) {
  std::vector<std::string> calls;
  Reactions r;
  r.went_offline = [&] { calls.push_back("offline"); };
  r.came_online = [&] { calls.push_back("online"); };
  r.changed = [&](const Path& p) { calls.push_back(std::string("event ") + (p.available ? "1 " : "0 ") + p.ip); };
  r.publish_status = [&] { calls.push_back("status"); };
  r.refresh_wake = [&] { calls.push_back("wake"); };
  Reactor reactor(std::move(r));
  log::testing::CaptureLogs logs;

  EXPECT_EQ(reactor.on_path_update(true, "192.168.1.4"), Change::address_changed);
  EXPECT_TRUE(logs.contains("[Network] ag durumu: bagli (onceki: bagli), ip: 192.168.1.4 (onceki: -)"));
  EXPECT_EQ(calls, (std::vector<std::string>{"event 1 192.168.1.4", "status", "wake"}));

  calls.clear();
  EXPECT_EQ(reactor.on_path_update(true, "192.168.1.4"), Change::none);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(logs.contains("[Network] ag durumu ayni: bagli ip: 192.168.1.4"));

  EXPECT_EQ(reactor.on_path_update(false, "0.0.0.0"), Change::went_offline);
  EXPECT_TRUE(logs.contains("[Network] ag durumu: yok (onceki: bagli), ip: 0.0.0.0 (onceki: 192.168.1.4)"));
  EXPECT_EQ(calls, (std::vector<std::string>{"offline", "event 0 0.0.0.0", "status", "wake"}));
  EXPECT_FALSE(reactor.network_available());

  calls.clear();
  EXPECT_EQ(reactor.on_path_update(true, "10.0.0.7"), Change::came_online);
  EXPECT_EQ(calls, (std::vector<std::string>{"online", "event 1 10.0.0.7", "status", "wake"}));
  EXPECT_EQ(reactor.last_ip(), "10.0.0.7");
}

TEST(PathReactor, EmptyReactionsAreSkipped) {
  Reactor reactor(Reactions{});
  EXPECT_EQ(reactor.on_path_update(false, "0.0.0.0"), Change::went_offline);
  EXPECT_EQ(reactor.on_path_update(true, "10.0.0.7"), Change::came_online);
}

}  // namespace
}  // namespace talvenor::network::network_monitor
