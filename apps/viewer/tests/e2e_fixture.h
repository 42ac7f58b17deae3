// The whole road of a viewer session for the tests and the benchmark: the
// program's host on one private X server, a viewer session over loopback,
// the native viewer engine and TalvenorViewer on a second X server.
#pragma once

#include "desk_side.h"
#include "talvenor/built_path.h"

#include "viewer_engine/engine.h"
#include "viewer_engine/state.h"
#include "viewer_engine/stream_request.h"
#include "viewer_session/control.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"

#include "host_session/fixture.h"
#include "core/startup/lan_host.h"
#include "peer_session/host_peer.h"
#include "screen_engine/engine.h"
#include "settings/settings.h"
#include "support/runtime.h"
#include "viewer_session/state.h"
#include "talvenor/rt/thread_set.h"
#include "xvfb.h"
#include "x_fixture.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace talvenor::viewer::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace vs = talvenor::viewer_session;
using webrtc::testing::eventually;

constexpr unsigned kW = 640, kH = 360;
// Red is 208 on the left and 32 on the right, so even with a tolerance of 24 no pixel counts as
// both.
constexpr std::uint32_t kLeft = 0xd02020, kRight = 0x2040d0;
// What the viewer is said to support; connect() hands it to the host's side of the session.
const Json kCaps = {{"codecs", {"h264", "jpeg"}}, {"hostState", false}};

// The system picks the port, and the acceptor gives it back on return, free for whoever binds it
// next.
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Remembers which kinds of event the hub delivered. Delivery and the test's questions may come
// from different threads, hence the lock.
class EventLog : public vs::ViewerEventSink {
 public:
  std::string name() const override { return "viewer-app-e2e-events"; }
  std::expected<void, vs::SinkError> deliver(const vs::ViewerEvent& event) override {
    std::lock_guard lock(mu_);
    kinds_.push_back(event.kind);
    return {};
  }
  // Kinds are never removed, so an event that came before the question still counts.
  bool has(vs::ViewerEventKind kind) {
    std::lock_guard lock(mu_);
    return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
  }

 private:
  std::mutex mu_;
  std::vector<vs::ViewerEventKind> kinds_;
};

// Builds a host and a viewer in one process, each with its own X server. SetUp() starts the host
// and installs the viewer engine, but joins nothing: a test calls connect() for the session and
// then opens the native viewer, or has open_sharing_viewer() do both.
class NativeViewerEndToEnd : public ::testing::Test {
 protected:
  vs::State viewer_state;  // the hub the sessions publish to; outlives them
  viewer_engine::State engine_state;  // the services and open viewers; ends before the hub
  NativeViewerEndToEnd() : host_x(kW, kH), painter(host_x.name()), viewer_x(1280, 800) {}

  void SetUp() override {
    painter.fill(0, 0, kW / 2, kH, kLeft);
    painter.fill(kW / 2, 0, kW / 2, kH, kRight);
    // The pointer waits in the last pixel, 639,359, where it covers next to nothing of the two
    // colours.
    painter.move_pointer(kW - 1, kH - 1);
    std::filesystem::create_directories(log_dir);
    auto options = host_session::testing::loopback_host_options(host_x.name(), fixture.state, log_dir, settings);
    options.webrtc_upgrade = false;
    fixture.state->mark_first_registration_done();
    host = core::startup::HostRuntime::start(runtime, std::move(options));
    ASSERT_TRUE(host->engine());

    // The log joins the hub before any session exists, so it cannot miss the Connected event that
    // connect() waits for.
    vs::hub()->add_sink(events);
    sessions = vs::ViewerSessions::create(viewer_rt.executor(), rt::default_clock());
    auto [tx, rx] = rt::unbounded<vs::ViewerCommand>();
    sessions->set_command_sender(std::move(tx));
    // The thread owns the receiving end and holds the registry only weakly, so it does not keep it
    // alive. Its loop ends when the sender is gone, which TearDown() brings about.
    owner = std::jthread([this, rx = std::move(rx), weak = std::weak_ptr(sessions)]() mutable {
      while (auto command = rx.blocking_recv()) {
        // Adds one for a Disconnect and zero for any other command. It counts before the command
        // is applied, so the count holds even if the registry is gone.
        disconnects += std::holds_alternative<vs::DisconnectCommand>(*command);
        if (auto s = weak.lock()) vs::apply_command(*s, std::move(*command));
      }
    });
    // As the program's start-up does.
    vs::viewer_control::notify_teardowns(sessions, [this] { ++published; });
    // connect() takes the frame bus from this handle, so the session must be open before it runs.
    handle = sessions->open("host", {"general"});

    // The native viewer engine with this registry; the session already exists.
    viewer_engine::Services s;
    s.executor = engine_runtime().executor();
    s.blocking = engine_runtime().blocking_executor();
    s.threads = engine_threads();
    // Weak again: the engine's services outlive the registry of a test and then get a null
    // pointer.
    s.sessions = [weak = std::weak_ptr(sessions)] { return weak.lock(); };
    s.ensure_session = [](std::string, wire::WireCapabilities, std::vector<std::string>)
        -> boost::asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; };
    viewer_engine::install(std::move(s));
    viewer_engine::remember_resource_dir(std::filesystem::path(TALVENOR_VIEWER).parent_path());
    ::setenv("TALVENOR_VIEWER_BIN", TALVENOR_VIEWER, 1);
    ::setenv("DISPLAY", viewer_x.name().c_str(), 1);  // the viewer program's screen
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
  }

  // Takes things down from the user's end to the host: viewers, sessions, owner thread, event log,
  // host. The null checks let it run after a SetUp() or connect() that stopped halfway.
  void TearDown() override {
    viewer_engine::close_by_target("host");
    if (viewer) viewer->close();
    if (peer) peer->close();
    viewer.reset();
    peer.reset();
    // Dropping the sender ends the owner thread's wait. Without this, the join below would hang.
    if (sessions) sessions->set_command_sender(std::nullopt);
    sessions.reset();
    if (owner.joinable()) owner.join();
    // Must be the name that EventLog::name() returns.
    vs::hub()->remove_sink("viewer-app-e2e-events");
    if (host) host->shutdown();
  }

  // The host offers, the viewer answers, candidates both ways until "control" opens.
  void connect() {
    // The host's offer and candidates come out of this queue; this function carries them to the
    // viewer in place of a signaling server.
    auto [out_tx, out_rx] = rt::unbounded<peer_session::SignalingOut>();
    peer_session::HostSetup setup;
    setup.capabilities = wire::WireCapabilities::parse(kCaps.dump()).value();
    setup.key = "viewer-app-e2e";
    setup.peer_device_id = "viewer-app-e2e";
    setup.engine = host->engine();
    setup.server = fixture.state;
    setup.input_tx = *host->input_sender();
    setup.signaling_out = std::move(out_tx);
    setup.include_loopback = true;
    const auto generation = fixture.state->try_reserve_slot("viewer-app-e2e", "Viewer", "", true, "desktop", std::nullopt,
                                                            std::vector<std::string>{"general"});
    // Generation 0 means that no slot was given. Otherwise the peer is told the number below,
    // which ties it to its slot.
    ASSERT_NE(generation, 0u);
    auto made_peer = peer_session::PeerSession::new_host(runtime.executor(), std::move(setup));
    ASSERT_TRUE(made_peer) << made_peer.error().to_string();
    peer = *made_peer;
    peer->set_slot_gen(generation);

    std::optional<std::string> offer;
    // Candidates may arrive before the offer, when there is no viewer to take them. They wait here
    // until it is made.
    std::vector<std::string> early;
    while (!offer) {
      // The 20 s apply to each item, not to the whole wait.
      auto item = out_rx.blocking_recv(20s);
      ASSERT_TRUE(item) << "an offer";
      if (item->kind == peer_session::SignalingOut::Kind::Offer) offer = item->text;
      else early.push_back(item->text);
    }
    vs::SessionOptions options;
    options.include_loopback = true;
    options.address_filter = [](const webrtc::LocalAddress& a) { return a.address == "127.0.0.1"; };
    auto made = vs::ViewerSession::create(
        sessions, "host", options,
        [this](std::string candidate) {
          std::lock_guard lock(mu);
          local_candidates.push_back(std::move(candidate));
        },
        handle->frame_bus());
    ASSERT_TRUE(made) << made.error().to_string();
    viewer = *made;
    sessions->attach("host", viewer);
    for (const auto& c : early) (void)viewer->add_remote_candidate(webrtc::candidate_from_json(c).value());
    auto answer = viewer->set_remote_offer(*offer);
    ASSERT_TRUE(answer) << answer.error().to_string();
    ASSERT_TRUE(peer->apply_answer(*answer));
    // Each round passes on what both sides have found since the last one, then asks whether the
    // session is connected. Candidates keep coming while the sides negotiate, so one pass would
    // not be enough.
    ASSERT_TRUE(eventually(
        [&] {
          while (auto c = out_rx.try_recv()) {
            // Text that does not parse as a candidate is skipped.
            if (auto candidate = webrtc::candidate_from_json(c->text)) (void)viewer->add_remote_candidate(*candidate);
          }
          std::vector<std::string> mine;
          {
            std::lock_guard lock(mu);
            // Takes the whole list under the lock and delivers it outside, so the viewer's
            // callback never waits for the peer.
            mine.swap(local_candidates);
          }
          for (const auto& c : mine) {
            if (auto candidate = webrtc::candidate_from_json(c)) (void)peer->add_ice_candidate(*candidate);
          }
          return events->has(vs::ViewerEventKind::Connected);
        },
        30s))
        << "\"control\" opened";
  }

  // Runs the coroutine on the engine's runtime and blocks the test's thread until the promise is
  // filled. A timeout comes back as an error text, like any other failure.
  std::expected<void, std::string> open_native_viewer() {
    std::promise<std::expected<void, std::string>> done;
    auto f = done.get_future();
    rt::spawn(engine_runtime().executor(), [&done]() -> boost::asio::awaitable<void> {
      done.set_value(co_await viewer_engine::open_viewer("host", "Ofis"));
    }).detach();
    if (f.wait_for(90s) != std::future_status::ready) return std::unexpected(std::string("opening timed out"));
    return f.get();
  }

  // Connected, the native viewer open and the host asked to share; a fatal
  // failure otherwise.
  void open_sharing_viewer() {
    connect();
    // A failed ASSERT leaves only connect() itself, so the caller has to ask before going on.
    // Tests that call this function must do the same.
    if (HasFatalFailure()) return;
    auto opened = open_native_viewer();
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(vs::viewer_control::send(*sessions, "host", viewer_engine::start_screen_share_message(30, std::nullopt, false, 0)));
  }

  // The viewer's threads outlive a test and post to the runtime, as in the
  // program, where it never goes away.
  static rt::Runtime& engine_runtime() {
    // Made once for all tests of the process and never deleted, so that leaving the process does
    // not destroy it under a running thread.
    static auto* runtime = new rt::Runtime();
    return *runtime;
  }
  static std::shared_ptr<rt::ThreadSet> engine_threads() {
    static auto* threads = new std::shared_ptr<rt::ThreadSet>(std::make_shared<rt::ThreadSet>());
    return *threads;
  }

  // The order of these three matters: the painter connects to host_x by name, so that server must
  // be running first.
  capture::test::Xvfb host_x;
  capture::test::Painter painter;
  capture::test::Xvfb viewer_x;
  std::shared_ptr<settings::AppSettings> settings = std::make_shared<settings::AppSettings>();
  std::filesystem::path log_dir = std::filesystem::path(::testing::TempDir()) / "viewer-app-e2e";
  host_session::testing::StateFixture fixture{
      host_session::testing::StateFixture::Options{.ws_port = free_port(), .udp_port = free_port()}};
  // Runs the host and its peer. The viewer's sessions use viewer_rt and the engine its own
  // runtime, so the two sides share no worker threads.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<core::startup::HostRuntime> host;
  webrtc::testing::Runtime viewer_rt{2};
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<vs::ViewerSessions> sessions;
  // Atomic, because the owner thread counts while the test reads.
  std::atomic<int> disconnects{0};  // Disconnect commands the owner took
  std::atomic<int> published{0};    // status publications after teardowns
  std::jthread owner;
  std::shared_ptr<vs::ViewerSessionHandle> handle;
  std::shared_ptr<vs::ViewerSession> viewer;
  std::shared_ptr<peer_session::PeerSession> peer;
  // Guards local_candidates, which the viewer's callback fills and connect() empties.
  std::mutex mu;
  std::vector<std::string> local_candidates;
};

}  // namespace talvenor::viewer::test
