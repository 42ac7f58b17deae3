// The viewing side's tunnel control without a network: the session view, the
// device-list pass, the kill switch over an in-memory card, the client's small
// rules and the tunnel commands through the real dispatcher.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "../core/fakes.h"
#include "commands/areas.h"
#include "commands/command_table.h"
#include "modules/runtime.h"
#include "modules/views.h"
#include "vpn/ip.h"
#include "vpn/viewer/client.h"
#include "vpn/viewer/mappings.h"
#include "vpn/viewer/session.h"
#include "vpn/viewer/state.h"

#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <deque>
#include <thread>

namespace talvenor::vpn {
namespace {

using namespace talvenor::vpn::viewer;

using namespace std::chrono_literals;
using net_info::Net;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t A(const char* text) { return ip::to_u32(*ip::parse_addr(text)); }
Net N(const char* addr, std::uint8_t len) { return Net{A(addr), len}; }
devices::MacAddr M(const char* text) { return *devices::MacAddr::from_text(text); }

bool eventually(const std::function<bool()>& f) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

struct Counter {
  vpn::viewer::State state;  // the tunnel's record and its hooks
  std::atomic<int> changed{0}, status{0};
  Counter() {
    session::Hooks h;
    h.changed = [this] { changed.fetch_add(1); };
    h.status = [this] { status.fetch_add(1); };
    session::set_hooks(h);
  }
};

// Host 192.168.1.0/24 is reached here as 10.200.1.0/24.
void begin_mapped(std::vector<devices::Device> list, std::vector<session::Override> overrides = {},
                  std::shared_ptr<pump::SharedTable> table = nullptr) {
  session::begin("h1", {{N("192.168.1.0", 24), N("10.200.1.0", 24)}}, {N("10.200.1.0", 24), N("172.16.5.0", 24)},
                 std::move(table), nullptr, std::move(overrides));
  session::set_devices("h1", {std::move(list), false});
}

TEST(SessionView, KeepersTableRulesAndWhatIsAnnounced) {
  Counter events;
  auto table = std::make_shared<pump::SharedTable>();
  const auto a = M("02:00:00:00:00:0a"), b = M("02:00:00:00:00:0b"), gone = M("02:00:00:00:00:0c");
  // b was given a's derived address by hand: a must move, b keeps it.
  begin_mapped({{A("192.168.1.10"), a}, {A("192.168.1.20"), b}}, {{b, A("10.200.1.10"), true}, {gone, A("10.200.1.99"), false}},
               table);
  auto v = session::current();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->conflicting(), (std::vector{a, b}));
  EXPECT_EQ(session::devices_to_move(*v), std::vector{a});
  // Without the manual entry the first of the group keeps the address.
  auto unmarked = *v;
  unmarked.overrides = {{b, A("10.200.1.10"), false}};
  EXPECT_EQ(session::devices_to_move(unmarked), std::vector{b});
  EXPECT_EQ(table->table.rules(), (std::vector<addr_map::Rule>{addr_map::Block{N("10.200.1.0", 24), N("192.168.1.0", 24)},
                                                               addr_map::Host{A("10.200.1.10"), A("192.168.1.20")},
                                                               addr_map::Reserved{A("10.200.1.99")}}));

  // An unchanged list after a request announces once (the loading flag), with no rebuild.
  ASSERT_TRUE(session::request_devices());
  EXPECT_TRUE(session::current()->loading);
  const int before = events.changed.load();
  table->replace(addr_map::AddressTable{});
  session::set_devices("h1", {{{A("192.168.1.10"), a}, {A("192.168.1.20"), b}}, false});
  EXPECT_EQ(events.changed.load(), before + 1);
  EXPECT_TRUE(table->table.empty());
  EXPECT_FALSE(session::current()->loading);
  session::set_devices("h1", {{{A("192.168.1.10"), a}, {A("192.168.1.20"), b}}, false});
  EXPECT_EQ(events.changed.load(), before + 1);

  // Flags announce only when they change, and the status with them; another host is ignored.
  const int status = events.status.load();
  session::set_internet_active("h1", false);
  session::set_link_lost("other", true);
  EXPECT_EQ(events.status.load(), status);
  session::set_link_lost("h1", true);
  EXPECT_EQ(events.status.load(), status + 1);
  session::end("other");
  EXPECT_TRUE(session::current());
  session::end("h1");
  EXPECT_FALSE(session::current());
}

TEST(SessionView, AnUnansweredDeviceQueryEndsFailed) {
  Counter events;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  session::Hooks h;
  h.executor = runtime.executor();
  h.query_wait = 20ms;
  session::set_hooks(h);
  begin_mapped({});
  ASSERT_TRUE(session::request_devices());
  EXPECT_TRUE(eventually([] { return session::current()->failed; }));
  EXPECT_FALSE(session::current()->loading);
  session::end("h1");
  EXPECT_FALSE(session::request_devices());
}

// A query answers to the record it was started for: once that State has
// ended, the record in use (the same host, still loading) is left alone.
TEST(SessionView, ADeviceQueryEndsWithTheStateItWasStartedIn) {
  vpn::viewer::State outer;
  begin_mapped({});
  ASSERT_TRUE(session::request_devices());  // no executor: loading, and nothing asks
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  {
    vpn::viewer::State inner;
    session::Hooks h;
    h.executor = runtime.executor();
    h.query_wait = 20ms;
    session::set_hooks(h);
    begin_mapped({});
    ASSERT_TRUE(session::request_devices());
  }
  // Six unanswered waits would have ended the query by now.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(session::current());
  EXPECT_TRUE(session::current()->loading);
  EXPECT_FALSE(session::current()->failed);
}

TEST(DevicePass, MovesCollisionsGivesBackFreedAddressesAndHonoursTheSwitch) {
  const auto a = M("02:00:00:00:00:0a"), b = M("02:00:00:00:00:0b"), away = M("02:00:00:00:00:0c");
  session::SessionView v;
  v.host = "h1";
  v.blocks = {{N("192.168.1.0", 24), N("10.200.1.0", 24)}};
  v.routes = {N("10.200.1.0", 24)};
  v.devices = {{A("192.168.1.10"), a}, {A("192.168.1.20"), b}};
  v.overrides = {{b, A("10.200.1.10"), true}, {away, A("10.200.1.3"), false}};
  auto pass = client::device_pass(v, true);
  ASSERT_EQ(pass.moved.size(), 1u);
  EXPECT_EQ(pass.moved[0], std::pair(a, A("10.200.1.2")));  // the first free address from the network + 2
  EXPECT_TRUE(pass.changed);
  EXPECT_EQ(pass.overrides.size(), 3u) << "the device that left keeps its entry";

  auto off = client::device_pass(v, false);
  EXPECT_TRUE(off.moved.empty());
  EXPECT_FALSE(off.changed);

  // The manual entry went: the moved device's derived address is free again.
  v.overrides = {{a, A("10.200.1.2"), false}};
  auto back = client::device_pass(v, true);
  EXPECT_EQ(back.released, std::vector{a});
  EXPECT_TRUE(back.overrides.empty());
  EXPECT_TRUE(back.changed);

  // Three devices on one address (two networks numbered into one block, and
  // one address chosen by hand): the two moved in the same pass get different
  // addresses, neither taken by another device.
  const auto c = M("02:00:00:00:00:0d");
  v.blocks = {{N("192.168.1.0", 24), N("10.200.1.0", 24)}, {N("192.168.2.0", 24), N("10.200.1.0", 24)}};
  v.devices = {{A("192.168.1.10"), a}, {A("192.168.1.20"), b}, {A("192.168.2.10"), c}, {A("192.168.1.2"), away}};
  v.overrides = {{b, A("10.200.1.10"), true}};
  auto both = client::device_pass(v, true);
  ASSERT_EQ(both.moved.size(), 2u);
  EXPECT_EQ(both.moved[0], std::pair(a, A("10.200.1.3"))) << "10.200.1.2 is the fourth device's";
  EXPECT_EQ(both.moved[1], std::pair(c, A("10.200.1.4")));
  std::vector<std::uint32_t> locals;
  for (const auto& o : both.overrides) locals.push_back(o.local);
  std::sort(locals.begin(), locals.end());
  EXPECT_EQ(std::adjacent_find(locals.begin(), locals.end()), locals.end()) << "no address given twice";
}

// An in-memory card: reads come from a queue (WouldBlock when empty), writes are dropped.
struct FakeCard : tun::TunDevice {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Bytes> reads;
  };
  std::shared_ptr<Shared> s;
  explicit FakeCard(std::shared_ptr<Shared> shared) : s(std::move(shared)) {}
  std::string name() const override { return "fake0"; }
  std::expected<std::size_t, tun::IoError> read_packet(std::span<std::uint8_t> dest) override {
    std::unique_lock lock(s->m);
    s->cv.wait_for(lock, 20ms, [&] { return !s->reads.empty(); });
    if (s->reads.empty()) return std::unexpected(tun::IoError{tun::IoError::Kind::WouldBlock, 11, "again"});
    auto p = std::move(s->reads.front());
    s->reads.pop_front();
    std::copy(p.begin(), p.end(), dest.begin());
    return p.size();
  }
  std::expected<void, tun::IoError> write_packet(std::span<const std::uint8_t>) override { return {}; }
};

struct Tunnel {
  std::shared_ptr<FakeCard::Shared> card = std::make_shared<FakeCard::Shared>();
  std::shared_ptr<client::PumpSlot> slot = std::make_shared<client::PumpSlot>();
  std::optional<rt::Receiver<Bytes>> link_rx;
  std::unique_ptr<client::VpnClient> client;
  explicit Tunnel(bool hold) {
    auto [to_link, rx] = rt::bounded<Bytes>(256);
    link_rx.emplace(std::move(rx));
    auto [card_tx, card_rx] = rt::unbounded<Bytes>();
    (void)card_tx;
    slot->handle.emplace(pump::spawn("t", std::make_unique<FakeCard>(card), std::make_unique<FakeCard>(card),
                                     std::make_shared<pump::SharedTable>(), std::move(to_link), std::move(card_rx), hold));
    client = std::make_unique<client::VpnClient>("h1", rt::bounded<net_info::Announcement>(1).first, slot,
                                                 std::make_shared<client::AnnouncementSlot>());
  }
  void flow() {
    {
      std::lock_guard lock(card->m);
      card->reads.push_back(ip::build_ipv4({10, 7, 0, 2}, {192, 168, 1, 5}, 17, Bytes(8, 0)));
    }
    card->cv.notify_all();
    ASSERT_TRUE(eventually([&] { return slot->handle->state() == pump::PumpState::Flowing; }));
  }
};

TEST(KillSwitch, HoldsAfterTrafficRecoversAndShutsDownOnce) {
  vpn::viewer::State state;
  ::setenv("TALVENOR_VPN_HELPER_SOCKET", "/nonexistent/helper.sock", 1);
  log::testing::CaptureLogs logs("info");
  begin_mapped({});
  {
    Tunnel t(true);
    t.flow();
    EXPECT_TRUE(t.client->on_link_lost());
    EXPECT_EQ(t.slot->handle->state(), pump::PumpState::Blocked);
    EXPECT_TRUE(session::current()->link_lost);
    t.client->on_link_restored();
    EXPECT_EQ(t.slot->handle->state(), pump::PumpState::Flowing);
    EXPECT_FALSE(session::current()->link_lost);
    EXPECT_TRUE(logs.contains("[VPN] baglanti geri geldi (h1)"));
    t.client->shutdown();
    t.client->shutdown();
    EXPECT_FALSE(session::current());
    EXPECT_EQ(logs.count("[VPN] istemci oturumu sokuldu (h1) - giden 1, gelen 0, dusen 0"), 1u);
  }
  // Before any packet, or without the switch, the loss ends the tunnel.
  for (bool hold : {true, false}) {
    begin_mapped({});
    Tunnel t(hold);
    if (!hold) t.flow();
    EXPECT_FALSE(t.client->on_link_lost()) << hold;
    EXPECT_FALSE(t.slot->handle);
    EXPECT_FALSE(session::current());
  }
}

// The card's descriptors never reach a program the process starts: one that
// did would keep the card, and its routes, after the tunnel ended.
TEST(CardPair, DescriptorsCloseOnExecAndTheCardGoesWithThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "a card needs root";
  // The card is made in a network namespace of this thread's own.
  std::thread([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &request), 0);
    auto pair = client::open_card_pair(fd);
    ASSERT_TRUE(pair) << pair.error().text();
    int cards = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) != "/dev/net/tun") continue;
      ++cards;
      const int n = std::stoi(e.path().filename().string());
      EXPECT_TRUE(::fcntl(n, F_GETFD) & FD_CLOEXEC) << "descriptor " << n;
    }
    EXPECT_EQ(cards, 2);
    const auto name = pair->name;
    EXPECT_NE(::if_nametoindex(name.c_str()), 0u);
    pair->reader.reset();
    pair->writer.reset();
    EXPECT_EQ(::if_nametoindex(name.c_str()), 0u) << "the card goes with its last descriptor";
  }).join();
}

TEST(ClientRules, SignalingHostKeepOutRouteStateAndErrorTexts) {
  const std::pair<const char*, std::optional<std::string>> hosts[] = {
      {"wss://sig.example.net:8443/ws/v1", "sig.example.net"},
      {"sig.example.net", "sig.example.net"},
      {"https:///path", std::nullopt},
      {"wss://host:/x", "host:"},
      {"wss://host:12a", "host:12a"},
  };
  for (const auto& [url, host] : hosts) EXPECT_EQ(client::signaling_host(url), host) << url;

  EXPECT_EQ(client::keep_out_list(A("1.1.1.1"), {A("1.1.1.1"), A("2.2.2.2"), A("3.3.3.3"), A("4.4.4.4"), A("5.5.5.5")}),
            (std::vector{A("1.1.1.1"), A("2.2.2.2"), A("3.3.3.3"), A("4.4.4.4")}));
  EXPECT_TRUE(client::keep_out_list(std::nullopt, {}).empty());

  using R = client::RouteState;
  const std::string card = "tun0";
  EXPECT_EQ(client::route_state(card, card, card), R::OnCard);
  EXPECT_EQ(client::route_state(card, std::string("eth0"), std::nullopt), R::OffCard);
  EXPECT_EQ(client::route_state(card, card, std::string("eth0")), R::OffCard);
  EXPECT_EQ(client::route_state(card, card, std::nullopt), R::Unknown);
  EXPECT_EQ(client::route_state(card, std::nullopt, card), R::Unknown);

  const client::ClientError outdated{client::ClientError::Kind::PeerOutdated, {}, 0};
  EXPECT_EQ(outdated.text(), "karsi ucun VPN protokol surumu 0 - en az 1 gerekiyor");
  EXPECT_STREQ(outdated.code(), "vpn_peer_outdated");
  const client::ClientError block{client::ClientError::Kind::NoFreeBlock, "10.0.0.0/8"};
  EXPECT_EQ(block.text(), "10.0.0.0/8 icin bos yerel blok bulunamadi");
  // Without the system off the hold never applies to a shared-only tunnel.
  EXPECT_FALSE(client::hold_on_loss_for(false));
}

class TunnelCommands : public ::testing::Test {
 protected:
  vpn::viewer::State state;  // the tunnel's record the commands read
  json run(const std::string& command, const json& args = json::object()) {
    auto r = core::test::dispatch(dispatcher, command, args);
    EXPECT_TRUE(r.handled) << command;
    return r.answer.value_or(json("no answer"));
  }
  static json err(const char* code) { return json{{"err", code}}; }
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  core::Dispatcher dispatcher{commands::command_table(), runtime.executor(),
                                       std::make_shared<core::test::FakeServices>()};
};

TEST_F(TunnelCommands, WithoutATunnelEveryDeviceCommandSaysNotConnected) {
  EXPECT_EQ(run("vpn_refresh_devices"), err("vpn_not_connected"));
  EXPECT_EQ(run("vpn_device_options", {{"mac", "nonsense"}}), err("vpn_not_connected"));
  EXPECT_EQ(run("vpn_map_device", {{"mac", "nonsense"}, {"address", "x"}}), err("vpn_not_connected"));
  EXPECT_EQ(run("vpn_unmap_device", {{"mac", "nonsense"}}), err("vpn_not_connected"));
}

TEST_F(TunnelCommands, OptionsAndMappingAgainstTheLocalBlock) {
  std::filesystem::remove(mappings::path());
  begin_mapped({{A("192.168.1.10"), M("02:00:00:00:00:0a")}, {A("192.168.1.20"), M("02:00:00:00:00:0b")},
                {A("192.168.9.9"), M("02:00:00:00:00:0d")}});
  EXPECT_EQ(run("vpn_device_options", {{"mac", "02:00:00:00:00:0A"}}),
            json({{"ok",
                   {{"assigned", true}, {"current", nullptr}, {"deviceAddress", "192.168.1.10"}, {"first", "10.200.1.1"},
                    {"last", "10.200.1.254"}, {"prefix", "10.200.1.0/24"},
                    {"suggested", {"10.200.1.2", "10.200.1.3", "10.200.1.4", "10.200.1.5", "10.200.1.6"}}}}}));
  EXPECT_EQ(run("vpn_device_options", {{"mac", "02:00:00:00:00"}}), err("invalid_mac"));
  EXPECT_EQ(run("vpn_device_options", {{"mac", "02:00:00:00:00:ff"}}), err("device_not_found"));
  EXPECT_EQ(run("vpn_device_options", {{"mac", "02:00:00:00:00:0d"}}), err("device_not_routed"));

  const struct {
    const char* address;
    json answer;
  } cases[] = {
      {"10.200.1", err("invalid_address")},
      {"10.200.1.256", err("invalid_address")},
      {"192.168.1.50", err("address_out_of_range")},  // the host's numbering, not the local block
      {"10.200.1.0", err("address_reserved")},
      {"10.200.1.255", err("address_reserved")},
      {"10.200.1.20", json({{"ok", "10.200.1.2"}})},  // taken: the lowest free one instead
      {"10.200.1.10", json({{"ok", "10.200.1.10"}})},  // its own address
      {"  10.200.1.77 ", json({{"ok", "10.200.1.77"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("vpn_map_device", {{"mac", "02:00:00:00:00:0a"}, {"address", c.address}}), c.answer) << c.address;
  }
  auto v = session::current();
  ASSERT_EQ(v->overrides.size(), 1u);
  EXPECT_EQ(v->overrides[0].local, A("10.200.1.77"));
  EXPECT_EQ(mappings::load_devices("h1"), (std::vector<mappings::Device>{{M("02:00:00:00:00:0a"), A("10.200.1.77"), true}}));
  EXPECT_EQ(run("vpn_device_options", {{"mac", "02:00:00:00:00:0a"}})["ok"]["current"], "10.200.1.77");

  EXPECT_EQ(run("vpn_unmap_device", {{"mac", "02:00:00:00:00:0a"}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(session::current()->overrides.empty());
  EXPECT_TRUE(mappings::load_devices("h1").empty());
  EXPECT_EQ(run("vpn_unmap_device", {{"mac", "02:00:00:00:00:0a"}}), json({{"ok", nullptr}})) << "nothing to remove";
  EXPECT_EQ(run("vpn_unmap_device", {{"mac", "zz"}}), err("invalid_mac"));
}

TEST(JoinRefusal, FollowsTheModuleInstallState) {
  using modules::views::InstallState;
  const auto check = [](std::optional<InstallState> state, std::vector<modules::views::PreconditionCheck> health = {}) {
    modules::views::ModuleDescriptor d;
    d.install_state = state;
    d.health = std::move(health);
    return commands::join_refusal(d);
  };
  EXPECT_EQ(check(std::nullopt), "vpn_not_installed");
  EXPECT_EQ(check(InstallState::NotInstalled), "vpn_not_installed");
  for (auto busy : {InstallState::Installing, InstallState::Repairing, InstallState::Removing}) {
    EXPECT_EQ(check(busy), "vpn_helper_busy");
  }
  EXPECT_EQ(check(InstallState::NeedsRepair, {{"helper_version", false, {}}}), "vpn_helper_outdated");
  EXPECT_EQ(check(InstallState::NeedsRepair, {{"helper_version", true, {}}, {"socket", false, {}}}), "vpn_helper_broken");
  EXPECT_EQ(check(InstallState::Installed), std::nullopt);
}

}  // namespace
}  // namespace talvenor::vpn
