// This device as a viewer against the program's own host peer session, with
// nothing between them but the offer, the answer and the candidates handed
// across: in one process over 127.0.0.1, and with each end in a network
// namespace of its own joined by a veth pair. The host shares a private X
// server; what reaches the frame bus is decoded and its colours checked, and
// the viewer's input moves the host's X pointer.
#include "viewer_session/control.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"

#include "../host_session/fixture.h"
#include "core/startup/lan_host.h"
#include "media_fixture.h"
#include "peer_session/host_peer.h"
#include "process.h"
#include "screen_engine/engine.h"
#include "settings/settings.h"
#include "support/runtime.h"
#include "viewer_session/state.h"
#include "xvfb.h"

#include "talvenor/log/testing.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

// Xlib's macros last: they would clash with the names above.
#include "../lan/screen_check.h"

namespace talvenor::viewer_session {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using webrtc::testing::eventually;

constexpr unsigned kW = 320, kH = 240;
// Left half and right half of the host's screen.
constexpr std::uint32_t kLeft = 0xd02020, kRight = 0x2040d0;
const Json kCaps = {{"codecs", {"h264", "jpeg"}}, {"hostState", false}};

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

int ip(const std::vector<std::string>& args) {
  return talvenor::test::run_process("/usr/sbin/ip", args, {}, 10s).exit_code;
}

// Runs `body` on a thread that entered network namespace `ns` (the calling
// thread when `ns` is empty). A peer connection made there gathers there.
bool in_netns(const std::string& ns, const std::function<void()>& body) {
  if (ns.empty()) {
    body();
    return true;
  }
  bool entered = false;
  std::thread t([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) body();
  });
  t.join();
  return entered;
}

bool running_in(const std::string& ns, const std::string& dev) {
  bool running = false;
  in_netns(ns, [&] {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      if (it->ifa_name && dev == it->ifa_name && (it->ifa_flags & IFF_RUNNING)) running = true;
    }
    freeifaddrs(list);
  });
  return running;
}

class EventLog : public ViewerEventSink {
 public:
  std::string name() const override { return "e2e-events"; }
  std::expected<void, SinkError> deliver(const ViewerEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    return {};
  }
  bool has(ViewerEventKind kind) { return count(kind) > 0; }
  std::size_t count(ViewerEventKind kind) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.kind == kind; }));
  }
  // The kinds of the connection events, in order.
  std::vector<ViewerEventKind> link_story() {
    std::lock_guard lock(mu_);
    std::vector<ViewerEventKind> out;
    for (const auto& e : events_) {
      if (e.kind == ViewerEventKind::Connected || e.kind == ViewerEventKind::Disconnected) out.push_back(e.kind);
    }
    return out;
  }
  std::optional<Json> control(const std::string& type) {
    std::optional<Json> found;
    eventually([&] {
      std::lock_guard lock(mu_);
      for (const auto& e : events_) {
        if (e.kind == ViewerEventKind::Control && e.payload.value("type", "") == type) found = e.payload;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<ViewerEvent> events_;
};

// The program's host on a private X server and the viewer side's registry
// with an owner that carries its commands out, as the connection broker does.
class EndToEnd : public ::testing::Test {
 protected:
  State viewer_state;  // the hub the sessions publish to; outlives them
  EndToEnd() : server(kW, kH), painter(server.name()) {}

  void SetUp() override {
    painter.fill(0, 0, kW / 2, kH, kLeft);
    painter.fill(kW / 2, 0, kW / 2, kH, kRight);
    painter.move_pointer(kW - 1, kH - 1);
    std::filesystem::create_directories(log_dir);
    auto options = host_session::testing::loopback_host_options(server.name(), fixture.state, log_dir, settings);
    options.webrtc_upgrade = false;
    fixture.state->mark_first_registration_done();
    host = core::startup::HostRuntime::start(runtime, std::move(options));
    ASSERT_TRUE(host->engine());
    ASSERT_TRUE(host->input_sender());

    hub()->add_sink(events);
    sessions = ViewerSessions::create(viewer_rt.executor(), rt::default_clock());
    auto [tx, rx] = rt::unbounded<ViewerCommand>();
    sessions->set_command_sender(std::move(tx));
    owner = std::jthread([rx = std::move(rx), weak = std::weak_ptr(sessions)]() mutable {
      while (auto command = rx.blocking_recv()) {
        if (auto s = weak.lock()) apply_command(*s, std::move(*command));
      }
    });
    handle = sessions->open("host", {"general"});
  }

  void TearDown() override {
    if (viewer) viewer->close();
    if (peer) peer->close();
    viewer.reset();
    peer.reset();
    if (sessions) sessions->set_command_sender(std::nullopt);
    sessions.reset();
    if (owner.joinable()) owner.join();
    hub()->remove_sink("e2e-events");
    if (host) host->shutdown();
    if (!host_ns.empty()) ip({"netns", "del", host_ns});
    if (!viewer_ns.empty()) ip({"netns", "del", viewer_ns});
  }

  // Two namespaces joined by a veth pair, 10.79.0.1 (host) and 10.79.0.2.
  void make_namespaces() {
    host_ns = "tve2e-h-" + std::to_string(getpid());
    viewer_ns = "tve2e-v-" + std::to_string(getpid());
    ASSERT_EQ(ip({"netns", "add", host_ns}), 0);
    ASSERT_EQ(ip({"netns", "add", viewer_ns}), 0);
    ASSERT_EQ(ip({"link", "add", "tve0", "netns", host_ns, "type", "veth", "peer", "name", "tve1", "netns", viewer_ns}), 0);
    for (const auto& [ns, dev, addr] :
         {std::tuple{host_ns, "tve0", "10.79.0.1/24"}, std::tuple{viewer_ns, "tve1", "10.79.0.2/24"}}) {
      ASSERT_EQ(ip({"-n", ns, "addr", "add", addr, "dev", dev}), 0);
      ASSERT_EQ(ip({"-n", ns, "link", "set", dev, "up"}), 0);
      ASSERT_EQ(ip({"-n", ns, "link", "set", "lo", "up"}), 0);
    }
    ASSERT_TRUE(eventually([&] { return running_in(host_ns, "tve0") && running_in(viewer_ns, "tve1"); }, 10s));
  }

  // The host offers, the viewer answers; a host candidate reaches the viewer
  // before the offer does. Then candidates both ways until "control" opens.
  void connect(bool loopback) {
    auto [out_tx, out_rx] = rt::unbounded<peer_session::SignalingOut>();
    peer_session::HostSetup setup;
    setup.capabilities = wire::WireCapabilities::parse(kCaps.dump()).value();
    setup.key = "viewer-e2e";
    setup.peer_device_id = "viewer-e2e";
    setup.engine = host->engine();
    setup.server = fixture.state;
    setup.input_tx = *host->input_sender();
    setup.signaling_out = std::move(out_tx);
    setup.include_loopback = loopback;
    const auto generation = fixture.state->try_reserve_slot("viewer-e2e", "Viewer", "", true, "desktop", std::nullopt,
                                                            std::vector<std::string>{"general"});
    ASSERT_NE(generation, 0u);
    ASSERT_TRUE(in_netns(host_ns, [&] {
      auto made = peer_session::PeerSession::new_host(runtime.executor(), std::move(setup));
      ASSERT_TRUE(made) << made.error().to_string();
      peer = *made;
    }));
    ASSERT_TRUE(peer);
    peer->set_slot_gen(generation);

    // The host's gathering may queue a candidate even before its offer.
    std::optional<std::string> offer;
    std::vector<std::string> early;
    while (!offer || early.empty()) {
      auto item = out_rx.blocking_recv(20s);
      ASSERT_TRUE(item) << "an offer and at least one candidate";
      if (item->kind == peer_session::SignalingOut::Kind::Offer) {
        offer = item->text;
      } else {
        early.push_back(item->text);
      }
    }

    SessionOptions options;
    options.include_loopback = loopback;
    if (loopback) options.address_filter = [](const webrtc::LocalAddress& a) { return a.address == "127.0.0.1"; };
    ASSERT_TRUE(in_netns(viewer_ns, [&] {
      auto made = ViewerSession::create(
          sessions, "host", options,
          [this](std::string candidate) {
            std::lock_guard lock(mu);
            local_candidates.push_back(std::move(candidate));
          },
          handle->frame_bus());
      ASSERT_TRUE(made) << made.error().to_string();
      viewer = *made;
    }));
    ASSERT_TRUE(viewer);
    sessions->attach("host", viewer);

    for (const auto& c : early) ASSERT_TRUE(viewer->add_remote_candidate(webrtc::candidate_from_json(c).value()));
    EXPECT_EQ(viewer->pending_candidates(), early.size()) << "held until the offer";
    auto answer = viewer->set_remote_offer(*offer);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(viewer->pending_candidates(), 0u);
    ASSERT_TRUE(peer->apply_answer(*answer));

    ASSERT_TRUE(eventually(
        [&] {
          while (auto c = out_rx.try_recv()) {
            if (auto candidate = webrtc::candidate_from_json(c->text)) (void)viewer->add_remote_candidate(*candidate);
          }
          std::vector<std::string> mine;
          {
            std::lock_guard lock(mu);
            mine.swap(local_candidates);
          }
          for (const auto& c : mine) {
            if (auto candidate = webrtc::candidate_from_json(c)) (void)peer->add_ice_candidate(*candidate);
          }
          return events->has(ViewerEventKind::Connected);
        },
        30s))
        << "\"control\" opened";
  }

  // The share on the track: whole frames of the real screen, a keyframe
  // first, that decode to the two halves; then the viewer moves the pointer.
  void watch_and_point() {
    auto frames = handle->frame_bus().subscribe();
    ASSERT_TRUE(events->control("hello"));
    ASSERT_TRUE(viewer_control::send(*sessions, "host",
                                     Json{{"type", "startScreenShare"}, {"touchpadWidth", kW}, {"touchpadHeight", kH},
                                          {"scaleFactor", 1.0}, {"quality", 80}, {"fps", 30}, {"fullScreen", true},
                                          {"capabilities", kCaps}}
                                         .dump()));
    auto started = events->control("screenShareStarted");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["codec"], "h264");
    EXPECT_EQ((*started)["transport"], "videoTrack");

    see_the_picture(frames);
    if (HasFatalFailure()) return;

    const auto display_id = (*started)["displays"][0]["id"].get<std::uint32_t>();
    ASSERT_TRUE(viewer_control::send(*sessions, "host",
                                     Json{{"type", "mouseMoveTo"}, {"x", 0.25}, {"y", 0.5}, {"displayId", display_id}}
                                         .dump()));
    std::pair<int, int> at{-1, -1};
    EXPECT_TRUE(eventually([&] {
      at = lan::testing::pointer(server.name());
      return at != std::pair<int, int>{int(kW) - 1, int(kH) - 1};
    }));
    EXPECT_NEAR(at.first, int(kW / 4), 2);
    EXPECT_NEAR(at.second, int(kH / 2), 2);
  }

  // Whole frames from a keyframe on, that decode to the screen's two halves.
  void see_the_picture(FrameReceiver& frames) {
    std::vector<std::vector<std::uint8_t>> stream;
    while (stream.size() < 8) {
      auto f = frames.blocking_recv(20s, rt::real_clock());
      if (!f && f.error().error == rt::RecvError::lagged) continue;
      ASSERT_TRUE(f) << "frame " << stream.size();
      ASSERT_TRUE(f->data);
      if (stream.empty() && !f->keyframe) continue;
      EXPECT_NE(f->recv_us, 0u);
      stream.push_back(*f->data);
    }
    auto picture = test_media::decode_last_rgb(AV_CODEC_ID_H264, stream);
    ASSERT_TRUE(picture) << picture.error();
    ASSERT_EQ(picture->width, int(kW));
    ASSERT_EQ(picture->height, int(kH));
    // Clear of where the viewer puts the host's pointer.
    for (const auto& [x, rgb] : {std::pair{kW / 8, kLeft}, std::pair{7 * kW / 8, kRight}}) {
      const auto* px = picture->at(int(x), int(kH / 2));
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(px[c], (rgb >> (16 - 8 * c)) & 0xff, 24) << "x=" << x << " channel " << c;
      }
    }
  }

  // Everything in or out of the host's namespace is dropped while on.
  void cut_host(bool on) {
    const std::vector<std::string> exec = {"netns", "exec", host_ns, "/usr/sbin/nft"};
    auto nft = [&](std::vector<std::string> args) {
      args.insert(args.begin(), exec.begin(), exec.end());
      return ip(args);
    };
    if (!on) {
      ASSERT_EQ(nft({"delete", "table", "inet", "tvcut"}), 0);
      return;
    }
    ASSERT_EQ(nft({"add", "table", "inet", "tvcut"}), 0);
    for (const char* hook : {"input", "output"}) {
      ASSERT_EQ(nft({"add", "chain", "inet", "tvcut", hook,
                     std::string("{ type filter hook ") + hook + " priority 0; policy drop; }"}), 0);
    }
  }

  // The viewer disconnects: its target is gone, and the host session ends.
  void disconnect() {
    viewer_control::close_session(*sessions, "host");
    EXPECT_FALSE(sessions->find("host"));
    EXPECT_TRUE(eventually([&] { return peer->closed(); }, 30s)) << "the host noticed the viewer leave";
    EXPECT_TRUE(eventually([&] { return fixture.state->clients().empty(); }, 30s));
  }

  capture::test::Xvfb server;
  capture::test::Painter painter;
  std::shared_ptr<settings::AppSettings> settings = std::make_shared<settings::AppSettings>();
  std::filesystem::path log_dir = std::filesystem::path(::testing::TempDir()) / "viewer-e2e";
  host_session::testing::StateFixture fixture{
      host_session::testing::StateFixture::Options{.ws_port = free_port(), .udp_port = free_port()}};
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<core::startup::HostRuntime> host;
  webrtc::testing::Runtime viewer_rt{2};
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<ViewerSessions> sessions;
  std::jthread owner;
  std::shared_ptr<ViewerSessionHandle> handle;
  std::shared_ptr<ViewerSession> viewer;
  std::shared_ptr<peer_session::PeerSession> peer;
  std::string host_ns, viewer_ns;
  std::mutex mu;
  std::vector<std::string> local_candidates;
};

TEST_F(EndToEnd, InOneProcessOverLoopback) {
  connect(true);
  if (HasFatalFailure()) return;
  watch_and_point();
  if (HasFatalFailure()) return;
  disconnect();
}

TEST_F(EndToEnd, BetweenTwoNetworkNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  make_namespaces();
  if (HasFatalFailure()) return;
  connect(false);
  if (HasFatalFailure()) return;
  auto pair = viewer->pc()->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.address, "10.79.0.2");
  EXPECT_EQ(pair->remote.address, "10.79.0.1");
  watch_and_point();
  if (HasFatalFailure()) return;
  disconnect();
}

// The link is cut long enough for the viewer to call it lost, and given back
// well before the connection would fail: the same session carries on.
TEST_F(EndToEnd, ALinkThatComesBackIsUsedAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  make_namespaces();
  if (HasFatalFailure()) return;
  connect(false);
  if (HasFatalFailure()) return;
  watch_and_point();
  if (HasFatalFailure()) return;
  auto frames = handle->frame_bus().subscribe();

  // A window watches the session, with the page's heartbeat.
  auto watcher = sessions->register_subscriber("host", std::string("viewer-host"));
  ASSERT_TRUE(watcher);
  std::jthread beat([this, id = *watcher](std::stop_token stop) {
    while (!stop.stop_requested()) {
      (void)sessions->heartbeat("host", id);
      std::this_thread::sleep_for(500ms);
    }
  });
  cut_host(true);
  if (HasFatalFailure()) return;
  const bool told = eventually([&] { return events->has(ViewerEventKind::Disconnected); }, 20s);
  const auto lost_state = viewer->pc()->connection_state();
  cut_host(false);
  ASSERT_TRUE(told) << "the window hears of the loss";
  EXPECT_EQ(lost_state, webrtc::PeerConnectionState::disconnected);
  ASSERT_TRUE(eventually([&] { return events->count(ViewerEventKind::Connected) == 2; }, 20s)) << "and of its return";
  EXPECT_EQ(events->link_story(), (std::vector{ViewerEventKind::Connected, ViewerEventKind::Disconnected,
                                               ViewerEventKind::Connected}));
  EXPECT_EQ(viewer->pc()->connection_state(), webrtc::PeerConnectionState::connected);
  EXPECT_EQ(sessions->find("host"), handle) << "the target was kept";
  EXPECT_FALSE(peer->closed());

  // The gap asked the host for a keyframe: the picture comes again from it.
  see_the_picture(frames);
  if (HasFatalFailure()) return;
  // And the host answers on "control".
  ASSERT_TRUE(viewer_control::send(*sessions, "host", Json{{"type", "setAccurateColors"}, {"enabled", true}}.dump()));
  auto answered = events->control("accurateColorsChanged");
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["enabled"], true);
  disconnect();
}

// A viewer that moves the mouse fast over a running share keeps its session,
// and the host's pointer follows: about 1,400 moves a second for 20 s, then
// 100,000 as fast as the viewer sends them.
TEST_F(EndToEnd, AViewerMovingTheMouseFastKeepsItsSession) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  log::testing::CaptureLogs logs("info", std::getenv("E2E_TEST_ECHO") != nullptr);
  make_namespaces();
  if (HasFatalFailure()) return;
  connect(false);
  if (HasFatalFailure()) return;
  watch_and_point();
  if (HasFatalFailure()) return;
  // A window watches the session, with the page's heartbeat.
  auto watcher = sessions->register_subscriber("host", std::string("viewer-host"));
  ASSERT_TRUE(watcher);
  std::jthread beat([this, id = *watcher](std::stop_token stop) {
    while (!stop.stop_requested()) {
      (void)sessions->heartbeat("host", id);
      std::this_thread::sleep_for(500ms);
    }
  });
  for (const auto& [moves, pace] : {std::pair{28'000, 714us}, std::pair{100'000, 0us}}) {
    painter.move_pointer(0, 0);
    const auto began = std::chrono::steady_clock::now();
    int sent = 0;
    for (int i = 0; i < moves && !events->has(ViewerEventKind::Disconnected); ++i) {
      // Mostly down and right, so that the pointer ends away from the corner.
      const int dx = i % 4 == 0 ? -1 : 1, dy = i % 3 == 0 ? -1 : 1;
      if (!viewer_control::send(*sessions, "host", Json{{"type", "mouseMove"}, {"dx", dx}, {"dy", dy}}.dump())) break;
      ++sent;
      if (pace.count()) std::this_thread::sleep_until(began + pace * (i + 1));
    }
    EXPECT_EQ(sent, moves);
    // The host still answers on "control", after every move.
    ASSERT_TRUE(viewer_control::send(*sessions, "host", Json{{"type", "setAccurateColors"}, {"enabled", true}}.dump()));
    EXPECT_TRUE(events->control("accurateColorsChanged"));
    EXPECT_NE(lan::testing::pointer(server.name()), (std::pair<int, int>{0, 0}));
    EXPECT_FALSE(events->has(ViewerEventKind::Disconnected));
    EXPECT_FALSE(logs.contains("-> failed"));
    EXPECT_EQ(viewer->pc()->connection_state(), webrtc::PeerConnectionState::connected);
    EXPECT_FALSE(peer->closed());
  }
  disconnect();
}

}  // namespace
}  // namespace talvenor::viewer_session
