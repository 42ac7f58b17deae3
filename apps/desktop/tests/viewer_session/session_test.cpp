// The viewer session against a small host built directly on the WebRTC stack
// over 127.0.0.1: the host offers a video track of real H.264 frames and the
// "control", "file" and "vpn" channels; the viewer answers, and what it puts
// on the frame bus, sends back and publishes is checked.
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"

#include "capture/snapshot.h"
#include "codec/annexb.h"
#include "xvfb.h"
#include "encoder/direct/x264_codec.h"
#include "peer_session/media_config.h"
#include "support/runtime.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/clock.h"
#include "viewer_session/state.h"
#include "vpn/ip.h"
#include "vpn/viewer/client.h"
#include "vpn/viewer/pump.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

namespace talvenor::viewer_session {
namespace {

using namespace std::chrono_literals;
using webrtc::testing::eventually;
using nlohmann::json;

// Every event the hub publishes, in order.
class EventLog : public ViewerEventSink {
 public:
  std::string name() const override { return "test-events"; }
  std::expected<void, SinkError> deliver(const ViewerEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    return {};
  }
  // The first event of `kind` that `match` accepts, waiting at most 20 s.
  std::optional<ViewerEvent> wait(ViewerEventKind kind, const std::function<bool(const json&)>& match = nullptr) {
    std::optional<ViewerEvent> found;
    eventually([&] {
      std::lock_guard lock(mu_);
      for (const auto& e : events_) {
        if (e.kind == kind && (!match || match(e.payload))) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<ViewerEvent> of(ViewerEventKind kind) {
    std::lock_guard lock(mu_);
    std::vector<ViewerEvent> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<ViewerEvent> events_;
};

std::vector<std::uint8_t> bytes_of(std::uint8_t header, std::string_view text) {
  std::vector<std::uint8_t> out(text.size() + 1);
  out[0] = header;
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

// The encoder's version SEI does not travel on the track.
std::vector<std::uint8_t> without_sei(const std::vector<std::uint8_t>& annex_b) {
  std::vector<std::uint8_t> out;
  for (const auto& r : codec::annexb::find_annex_b_nals(annex_b)) {
    if ((annex_b[r.start] & 0x1F) == 6) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), annex_b.begin() + static_cast<std::ptrdiff_t>(r.start),
               annex_b.begin() + static_cast<std::ptrdiff_t>(r.end));
  }
  return out;
}


// The host's screen: a private X server whose root window the test paints on,
// read back the way the host's snapshot capture reads it.
struct Screen {
  Screen() : server(320, 240), painter(server.name()) {
    painter.fill(0, 0, 320, 240, 0x204060);
    auto opened = capture::x11::X11Snapshots::open(server.name());
    if (opened) snapshots = std::move(*opened);
  }
  // A moving square on the screen, then the whole screen as BGRA.
  std::optional<capture::BgraFrame> next(int frame) {
    painter.fill((frame * 24) % 280, 40 + (frame * 8) % 160, 40, 40, 0xF0C000u + static_cast<std::uint32_t>(frame));
    return snapshots ? snapshots->snapshot(capture::DisplayEntry{0, {0, 0, 320, 240}}) : std::nullopt;
  }
  capture::test::Xvfb server;
  capture::test::Painter painter;
  std::unique_ptr<capture::x11::X11Snapshots> snapshots;
};

// The host side: offers video and the three channels, answers pings of its
// own making, turns picture loss indications into forced keyframes.
struct TestHost {
  explicit TestHost(boost::asio::any_io_executor executor) {
    auto config = webrtc::testing::loopback_config();
    peer_session::apply_media_configuration(config, peer_session::NackSetting{});
    pc = webrtc::PeerConnection::create(executor, config).value();
    pc->on_ice_candidate([this](std::optional<webrtc::IceCandidateInit> c) {
      if (!c) return;
      std::lock_guard lock(mu);
      candidates.push_back(*c);
    });
    webrtc::TransceiverInit init;
    init.direction = webrtc::Direction::sendonly;
    init.stream_id = "screen";
    video = pc->add_transceiver(webrtc::MediaKind::video, init).value();
    video->on_rtcp([this](webrtc::RtcpFeedback f) {
      if (f.kind == webrtc::RtcpFeedback::Kind::pli) plis.fetch_add(1);
    });
    control = pc->create_data_channel("control").value();
    file = pc->create_data_channel("file").value();
    vpn = pc->create_data_channel("vpn").value();
    control->on_message([this](webrtc::DataChannelMessage m) {
      std::lock_guard lock(mu);
      from_viewer.emplace_back(m.text());
    });
  }
  ~TestHost() { pc->close(); }

  std::optional<json> wait_message(const std::string& type) {
    std::optional<json> found;
    eventually([&] {
      std::lock_guard lock(mu);
      for (const auto& t : from_viewer) {
        auto j = json::parse(t, nullptr, false);
        if (j.is_object() && j.value("type", "") == type) {
          found = j;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    return from_viewer;
  }

  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<webrtc::Transceiver> video;
  std::shared_ptr<webrtc::DataChannel> control, file, vpn;
  std::mutex mu;
  std::vector<webrtc::IceCandidateInit> candidates;
  std::vector<std::string> from_viewer;
  std::atomic<int> plis{0};
};

class ViewerLoopback : public ::testing::Test {
 protected:
  State viewer_state;  // the hub the sessions publish to; outlives them
  explicit ViewerLoopback(int threads = 4) : rt_(threads) {}
  void SetUp() override {
    hub()->add_sink(events_);
    sessions_ = ViewerSessions::create(rt_.executor(), clock_);
    handle_ = sessions_->open("host-1", {"general"});
    SessionOptions options;
    options.include_loopback = true;
    options.address_filter = [](const webrtc::LocalAddress& a) { return a.loopback && a.address == "127.0.0.1"; };
    auto session = ViewerSession::create(sessions_, "host-1", options,
                                         [this](std::string c) {
                                           std::lock_guard lock(mu_);
                                           local_candidates_.push_back(std::move(c));
                                         },
                                         handle_->frame_bus());
    ASSERT_TRUE(session) << session.error().to_string();
    viewer_ = *session;
    sessions_->attach("host-1", viewer_);
    host_ = std::make_unique<TestHost>(rt_.executor());
  }
  void TearDown() override {
    host_.reset();
    viewer_.reset();
    sessions_.reset();
    hub()->remove_sink("test-events");
  }

  // Offer and answer; the host's candidates reach the viewer before the offer
  // does, and the viewer's own never reach the host, so only candidates the
  // viewer held back can connect the two.
  void connect() {
    auto offer = host_->pc->create_offer().value();
    ASSERT_TRUE(host_->pc->set_local_description(offer));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(host_->mu);
      return host_->pc->ice_gathering_state() == webrtc::IceGatheringState::complete && !host_->candidates.empty();
    }));
    {
      std::lock_guard lock(host_->mu);
      ASSERT_FALSE(host_->candidates.empty());
      for (const auto& c : host_->candidates) ASSERT_TRUE(viewer_->add_remote_candidate(c));
    }
    EXPECT_EQ(viewer_->pending_candidates(), host_->candidates.size());
    auto answer = viewer_->set_remote_offer(offer.sdp);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(viewer_->pending_candidates(), 0u);
    ASSERT_TRUE(host_->pc->set_remote_description({webrtc::SdpType::answer, *answer}));
    ASSERT_TRUE(events_->wait(ViewerEventKind::Connected)) << "control opened";
  }

  webrtc::testing::Runtime rt_;
  rt::ManualClock clock_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<ViewerSessions> sessions_;
  std::shared_ptr<ViewerSessionHandle> handle_;
  std::shared_ptr<ViewerSession> viewer_;
  std::unique_ptr<TestHost> host_;
  std::mutex mu_;
  std::vector<std::string> local_candidates_;
};

TEST_F(ViewerLoopback, AnswersTheHostAndSpeaksOnControl) {
  log::testing::CaptureLogs logs("info");
  EXPECT_EQ(viewer_->send_input(R"({"type":"mouseMoveTo"})").error(), "DataChannel henuz acilmadi");
  connect();
  EXPECT_EQ(events_->wait(ViewerEventKind::Connected)->window, "viewer-host-1");
  EXPECT_EQ(events_->wait(ViewerEventKind::Connected)->payload, (json{{"targetId", "host-1"}}));
  {
    std::lock_guard lock(mu_);
    EXPECT_FALSE(local_candidates_.empty());
    EXPECT_TRUE(webrtc::candidate_from_json(local_candidates_.front()));
  }
  ASSERT_TRUE(eventually([&] { return logs.contains("DataChannel alindi: vpn") && logs.contains("DataChannel alindi: file"); }));

  // Pings are answered with the host's stamp unchanged, never published.
  ASSERT_TRUE(host_->control->send(R"({"type":"ping","ts":12345})"));
  ASSERT_TRUE(host_->control->send(R"({"type":"ping"})"));
  ASSERT_TRUE(host_->control->send(R"({"type":"ping","ts":"abc"})"));
  auto pong = host_->wait_message("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], 12345);
  EXPECT_EQ((*pong)["vts"], now_unix_ms(clock_));
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& m : host_->messages()) n += m.find("\"pong\"") != std::string::npos;
    return n == 2;
  }));

  // A host state is acknowledged and published; a bad seq only published.
  ASSERT_TRUE(host_->control->send(R"({"type":"hostState","seq":7,"state":"sleeping"})"));
  ASSERT_TRUE(host_->control->send(R"({"type":"hostState","seq":-1,"state":"awake"})"));
  auto ack = host_->wait_message("hostStateAck");
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (json{{"type", "hostStateAck"}, {"seq", 7}}));
  auto sleeping = events_->wait(ViewerEventKind::Control, [](const json& p) { return p.value("state", "") == "sleeping"; });
  ASSERT_TRUE(sleeping);
  EXPECT_EQ(sleeping->payload["reason"], "host_sleep") << "the hub stamped the end reason";
  ASSERT_TRUE(events_->wait(ViewerEventKind::Control, [](const json& p) { return p.value("state", "") == "awake"; }));

  // Text in pieces, with a whole piece between them and an orphan "last".
  ASSERT_TRUE(host_->control->send(bytes_of(0x12, "stray")));
  ASSERT_TRUE(host_->control->send(bytes_of(0x11, R"({"type":"screenShareStarted","os":"win)")));
  ASSERT_TRUE(host_->control->send(bytes_of(0x13, R"({"type":"custom","n":1})")));
  ASSERT_TRUE(host_->control->send(bytes_of(0x10, R"(dows","activeDisplay":)")));
  ASSERT_TRUE(host_->control->send(bytes_of(0x12, R"(2})")));
  auto started = events_->wait(ViewerEventKind::Control, [](const json& p) { return p.value("type", "") == "screenShareStarted"; });
  ASSERT_TRUE(started);
  EXPECT_EQ(started->payload["activeDisplay"], 2);
  EXPECT_EQ(handle_->host_os(), "windows");
  auto custom = events_->wait(ViewerEventKind::Status, [](const json& p) { return p.value("type", "") == "custom"; });
  ASSERT_TRUE(custom);
  EXPECT_EQ(viewer_->pieces_dropped(), 1u);
  // Clipboard messages never reach a window; an encoder report gains the audio buffer.
  ASSERT_TRUE(host_->control->send(R"({"type":"clipboardContent","content":"secret"})"));
  ASSERT_TRUE(host_->control->send(R"({"type":"encoderStats","fps":30,"audioBufferMs":99})"));
  auto stats = events_->wait(ViewerEventKind::Control, [](const json& p) { return p.value("type", "") == "encoderStats"; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->payload["audioBufferMs"], 0);
  for (const auto& e : events_->of(ViewerEventKind::Status)) EXPECT_NE(e.payload.value("type", ""), "clipboardContent");

  // Input goes out in order; the first send is logged once.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(viewer_->send_input(json{{"type", "mouseMoveTo"}, {"i", i}}.dump()));
  ASSERT_TRUE(eventually([&] {
    int n = 0;
    for (const auto& m : host_->messages()) n += m.find("mouseMoveTo") != std::string::npos;
    return n == 20;
  }));
  int expect = 0;
  for (const auto& m : host_->messages()) {
    auto j = json::parse(m);
    if (j.value("type", "") == "mouseMoveTo") {
      EXPECT_EQ(j["i"], expect++);
    }
  }
  EXPECT_EQ(logs.count("ilk girdi/kontrol mesaji gonderildi"), 1u);

  // Our own close: the window hears of it, the handle stays for the closer.
  viewer_->close();
  ASSERT_TRUE(events_->wait(ViewerEventKind::Disconnected));
  ASSERT_TRUE(eventually([&] { return logs.contains("sokum atlandi"); }));
  EXPECT_TRUE(sessions_->find("host-1"));
}

TEST_F(ViewerLoopback, FramesFromTheTrackAndTheChannelReachEveryConsumer) {
  auto fast = handle_->frame_bus().subscribe();
  auto second = handle_->frame_bus().subscribe();
  connect();
  auto next = [](FrameReceiver& r) {
    auto f = r.blocking_recv(10s, rt::real_clock());
    EXPECT_TRUE(f) << (f ? 0 : static_cast<int>(f.error().error));
    return f ? *f : AnnexBFrame{};
  };

  // A JPEG sent over "control" in three pieces, and one whole.
  const std::string jpeg_a = "\xff\xd8 first", jpeg_b = " middle ", jpeg_c = "last \xff\xd9";
  ASSERT_TRUE(host_->control->send(bytes_of(0x01, jpeg_a)));
  ASSERT_TRUE(host_->control->send(bytes_of(0x00, jpeg_b)));
  ASSERT_TRUE(host_->control->send(bytes_of(0x02, jpeg_c)));
  ASSERT_TRUE(host_->control->send(bytes_of(0x03, "\xff\xd8whole\xff\xd9")));
  auto whole3 = next(fast);
  ASSERT_TRUE(whole3.data);
  EXPECT_EQ(std::string(whole3.data->begin(), whole3.data->end()), jpeg_a + jpeg_b + jpeg_c);
  EXPECT_FALSE(whole3.keyframe);
  EXPECT_EQ(whole3.recv_us, now_unix_us(clock_));
  EXPECT_EQ(next(second).data, whole3.data) << "one buffer for every consumer";
  auto single = next(fast);
  EXPECT_EQ(std::string(single.data->begin(), single.data->end()), "\xff\xd8whole\xff\xd9");
  (void)next(second);

  // The host's Xvfb screen through the encoder onto the track: whole access
  // units, the first a keyframe.
  encoder::EncoderParams p;
  p.width = 320;
  p.height = 240;
  p.bitrate_kbps = 2000;
  p.fps = 30;
  p.quality = 85;
  p.gop = 2147483647;
  p.family = codec::CodecFamily::H264;
  auto encoder = encoder::direct::x264_codec::H264Codec::try_new(p);
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  ASSERT_TRUE(eventually([&] { return host_->pc->connection_state() == webrtc::PeerConnectionState::connected; }));
  Screen screen;
  ASSERT_TRUE(screen.snapshots);
  int frame_no = 0;
  auto send_frame = [&](std::uint16_t gap = 0) {
    if (host_->plis.load() > 0) (*encoder)->set_force_keyframe();
    auto shot = screen.next(frame_no++);
    EXPECT_TRUE(shot.has_value());
    auto f = (*encoder)->encode_bgra(shot->bytes, shot->width, shot->height, shot->stride, 0);
    EXPECT_TRUE(f.has_value());
    if (gap) host_->video->skip_sequence_numbers(gap);
    EXPECT_TRUE(host_->video->send_sample(f->data, 33333us));
    return std::move(*f);
  };
  std::vector<encoder::EncodedFrame> sent;
  for (int i = 0; i < 8; ++i) sent.push_back(send_frame());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto got = next(fast);
    ASSERT_TRUE(got.data) << i;
    EXPECT_EQ(without_sei(*got.data), without_sei(sent[i].data)) << i;
    EXPECT_EQ(got.keyframe, i == 0) << i;
    EXPECT_EQ(next(second).data, got.data);
  }

  // Loss (a jump past what the depacketizer tracks): the viewer asks for a
  // keyframe, at most once per 500 ms of its clock.
  const auto rtp_in = [&] { return viewer_->pc()->transport_stats().rtp_packets_received; };
  for (int i = 0; i < 3; ++i) {
    const auto before = rtp_in();
    send_frame(60);
    ASSERT_TRUE(eventually([&] { return rtp_in() > before; }));
  }
  EXPECT_EQ(viewer_->pli_sent(), 0u) << "the reader's first 500 ms have not passed";
  clock_.advance(500ms);
  send_frame(60);
  ASSERT_TRUE(eventually([&] { return host_->plis.load() == 1; }));
  EXPECT_EQ(viewer_->pli_sent(), 1u);
  for (int i = 0; i < 3; ++i) {
    const auto before = rtp_in();
    send_frame(60);
    ASSERT_TRUE(eventually([&] { return rtp_in() > before; }));
  }
  EXPECT_EQ(host_->plis.load(), 1) << "no second request within 500 ms";
  clock_.advance(500ms);
  send_frame(60);
  ASSERT_TRUE(eventually([&] { return host_->plis.load() == 2; }));
  // The forced keyframe repairs the stream: it reaches the bus as a keyframe.
  bool keyframe_seen = false;
  for (int i = 0; i < 10 && !keyframe_seen; ++i) {
    send_frame();
    auto f = fast.blocking_recv(5s, rt::real_clock());
    while (f && !f->keyframe) f = fast.try_recv();
    keyframe_seen = f && f->keyframe;
  }
  EXPECT_TRUE(keyframe_seen);

  // The bus counted those bytes: the once-a-second report publishes them.
  clock_.advance(1s);
  auto stats = events_->wait(ViewerEventKind::Stats, [](const json& p) { return p.value("kbps", 0u) > 0; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->payload["targetId"], "host-1");
}

TEST_F(ViewerLoopback, ABadOfferGivesNoAnswer) {
  auto answer = viewer_->set_remote_offer("v=0\r\nthis is no sdp\r\n");
  EXPECT_FALSE(answer);
}

// The host goes away: once the connection has ended (a "disconnected" only
// after its grace on the viewer's clock), the target is torn down.
TEST_F(ViewerLoopback, TheHostsEndTearsTheTargetDown) {
  connect();
  host_->pc->close();
  ASSERT_TRUE(eventually(
      [&] {
        clock_.advance(1s);
        return !sessions_->find("host-1");
      },
      60s));
  ASSERT_TRUE(events_->wait(ViewerEventKind::Disconnected));
  EXPECT_EQ(events_->wait(ViewerEventKind::Disconnected)->payload["reason"], "lost");
}

// On one runtime thread a session's own report of its closed connection can
// only run after whoever closed it has let go of it.
class ViewerLoopbackOnOneThread : public ViewerLoopback {
 protected:
  ViewerLoopbackOnOneThread() : ViewerLoopback(1) {}
};

// The window's heartbeats stop (its page stalled): the reaper drops it, the
// grace ends the session, and the window hears of the end even when nothing
// but the sessions held the session, which goes right after its close.
TEST_F(ViewerLoopbackOnOneThread, ALapsedHeartbeatEndsTheSessionAndTheWindowHearsIt) {
  connect();
  sessions_->start_reaper();
  const auto id = sessions_->register_subscriber("host-1", std::string("viewer-host-1")).value();
  std::weak_ptr<ViewerSession> weak = viewer_;
  viewer_.reset();
  clock_.advance(2s);
  ASSERT_TRUE(sessions_->heartbeat("host-1", id));
  ASSERT_TRUE(eventually(
      [&] {
        clock_.advance(1s);
        return !handle_->subscriber(id);
      },
      60s));
  EXPECT_TRUE(sessions_->find("host-1")) << "the grace comes first";
  EXPECT_TRUE(events_->of(ViewerEventKind::Disconnected).empty());
  ASSERT_TRUE(eventually(
      [&] {
        clock_.advance(1s);
        return !sessions_->find("host-1");
      },
      60s));
  const auto end = events_->wait(ViewerEventKind::Disconnected);
  ASSERT_TRUE(end) << "the window was told of the end";
  EXPECT_EQ(end->window, "viewer-host-1");
  EXPECT_EQ(end->payload["targetId"], "host-1");
  EXPECT_TRUE(end->payload.contains("titleKey")) << end->payload.dump();
  EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the session went with its end";
}

// A late end of an old session leaves the newer session of the target alone.
TEST_F(ViewerLoopback, AReplacedSessionsEndLeavesTheNewOneAlone) {
  log::testing::CaptureLogs logs("info");
  connect();
  auto newer = ViewerSession::create(sessions_, "host-1", SessionOptions{}, nullptr, handle_->frame_bus());
  ASSERT_TRUE(newer);
  handle_->session_id.store((*newer)->sid());
  host_->pc->close();
  // The viewer learns of the end in real time. Only then does the test's
  // clock run its disconnect grace, staying short of the teardown of a
  // session nobody watched, which would end the newer one for good reason.
  ASSERT_TRUE(eventually(
      [&] {
        return logs.contains("PC state (host-1): disconnected") || logs.contains("PC state (host-1): failed") ||
               logs.contains("PC state (host-1): closed");
      },
      60s));
  bool skipped = false;
  for (int second = 0; second < 9 && !skipped; ++second) {
    clock_.advance(1s);
    skipped = eventually([&] { return logs.contains("sokum atlandi"); }, 1s);
  }
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(sessions_->find("host-1"));
}

// A card in memory: reads come from a queue, writes are dropped.
struct MemoryCard : vpn::viewer::tun::TunDevice {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<std::uint8_t>> reads;
  };
  std::shared_ptr<Shared> s;
  explicit MemoryCard(std::shared_ptr<Shared> shared) : s(std::move(shared)) {}
  std::string name() const override { return "mem0"; }
  std::expected<std::size_t, vpn::viewer::tun::IoError> read_packet(std::span<std::uint8_t> dest) override {
    std::unique_lock lock(s->m);
    s->cv.wait_for(lock, 20ms, [&] { return !s->reads.empty(); });
    if (s->reads.empty()) return std::unexpected(vpn::viewer::tun::IoError{vpn::viewer::tun::IoError::Kind::WouldBlock, 11, "again"});
    auto p = std::move(s->reads.front());
    s->reads.pop_front();
    std::copy(p.begin(), p.end(), dest.begin());
    return p.size();
  }
  std::expected<void, vpn::viewer::tun::IoError> write_packet(std::span<const std::uint8_t>) override { return {}; }
};

// The host goes while the tunnel's kill switch holds: the window is told at
// once, then the tunnel keeps the target (and its card) alive.
TEST_F(ViewerLoopback, AHeldTunnelKeepsTheTargetAndTheWindowHearsOfTheLoss) {
  ::setenv("TALVENOR_VPN_HELPER_SOCKET", "/nonexistent/helper.sock", 1);
  log::testing::CaptureLogs logs("info");
  connect();
  // A window watches the session, so it is not ended for want of one.
  ASSERT_TRUE(sessions_->register_subscriber("host-1", std::string("viewer-host-1")));
  auto card = std::make_shared<MemoryCard::Shared>();
  auto slot = std::make_shared<vpn::viewer::client::PumpSlot>();
  auto [to_link, link_rx] = rt::bounded<std::vector<std::uint8_t>>(256);
  auto [card_tx, card_rx] = rt::unbounded<std::vector<std::uint8_t>>();
  slot->handle.emplace(vpn::viewer::pump::spawn("t", std::make_unique<MemoryCard>(card), std::make_unique<MemoryCard>(card),
                                        std::make_shared<vpn::viewer::pump::SharedTable>(), std::move(to_link), std::move(card_rx),
                                        /*hold_on_loss=*/true));
  {
    std::lock_guard lock(card->m);
    card->reads.push_back(vpn::ip::build_ipv4({10, 7, 0, 2}, {192, 168, 1, 5}, 17, std::vector<std::uint8_t>(8, 0)));
  }
  card->cv.notify_all();
  ASSERT_TRUE(eventually([&] { return slot->handle->state() == vpn::viewer::pump::PumpState::Flowing; }));
  // The host's "vpn" channel starts a client of its own; ours, whose card has
  // carried traffic, takes its place.
  ASSERT_TRUE(eventually([&] { return handle_->vpn_client() != nullptr; }));
  handle_->set_vpn_client(std::make_shared<vpn::viewer::client::VpnClient>(
      "host-1", rt::bounded<vpn::net_info::Announcement>(1).first, slot, std::make_shared<vpn::viewer::client::AnnouncementSlot>()));

  host_->pc->close();
  ASSERT_TRUE(eventually(
      [&] {
        clock_.advance(1s);
        return logs.contains("[VPN] baglanti");
      },
      60s));
  ASSERT_TRUE(events_->wait(ViewerEventKind::Disconnected));
  EXPECT_EQ(slot->handle->state(), vpn::viewer::pump::PumpState::Blocked);
  // The window's event went out before the tunnel took the loss.
  const auto records = logs.records();
  const auto at = [&](std::string_view needle) {
    return std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.message.find(needle) != std::string::npos; }) -
           records.begin();
  };
  EXPECT_LT(at("UI bildir"), at("[VPN] baglanti"));
  EXPECT_TRUE(logs.contains("koruma etkin (host-1)"));
  clock_.advance(10s);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sessions_->find("host-1")) << "the kill switch keeps the target";
  EXPECT_FALSE(logs.contains("sokum atlandi"));
  sessions_->teardown("host-1");
  (void)card_tx;
  (void)link_rx;
}

}  // namespace
}  // namespace talvenor::viewer_session
