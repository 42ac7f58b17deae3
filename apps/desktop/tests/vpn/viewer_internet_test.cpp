// Internet through the host and the kill switch, end to end as root (see
// viewer_rig.h): the viewer's own road to the target and the host's road
// show in the address the target sees, the settings are the tunnel module's,
// and the link is cut for real on the loopback path the sessions use.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "viewer_rig.h"

#include "viewer_session/events.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace talvenor::vpn {
namespace {

using namespace talvenor::vpn::viewer;

using namespace std::chrono_literals;
using rig::run_in;
using rig::vpn_lines;
using webrtc::testing::eventually;

const std::filesystem::path kHome = std::filesystem::temp_directory_path() / fmt::format("tvvi-home-{}", ::getpid());
std::string g_skip;

class HostNamespace : public ::testing::Environment {
 public:
  void SetUp() override { g_skip = rig::enter_host_namespace(kHome); }
  void TearDown() override { std::filesystem::remove_all(kHome); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HostNamespace);

const std::string kPage = fmt::format("http://{}:8080/", rig::kInternetTarget);

class ViewerInternet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    (void)modules::runtime::settings_reset("vpn");
    try {
      r = std::make_unique<rig::Rig>(logs, rig::RigOptions{.internet = true});
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  void TearDown() override {
    r.reset();
    (void)modules::runtime::settings_reset("vpn");
  }

  void set(const char* key, bool value) {
    auto saved = modules::runtime::setting_set("vpn", key, nlohmann::json(value));
    ASSERT_TRUE(saved) << key;
  }
  // Who the target says it is talking to; empty when it could not be reached.
  std::string fetched_as() {
    int code = -1;
    const auto page = run_in(r->viewer_ns.name(), {"curl", "-s", "-S", "--max-time", "20", kPage}, &code);
    return code == 0 ? page : std::string();
  }
  bool fetched_through(const char* address) {
    const auto want = fmt::format("hello {}\n", address);
    return eventually([&] { return fetched_as() == want; }, 60s);
  }
  bool pings() {
    int code = -1;
    run_in(r->viewer_ns.name(), {"ping", "-c", "1", "-W", "3", rig::kInternetTarget}, &code);
    return code == 0;
  }
  // The card that carries the IPv4 half 0.0.0.0/1 in the viewer's table, empty when none does.
  std::string internet_card() {
    const auto shown = r->viewer_ns.ip({"route", "show", "0.0.0.0/1"}).value_or("");
    std::smatch m;
    return std::regex_search(shown, m, std::regex("dev (\\S+)")) ? m[1].str() : std::string();
  }
  bool view(const std::function<bool(const session::SessionView&)>& f) {
    auto v = session::current();
    return v && v->host == "host-1" && f(*v);
  }
  // `line` seen `times` times and the card rebuilt `rebuilds` times in all.
  bool mode_changed(const std::string& line, std::size_t times, std::size_t rebuilds) {
    return eventually(
        [&] { return logs.count(line) >= times && logs.count("[VPN] tunel yeniden kuruldu (host-1)") >= rebuilds; }, 60s);
  }
  std::string story() { return vpn_lines(logs) + "helper:\n" + r->helper->log(); }

  log::testing::CaptureLogs logs{"info"};
  std::unique_ptr<rig::Rig> r;
};

TEST_F(ViewerInternet, ModeFollowsTheViewersRequestAndTheHostsPermission) {
  // Shared mode: the host offers internet, but the viewer's own road carries it.
  EXPECT_TRUE(view([](const auto& v) { return v.internet_allowed && !v.internet_active; }));
  EXPECT_TRUE(fetched_through(rig::kViewerDirect)) << vpn_lines(logs);
  EXPECT_TRUE(internet_card().empty());

  // Asked for: the next tick rebuilds the card with every route on it.
  set("requestInternet", true);
  ASSERT_TRUE(mode_changed("[VPN] kip degisti (host-1): shared -> shared+internet, tunel yeniden kuruluyor", 1, 1))
      << story();
  EXPECT_TRUE(eventually([&] { return view([](const auto& v) { return v.internet_active; }); }, 10s));
  const auto card = internet_card();
  ASSERT_FALSE(card.empty());
  EXPECT_NE(r->viewer_ns.ip({"-6", "route", "show", "::/1"}).value_or("").find("dev " + card), std::string::npos);
  EXPECT_TRUE(eventually([&] { return pings(); }, 60s)) << "pings go out through the host";
  EXPECT_TRUE(fetched_through(rig::kHostEgress)) << vpn_lines(logs);

  // The route check finds both families on the card and repairs nothing.
  EXPECT_TRUE(eventually(
      [&] {
        const auto seen = r->probes();
        return std::any_of(seen.begin(), seen.end(), [&](const auto& p) { return p.v4 == card && p.v6 == card; });
      },
      60s))
      << vpn_lines(logs);
  EXPECT_FALSE(logs.contains("[VPN] cikis rotalari kartta degil"));

  // Withdrawn: back to shared, and to the viewer's own road.
  set("requestInternet", false);
  ASSERT_TRUE(mode_changed("[VPN] kip degisti (host-1): shared+internet -> shared, tunel yeniden kuruluyor", 1, 2))
      << story();
  EXPECT_TRUE(eventually([&] { return internet_card().empty(); }, 30s));
  EXPECT_TRUE(fetched_through(rig::kViewerDirect));

  // The host stops allowing internet while the viewer uses it: its next
  // announcement clears the flag and the tunnel falls back to shared.
  set("requestInternet", true);
  ASSERT_TRUE(mode_changed("[VPN] kip degisti (host-1): shared -> shared+internet, tunel yeniden kuruluyor", 2, 3))
      << story();
  EXPECT_TRUE(fetched_through(rig::kHostEgress));
  set("allowInternet", false);
  ASSERT_TRUE(mode_changed("[VPN] kip degisti (host-1): shared+internet -> shared, tunel yeniden kuruluyor", 2, 4))
      << story();
  EXPECT_TRUE(eventually([&] { return view([](const auto& v) { return !v.internet_allowed && !v.internet_active; }); }, 10s));
  EXPECT_TRUE(fetched_through(rig::kViewerDirect));
  // The host's own side counts the route lookup's answer as its upstream.
  EXPECT_TRUE(view([](const auto& v) { return v.upstream == std::optional<bool>(true); }));
}

// The sessions meet on the loopback path of this namespace: their datagrams
// are dropped there while this lives.
class LinkCut {
 public:
  LinkCut() {
    rig::must({"nft", "add", "table", "inet", kTable});
    rig::must({"nft", "add", "chain", "inet", kTable, "out", "{ type filter hook output priority 0; policy accept; }"});
    rig::must({"nft", "add", "rule", "inet", kTable, "out", "oifname", "lo", "meta", "l4proto", "udp", "drop"});
  }
  ~LinkCut() { (void)test::run_tool({"nft", "delete", "table", "inet", kTable}); }
  LinkCut(const LinkCut&) = delete;
  LinkCut& operator=(const LinkCut&) = delete;

 private:
  static constexpr const char* kTable = "tvloss";
};

// What the tunnel's target window hears about its connection, in order.
class LinkEvents : public viewer_session::ViewerEventSink {
 public:
  std::string name() const override { return "link-events"; }
  std::expected<void, viewer_session::SinkError> deliver(const viewer_session::ViewerEvent& event) override {
    using K = viewer_session::ViewerEventKind;
    if (event.window != "viewer-host-1" || (event.kind != K::Connected && event.kind != K::Disconnected)) return {};
    std::lock_guard lock(mu_);
    story_ += event.kind == K::Connected ? "+" : "-";
    return {};
  }
  std::string story() {
    std::lock_guard lock(mu_);
    return story_;
  }

 private:
  std::mutex mu_;
  std::string story_;
};

// The link is cut: the kill switch holds the card at once. Given back before
// the connection fails, the same card carries through the host again; cut
// for good, the card keeps holding the traffic until the user leaves.
TEST_F(ViewerInternet, KillSwitchHoldsTheCardUntilTheLinkComesBackOrTheUserLeaves) {
  auto window = std::make_shared<LinkEvents>();
  viewer_session::hub()->add_sink(window);
  set("blockOnTunnelLoss", true);
  set("requestInternet", true);
  ASSERT_TRUE(mode_changed("[VPN] kip degisti (host-1): shared -> shared+internet, tunel yeniden kuruluyor", 1, 1))
      << story();
  const auto card = internet_card();
  ASSERT_FALSE(card.empty());
  ASSERT_TRUE(fetched_through(rig::kHostEgress)) << story();
  const auto before = window->story();

  auto cut = std::make_unique<LinkCut>();
  const bool held = eventually([&] { return logs.contains("[VPN] tunel koptu, koruma etkin (host-1)"); }, 20s);
  cut.reset();
  ASSERT_TRUE(held) << story();
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] baglanti geri geldi (host-1)"); }, 20s)) << story();
  EXPECT_TRUE(eventually([&] { return view([](const auto& v) { return !v.link_lost; }); }, 10s));
  EXPECT_TRUE(eventually([&] { return window->story() == before + "-+"; }, 10s)) << window->story();
  EXPECT_EQ(r->viewer->pc()->connection_state(), webrtc::PeerConnectionState::connected);
  EXPECT_EQ(internet_card(), card);
  EXPECT_TRUE(eventually([&] { return pings(); }, 30s)) << story();
  EXPECT_TRUE(fetched_through(rig::kHostEgress)) << story();
  viewer_session::hub()->remove_sink("link-events");

  cut = std::make_unique<LinkCut>();
  EXPECT_TRUE(eventually([&] { return logs.count("[VPN] tunel koptu, koruma etkin (host-1)") == 2; }, 20s)) << story();
  EXPECT_TRUE(eventually([&] { return view([](const auto& v) { return v.link_lost; }); }, 10s));
  // The card stays and keeps the traffic: nothing takes the viewer's own road.
  EXPECT_EQ(internet_card(), card);
  EXPECT_FALSE(pings());
  EXPECT_EQ(fetched_as(), "") << "traffic leaked past the held card";
  EXPECT_FALSE(logs.contains("[VPN] istemci oturumu sokuldu (host-1)")) << "the held tunnel keeps its session";
  cut.reset();

  // Leaving releases the card and the traffic returns to the viewer's own road.
  r->sessions->teardown("host-1");
  EXPECT_TRUE(eventually([&] { return !session::current(); }, 30s));
  EXPECT_TRUE(eventually([&] { return internet_card().empty(); }, 30s));
  EXPECT_TRUE(logs.contains("[VPN] istemci oturumu sokuldu (host-1)"));
  EXPECT_TRUE(fetched_through(rig::kViewerDirect)) << story();
}

// A Wi-Fi drop of 15 s, longer than any consent check with its retries: the
// held card carries through the host again within 5 s of the link's return,
// over the same connection.
TEST_F(ViewerInternet, AKillSwitchedTunnelComesBackAfterA15SecondCut) {
  set("blockOnTunnelLoss", true);
  set("requestInternet", true);
  ASSERT_TRUE(mode_changed("[VPN] kip degisti (host-1): shared -> shared+internet, tunel yeniden kuruluyor", 1, 1))
      << story();
  const auto card = internet_card();
  ASSERT_FALSE(card.empty());
  ASSERT_TRUE(pings()) << story();
  {
    const auto cut_at = std::chrono::steady_clock::now();
    LinkCut cut;
    ASSERT_TRUE(eventually([&] { return logs.contains("[VPN] tunel koptu, koruma etkin (host-1)"); }, 14s)) << story();
    EXPECT_FALSE(pings());
    // The cut's own length, not a wait for the program.
    std::this_thread::sleep_until(cut_at + 15s);
  }
  EXPECT_TRUE(eventually([&] { return pings(); }, 5s)) << story();
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] baglanti geri geldi (host-1)"); }, 5s)) << story();
  EXPECT_EQ(r->viewer->pc()->connection_state(), webrtc::PeerConnectionState::connected);
  EXPECT_EQ(internet_card(), card);
  EXPECT_FALSE(logs.contains("[VPN] istemci oturumu sokuldu (host-1)"));
}

TEST_F(ViewerInternet, KillSwitchLetsATunnelGoThatHasCarriedNothing) {
  set("blockOnTunnelLoss", true);
  set("requestInternet", true);
  ASSERT_TRUE(mode_changed("[VPN] kip degisti (host-1): shared -> shared+internet, tunel yeniden kuruluyor", 1, 1))
      << story();
  ASSERT_FALSE(internet_card().empty());

  std::unique_ptr<LinkCut> cut;
  ASSERT_NO_THROW(cut = std::make_unique<LinkCut>());
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] istemci oturumu sokuldu (host-1)"); }, 120s)) << story();
  EXPECT_FALSE(logs.contains("[VPN] tunel koptu, koruma etkin"));
  EXPECT_TRUE(eventually([&] { return internet_card().empty(); }, 30s));
  EXPECT_TRUE(fetched_through(rig::kViewerDirect)) << story();
}

}  // namespace
}  // namespace talvenor::vpn
