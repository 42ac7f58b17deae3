// The messages of the coordinator, its process-wide functions with their log
// lines, and the power and wake answers they are built from.
#include <gtest/gtest.h>

#include "fake_queries.h"
#include "host_state/host_state.h"
#include "input/input.h"
#include "platform/recording.h"
#include "power/wake.h"
#include "talvenor/log/testing.h"

namespace talvenor::host_state {
namespace {

using namespace std::chrono_literals;
using power::testing::ScopedFakeQueries;

// Whole strings are compared, so both the order of the keys and their absence are fixed. "initial"
// appears only when the second argument is true, and is left out rather than sent as false.
// "reachable" appears only for the sleeping state, where it follows the faked wol setting.
TEST(HostStateMessages, ViewerMessagesByteForByte) {
  ScopedFakeQueries q;
  q->wol = true;
  EXPECT_EQ(message_with({1, PowerState::awake}, true), R"({"initial":true,"seq":1,"state":"awake","type":"hostState"})");
  EXPECT_EQ(message_with({2, PowerState::sleeping}, false),
            R"({"reachable":true,"seq":2,"state":"sleeping","type":"hostState"})");
  EXPECT_EQ(message_with({9, PowerState::sleeping}, true),
            R"({"initial":true,"reachable":true,"seq":9,"state":"sleeping","type":"hostState"})");
  // An announcement holds just a number and a state, so reachability is read when the message is
  // built. Sleeping with the setting off gives an explicit false, while the other states leave the
  // key out.
  q->wol = false;
  EXPECT_EQ(message_with({3, PowerState::sleeping}, false),
            R"({"reachable":false,"seq":3,"state":"sleeping","type":"hostState"})");
  EXPECT_EQ(message_with({4, PowerState::shutting_down}, false), R"({"seq":4,"state":"shuttingDown","type":"hostState"})");
  EXPECT_EQ(message_with({5, PowerState::restarting}, false), R"({"seq":5,"state":"restarting","type":"hostState"})");
  EXPECT_EQ(message_with({6, PowerState::quit}, false), R"({"seq":6,"state":"quit","type":"hostState"})");
}

TEST(HostStateMessages, SignalingMessageCarriesTheWakeDescription) {
  ScopedFakeQueries q;
  // No adapters are listed here, so "macs" and "nets" are empty and "ready" is false. The wake
  // description is still sent in full.
  EXPECT_EQ(message_for_signaling({2, PowerState::sleeping}),
            R"({"info":{"wake":{"autoPacket":true,"macs":[],"nets":[],"powerOn":false,"ready":false}},)"
            R"("reachable":false,"seq":2,"state":"sleeping","type":"hostState"})");
  q->wol = true;
  // Turning the setting on does not make the machine ready while no adapter is listed. The
  // description goes out with the awake state too, but "reachable" does not.
  EXPECT_EQ(message_for_signaling({1, PowerState::awake}),
            R"({"info":{"wake":{"autoPacket":true,"macs":[],"nets":[],"powerOn":false,"ready":false}},)"
            R"("seq":1,"state":"awake","type":"hostState"})");
}

TEST(WakeInfo, WireForm) {
  using power::wake::Adapter;
  power::wake::WakeInfo info;
  // The third field is the adapter's own answer about waking: nullopt follows the system setting,
  // false refuses whatever that setting is. The first field is the hardware address, which may be
  // absent.
  info.adapters = {Adapter{"aa:bb:cc:00:11:22", {192, 168, 1, 20}, std::nullopt, 24},
                   Adapter{std::nullopt, {10, 0, 0, 5}, std::nullopt, 8},
                   Adapter{"aa:bb:cc:00:11:33", {172, 16, 0, 2}, false, 16}};
  // With the system setting at its default no address is offered, yet all three networks are.
  // "nets" therefore does not depend on whether an adapter can be woken.
  EXPECT_EQ(info.wire_json().dump(),
            R"({"autoPacket":true,"macs":[],"nets":[{"ip":"192.168.1.20","prefix":24},{"ip":"10.0.0.5","prefix":8},)"
            R"({"ip":"172.16.0.2","prefix":16}],"powerOn":false,"ready":false})");
  // With the system setting on, the adapters that follow it are ready; the
  // one without an address is left out of "macs"; an own "no" stays no.
  info.wol = true;
  const auto on = info.wire_json();
  EXPECT_EQ(on["macs"], nlohmann::json::array({"aa:bb:cc:00:11:22"}));
  // The refusing adapter and the one without an address still count here.
  EXPECT_EQ(on["nets"].size(), 3u);
  EXPECT_TRUE(on["ready"].get<bool>());
}

// Several reasons can hold at once and one is reported, in this order: no_adapter, unknown,
// device_wake_disabled, womp_off. The rows overlap on purpose: the first also sets unknown, and
// the second and third also have the system setting off. Reordering the checks would therefore
// change a result.
TEST(WakeInfo, CapabilityFormGivesTheFirstReasonThatApplies) {
  using power::wake::Adapter;
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    bool wol;
    bool unknown;
    const char* expect;
  };
  const Adapter follows{"aa:bb:cc:00:11:22", {192, 168, 1, 20}, std::nullopt, 24};
  const Adapter refuses{"aa:bb:cc:00:11:33", {172, 16, 0, 2}, false, 16};
  // In the last row the refusing adapter comes first, so one refusal must not hide a later adapter
  // that is ready. The reason is then null, not left out.
  const Case cases[] = {
      {"nothing measured", {}, true, true, R"({"powerOn":false,"ready":false,"reason":"no_adapter"})"},
      {"enumeration failed", {follows}, false, true, R"({"powerOn":false,"ready":false,"reason":"unknown"})"},
      {"an adapter says no", {follows, refuses}, false, false,
       R"({"powerOn":false,"ready":false,"reason":"device_wake_disabled"})"},
      {"the system setting is off", {follows}, false, false, R"({"powerOn":false,"ready":false,"reason":"womp_off"})"},
      {"ready", {refuses, follows}, true, false, R"({"powerOn":false,"ready":true,"reason":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    power::wake::WakeInfo info;
    info.adapters = c.adapters;
    info.wol = c.wol;
    info.unknown = c.unknown;
    EXPECT_EQ(info.capability_json().dump(), c.expect);
  }
}

TEST(PowerMark, SleptSinceMarkComparesTheClocks) {
  ScopedFakeQueries q;
  EXPECT_TRUE(power::slept_since_mark());  // no mark yet
  power::mark_sleep_clocks();
  EXPECT_FALSE(power::slept_since_mark());
  q->run_for(1'000'000);
  EXPECT_FALSE(power::slept_since_mark());  // a cancelled sleep
  // A single unit of suspension is enough, while a million units of running time above were not:
  // there is no tolerance between the clocks.
  q->suspend_for(1);
  EXPECT_TRUE(power::slept_since_mark());
  // A later mark replaces the earlier one.
  power::mark_sleep_clocks();
  // The suspension above lies before the new mark and no longer counts.
  EXPECT_FALSE(power::slept_since_mark());
}

// The steps build on each other and must keep their order: sleeping is start + 1, awake + 2,
// sleeping + 3 and awake + 4. Numbers are relative because the coordinator is shared by the whole
// process and other tests may have advanced it.
TEST(HostStateFunctions, SleepActivityQueryAndWakeAreLogged) {
  ScopedFakeQueries q;
  log::testing::CaptureLogs logs;
  // The waits further down count this one receiver, and ack_client must name the same session to
  // be counted.
  auto sub = core()->subscribe_as(session_id("phone"), false);
  const auto start = core()->current().seq;

  // Set before begin_sleep, whose log line reports this value.
  q->wol = true;
  const auto slept = begin_sleep();
  EXPECT_EQ(slept, (Announce{start + 1, PowerState::sleeping}));
  EXPECT_TRUE(logs.contains("[HostDurum] uykuda yerel agdan ulasilir: true"));

  // Input before the machine really slept keeps it asleep, and logs nothing.
  q->run_for(5'000);
  EXPECT_EQ(on_activity(), slept);
  EXPECT_EQ(logs.count("uyaniklik belirtisi"), 0u);
  q->suspend_for(10'000);
  // The same call now yields a new announcement, because suspended time has passed; the 5,000
  // units of running time did not count.
  EXPECT_EQ(on_activity(), (Announce{start + 2, PowerState::awake}));
  EXPECT_TRUE(logs.contains(fmt::format("[HostDurum] uyaniklik belirtisi -> awake (sira {})", start + 2)));

  q->awake = power::Awake::unknown;
  // An unknown answer changes neither state nor number; only the definite "no" below moves the
  // state to sleeping.
  EXPECT_EQ(refresh_from_system().seq, start + 2);
  q->awake = power::Awake::no;
  EXPECT_EQ(refresh_from_system(), (Announce{start + 3, PowerState::sleeping}));
  EXPECT_TRUE(logs.contains(fmt::format("[HostDurum] sistem sorgusu -> sleeping (sira {})", start + 3)));
  on_did_wake();
  on_did_wake();  // logged even when nothing changed
  // Both lines carry start + 4, so the second wake took no new number. Had it done so, its line
  // would say start + 5 and the count would be 1.
  EXPECT_EQ(logs.count(fmt::format("[HostDurum] sistem uyandi -> awake (sira {})", start + 4)), 2u);

  // Acknowledged by the device's session, the waits end at once.
  ack_client("phone", start + 4);
  const auto now = rt::SteadyClock::now();
  EXPECT_EQ(wait_sleep_until({start + 4, PowerState::awake}, now + 5s).acked, 1u);
  EXPECT_EQ(wait_acks_until({start + 4, PowerState::awake}, now + 5s, "deneme").acked, 1u);
  // A deadline already gone is a zero wait.
  EXPECT_EQ(wait_acks_until({start + 5, PowerState::awake}, now - 1s, "gecmis").acked, 0u);
  // This covers every captured record, including lines that no other check here looks at.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.target, "talvenor_desktop::host_state") << r.message;
  }
  const auto texts = logs.records();
  // Only the beginning is matched, since these lines end with an elapsed time that varies between
  // runs.
  auto has_prefix = [&](std::string_view prefix) {
    for (const auto& r : texts) {
      if (r.message.starts_with(prefix)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_prefix(fmt::format("[HostDurum] uyku haberi awake (sira {}): 1 alici, 1 aldim, 0 izleyici kapanmadi, ",
                                     start + 4)));
  EXPECT_TRUE(has_prefix(fmt::format("[HostDurum] deneme haberi awake (sira {}): 1 alici, 1 aldim, ", start + 4)));
  // The acknowledgement of start + 4 does not cover start + 5, so none is counted. The deadline
  // one second in the past shows as 0 ms, not as a negative time.
  EXPECT_TRUE(has_prefix(fmt::format("[HostDurum] gecmis haberi awake (sira {}): 1 alici, 0 aldim, 0 ms", start + 5)));
}

TEST(HostStateFunctions, SignalingAcknowledgesUnderItsName) {
  auto sub = core()->subscribe_as("signaling", false);
  const auto seq = core()->current().seq;
  // A zero wait serves as a plain count of acknowledgements: 0 before ack_signaling and 1 after
  // it, for the subscriber registered as "signaling".
  EXPECT_EQ(core()->wait(seq, 0ms, false).acked, 0u);
  ack_signaling(seq);
  EXPECT_EQ(core()->wait(seq, 0ms, false).acked, 1u);
}

TEST(HostStateFunctions, PointerAndKeyInputReportActivity) {
  ScopedFakeQueries q;
  platform::RecordingPlatform host;
  platform::Platform platform{host};
  input::Services services{.platform = &platform};
  (void)begin_sleep();
  // Without suspended time even a key press would leave the state at sleeping, and the text check
  // below would prove nothing.
  q->suspend_for(1'000);
  auto text = wire::read_client_message(R"({"type":"textInput","text":"a"})");
  ASSERT_TRUE(text);
  (void)input::handle_message(services, *text, std::nullopt);
  // Text input is handled but is no sign of activity; the key press that follows is.
  EXPECT_EQ(core()->current().state, PowerState::sleeping);
  auto key = wire::read_client_message(R"({"type":"keyPress","key":"a"})");
  ASSERT_TRUE(key);
  (void)input::handle_message(services, *key, std::nullopt);
  EXPECT_EQ(core()->current().state, PowerState::awake);
}

// ---- the Linux answers, as far as this machine can give them

TEST(LinuxPowerQueries, ClocksShowNoSleepDuringTheTest) {
  power::State state;  // the Linux queries and the mark, for this test
  // A fresh state has no mark, which counts as having slept.
  EXPECT_TRUE(power::slept_since_mark());
  power::mark_sleep_clocks();
  EXPECT_FALSE(power::slept_since_mark());
}

TEST(LinuxPowerQueries, WithoutLogindTheAwakeStateIsUnknown) {
  // Nothing listens at this address. The failed connection must give unknown, since a "no" would
  // make refresh_from_system announce sleeping.
  auto q = power::linux_queries("unix:path=/nonexistent/talvenor-test-bus");
  EXPECT_EQ(q->fully_awake(), power::Awake::unknown);
}

TEST(LinuxPowerQueries, WakeOnLan) {
  // The loopback is listed, and its driver has no Wake-on-LAN to report.
  const auto interfaces = power::read_interfaces_wol();
  auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces.end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->up);
  // Empty means the driver reported nothing, which differs from a reported mask of 0.
  EXPECT_FALSE(lo->wol_options);

  using power::InterfaceWol;
  constexpr std::uint32_t magic = 1u << 5;
  constexpr std::uint32_t unicast = 1u << 1;
  struct Case {
    std::vector<InterfaceWol> interfaces;
    bool expect;
  };
  // The fields are name, loopback, up and option mask. An interface counts only if it is up, is
  // not the loopback and has the magic bit: magic | unicast is 32 + 2 = 34 and passes, unicast
  // alone is 2 and fails. One such interface is enough, whatever the others report.
  const Case cases[] = {
      {{}, false},
      {{{"eth0", false, true, magic}}, true},
      {{{"eth0", false, true, magic | unicast}}, true},
      {{{"eth0", false, true, unicast}}, false},
      {{{"eth0", false, true, 0}}, false},
      {{{"eth0", false, false, magic}}, false},  // down
      {{{"lo", true, true, magic}}, false},
      {{{"veth0", false, true, std::nullopt}, {"eth1", false, true, magic}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(power::any_wakes_on_magic_packet(c.interfaces), c.expect) << c.interfaces.size();
  }
}

}  // namespace
}  // namespace talvenor::host_state
