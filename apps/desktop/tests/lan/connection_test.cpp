// A real host on loopback: the LAN server's start task, the input thread over
// a recording platform, and a viewer that speaks the protocol.
#include <algorithm>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "now_playing/now_playing.h"
#include "now_playing/state.h"
#include "talvenor/rt/notify.h"

#include <atomic>

#include "../host_session/fixture.h"
#include "../host_state/fake_queries.h"
#include "client.h"
#include "host_session/screen_host.h"
#include "host_state/host_state.h"
#include "input/input.h"
#include "lan/admission.h"
#include "lan/server.h"
#include "network/peer_address.h"
#include "platform/platform.h"
#include "platform/recording.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"

namespace talvenor::lan {
namespace {

using host_session::testing::StateFixture;
using testing::ViewerClient;
using Json = nlohmann::json;

// Records what the session asks of the screen engine and lets the test push
// frames through the viewer's sink.
class FakeScreen final : public host_session::ScreenHost {
 public:
  std::expected<Json, std::string> start_or_update(const std::string& client_id, const host_session::ShareSettings& settings,
                       std::unique_ptr<screen_engine::transport::FrameSink> sink) override {
    std::lock_guard lock(mutex);
    calls.push_back("start " + client_id + " " + std::to_string(settings.width) + "x" +
                    std::to_string(settings.height) + " q" + std::to_string(settings.quality));
    // A second start by the same client replaces its sink and destroys the former one. When two
    // connections of one device share the screen in turn, frames therefore go to the one that
    // started last.
    sinks[client_id] = std::move(sink);
    return Json::array({Json{{"id", 1}, {"name", "Ekran 1 (640x480)"}, {"primary", true}, {"width", 640}, {"height", 480}}});
  }
  void stop_client(const std::string& client_id) override {
    std::lock_guard lock(mutex);
    calls.push_back("stop " + client_id);
    sinks.erase(client_id);
  }
  void select_display(std::uint32_t id) override {
    std::lock_guard lock(mutex);
    calls.push_back("select " + std::to_string(id));
  }
  Json applied_limits(const host_session::ShareSettings& s) override {
    return Json{{"quality", s.quality}, {"qualityReason", "client"}, {"fps", s.fps}, {"fpsReason", "client"}};
  }
  // Only a keyframe request is claimed as feedback; the other result tells the session that the
  // message is not the screen engine's business.
  host_session::FeedbackResult viewer_feedback(const std::string&, const wire::ClientMessage& m) override {
    if (std::holds_alternative<wire::RequestKeyframe>(m)) return host_session::FeedbackHandled{};
    return host_session::NotFeedback{};
  }
  // Sends on the calling test thread. The lock is held through the send, so stop_client cannot
  // destroy the sink halfway. A client without a share gives false.
  bool push_frame(const std::string& client_id, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    auto it = sinks.find(client_id);
    if (it == sinks.end()) return false;
    encoder::EncodedFrame frame;
    frame.data = std::move(bytes);
    return it->second->send_frame(frame);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }

  // Guards both the call list and the sinks, which the server's threads change while the test's
  // own threads read the calls and push frames.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<std::string, std::unique_ptr<screen_engine::transport::FrameSink>> sinks;
};

// Port 0 lets the system pick a free port. The acceptor closes on return, which is what allows the
// server to bind that number afterwards.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Starts a complete server on loopback before each test body and takes it down afterwards. The
// test thread plays the viewer, while the sessions run on the runtime's two worker threads; shared
// results are therefore read under a lock or waited for. Input goes through the leaked services
// below, and the screen engine is the recording one.
class LanServer : public ::testing::Test {
 protected:
  explicit LanServer(rt::Clock* clock = nullptr)
      : runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}),
        fixture(StateFixture::Options{.clock = clock, .ws_port = free_port(), .udp_port = free_port()}) {
    state = fixture.state;
    // The screen and the registration flag are set before the server starts, so that the first
    // session already finds them.
    state->set_screen(screen);
    state->mark_first_registration_done();
    host.set_display(1, platform::Rect{0, 0, 640, 480});
    ServerOptions options;
    options.bind_address = boost::asio::ip::make_address_v4("127.0.0.1");
    options.broadcast_address = boost::asio::ip::make_address_v4("127.0.0.1");
    rt::spawn(runtime.executor(), start(state, [this](std::string_view e, const Json& p) { record(e, p); },
                                        [this] {
                                          // Left running like `host` below: its last step may come after the test.
                                          return (new input::InputThread(services))->sender();
                                        }, options))
        .detach();
    // Tries up to 200 times, 10 ms apart, so about two seconds of waiting. Running out is not
    // reported here; the test's own connect then fails.
    for (int i = 0; i < 200 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The sessions still closing use the ledger and state: let them finish first.
  ~LanServer() override {
    // Members are destroyed in reverse order, so state and fixture would go before the runtime.
    // Its threads are joined here, while both still exist.
    runtime.stop();
    runtime.join();
  }

  // The probe is a real TCP connection that closes when this returns, so the server sees at least
  // one client that never upgrades before a test begins.
  bool listening() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), state->ws_port()}, ec);
    return !ec;
  }
  // Called from the server's threads, hence the same mutex that guards the fixture's event list.
  void record(std::string_view e, const Json& p) {
    std::lock_guard lock(fixture.mutex);
    fixture.events.push_back(std::string(e) + " " + p.dump());
  }
  void connect(ViewerClient& c) { EXPECT_TRUE(c.connect("127.0.0.1", state->ws_port())); }
  // Two connections that use the default id count as the same device. Passing nullopt leaves the
  // field out, which makes the host choose an id. The account number is a claim the host must not
  // believe.
  Json pair_message(const std::string& pin, std::optional<std::string> id = "viewer-1") {
    Json j{{"type", "pair"}, {"deviceName", "Phone"}, {"pin", pin}, {"os", "android"}, {"accountId", 77}};
    if (id) j["deviceId"] = *id;
    return j;
  }

  // The input thread is detached and runs its last step (releasing a drag)
  // after the test has ended, so what it touches is never freed.
  platform::RecordingPlatform& host = *new platform::RecordingPlatform;
  platform::Platform& platform = *new platform::Platform(host);
  // The server starts its input thread with these services before a test
  // body runs: a test gives its host handler through this one.
  struct ForwardingHost final : input::HostHandler {
    std::optional<input::Outcome> handle(const wire::ClientMessage& message) override {
      // Loaded once, so that the null check and the call use the same pointer even if the test
      // changes the target in between. Without a target the message counts as not handled.
      auto* t = target.load();
      return t != nullptr ? t->handle(message) : std::nullopt;
    }
    std::atomic<input::HostHandler*> target{nullptr};
  };
  ForwardingHost& forwarding = *new ForwardingHost;
  input::Services& services = *new input::Services{.platform = &platform, .host = &forwarding};
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  rt::Runtime runtime;
  StateFixture fixture;
  std::shared_ptr<host_session::ServerState> state;
};

TEST_F(LanServer, PairsWithThePinThenSharesTheScreenTakesInputAndIsKicked) {
  ViewerClient viewer;
  connect(viewer);
  viewer.send(Json{{"type", "getStatus"}});
  EXPECT_EQ(viewer.next_of("error").value(), (Json{{"type", "error"}, {"message", "not_authenticated"}}));
  viewer.send(Json{{"type", "ice"}, {"candidate", "{}"}});
  viewer.send(pair_message("000000"));
  EXPECT_EQ(viewer.next_of("pairResponse").value(),
            (Json{{"type", "pairResponse"}, {"success", false}, {"error", "wrong_pin"}}));
  // next_of keeps each text it passes over, so an empty list proves that the "ice" message sent
  // before pairing got no answer at all.
  EXPECT_TRUE(viewer.skipped.empty()) << viewer.skipped.front().dump();

  const auto pin = state->pin();
  // Decides the PIN drawn after the successful pairing. The current one is copied first, because
  // that pairing uses it up.
  fixture.next_pin = 654321;
  viewer.send(pair_message(pin));
  auto accepted = viewer.next_of("pairResponse").value();
  EXPECT_TRUE(accepted["success"].get<bool>());
  // The token differs from run to run, so only its form is checked: 128 lowercase hex digits,
  // which is 64 bytes. It is then removed so that the rest can be compared as exact text, in the
  // sorted key order of the JSON library.
  EXPECT_TRUE(std::regex_match(accepted["token"].get<std::string>(), std::regex("[0-9a-f]{128}")));
  accepted.erase("token");
  EXPECT_EQ(accepted.dump(),
            R"({"battery":null,"capabilities":["viewerFeedback","qualityMode","encoderBackend"],"deviceId":"host-id",)"
            R"("macAddress":"02:00:00:00:00:01","name":"Host","os":"linux","protocolVersion":2,"success":true,"type":"pairResponse"})");
  // The viewer's own account claim never reaches the hello.
  EXPECT_EQ(viewer.next().value().json(), (Json{{"type", "hello"}, {"client", "viewer-1"}, {"account", nullptr}}));
  EXPECT_EQ(state->pin(), "654321");
  EXPECT_EQ(state->clients().at("viewer-1").device_type, "mobile");
  EXPECT_EQ(fixture.ledger.load().at(0).device_id, "viewer-1");

  viewer.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", 320}, {"touchpadHeight", 240}, {"scaleFactor", 2.0},
                   {"quality", 70}, {"fps", 30}});
  auto started = viewer.next_of("screenShareStarted").value();
  EXPECT_EQ(started["codec"], "jpeg");
  EXPECT_EQ(started["transport"], "ws");
  EXPECT_EQ(started["os"], "linux");
  EXPECT_EQ(started["displays"][0]["width"], 640);
  // The requested size is the touchpad's times the scale factor: 320 x 2.0 = 640 and 240 x 2.0 =
  // 480.
  EXPECT_EQ(screen->snapshot().back(), "start viewer-1 640x480 q70");
  ASSERT_TRUE(screen->push_frame("viewer-1", {0xFF, 0xD8, 0xFF, 0xD9}));
  // Other texts may come before the frame, so up to 50 messages are read. next() hands a binary
  // message to its caller and does not store it; only next_of does, so the loop adds it by hand.
  for (int i = 0; i < 50 && viewer.frames.empty(); ++i) {
    auto m = viewer.next();
    ASSERT_TRUE(m);
    if (m->binary) viewer.frames.push_back(m->data);
  }
  ASSERT_EQ(viewer.frames.size(), 1u);
  EXPECT_EQ(viewer.frames[0], std::string("\xFF\xD8\xFF\xD9"));

  viewer.send(Json{{"type", "mouseMoveTo"}, {"x", 0.5}, {"y", 0.5}});
  viewer.send(Json{{"type", "requestKeyframe"}});
  viewer.send(Json{{"type", "selectMonitor"}, {"displayId", 1}});
  // This reply is the test's sign that the session has got past the two messages before it, for
  // which it awaits no answer of their own.
  EXPECT_EQ(viewer.next_of("monitorSelected").value(), (Json{{"type", "monitorSelected"}, {"displayId", 1}}));
  auto events = host.events();
  EXPECT_FALSE(events.empty());

  state->kill_device("viewer-1");
  EXPECT_TRUE(viewer.next_of("deviceKicked"));
  // After the notice the host must close: next() gives nothing both at a deadline and at a close,
  // and closed() below tells the two apart.
  EXPECT_FALSE(viewer.next(std::chrono::seconds(3)));
  EXPECT_TRUE(viewer.closed());
  // Read without waiting, so the session has to give its slot back before the viewer can see the
  // connection close.
  EXPECT_EQ(state->client_count.load(), 0u);
}

// The viewer's WebSocket pings are answered by the host's reader while its
// loop writes frames: both use one stream, which stays whole and keeps going
// only when they never run on two threads at once.
TEST_F(LanServer, PongsOfTheReaderAndFramesOfTheLoopShareTheStreamWhole) {
  ViewerClient viewer;
  connect(viewer);
  viewer.send(pair_message(state->pin()));
  ASSERT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
  viewer.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", 320}, {"touchpadHeight", 240}, {"scaleFactor", 1.0},
                   {"quality", 70}, {"fps", 60}});
  ASSERT_TRUE(viewer.next_of("screenShareStarted"));

  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    // Each frame is 64 KiB of one repeated byte, and the byte goes up from frame to frame,
    // wrapping from 255 to 0. Bytes of two frames mixed together, or a pong written into the
    // middle of one, would show as a second value.
    for (std::uint8_t n = 0; !stop.load(); ++n) {
      (void)screen->push_frame("viewer-1", std::vector<std::uint8_t>(64 * 1024, n));
      std::this_thread::yield();
    }
  });
  constexpr std::size_t kPings = 400;
  std::size_t frames = 0, broken = 0;
  // One ping goes out for each message read, so the host's reader has pongs to write all the while
  // its loop is writing frames.
  for (std::size_t i = 0; i < kPings && !viewer.closed(); ++i) {
    viewer.ping();
    auto m = viewer.next();
    // Leaves the loop instead of asserting: a fatal assertion would return while the pusher thread
    // is still joinable, and destroying such a std::thread ends the process.
    if (!m) break;
    if (!m->binary) continue;
    ++frames;
    if (m->data.size() != 64 * 1024 || m->data.find_first_not_of(m->data.front()) != std::string::npos) ++broken;
  }
  stop.store(true);
  pusher.join();
  // What is still on its way (frames, and the pongs among them) is read up.
  while (viewer.pongs < kPings && viewer.next(std::chrono::seconds(2))) {
  }

  EXPECT_FALSE(viewer.closed());
  // Each ping must have its own pong, none lost or merged. At least half of the 400 reads must
  // also have been frames, or the two writers hardly met and the test would show nothing.
  EXPECT_EQ(viewer.pongs, kPings);
  EXPECT_GE(frames, kPings / 2);
  EXPECT_EQ(broken, 0u);
}

TEST_F(LanServer, TokenCheckAnswersButDoesNotAuthenticate) {
  const auto token = fixture.ledger.pair_device("known", "Tablet", std::string("ios"));
  ViewerClient viewer;
  connect(viewer);
  // The right length and alphabet but never issued, so the refusal comes from the lookup and not
  // from the token's form.
  viewer.send(Json{{"type", "reconnect"}, {"deviceName", "Tablet"}, {"token", std::string(128, 'a')}});
  EXPECT_EQ(viewer.next_of("pairResponse").value()["error"], "invalid_token");

  // The same valid token is sent twice, first as a check only. The check gets a success and a
  // hello, yet the next request is still refused and no client is counted; the second message,
  // without the flag, is what signs the viewer in.
  viewer.send(Json{{"type", "reconnect"}, {"deviceName", "Tablet"}, {"token", token}, {"tokenCheck", true}});
  auto check = viewer.next_of("pairResponse").value();
  EXPECT_TRUE(check["success"].get<bool>());
  EXPECT_FALSE(check.contains("token"));
  EXPECT_TRUE(viewer.next_of("hello"));
  viewer.send(Json{{"type", "getStatus"}});
  EXPECT_EQ(viewer.next_of("error").value()["message"], "not_authenticated");
  EXPECT_EQ(state->client_count.load(), 0u);

  viewer.send(Json{{"type", "reconnect"}, {"deviceName", "Tablet"}, {"token", token}});
  EXPECT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
  EXPECT_TRUE(viewer.next_of("hello"));
  EXPECT_EQ(state->clients().at("known").os, "ios");
  // Authenticated now: pings start.
  auto ping = viewer.next_of("ping", std::chrono::seconds(7)).value();
  viewer.send(Json{{"type", "pong"}, {"ts", ping["ts"]}});
  // The pong is handled on a server thread and has no reply, so its effect is polled for up to
  // about a second.
  for (int i = 0; i < 100 && !state->lan_ping("known"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(state->lan_ping("known"));
}

TEST_F(LanServer, UnreadableTextsAreLoggedWithTheirPositionAndSecretsStayOut) {
  log::testing::CaptureLogs logs;
  ViewerClient viewer;
  connect(viewer);
  viewer.send(std::string("{"));
  // The text is 8 characters long, and the missing "type" is noticed only at its closing brace:
  // hence column 8 in the log. The lone brace before it ends where column 2 would begin.
  viewer.send(std::string(R"({"ts":1})"));
  viewer.send(std::string(R"({"type":"pong"})"));
  // The PIN is sent as a number where a string belongs. An error message that quoted the offending
  // value would put the PIN in the log, so the details must come out as redacted.
  viewer.send(Json{{"type", "pair"}, {"deviceName", "Phone"}, {"pin", 424242}});
  // Texts are read in order: the answer to this one follows every log line.
  viewer.send(Json{{"type", "getStatus"}});
  ASSERT_EQ(viewer.next_of("error").value()["message"], "not_authenticated");
  EXPECT_EQ(logs.count(": EOF while parsing an object at line 1 column 2"), 1u);
  EXPECT_EQ(logs.count(": missing field `type` at line 1 column 8"), 1u);
  EXPECT_EQ(logs.count(": missing field `ts`"), 1u);
  EXPECT_EQ(logs.count(": <redacted>"), 1u);
  EXPECT_EQ(logs.count("424242"), 0u);
  // One line for each of the four unreadable texts; the getStatus after them is readable and adds
  // none.
  EXPECT_EQ(logs.count("Invalid JSON from "), 4u);
}

TEST_F(LanServer, PairWithoutIdGetsItsOwnIdAndRepairReleasesTheOldSlot) {
  ViewerClient a;
  connect(a);
  a.send(pair_message(state->pin(), std::nullopt));
  ASSERT_TRUE(a.next_of("pairResponse").value()["success"].get<bool>());
  ViewerClient b;
  connect(b);
  // The PIN is asked for again before each pairing, since a successful one draws a new PIN.
  b.send(pair_message(state->pin(), std::nullopt));
  ASSERT_TRUE(b.next_of("pairResponse").value()["success"].get<bool>());
  auto clients = state->clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_FALSE(clients.contains("unknown"));

  // A second pairing on the same connection under another id leaves one slot.
  a.send(pair_message(state->pin(), "renamed"));
  ASSERT_TRUE(a.next_of("pairResponse").value()["success"].get<bool>());
  // The entries left are the one of b and "renamed"; the id that a was given at first must be
  // gone, or there would be three.
  EXPECT_EQ(state->clients().size(), 2u);
  EXPECT_EQ(state->client_count.load(), 2u);
  EXPECT_TRUE(state->clients().contains("renamed"));
}

TEST_F(LanServer, HostStateReachesViewersThatAskForItAndTheirAcksAreRecorded) {
  namespace hs = host_state;
  power::testing::ScopedFakeQueries queries;
  queries->wol = true;
  log::testing::CaptureLogs logs;
  // A wait of zero length returns at once and serves only to read the number of subscribers.
  const auto everyone = [] { return hs::core()->wait(0, std::chrono::milliseconds(0), false).subscribers; };

  // A viewer without the capability gets no subscription.
  ViewerClient plain;
  connect(plain);
  plain.send(pair_message(state->pin(), "plain"));
  ASSERT_TRUE(plain.next_of("pairResponse").value()["success"].get<bool>());
  // The round trip makes sure the session has gone on past pairing; a count of zero taken earlier
  // could just mean that a subscription had not been made yet.
  plain.send(Json{{"type", "selectMonitor"}, {"displayId", 1}});
  ASSERT_TRUE(plain.next_of("monitorSelected"));
  EXPECT_EQ(everyone(), 0u);

  // Held in an optional so that this one connection can be closed in the middle of the test.
  std::optional<ViewerClient> holder(std::in_place);
  ViewerClient& viewer = *holder;
  connect(viewer);
  auto pair = pair_message(state->pin(), "watcher");
  pair["capabilities"] = Json{{"hostState", true}};
  viewer.send(pair);
  ASSERT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
  const auto awake = hs::core()->current();
  EXPECT_EQ(viewer.next_of("hostState").value(),
            (Json{{"initial", true}, {"seq", awake.seq}, {"state", "awake"}, {"type", "hostState"}}));
  EXPECT_EQ(everyone(), 1u);
  EXPECT_EQ(logs.count("[HostDurum] abone (soket): watcher"), 1u);
  // The general text also occurs just once, so the viewer without the capability left no such
  // line.
  EXPECT_EQ(logs.count("[HostDurum] abone (soket)"), 1u);

  const auto sleeping = hs::core()->on_will_sleep();
  EXPECT_EQ(viewer.next_of("hostState").value(),
            (Json{{"reachable", true}, {"seq", sleeping.seq}, {"state", "sleeping"}, {"type", "hostState"}}));
  viewer.send(Json{{"type", "hostStateAck"}, {"seq", sleeping.seq}});
  // Returns when the acknowledgement for this number has come in, or after five seconds at the
  // latest; the acknowledgement itself gets no reply the viewer could wait for.
  EXPECT_EQ(hs::core()->wait(sleeping.seq, std::chrono::seconds(5), false).acked, 1u);
  const auto woke = hs::core()->on_did_wake();
  EXPECT_EQ(viewer.next_of("hostState").value(),
            (Json{{"seq", woke.seq}, {"state", "awake"}, {"type", "hostState"}}));

  // Closing the connection drops its subscription: a wait for an
  // acknowledgement it will never send ends then.
  holder.reset();
  EXPECT_EQ(hs::core()->wait(woke.seq, std::chrono::seconds(5), false).subscribers, 0u);
}

// Runs the session's timers on a clock the test moves.
struct ManualClockHolder {
  rt::ManualClock clock;
};
// The holder comes first in the list of bases because bases are built in that order: the clock
// must exist before LanServer receives its address, and it is destroyed only after the server has
// stopped. As a member of this class it would be built too late.
class LanServerOnManualClock : private ManualClockHolder, public LanServer {
 protected:
  LanServerOnManualClock() : LanServer(&clock) {}
  rt::ManualClock& manual() { return clock; }
};

// A raw TCP client from a chosen loopback source, for what no WebSocket
// client would send.
struct RawClient {
  explicit RawClient(const std::string& source = "127.0.0.1") : socket(io) {
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::make_address(source), 0});
    timeval tv{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connect(std::uint16_t port) {
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }
  void write(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  }
  // True once the host closed the connection (within the receive timeout).
  bool closed_by_host() {
    std::array<char, 4096> buf{};
    for (;;) {
      boost::system::error_code ec;
      socket.read_some(boost::asio::buffer(buf), ec);
      if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return true;
      if (ec) return false;
    }
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket;
};

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(LanServerOnManualClock, HalfSentUpgradesAndUnpairedViewersAreClosedOnTime) {
  log::testing::CaptureLogs logs;
  // The server arms its own timers, and the fixture's probe connection its
  // upgrade deadline, on their threads at their pace: a count of timers says
  // nothing of this connection's. Time moves first, so that its deadline is
  // the only one due then.
  manual().advance(std::chrono::milliseconds(500));
  // The clock has moved 500 ms, so a connection made at the start is due at 10 s and this one at
  // 10.5 s. That difference is what lets the exact count below pick out this timer.
  const auto upgrade_deadline = manual().now() + std::chrono::seconds(10);
  RawClient half;
  ASSERT_TRUE(half.connect(state->ws_port()));
  // The blank line that ends the request headers is never sent, so the upgrade stays unfinished.
  half.write("GET / HTTP/1.1\r\nHost: host\r\nUpgrade: websocket\r\n");
  // Its upgrade deadline is set (a loaded machine accepts late).
  ASSERT_TRUE(eventually([&] { return manual().pending_timers_at(upgrade_deadline) == 1; }, std::chrono::seconds(30)));
  ViewerClient idle;
  connect(idle);
  // Its loop runs, and with it the grace time.
  idle.send(Json{{"type", "getStatus"}});
  ASSERT_TRUE(idle.next_of("error"));

  manual().advance(std::chrono::seconds(10));
  EXPECT_TRUE(half.closed_by_host());
  // Ten seconds are past the upgrade deadline but only half of the 20 s grace time. The viewer
  // gets nothing and is still open; the read left pending here is taken up by the next call.
  EXPECT_FALSE(idle.next(std::chrono::milliseconds(200)));
  EXPECT_FALSE(idle.closed());

  // The second ten seconds complete the 20 s since the viewer's loop began.
  manual().advance(std::chrono::seconds(10));
  EXPECT_FALSE(idle.next(std::chrono::seconds(5)));
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(logs.contains("did not pair within 20s"));

  // The viewer that pairs afterwards is not held to the grace time.
  ViewerClient viewer;
  connect(viewer);
  viewer.send(pair_message(state->pin()));
  ASSERT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
  // 30 s is more than the upgrade deadline and the grace time together need, so a timer left armed
  // after pairing would close this viewer.
  manual().advance(std::chrono::seconds(30));
  viewer.send(Json{{"type", "selectMonitor"}, {"displayId", 1}});
  EXPECT_TRUE(viewer.next_of("monitorSelected"));
}

TEST_F(LanServer, BeforePairingMessagesAreSmallFewAndQuietlyRefused) {
  log::testing::CaptureLogs logs;
  // A little over 70 KiB, a size that is refused before pairing and accepted after it. The last
  // part of this test sends the very same text again.
  const std::string big = R"({"type":"pair","deviceName":")" + std::string(70 * 1024, 'x') + R"(","pin":"1"})";
  {
    ViewerClient viewer;
    connect(viewer);
    viewer.send(big);
    EXPECT_FALSE(viewer.next());
    EXPECT_TRUE(viewer.closed());
  }
  {
    // Bad texts: a few lines are logged, each cut short, then the viewer goes.
    ViewerClient viewer;
    connect(viewer);
    const std::string noise = "{\"type\":\"" + std::string(8000, 'n') + "\x1b\"}";
    for (int i = 0; i < 20; ++i) viewer.send(noise);
    // No message has this type, so the call reads on until the host closes the connection.
    EXPECT_FALSE(viewer.next_of("never"));
    EXPECT_TRUE(viewer.closed());
    // The viewer sent 20 bad texts and only four are logged. The oversized message of the viewer
    // before it, captured by the same logs, adds no line of this kind.
    EXPECT_EQ(logs.count("Invalid JSON from "), 4u);
    EXPECT_TRUE(logs.contains("too many messages before pairing"));
    for (const auto& record : logs.records()) {
      EXPECT_LT(record.message.size(), 1024u);
      // The escape byte came from the viewer; raw in a log it could drive the terminal of whoever
      // reads it.
      EXPECT_EQ(record.message.find('\x1b'), std::string::npos);
    }
  }
  // Once paired, the full message size applies.
  ViewerClient viewer;
  connect(viewer);
  viewer.send(pair_message(state->pin()));
  ASSERT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
  // Its PIN is wrong, so the message achieves nothing. What counts is that the connection survives
  // it and answers the next request; next_of passes over any reply in between.
  viewer.send(big);
  viewer.send(Json{{"type", "selectMonitor"}, {"displayId", 1}});
  EXPECT_TRUE(viewer.next_of("monitorSelected"));
}

TEST_F(LanServer, UnpairedConnectionsBeyondTheCapAreClosedAndAViewerStillPairs) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>("127.0.0.2"));
    ASSERT_TRUE(held.back()->connect(state->ws_port()));
  }
  RawClient extra("127.0.0.2");
  ASSERT_TRUE(extra.connect(state->ws_port()));
  EXPECT_TRUE(extra.closed_by_host());

  ViewerClient viewer;
  connect(viewer);
  viewer.send(pair_message(state->pin()));
  EXPECT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
}

TEST(Admission, CapsPerAddressGroupAndMakesRoomForANewAddress) {
  Admission admission(AdmissionLimits{.per_group = 2, .total = 3});
  auto a = [](const char* text) { return boost::asio::ip::make_address(text); };
  std::vector<std::string> evicted;
  // Gives a ticket a name and records that name when it is evicted, so the test can see who lost a
  // place and in which order.
  auto keep = [&](std::optional<Admission::Ticket> t, const char* name) {
    EXPECT_TRUE(t) << name;
    if (t) t->on_evicted([&evicted, name] { evicted.emplace_back(name); });
    return t;
  };
  auto t1 = keep(admission.try_admit(a("10.0.0.1")), "t1");
  auto t2 = keep(admission.try_admit(a("::ffff:10.0.0.1")), "t2");  // the same IPv4 peer
  // The IPv4-mapped form belongs to the same group as the plain address, so t1 and t2 already fill
  // its limit of two. The limit of a group is not relieved by eviction, although one of the three
  // places is still free.
  EXPECT_FALSE(admission.try_admit(a("10.0.0.1")));
  auto t3 = keep(admission.try_admit(a("2001:db8:1:2::5")), "t3");
  // Full: a newcomer takes the oldest place of the fullest group.
  auto t4 = keep(admission.try_admit(a("10.0.0.2")), "t4");
  // Before t4 the groups held t1 and t2, and t3 alone. The fullest group gives up its older
  // ticket, and the total stays at three: t2, t3 and t4.
  EXPECT_EQ(evicted, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(admission.held(), 3u);
  // Groups of one place each now: the oldest, t2, gives way.
  auto t5 = keep(admission.try_admit(a("10.0.0.3")), "t5");
  EXPECT_EQ(evicted, (std::vector<std::string>{"t1", "t2"}));
  // A group that has a place already takes none from a group no fuller.
  EXPECT_FALSE(admission.try_admit(a("2001:db8:1:2:ffff::9")));
  t3->release();
  // The new ticket is a temporary that gives its place back at the end of the statement, so t4 and
  // t5 are what remains: the two counted below.
  EXPECT_TRUE(admission.try_admit(a("2001:db8:1:2:ffff::9")));
  t1.reset();  // an evicted ticket's release gives back nothing twice
  EXPECT_EQ(admission.held(), 2u);
}

TEST(PeerAddress, GroupsAndWhoMayPair) {
  using network::peer_address::group_key;
  using network::peer_address::may_pair;
  auto a = [](const char* text) { return boost::asio::ip::make_address(text); };
  EXPECT_EQ(group_key(a("10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(group_key(a("::ffff:10.1.2.3")), "10.1.2.3");
  // IPv6 addresses are grouped by their first four blocks, the /64: these two share
  // 2001:db8:aa:bb. The next pair differs in the fourth block, bb against bc, and falls into two
  // groups.
  EXPECT_EQ(group_key(a("2001:db8:aa:bb:1:2:3:4")), group_key(a("2001:db8:aa:bb::9")));
  EXPECT_NE(group_key(a("2001:db8:aa:bb::1")), group_key(a("2001:db8:aa:bc::1")));
  network::peer_address::Subnets subnets;
  subnets.v4.emplace_back(boost::asio::ip::make_address_v4("203.0.113.7"), 24);
  for (const char* yes : {"10.9.8.7", "172.16.0.1", "172.31.255.1", "192.168.1.1", "169.254.3.4", "100.64.0.1",
                          "127.0.0.1", "203.0.113.200", "fe80::1", "fd12::1", "::1", "::ffff:192.168.0.2"}) {
    EXPECT_TRUE(may_pair(a(yes), subnets)) << yes;
  }
  for (const char* no : {"8.8.8.8", "172.32.0.1", "203.0.114.1", "2001:db8::1", "::ffff:8.8.4.4"}) {
    EXPECT_FALSE(may_pair(a(no), subnets)) << no;
  }
}

TEST(PairBlocking, ManyAddressesShareOnePinBudget) {
  rt::ManualClock clock;
  StateFixture f(StateFixture::Options{.clock = &clock});
  auto& s = *f.state;
  using Kind = host_session::ServerState::PinVerdict::Kind;
  const auto first = s.pin();
  // The next PIN is one higher, so it is certain to differ from the first. The remainder keeps it
  // to six digits: 999999 is followed by 0.
  f.next_pin = (std::stoul(first) + 1) % 1000000;
  const auto budget = host_session::ServerState::kPinFailureBudget;
  for (std::uint32_t i = 1; i < budget; ++i) {
    EXPECT_EQ(s.check_pin(fmt::format("10.0.{}.{}", i / 250, i % 250), "bad").kind, Kind::Wrong) << i;
  }
  // The failure that uses up the budget starts the pause and also replaces the PIN, so what was
  // learnt about the old one is worthless afterwards.
  EXPECT_EQ(s.check_pin("10.9.9.9", "bad").kind, Kind::PausedNow);
  EXPECT_NE(s.pin(), first);
  EXPECT_EQ(s.pairing_pause_remaining(), 60u);
  EXPECT_NE(std::find(f.events.begin(), f.events.end(), R"(pairing_paused {"seconds":60})"), f.events.end());
  // Not even the new PIN pairs during the pause.
  EXPECT_EQ(s.check_pin("10.8.8.8", s.pin()).kind, Kind::Paused);
  // The pause ends at exactly 60 s, the number reported above, not one tick later.
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(s.check_pin("10.8.8.8", s.pin()).kind, Kind::Ok);
}

TEST(PairBlocking, TheBlockHoldsInsideTheComparison) {
  StateFixture f;
  auto& s = *f.state;
  using Kind = host_session::ServerState::PinVerdict::Kind;
  // Five wrong guesses reach the limit for one address. The correct PIN that follows is still
  // refused, because check_pin looks at the block itself and does not rely on an earlier
  // pair_block_check.
  for (int i = 0; i < 5; ++i) (void)s.check_pin("10.0.0.7", "bad");
  // A guess that passed the block check before the block began.
  EXPECT_EQ(s.check_pin("10.0.0.7", s.pin()).kind, Kind::Blocked);
}

TEST(Discovery, AnswersEachSourceAtMostTwiceASecond) {
  DiscoveryThrottle throttle;
  const rt::TimePoint t0{};
  EXPECT_TRUE(throttle.allow("10.0.0.2", t0));
  EXPECT_FALSE(throttle.allow("10.0.0.2", t0 + std::chrono::milliseconds(499)));
  EXPECT_TRUE(throttle.allow("10.0.0.3", t0 + std::chrono::milliseconds(499)));
  // The half second runs from the last answer given, at t0. The request refused at 499 ms does not
  // extend it, so a source that keeps asking is still answered.
  EXPECT_TRUE(throttle.allow("10.0.0.2", t0 + std::chrono::milliseconds(500)));
}

// Holds "getApps" on the input thread until the test lets it go.
class SlowHost final : public input::HostHandler {
 public:
  std::optional<input::Outcome> handle(const wire::ClientMessage& message) override {
    if (!std::holds_alternative<wire::GetApps>(message)) return std::nullopt;
    // Tells the test that the input thread is now inside the action. A promise can be fulfilled
    // only once, so a test may send just one "getApps".
    entered.set_value();
    (void)released.wait_for(std::chrono::seconds(20));
    return input::Outcome{std::string(R"({"type":"apps","apps":[]})")};
  }
  std::promise<void> entered;
  std::shared_future<void> released;
};

TEST_F(LanServerOnManualClock, ASlowHostActionHoldsUpNeitherFramesNorPings) {
  // The input thread outlives the test (see the fixture): so does its host.
  auto& slow = *new SlowHost;
  std::promise<void> release;
  // Set before the host is published through the forwarding target, since the input thread reads
  // this future without a lock.
  slow.released = release.get_future().share();
  auto entered = slow.entered.get_future();
  forwarding.target = &slow;

  ViewerClient viewer;
  connect(viewer);
  viewer.send(pair_message(state->pin()));
  ASSERT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
  viewer.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", 320}, {"touchpadHeight", 240}, {"scaleFactor", 1.0},
                   {"quality", 70}, {"fps", 30}});
  ASSERT_TRUE(viewer.next_of("screenShareStarted"));

  viewer.send(Json{{"type", "getApps"}, {"kind", "running"}});
  // Without this wait the frame and the ping could get through before the action began, and the
  // test would pass without having shown anything.
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  ASSERT_TRUE(screen->push_frame("viewer-1", {0xFF, 0xD8, 0xFF, 0xD9}));
  for (int i = 0; i < 50 && viewer.frames.empty(); ++i) {
    auto m = viewer.next();
    ASSERT_TRUE(m) << "no frame while the host action runs";
    if (m->binary) viewer.frames.push_back(m->data);
  }
  ASSERT_EQ(viewer.frames.size(), 1u);

  manual().advance(std::chrono::seconds(5));
  // The clock's own time after the move, in milliseconds, the unit of the ping's "ts".
  const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(
                       manual().system_now().time_since_epoch()).count();
  bool pinged = false;
  while (!pinged) {
    auto ping = viewer.next_of("ping");
    ASSERT_TRUE(ping) << "no ping while the host action runs";
    // Pings stamped before the clock moved may still be on their way; the loop drops these and
    // waits for one that was sent while the action held the input thread.
    pinged = ping->at("ts").get<std::int64_t>() >= due;
  }

  // Neither the frame nor the ping answered the viewer's request: its
  // reply comes once the action ends.
  EXPECT_FALSE(std::any_of(viewer.skipped.begin(), viewer.skipped.end(),
                           [](const Json& j) { return j.value("type", "") == "apps"; }));
  release.set_value();
  EXPECT_EQ(viewer.next_of("apps").value(), (Json{{"type", "apps"}, {"apps", Json::array()}}));
}

// Answers "getStatus" with what the test sets, and counts the questions.
class StatusHost final : public input::HostHandler {
 public:
  std::optional<input::Outcome> handle(const wire::ClientMessage& message) override {
    if (!std::holds_alternative<wire::GetStatus>(message)) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Counted under the same lock that covers reading the status. Once the count has gone up, that
    // answer is already fixed, and a later set() can only affect the next one.
    ++questions_;
    return input::Outcome{status_.dump()};
  }
  void set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    status_[key] = std::move(value);
  }
  int questions() {
    std::lock_guard lock(mutex_);
    return questions_;
  }

 private:
  std::mutex mutex_;
  Json status_{{"monitors", Json::array()}, {"muted", false}, {"nowPlaying", nullptr}, {"output", nullptr},
               {"outputs", Json::array()}, {"type", "status"}, {"volume", 10}};
  int questions_ = 0;
};

TEST_F(LanServerOnManualClock, TheStatusIsPushedFirstAlwaysThenOnlyWhenItChanged) {
  log::testing::CaptureLogs logs;
  auto& host = *new StatusHost;  // outlives the test with the input thread
  forwarding.target = &host;
  // One more question reaches the host. A tick that comes while the last
  // answer is still on its way asks nothing, so the clock moves again.
  const auto ask = [&] {
    const int before = host.questions();
    for (int i = 0; i < 10; ++i) {
      manual().advance(std::chrono::seconds(3));
      if (eventually([&] { return host.questions() > before; }, std::chrono::seconds(2))) return true;
    }
    return false;
  };

  ViewerClient viewer;
  connect(viewer);
  viewer.send(pair_message(state->pin()));
  ASSERT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
  EXPECT_EQ(viewer.next_of("status").value()["volume"], 10);

  // Each push below is the next status the viewer sees: the unchanged
  // answers before it were not sent.
  const std::vector<std::pair<std::string, Json>> changes{
      {"volume", 20},
      {"muted", true},
      {"outputs", Json::array({Json{{"active", true}, {"id", "3"}, {"kind", "builtin"}, {"name", "Alpha"}}})},
      {"nowPlaying", Json{{"seq", 2}, {"title", "x"}}},
  };
  for (const auto& [key, value] : changes) {
    // The first question gets an unchanged answer, the second a changed one. If the unchanged one
    // were pushed as well, it would be the next status to arrive, with the old value, and the
    // comparison below would fail.
    ASSERT_TRUE(ask()) << key;
    host.set(key, value);
    ASSERT_TRUE(ask()) << key;
    auto pushed = viewer.next_of("status");
    ASSERT_TRUE(pushed) << key;
    EXPECT_EQ((*pushed)[key], value);
  }
  // Volume and mute are not the controls: only the first push and the two
  // control changes are logged.
  EXPECT_EQ(logs.count("[Durum] ses cikisi + ekranlar (yerel ag): "), 3u);
}

TEST_F(LanServerOnManualClock, WhatPlaysIsPushedWithoutWaitingForTheNextRound) {
  now_playing::State playing;  // the connection waits on this state's signal
  auto& host = *new StatusHost;  // outlives the test with the input thread
  forwarding.target = &host;
  ViewerClient viewer;
  connect(viewer);
  viewer.send(pair_message(state->pin()));
  ASSERT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
  ASSERT_TRUE(viewer.next_of("status"));
  host.set("nowPlaying", Json{{"seq", 1}, {"title", "x"}});
  // The clock stands still: only the now-playing signal can bring it.
  std::atomic<bool> done{false};
  std::thread waker([&] {
    // Signals again every 20 ms, so the test does not depend on the connection waiting at one
    // particular moment.
    while (!done.load()) {
      now_playing::wake_signal()->notify_waiters();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto pushed = viewer.next_of("status");
  done = true;
  // Joined before the assertion, because a failed one leaves the test at once and the thread must
  // not be joinable then.
  waker.join();
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["nowPlaying"]["seq"], 1);
}

TEST_F(LanServer, AnOlderConnectionOfTheDeviceEndsWithoutTouchingTheNewerOne) {
  log::testing::CaptureLogs logs;
  const Json share{{"type", "startScreenShare"}, {"touchpadWidth", 320}, {"touchpadHeight", 240},
                   {"scaleFactor", 1.0}, {"quality", 70}, {"fps", 30}};
  std::optional<ViewerClient> older(std::in_place);
  connect(*older);
  older->send(pair_message(state->pin()));
  ASSERT_TRUE(older->next_of("pairResponse").value()["success"].get<bool>());
  older->send(share);
  ASSERT_TRUE(older->next_of("screenShareStarted"));

  ViewerClient newer;
  connect(newer);
  // The same device id as the older connection, so the newer one takes over its entry and its sink
  // while the older socket is still open.
  newer.send(pair_message(state->pin()));
  ASSERT_TRUE(newer.next_of("pairResponse").value()["success"].get<bool>());
  newer.send(share);
  ASSERT_TRUE(newer.next_of("screenShareStarted"));

  older.reset();
  // The older session ends on a server thread, and this log line is the sign that it has finished.
  // The checks that nothing was stopped or removed would mean little before it.
  ASSERT_TRUE(eventually([&] { return logs.contains("engine'e dokunulmadi (yeni oturum aktif): viewer-1"); },
                         std::chrono::seconds(10)));
  const auto calls = screen->snapshot();
  // Sinks are kept by device id and not by connection, so a stop from the older session would have
  // cut off the newer one.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop viewer-1"), 0);
  EXPECT_TRUE(state->clients().contains("viewer-1"));
  EXPECT_EQ(state->client_count.load(), 1u);

  // The engine still feeds the newer connection's sink.
  ASSERT_TRUE(screen->push_frame("viewer-1", {0xFF, 0xD8, 0xFF, 0xD9}));
  for (int i = 0; i < 50 && newer.frames.empty(); ++i) {
    auto m = newer.next();
    ASSERT_TRUE(m);
    if (m->binary) newer.frames.push_back(m->data);
  }
  EXPECT_EQ(newer.frames, std::vector<std::string>{std::string("\xFF\xD8\xFF\xD9")});

  // The newer connection's own end does stop the share.
  newer.send(Json{{"type", "stopScreenShare"}});
  ASSERT_TRUE(newer.next_of("screenShareStopped"));
  EXPECT_EQ(screen->snapshot().back(), "stop viewer-1");
}

TEST(PinTimer, CountsDownEverySecondAndDrawsANewPinAtZero) {
  rt::ManualClock clock;
  StateFixture fixture(StateFixture::Options{.pin_duration = 2, .clock = &clock});
  auto& state = *fixture.state;
  fixture.next_pin = 111111;
  state.renew_pin();
  // Set after renew_pin has taken 111111, so it is the PIN the timer draws when the countdown runs
  // out.
  fixture.next_pin = 222222;
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  const auto idle_timers = clock.pending_timers();
  auto timer = rt::spawn(runtime.executor(), pin_timer(fixture.state));
  for (int second = 0; second < 4; ++second) {
    // Waits until the timer is asleep on the clock, seen as one more pending timer than before it
    // started. Moving the clock earlier would lose that second, since the timer would then sleep
    // from the new time.
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() > idle_timers; }));
    const auto seen = fixture.snapshot_events().size();
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return fixture.snapshot_events().size() > seen; }));
  }
  // With a duration of two, zero is shown for a full second: 1, 0, then the new PIN at 2, then 1.
  // The renewal replaces the old PIN on the tick after zero.
  EXPECT_EQ(fixture.snapshot_events(), (std::vector<std::string>{
                                           R"(pin_changed {"pin":"111111","remaining_seconds":1,"total_seconds":2})",
                                           R"(pin_changed {"pin":"111111","remaining_seconds":0,"total_seconds":2})",
                                           R"(pin_changed {"pin":"222222","remaining_seconds":2,"total_seconds":2})",
                                           R"(pin_changed {"pin":"222222","remaining_seconds":1,"total_seconds":2})",
                                       }));
  timer.abort();
  runtime.stop();
  runtime.join();
}

TEST(PairBlocking, WrongPinsCountAndBlockPerAddress) {
  rt::ManualClock clock;
  StateFixture f(StateFixture::Options{.clock = &clock});
  auto& s = *f.state;
  using Kind = host_session::ServerState::PinVerdict::Kind;
  const auto pin = s.pin();
  // The trailing letter makes sure that the guess cannot equal a PIN of digits.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(s.check_pin("10.0.0.7", "999999x").kind, Kind::Wrong) << i;
  auto fifth = s.check_pin("10.0.0.7", "bad");
  EXPECT_EQ(fifth.kind, Kind::WrongNowBlocked);
  EXPECT_EQ(fifth.count, 5u);
  EXPECT_FALSE(s.pair_block_check("10.0.0.7"));
  EXPECT_TRUE(s.pair_block_check("10.0.0.8"));
  clock.advance(std::chrono::seconds(59));
  // The block lasts 60 s from the fifth failure: it still holds at 59 s and is gone at exactly 60
  // s. Counting then starts afresh, so the next failure is number one and not number six.
  EXPECT_FALSE(s.pair_block_check("10.0.0.7"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(s.pair_block_check("10.0.0.7"));
  EXPECT_FALSE(s.pair_attempt("10.0.0.7"));
  EXPECT_EQ(s.check_pin("10.0.0.7", "bad").count, 1u);
  EXPECT_EQ(s.check_pin("10.0.0.7", pin).kind, Kind::Ok);
  EXPECT_FALSE(s.pair_attempt("10.0.0.7"));

  // A limit of zero does not switch the block off: it acts like one, and the first wrong PIN
  // blocks. The blocks are cleared at the start of each round, or the second would find the
  // address blocked by the first.
  for (std::uint32_t limit : {0u, 1u}) {
    s.brute_force_limit = limit;
    s.clear_pair_blocks();
    EXPECT_EQ(s.check_pin("::1", "bad").kind, Kind::WrongNowBlocked) << limit;
    EXPECT_FALSE(s.pair_block_check("::1"));
  }
}

TEST(Discovery, BeaconAndRequestsAndRetrySchedule) {
  StateFixture f(StateFixture::Options{.ws_port = 8765});
  // Without an id from the service the "talvenorId" key is left out rather than sent empty; it
  // appears below once it has been set.
  EXPECT_EQ(beacon_text(*f.state), R"({"deviceId":"host-id","name":"Host","os":"linux","service":"talvenor","wsPort":8765})");
  f.state->set_talvenor_id("TV-1");
  f.state->set_device_name("Renamed");
  EXPECT_EQ(beacon_text(*f.state),
            R"({"deviceId":"host-id","name":"Renamed","os":"linux","service":"talvenor","talvenorId":"TV-1","wsPort":8765})");
  EXPECT_TRUE(is_discover_request(R"({"type":"discover","x":1})"));
  // In turn: the wrong case, an array, a text cut short, a missing type, a type that is not a
  // string, and nothing at all. Each must give false and not throw, since any sender on the
  // network can produce them.
  for (const char* no : {R"({"type":"Discover"})", "[\"discover\"]", R"({"type":"disc)", "{}", R"({"type":1})", ""}) {
    EXPECT_FALSE(is_discover_request(no)) << no;
  }
  std::vector<std::string> waits;
  // Attempts count from one. From the fifth on the wait stays at ten seconds, so a port that
  // remains taken is tried again without end but not often.
  for (std::uint32_t n = 1; n <= 6; ++n) waits.emplace_back(bind_retry_wait(n).text);
  EXPECT_EQ(waits, (std::vector<std::string>{"250ms", "500ms", "1s", "3s", "10s", "10s"}));
}

}  // namespace
}  // namespace talvenor::lan
