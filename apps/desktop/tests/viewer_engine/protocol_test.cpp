/*
 * Pins down the viewer engine's behaviour at its edges: the JSON lines exchanged with the viewer,
 * the request that starts a share, the choice of scaling filter, the size of the converted
 * picture, and which events a sink passes on. The first groups call the functions directly and
 * compare exact text or numbers. The sink tests write into one end of a socket pair and read the
 * other, so an event that was held back shows up as an empty read.
 */
#include "viewer_engine/filter.h"
#include "viewer_engine/pipeline.h"
#include "viewer_engine/protocol.h"
#include "viewer_engine/sink.h"
#include "viewer_engine/stream_request.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace talvenor::viewer_engine {
namespace {

using protocol::parse_line;

TEST(ViewerProtocol, LinesTheViewerMaySend) {
  struct Case {
    const char* line;
    bool valid;
  };
  // Unknown members are ignored, but a known member must have the right type and range: 4294967296
  // is one more than 32 bits can hold. Type names are case-sensitive, blanks around the object are
  // allowed, and a second object on the same line is refused. An input line needs its "msg", whose
  // value may even be a plain number.
  const Case cases[] = {
      {R"({"type":"viewport","width":1280,"height":720,"extra":true})", true},
      {R"({"type":"viewport","width":1280.5,"height":720})", false},
      {R"({"type":"viewport","width":-1,"height":720})", false},
      {R"({"type":"viewport","width":4294967296,"height":720})", false},
      {R"({"type":"heartbeat","anything":[1,2]})", true},
      {R"({"type":"Heartbeat"})", false},
      {" \t{\"type\":\"close\"}\r ", true},
      {R"({"type":"close"}{"type":"close"})", false},
      {"{}", false},
      {"not json", false},
      {R"({"type":"input"})", false},
      {R"({"type":"input","msg":5})", true},
      {R"({"type":"audio","muted":"yes"})", false},
      {R"({"type":"codec","codec":"h265"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line).has_value(), c.valid) << c.line;
  auto unknown = parse_line(R"({"type":"nope"})");
  ASSERT_FALSE(unknown);
  // The error for an unknown type has to mention "closeSession", so its wording is part of what is
  // tested.
  EXPECT_NE(unknown.error().find("closeSession"), std::string::npos);
  auto viewport = parse_line(R"({"type":"viewport","width":1920,"height":1080})");
  ASSERT_TRUE(viewport);
  EXPECT_EQ(std::get<protocol::v2h::Viewport>(*viewport).width, 1920u);
}

TEST(ViewerProtocol, HelloAuthentication) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  auto ok = protocol::authenticate(R"({"type":"hello","token":")" + token + R"("})", token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->scale, 1.0);
  EXPECT_FALSE(ok->adapter_luid);
  // A null scale counts the same as a missing one and gives 1.0.
  EXPECT_EQ(protocol::authenticate(R"({"type":"hello","token":")" + token + R"(","scale":null})", token)->scale, 1.0);
  EXPECT_EQ(protocol::authenticate(R"({"type":"hello","token":")" + token + R"(","scale":2,"foo":1})", token)->scale, 2.0);
  std::string off = token;
  // Same length, one character changed; the next case keeps the whole token and adds a character,
  // so matching a prefix is not enough.
  off[5] = 'x';
  EXPECT_FALSE(protocol::authenticate(R"({"type":"hello","token":")" + off + R"("})", token));
  EXPECT_FALSE(protocol::authenticate(R"({"type":"hello","token":")" + token + R"(0"})", token));
  EXPECT_FALSE(protocol::authenticate(R"({"type":"focus","on":true})", token));
  // An empty expected token admits nobody, not even a hello whose token is empty too.
  EXPECT_FALSE(protocol::authenticate(R"({"type":"hello","token":""})", ""));
}

TEST(ViewerProtocol, HostMessagesKeepTheirMemberOrder) {
  protocol::h2v::Init init;
  init.width = 2;
  init.height = 1;
  init.source_width = 4;
  init.source_height = 2;
  init.slots = {7, 8, 9};
  init.theme = "dark";
  // Compared as text, since parsing the line would lose the member order. The closing newline
  // belongs to the line, as it is what separates messages.
  EXPECT_EQ(protocol::encode_line(init),
            R"({"type":"init","width":2,"height":1,"sourceWidth":4,"sourceHeight":2,"slots":[7,8,9],"platform":"linux",)"
            R"("theme":"dark","accent":"","lang":"","targetName":"","os":"","rules":{}})"
            "\n");
  EXPECT_EQ(protocol::encode_line(protocol::h2v::Frame{1, 2, 3}), "{\"type\":\"frame\",\"slot\":1,\"seq\":2,\"recvUs\":3}\n");
  EXPECT_EQ(protocol::encode_line(protocol::h2v::Event{"viewer:status", 5}),
            "{\"type\":\"event\",\"name\":\"viewer:status\",\"payload\":5}\n");
  EXPECT_EQ(protocol::encode_line(protocol::h2v::Focus{}), "{\"type\":\"focus\"}\n");
  // Text that is not UTF-8 cannot be written: the line says nothing.
  EXPECT_EQ(protocol::encode_line(protocol::h2v::Event{"\xff", nullptr}), "{}\n");
}

TEST(StartScreenShare, DefaultMessageIsExact) {
  // Here the members are in alphabetical order, unlike those of Init above. A codec preference
  // that is not given is written as null rather than left out.
  EXPECT_EQ(start_screen_share_message(60, std::nullopt, false, 0),
            R"({"capabilities":{"audio":true,"audioOnDemand":false,"codecs":["h264","h265","jpeg"],"cursorPosition":false,)"
            R"("deviceType":"desktop","drawsCursor":true,"hostState":false,"lossTolerant":[],"os":"linux",)"
            R"("preferredCodec":null,"retransmit":false,"textFocus":false},"fps":60,"fullScreen":true,"highRes":false,)"
            R"("lowLatency":false,"quality":100,"qualityMode":"balanced","scaleFactor":1,"touchpadHeight":720,)"
            R"("touchpadWidth":1280,"type":"startScreenShare"})");
  const auto m = nlohmann::json::parse(start_screen_share_message(30, "hevc", true, 7));
  // The last argument picks the quality mode: 1 is maxQuality, 2 is minLatency, and both 0 and the
  // unlisted 7 give balanced.
  EXPECT_EQ(m["qualityMode"], "balanced");
  EXPECT_EQ(m["capabilities"]["preferredCodec"], "hevc");
  EXPECT_EQ(m["lowLatency"], true);
  EXPECT_EQ(nlohmann::json::parse(start_screen_share_message(1, std::nullopt, false, 1))["qualityMode"], "maxQuality");
  EXPECT_EQ(nlohmann::json::parse(start_screen_share_message(1, std::nullopt, false, 2))["qualityMode"], "minLatency");
}

TEST(FilterGovernor, Sizes) {
  // A frame rate of 0 still gets a finite budget, window and gap.
  filter::FilterGovernor zero(0);
  EXPECT_EQ(zero.budget(), std::chrono::seconds(1));
  EXPECT_EQ(zero.window_length(), 30u);
  EXPECT_EQ(zero.min_gap(), 60u);
  filter::FilterGovernor sixty(60);
  // At 60 frames a second, 300 frames are 5 seconds and 600 are 10.
  EXPECT_EQ(sixty.window_length(), 300u);
  EXPECT_EQ(sixty.recover_count(), 600u);
}

TEST(FilterGovernor, SwitchesOnTheWindowMeanAndRecoversAfterAGoodRun) {
  using std::chrono::microseconds;
  filter::FilterGovernor g(60);
  const auto budget = g.budget();
  // Too slow from the start, but no switch before the gap of 600 frames.
  for (int i = 1; i < 600; ++i) ASSERT_EQ(g.record(budget * 2), filter::Filter::Lanczos) << i;
  // This is the 600th record. The mean has been twice the budget all along, so only the gap held
  // the switch back.
  EXPECT_EQ(g.record(budget * 2), filter::Filter::Bilinear);
  // 599 good frames, one slow one restarts the run.
  for (int i = 0; i < 599; ++i) ASSERT_EQ(g.record(microseconds(1)), filter::Filter::Bilinear);
  // One nanosecond above 60% of the budget is enough to break the run, while exactly 60%, as in
  // the next loop, still counts as good. The 600th such frame in a row brings Lanczos back.
  EXPECT_EQ(g.record(budget * 6 / 10 + std::chrono::nanoseconds(1)), filter::Filter::Bilinear);
  for (int i = 0; i < 599; ++i) ASSERT_EQ(g.record(budget * 6 / 10), filter::Filter::Bilinear);
  EXPECT_EQ(g.record(budget * 6 / 10), filter::Filter::Lanczos);

  filter::FilterGovernor equal(60);
  // A mean equal to the budget is not too slow; 2000 frames go well past both the window and the
  // gap.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(equal.record(equal.budget()), filter::Filter::Lanczos);
}

TEST(ConvertStage, RingSize) {
  // Width in the upper 32 bits, height in the lower, so both travel as one value.
  auto vp = [](std::uint64_t w, std::uint64_t h) { return (w << 32) | h; };
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(pipeline::target_size(1280, 720, vp(5120, 2880)), P(5120, 2880));
  // The viewport's shape is taken as it is: a 16:9 source may be given a 16:10 target.
  EXPECT_EQ(pipeline::target_size(1280, 720, vp(2560, 1600)), P(2560, 1600));
  // Each side stops at four times the source: 4 * 1280 = 5120 and 4 * 720 = 2880.
  EXPECT_EQ(pipeline::target_size(1280, 720, vp(9000, 9000)), P(5120, 2880));
  // A viewport with a zero side counts as none, and the source size is used.
  EXPECT_EQ(pipeline::target_size(1280, 720, vp(0, 900)), P(1280, 720));
  // The limit of 16384 applies to a size asked for by a viewport; without one, a wider source
  // keeps its width.
  EXPECT_EQ(pipeline::target_size(20000, 100, 0), P(20000, 100));
  EXPECT_EQ(pipeline::target_size(20000, 100, vp(30000, 300)), P(16384, 300));
  EXPECT_EQ(pipeline::target_size(0x7FFFFFFF, 10, vp(0xFFFFFFFF, 10)), P(16384, 10));
}

// The viewer's end of a socket pair, read line by line.
struct Pair {
  int far = -1;
  std::shared_ptr<control::ControlWriter> writer;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    far = fds[1];
    // The writer is given fds[0]; the destructor closes only the far end.
    writer = std::make_shared<control::ControlWriter>(control::Fd(fds[0]));
  }
  ~Pair() { ::close(far); }
  // Takes everything that has arrived, without waiting, and leaves the socket empty. Each check
  // therefore sees only what was written since the call before it.
  std::string pending() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(far, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
    return out;
  }
};

TEST(SocketSink, AddressFilterCodecTrackingAndClose) {
  namespace vs = viewer_session;
  Pair a;
  auto closing = std::make_shared<std::atomic<bool>>(false);
  auto codec_cell = std::make_shared<pipeline::HostCodecCell>();
  int connected = 0;
  SocketSink sink("viewer-A", "A", a.writer, closing, codec_cell, [&] { ++connected; });
  EXPECT_EQ(sink.name(), "socket:viewer-A");

  struct Case {
    vs::ViewerEvent event;
    bool written;
  };
  // An event for one window must carry this sink's label. A broadcast is held back only when its
  // payload has a string "targetId" naming another target; a missing or numeric one, or a payload
  // that is no object, lets it through.
  const Case cases[] = {
      {vs::ViewerEvent::to_window(vs::ViewerEventKind::Status, "viewer-B", {}), false},
      {vs::ViewerEvent::to_window(vs::ViewerEventKind::Status, "viewer-A", {}), true},
      {vs::ViewerEvent::all(vs::ViewerEventKind::Status, {{"targetId", "B"}}), false},
      {vs::ViewerEvent::all(vs::ViewerEventKind::Status, {{"targetId", "A"}}), true},
      {vs::ViewerEvent::all(vs::ViewerEventKind::SettingsChanged, {{"theme", "dark"}}), true},
      {vs::ViewerEvent::all(vs::ViewerEventKind::Status, {{"targetId", 5}}), true},
      {vs::ViewerEvent::all(vs::ViewerEventKind::Status, 3), true},
  };
  for (const auto& c : cases) {
    // An event meant for someone else still counts as delivered, so being skipped is not an error.
    ASSERT_TRUE(sink.deliver(c.event));
    EXPECT_EQ(!a.pending().empty(), c.written) << c.event.payload.dump();
  }

  ASSERT_TRUE(sink.deliver(vs::ViewerEvent::all(vs::ViewerEventKind::Control, {{"type", "codecChanged"}, {"codec", "hevc"}})));
  EXPECT_EQ(codec_cell->value, codec::CodecFamily::H265);
  ASSERT_TRUE(sink.deliver(vs::ViewerEvent::all(vs::ViewerEventKind::Control, {{"type", "screenShareStarted"}, {"codec", "vp8"}})));
  // A codec name that is not recognised leaves the cell at H265, yet the event itself is still
  // forwarded.
  EXPECT_EQ(codec_cell->value, codec::CodecFamily::H265);
  EXPECT_NE(a.pending().find("vp8"), std::string::npos);

  ASSERT_TRUE(sink.deliver(vs::ViewerEvent::all(vs::ViewerEventKind::Connected, nlohmann::json::object())));
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(a.pending(), "{\"type\":\"event\",\"name\":\"viewer:connected\",\"payload\":{}}\n");

  closing->store(true);
  // Once the shared flag is set, delivery fails with Closed and nothing reaches the socket.
  auto after = sink.deliver(vs::ViewerEvent::all(vs::ViewerEventKind::Status, {}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, vs::SinkError::Kind::Closed);
  EXPECT_EQ(a.pending(), "");
}

TEST(SocketSink, AFailedWriteEndsTheSinkOnceAndSkipsOnConnected) {
  namespace vs = viewer_session;
  Pair a;
  // Closed before the sink exists, so that its first write already fails.
  a.writer->close();
  int connected = 0, dead = 0;
  SocketSink sink("viewer-A", "A", a.writer, std::make_shared<std::atomic<bool>>(false),
                  std::make_shared<pipeline::HostCodecCell>(), [&] { ++connected; }, [&] { ++dead; });
  EXPECT_FALSE(sink.deliver(vs::ViewerEvent::all(vs::ViewerEventKind::Connected, {})));
  // A second failure must not report the end again: `dead` stays at 1. `connected` stays at 0
  // because that callback needs a successful write.
  EXPECT_FALSE(sink.deliver(vs::ViewerEvent::all(vs::ViewerEventKind::Connected, {})));
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(dead, 1);
}

}  // namespace
}  // namespace talvenor::viewer_engine
