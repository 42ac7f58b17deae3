// Media between two of our peer connections on 127.0.0.1: SRTP keyed from
// DTLS, raw RTP and sample tracks, and H.264 that the codec layer reassembles
// and FFmpeg decodes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/peer_pair.h"
#include "support/video_stream.h"
#include "talvenor/rt/clock.h"

namespace talvenor::webrtc {
namespace {

using namespace testing;

// The feedback entries matter to the tests below: NACK, PLI, FIR and REMB are exercised there on
// tracks that negotiate this codec.
RtpCodec h264(std::uint8_t pt, std::string profile_level_id) {
  return RtpCodec{pt, "H264", 90000, 0,
                  "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + profile_level_id,
                  {"nack", "nack pli", "ccm fir", "goog-remb"}};
}

// The order of the codecs counts, because a track starts sending on the first one it can
// packetize. Here that is payload type 102, and 127 is there to switch to.
Configuration media_config(rt::Clock* clock = nullptr) {
  Configuration c = loopback_config();
  c.clock = clock;
  c.video_codecs = {h264(102, "42e01f"), h264(127, "640032")};
  c.audio_codecs = {RtpCodec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}}};
  // Both extensions are expected in the negotiated result. Orientation appears only on frames sent
  // with a value, the transport sequence number on each packet.
  c.video_extensions = {{3, "urn:3gpp:video-orientation"},
                        {5, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}};
  return c;
}

// Collects packets from the receive handler for the test body to read. A test waits for a count
// first and then locks mu itself before it looks into packets, since the handler may still be
// adding.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RtpPacket> packets;

  void push(RtpPacket p) {
    std::lock_guard lock(mu);
    packets.push_back(std::move(p));
    cv.notify_all();
  }
  // The predicate runs with mu held, so it must not lock mu itself. The result is the predicate's
  // last value, false if the time ran out.
  bool wait(const std::function<bool(const std::vector<RtpPacket>&)>& done, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return done(packets); });
  }
};

// Joins two peer connections with one video track from a to b. sender_ is a's end and receiver_ is
// b's end, and what b receives lands in received_.
class MediaLoopback : public PairTest {
 protected:
  // Returns void because the ASSERT macros need that. A tweak is applied to both configurations
  // before the peers are made, so the two sides stay alike.
  void connect(Direction direction = Direction::sendonly, rt::Clock* clock = nullptr,
               std::function<void(Configuration&)> tweak = nullptr) {
    // Both peers get the same clock. With a manual one, a single advance() moves the timers of
    // both ends.
    auto ca = media_config(clock);
    auto cb = media_config(clock);
    if (tweak) {
      tweak(ca);
      tweak(cb);
    }
    pair_ = make_pair(rt_, ca, cb);
    TransceiverInit init;
    init.direction = direction;
    init.stream_id = "screen";
    auto t = pair_->a->add_transceiver(MediaKind::video, init);
    ASSERT_TRUE(t) << t.error().to_string();
    sender_ = *t;
    // The track exists but nothing has been negotiated, so sending has to fail with not_connected
    // and not queue the packet.
    EXPECT_EQ(sender_->send_rtp(detail_packet(1)).error().code, ErrorCode::not_connected);
    auto error = negotiate(*pair_);
    ASSERT_FALSE(error) << *error;
    auto remote = pair_->b->transceivers();
    ASSERT_EQ(remote.size(), 1u);
    receiver_ = remote[0];
    // The handler is set before the wait for the connection, so it is in place by the time a test
    // sends its first packet.
    receiver_->on_rtp([this](RtpPacket p) { received_.push(std::move(p)); });
    ASSERT_EQ(pair_->a_connected.wait(), true);
    ASSERT_EQ(pair_->b_connected.wait(), true);
  }

  // Builds an RTP packet by hand: a 12-byte header with version 2, no extension and the marker
  // clear, timestamp 0x1000 and SSRC 0xcafef00d. The 40 payload bytes count up from the low byte
  // of the sequence number, so 10 gives 10 to 49 and each packet can be told apart.
  static std::vector<std::uint8_t> detail_packet(std::uint16_t seq, std::uint8_t pt = 102) {
    std::vector<std::uint8_t> p = {0x80, pt, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                   0, 0, 0x10, 0, 0xca, 0xfe, 0xf0, 0x0d};
    for (int i = 0; i < 40; ++i) p.push_back(static_cast<std::uint8_t>(seq + i));
    return p;
  }

  std::shared_ptr<Transceiver> sender_;
  std::shared_ptr<Transceiver> receiver_;
  Received received_;
};

TEST_F(MediaLoopback, RtpTrackPacketsArriveAsSentInOrderWithTheirPayloadType) {
  connect();
  EXPECT_EQ(receiver_->current_direction(), Direction::recvonly);
  // Gaps in the sequence numbers are the sender's to make.
  const std::vector<std::uint16_t> seqs = {10, 11, 12, 20, 21, 65535, 0, 1};
  // Numbers below 20 go out as payload type 102, the others as 127. One stream thus changes type
  // on the way and changes back after the wrap.
  for (auto s : seqs) ASSERT_TRUE(sender_->send_rtp(detail_packet(s, s < 20 ? 102 : 127)));
  ASSERT_TRUE(received_.wait([&](const auto& p) { return p.size() >= seqs.size(); }));
  std::lock_guard lock(received_.mu);
  ASSERT_EQ(received_.packets.size(), seqs.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    const auto& p = received_.packets[i];
    EXPECT_EQ(p.sequence_number, seqs[i]);
    EXPECT_EQ(p.payload_type, seqs[i] < 20 ? 102 : 127);
    EXPECT_EQ(p.ssrc, 0xcafef00du);
    EXPECT_EQ(p.timestamp, 0x1000u);
    auto expected = detail_packet(seqs[i]);
    EXPECT_EQ(p.payload, std::vector<std::uint8_t>(expected.begin() + 12, expected.end()));
  }
  EXPECT_EQ(sender_->stats().packets_sent, seqs.size());
  EXPECT_EQ(receiver_->stats().packets_received, seqs.size());
  // Only payload is counted: 8 packets of 40 bytes make 320. Headers and the SRTP tag are left
  // out.
  EXPECT_EQ(receiver_->stats().bytes_received, seqs.size() * 40);
  // Not RTP at all: refused before it reaches the wire.
  EXPECT_FALSE(sender_->send_rtp(std::vector<std::uint8_t>{0x80, 1, 2}));
}

TEST_F(MediaLoopback, H264SamplesAreReassembledByTheCodecLayerAndDecode) {
  connect();
  auto options = VideoOptions::of(VideoCodec::h264, 30, 10);
  options.width = 640;
  options.height = 360;
  auto stream = encode_synthetic(options);
  ASSERT_TRUE(stream) << stream.error();
  // The whole stream in one burst, unpaced: the transport's socket buffers
  // take it without losing the tail.
  for (const auto& frame : stream->access_units) {
    ASSERT_TRUE(sender_->send_sample(frame, std::chrono::microseconds(16667)));
  }
  // How many packets a frame needs depends on its encoded size, so the number to wait for is read
  // from the sender's counter.
  const auto sent = sender_->stats().packets_sent;
  EXPECT_GT(sent, stream->access_units.size()) << "keyframes of this size need fragments";
  ASSERT_TRUE(received_.wait([&](const auto& p) { return p.size() >= sent; }))
      << receiver_->stats().packets_received << " of " << sent << " packets arrived";

  H264Depacketizer depacketizer;
  std::vector<std::vector<std::uint8_t>> frames;
  // Packets of one frame share a timestamp, so only a change adds an entry. The list ends up with
  // one timestamp per access unit.
  std::vector<std::uint32_t> timestamps;
  {
    std::lock_guard lock(received_.mu);
    for (const auto& p : received_.packets) {
      EXPECT_EQ(p.payload_type, 102);
      EXPECT_EQ(p.ssrc, sender_->local_ssrc());
      if (timestamps.empty() || timestamps.back() != p.timestamp) timestamps.push_back(p.timestamp);
      // push() returns a frame only when a packet completes one. Packets are fed in arrival order,
      // with the marker showing the end of a frame.
      if (auto unit = depacketizer.push(p.sequence_number, p.payload, p.marker)) frames.push_back(std::move(*unit));
    }
  }
  ASSERT_EQ(timestamps.size(), stream->access_units.size());
  for (std::size_t i = 1; i < timestamps.size(); ++i) {
    // 16667 us at 90 kHz is 1500.03 ticks, sent as 1500. Unsigned 32-bit subtraction gives the
    // same step even if the timestamp wraps between two frames.
    EXPECT_EQ(static_cast<std::uint32_t>(timestamps[i] - timestamps[i - 1]), 1500u)
        << "90 kHz clock at 60 frames per second";
  }
  // Checked before decoding, so a loss in transport or reassembly shows up here and not as a
  // decoder error.
  EXPECT_EQ(depacketizer.damaged(), 0);
  ASSERT_EQ(frames.size(), stream->access_units.size());
  auto decoded = decode(VideoCodec::h264, frames);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_GE(decoded->pictures.size(), stream->access_units.size() - 1);
  EXPECT_EQ(decoded->send_errors, 0);
  EXPECT_EQ(decoded->corrupt_frames, 0);
}

TEST_F(MediaLoopback, CodecSwitchesBetweenNegotiatedPayloadTypesWithoutRenegotiation) {
  connect();
  EXPECT_EQ(sender_->send_payload_type(), 102);
  // 96 is not among the codecs of this configuration. The refusal must leave 102 in use, which the
  // first packet's payload type confirms.
  auto bad = sender_->set_send_payload_type(96);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::invalid_argument);
  // A four-byte start code and one small NAL unit of type 5, from 0x65 & 0x1f. It fits in one
  // packet, so each sample sent here is exactly one packet.
  const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x65, 1, 2, 3};
  ASSERT_TRUE(sender_->send_sample(frame, std::chrono::microseconds(16667)));
  ASSERT_TRUE(sender_->set_send_payload_type(127));
  sender_->skip_sequence_numbers(5);
  ASSERT_TRUE(sender_->send_sample(frame, std::chrono::microseconds(16667)));
  ASSERT_TRUE(received_.wait([&](const auto& p) { return p.size() >= 2; }));
  std::lock_guard lock(received_.mu);
  EXPECT_EQ(received_.packets[0].payload_type, 102);
  EXPECT_EQ(received_.packets[1].payload_type, 127);
  // Five skipped numbers plus the normal step of one make 6. The cast keeps the result right when
  // the sequence number wraps between the two packets.
  EXPECT_EQ(static_cast<std::uint16_t>(received_.packets[1].sequence_number - received_.packets[0].sequence_number), 6);
  EXPECT_TRUE(received_.packets[1].marker);
  // The start code is not sent: a small NAL unit becomes the payload as it is, here the five bytes
  // after 0, 0, 0, 1.
  EXPECT_EQ(received_.packets[1].payload, std::vector<std::uint8_t>(frame.begin() + 4, frame.end()));
  EXPECT_EQ(pair_->b->signaling_state(), SignalingState::stable);
}

// The offer was sendonly, so the answering side may only receive. The refusal is invalid_state
// because the connection is up and only the direction forbids sending.
TEST_F(MediaLoopback, ARecvOnlyTransceiverRefusesSamples) {
  connect();
  const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x65, 1};
  auto r = receiver_->send_sample(frame, std::chrono::microseconds(16667));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::invalid_state);
}

TEST_F(MediaLoopback, RenegotiationAddsAnOpusTrackToTheRunningSession) {
  connect();
  const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x41, 9};
  ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  // A video packet must arrive first. This shows that media was already flowing when the second
  // negotiation starts.
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 1; }));

  TransceiverInit init;
  init.direction = Direction::sendonly;
  auto audio = pair_->a->add_transceiver(MediaKind::audio, init);
  ASSERT_TRUE(audio);
  auto error = negotiate(*pair_);
  ASSERT_FALSE(error) << *error;
  auto remote = pair_->b->transceivers();
  // The audio transceiver comes after the existing video one, which keeps its place at index 0.
  ASSERT_EQ(remote.size(), 2u);
  ASSERT_EQ(remote[1]->kind(), MediaKind::audio);
  // Shared with the handler, which may run until the pair goes in TearDown.
  auto opus_ptr = std::make_shared<Received>();
  auto& opus = *opus_ptr;
  remote[1]->on_rtp([opus_ptr](RtpPacket p) { opus_ptr->push(std::move(p)); });
  EXPECT_EQ((*audio)->send_payload_type(), 111);
  // Opus frames are opaque to the stack: one packet each, 20 ms at 48 kHz.
  for (std::uint8_t i = 0; i < 5; ++i) {
    const std::vector<std::uint8_t> packet = {0xfc, i, static_cast<std::uint8_t>(i * 3)};
    ASSERT_TRUE((*audio)->send_sample(packet, 20ms));
  }
  // The video track is used again after the audio was added, to show that the second negotiation
  // did not interrupt it.
  ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  ASSERT_TRUE(opus.wait([](const auto& p) { return p.size() >= 5; }));
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 2; }));
  std::lock_guard lock(opus.mu);
  for (std::uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(opus.packets[i].payload_type, 111);
    EXPECT_EQ(opus.packets[i].payload, (std::vector<std::uint8_t>{0xfc, i, static_cast<std::uint8_t>(i * 3)}));
    // 20 ms at 48 kHz is 960 ticks, so the fifth packet is 3840 after the first. The comparison is
    // relative because the starting timestamp is not fixed.
    EXPECT_EQ(opus.packets[i].timestamp - opus.packets[0].timestamp, 960u * i);
  }
}

TEST_F(MediaLoopback, SenderAndReceiverReportsGiveRoundTripTimeAndLoss) {
  connect(Direction::sendonly, &clock_);
  // The handler runs outside the test body, hence the atomics. It holds a share of the struct, so
  // a late report still has somewhere to write after the body has ended.
  struct Counts {
    std::atomic<int> reports{0};
    std::atomic<int> fraction{-1};
  };
  auto counts = std::make_shared<Counts>();
  auto& reports = counts->reports;
  auto& fraction = counts->fraction;
  sender_->on_rtcp([counts](RtcpFeedback f) {
    if (f.kind != RtcpFeedback::Kind::receiver_report) return;
    // Only the first report's fraction is kept. A later interval without packets would report zero
    // and overwrite the loss under test.
    if (counts->reports++ == 0) counts->fraction = f.fraction_lost;  // later intervals saw no packets
  });
  const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x41, 9};
  // Two sequence numbers skipped out of twelve: about 1/6 of the interval lost.
  for (int i = 0; i < 10; ++i) {
    if (i == 5) sender_->skip_sequence_numbers(2);
    ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  }
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 10; }));
  // The first round carries the sender report, the second the block that answers it.
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return reports >= 1; }));
  // Ten packets sent and two numbers skipped make 12 expected. In 1/256 units that is 512 / 12 =
  // 42 after integer division.
  EXPECT_EQ(fraction.load(), (2 << 8) / 12);
  // A round answers the sender report only when that report arrived before
  // the receiver's tick, which a loaded machine may delay past one round.
  bool measured = false;
  for (int round = 0; round < 10 && !measured; ++round) {
    // Each round moves the shared clock one report interval and then polls in real time, since the
    // reports themselves cross real sockets.
    clock_.advance(1s);
    measured = eventually([&] { return sender_->stats().round_trip_time_ms.has_value(); }, 5s);
  }
  ASSERT_TRUE(measured);
  EXPECT_GE(*sender_->stats().round_trip_time_ms, 0.0);
  EXPECT_LT(*sender_->stats().round_trip_time_ms, 1000.0) << "loopback";
}

TEST_F(MediaLoopback, TransportStatsCountEveryDatagramAndFollowTheReports) {
  connect(Direction::sendonly, &clock_);
  // Connecting already costs datagrams, so these snapshots serve as a baseline and the later
  // checks on datagrams and bytes use differences.
  const auto a0 = pair_->a->transport_stats();
  const auto b0 = pair_->b->transport_stats();
  // The DTLS handshake already went over the transport; no media yet.
  EXPECT_GT(a0.packets_sent, 0u);
  EXPECT_GT(a0.packets_received, 0u);
  EXPECT_GT(a0.bytes_sent, a0.packets_sent);
  EXPECT_EQ(a0.rtp_packets_sent, 0u);
  EXPECT_EQ(b0.rtp_packets_received, 0u);
  EXPECT_FALSE(a0.round_trip_time_ms);

  std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x41};
  // 200 bytes with the four-byte start code leave a NAL unit of 196, small enough for a single
  // packet per frame.
  frame.resize(200, 9);
  for (int i = 0; i < 10; ++i) {
    if (i == 5) sender_->skip_sequence_numbers(2);
    ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  }
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 10; }));
  const auto a1 = pair_->a->transport_stats();
  // The handler having seen ten packets does not by itself settle the transport's counter, so the
  // counter is polled before the snapshot is taken.
  ASSERT_TRUE(eventually([&] { return pair_->b->transport_stats().rtp_packets_received >= 10; }));
  const auto b1 = pair_->b->transport_stats();
  EXPECT_EQ(a1.rtp_packets_sent, 10u);
  EXPECT_EQ(b1.rtp_packets_received, 10u);
  EXPECT_EQ(b1.packets_lost, 2u);
  EXPECT_EQ(b1.media_packets_dropped, 0u);
  // Every RTP packet is a datagram of at least header, payload and SRTP tag.
  const std::uint64_t least = 10 * (12 + frame.size() - 4 + 10);
  EXPECT_GE(a1.packets_sent - a0.packets_sent, 10u);
  EXPECT_GE(a1.bytes_sent - a0.bytes_sent, least);
  EXPECT_GE(b1.packets_received - b0.packets_received, 10u);
  EXPECT_GE(b1.bytes_received - b0.bytes_received, least);
  EXPECT_EQ(a1.send_failures, 0u);

  // A sender report goes out, the receiver's block about it comes back and
  // carries the loss; the next round closes the round trip.
  // Both reports must have arrived before the clock moves on, or the
  // receiver would date the sender report by the later time.
  clock_.advance(1s);
  // The loss travels back in b's report block: a learns of the two skipped numbers only once that
  // report has arrived.
  ASSERT_TRUE(eventually([&] { return pair_->a->transport_stats().remote_packets_lost == 2; }));
  ASSERT_TRUE(eventually([&] { return pair_->b->transport_stats().rtcp_packets_received >= 1; }));
  EXPECT_GE(pair_->b->transport_stats().rtcp_packets_sent, 1u);
  EXPECT_GE(pair_->a->transport_stats().rtcp_packets_received, 1u);
  // The second round lets b answer a's sender report. a can work out a round trip only from a
  // block that names that report.
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return pair_->a->transport_stats().round_trip_time_ms.has_value(); }));
  const auto a2 = pair_->a->transport_stats();
  EXPECT_GE(*a2.round_trip_time_ms, 0.0);
  EXPECT_LT(*a2.round_trip_time_ms, 1000.0) << "loopback";
  EXPECT_GE(a2.rtcp_packets_sent, 1u);
  EXPECT_GT(a2.packets_sent, a1.packets_sent) << "reports are datagrams too";
  // The track's own figure has to agree with the transport's, since this connection carries a
  // single track.
  EXPECT_EQ(sender_->stats().remote_packets_lost, 2);
}

TEST_F(MediaLoopback, NegotiatedHeaderExtensionsAreWrittenPerPacket) {
  connect();
  ASSERT_EQ(receiver_->negotiated_extensions().size(), 2u);
  std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x65};
  // The 2996 bytes after the start code exceed one packet. The two frames give six packets, with
  // indexes 0 to 2 belonging to the first.
  frame.resize(3000, 0x33);  // three packets
  ASSERT_TRUE(sender_->send_sample(frame, 16667us, std::uint8_t{1}));
  ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 6; }));
  std::lock_guard lock(received_.mu);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& p = received_.packets[i];
    ASSERT_TRUE(p.transport_sequence) << i;
    if (i > 0) {
      // The transport sequence number rises by one per packet across both frames. The cast makes
      // 65535 followed by 0 count as a step of one.
      EXPECT_EQ(*p.transport_sequence, static_cast<std::uint16_t>(*received_.packets[i - 1].transport_sequence + 1));
    }
    // The orientation rides on the last packet of the frame it was given with.
    EXPECT_EQ(p.orientation, i == 2 ? std::optional<std::uint8_t>(1) : std::nullopt) << i;
  }
  // The indicator keeps the upper bits of the NAL header 0x65, which are 0x60, and puts FU-A type
  // 28 below them: 0x60 | 0x1c = 0x7c.
  EXPECT_EQ(received_.packets[0].payload[0], 0x7c) << "FU-A indicator after the extension block";
}

// Gathers the sender's RTCP feedback in arrival order. push() is called by the handler, while the
// two waits let a test block on a number of items or on a kind. Both give up after 20 s and return
// false.
struct FeedbackInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RtcpFeedback> items;
  void push(RtcpFeedback f) {
    std::lock_guard lock(mu);
    items.push_back(std::move(f));
    cv.notify_all();
  }
  // Counts what is in the list now, not what has ever arrived, so clearing items starts the count
  // again.
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return items.size() >= n; });
  }
  // Looks through the whole list, so an item that arrived before the call is found at once.
  bool wait_for(RtcpFeedback::Kind kind) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] {
      return std::any_of(items.begin(), items.end(), [&](const RtcpFeedback& f) { return f.kind == kind; });
    });
  }
};

TEST_F(MediaLoopback, KeyframeRequestsAndNackListsReachTheSendersReader) {
  // On the manual clock: the unanswered NACK is asked again only when the
  // clock moves, which on the real one a loaded machine let happen before the
  // keyframe requests.
  connect(Direction::sendonly, &clock_);
  auto inbox_ptr = std::make_shared<FeedbackInbox>();  // outlives the body for the handler
  auto& inbox = *inbox_ptr;
  sender_->on_rtcp([inbox_ptr](RtcpFeedback f) { inbox_ptr->push(std::move(f)); });
  const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x41, 1, 2, 3};
  ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  // Sequence numbers the sender never sent: the receiver asks, the cache has nothing.
  sender_->skip_sequence_numbers(3);
  ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  // The second packet reveals the gap and triggers the NACK. Waiting for it before the keyframe
  // requests fixes the order NACK, PLI, FIR checked below.
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 2; }));
  ASSERT_TRUE(receiver_->request_keyframe(KeyframeRequest::pli));
  ASSERT_TRUE(receiver_->request_keyframe(KeyframeRequest::fir));
  ASSERT_TRUE(inbox.wait_count(3));
  std::lock_guard lock(inbox.mu);
  ASSERT_EQ(inbox.items.size(), 3u);
  EXPECT_EQ(inbox.items[0].kind, RtcpFeedback::Kind::nack);
  std::uint16_t first;
  {
    // This takes a second lock while inbox.mu is held. Each handler locks only its own collection,
    // so the two cannot wait on each other.
    std::lock_guard rlock(received_.mu);
    first = received_.packets[0].sequence_number;
  }
  // The first packet's number is not fixed, so the expected list is built from it. The casts carry
  // the list over a wrap from 65535 to 0.
  EXPECT_EQ(inbox.items[0].lost, (std::vector<std::uint16_t>{static_cast<std::uint16_t>(first + 1),
                                                             static_cast<std::uint16_t>(first + 2),
                                                             static_cast<std::uint16_t>(first + 3)}));
  EXPECT_EQ(inbox.items[1].kind, RtcpFeedback::Kind::pli);
  EXPECT_EQ(inbox.items[2].kind, RtcpFeedback::Kind::fir);
  EXPECT_EQ(sender_->stats().keyframe_requests_received, 2u);
  EXPECT_EQ(sender_->stats().packets_resent, 0u);
  EXPECT_EQ(receiver_->stats().packets_lost, 3u);
  // The counter is in sequence numbers, not messages: one NACK naming three packets counts as
  // three.
  EXPECT_EQ(receiver_->stats().nacks_sent, 3u);
}

TEST_F(MediaLoopback, MissingPacketsAreAskedForAgainOnTheClockUpToTheLimit) {
  // An interval of 100 ms and no held-back numbers make the requests predictable: one at once,
  // then one per 100 ms step.
  connect(Direction::sendonly, &clock_, [](Configuration& c) { c.nack_generator = NackGeneratorOptions{100ms, 0}; });
  auto inbox_ptr = std::make_shared<FeedbackInbox>();  // outlives the body for the handler
  auto& inbox = *inbox_ptr;
  sender_->on_rtcp([inbox_ptr](RtcpFeedback f) { inbox_ptr->push(std::move(f)); });
  const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x41, 1, 2, 3};
  ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  sender_->skip_sequence_numbers(2);  // never sent, so never answered
  ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 2; }));
  auto nacks = [&] {
    std::lock_guard lock(inbox.mu);
    return std::count_if(inbox.items.begin(), inbox.items.end(),
                         [](const RtcpFeedback& f) { return f.kind == RtcpFeedback::Kind::nack; });
  };
  ASSERT_TRUE(eventually([&] { return nacks() == 1; })) << "asked at once when the gap shows";
  // Two half steps check that the interval is measured from the last request. The second NACK is
  // expected only after both, at 100 ms.
  clock_.advance(50ms);  // not due yet
  clock_.advance(50ms);
  ASSERT_TRUE(eventually([&] { return nacks() == 2; }));
  // Two NACKs are out already, so the first eight rounds bring the count to ten. The last four
  // only move the clock and leave room for requests beyond the limit to appear.
  for (int i = 0; i < 12; ++i) {
    clock_.advance(100ms);
    if (i < 8) {
      ASSERT_TRUE(eventually([&] { return nacks() == 3 + i; })) << "round " << i;
    }
  }
  // A report fires after every NACK round due on the way: none came after the tenth.
  inbox.items.clear();
  clock_.advance(1s);
  ASSERT_TRUE(inbox.wait_count(1));
  EXPECT_EQ(nacks(), 0);
  // This is checked last, so the total also covers the four extra rounds and the further second.
  EXPECT_EQ(receiver_->stats().nacks_sent, 20u) << "two sequence numbers, ten times each";
  EXPECT_EQ(sender_->stats().packets_resent, 0u);
}

TEST_F(MediaLoopback, TheResponderAndTheGeneratorFollowTheConfiguration) {
  // Each pass builds a new connected pair on the same fixture, so the collected packets are
  // cleared first and the old pair is closed and released at the end.
  for (bool responder : {true, false}) {
    SCOPED_TRACE(responder ? "responder on" : "responder off");
    received_.packets.clear();
    connect(Direction::sendonly, nullptr, [&](Configuration& c) { c.nack_responder = responder; });
    auto inbox_ptr = std::make_shared<FeedbackInbox>();  // outlives the body for the handler
    auto& inbox = *inbox_ptr;
    sender_->on_rtcp([inbox_ptr](RtcpFeedback f) { inbox_ptr->push(std::move(f)); });
    // Packet 11 is cached by the sender but lost on the way: the receiver
    // has no m-line for its payload type, so it drops the packet and every
    // resend of it, and keeps asking. How often it asks again depends on
    // the load, so only whether the sender answers is pinned here.
    auto lost = detail_packet(11, 99);
    lost[8] = 0x0b;  // another SSRC, so that it is not routed by the stream's
    for (const auto& p : {detail_packet(10), lost, detail_packet(12)}) ASSERT_TRUE(sender_->send_rtp(p));
    // Waits for the kind and not for a count, because other feedback may arrive before the NACK.
    ASSERT_TRUE(inbox.wait_for(RtcpFeedback::Kind::nack));
    {
      std::lock_guard lock(inbox.mu);
      for (const auto& f : inbox.items) {
        if (f.kind == RtcpFeedback::Kind::nack) {
          EXPECT_EQ(f.lost, std::vector<std::uint16_t>{11});
        }
      }
    }
    // The sender answers a NACK before its reader sees it.
    if (responder) {
      // No polling is needed for this counter, since the NACK has been seen in the inbox and the
      // resend comes before that.
      EXPECT_GE(sender_->stats().packets_resent, 1u);
      // One drop is the original packet and the second can only come from a resend, hence at least
      // 2.
      EXPECT_TRUE(eventually([&] { return pair_->b->transport_stats().media_packets_dropped >= 2; }))
          << "the resend reached the receiver";
    } else {
      EXPECT_EQ(sender_->stats().packets_resent, 0u);
    }
    // The handler is taken off before the peers close, so feedback of this pass can't reach an
    // inbox meant for it after the pair is gone.
    sender_->on_rtcp(nullptr);
    pair_->a->close();
    pair_->b->close();
    pair_.reset();
  }
  received_.packets.clear();
  // Without a generator the gap of four is still counted as loss, but nothing is asked for. Loss
  // counting and requesting are separate.
  connect(Direction::sendonly, nullptr, [](Configuration& c) { c.nack_generator.reset(); });
  const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x41, 1, 2, 3};
  ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  sender_->skip_sequence_numbers(4);
  ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 2; }));
  EXPECT_EQ(receiver_->stats().packets_lost, 4u);
  EXPECT_EQ(receiver_->stats().nacks_sent, 0u);
}

TEST_F(MediaLoopback, ReceivedPacketsGetTransportFeedbackAndRemb) {
  connect(Direction::sendonly, &clock_);
  auto inbox_ptr = std::make_shared<FeedbackInbox>();  // outlives the body for the handler
  auto& inbox = *inbox_ptr;
  sender_->on_rtcp([inbox_ptr](RtcpFeedback f) { inbox_ptr->push(std::move(f)); });
  std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x65};
  frame.resize(3000, 0x33);  // three packets each
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  // Four frames of three packets each. All twelve must have arrived before the clock moves, or the
  // feedback would cover only some of them.
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 12; }));
  // 100 ms is enough for transport feedback but short of the one-second report round, so the first
  // item in the inbox is the transport_cc one.
  clock_.advance(100ms);
  ASSERT_TRUE(inbox.wait_count(1));
  std::vector<std::uint16_t> sent;
  {
    std::lock_guard lock(received_.mu);
    for (const auto& p : received_.packets) sent.push_back(*p.transport_sequence);
  }
  {
    std::lock_guard lock(inbox.mu);
    ASSERT_EQ(inbox.items[0].kind, RtcpFeedback::Kind::transport_cc);
    const auto& statuses = inbox.items[0].transport;
    // One status per packet received and in the same order. With nothing lost on loopback, each
    // has an arrival time.
    ASSERT_EQ(statuses.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(statuses[i].sequence, sent[i]);
      EXPECT_TRUE(statuses[i].arrival_us) << i;
    }
    // Cleared so that the searches below match only feedback that arrives from here on.
    inbox.items.clear();
  }
  // REMB needs two report rounds: the first sets the baseline. Its receiver
  // report shows that it ran before the second batch goes out.
  clock_.advance(1s);
  // The lock is taken anew on each try, which lets the handler add items between tries.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(inbox.mu);
    return std::any_of(inbox.items.begin(), inbox.items.end(),
                       [](const RtcpFeedback& f) { return f.kind == RtcpFeedback::Kind::receiver_report; });
  }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 24; }));
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(inbox.mu);
    return std::any_of(inbox.items.begin(), inbox.items.end(),
                       [](const RtcpFeedback& f) { return f.kind == RtcpFeedback::Kind::remb; });
  }));
  std::lock_guard lock(inbox.mu);
  // More than one REMB would be checked, each against the value last noted as sent, so the number
  // on the wire has to match the receiver's own statistics.
  for (const auto& f : inbox.items) {
    if (f.kind != RtcpFeedback::Kind::remb) continue;
    // 12 packets of about 1000 bytes in the second: about 96 kbit/s, with room to grow.
    EXPECT_GE(f.bitrate, 96'000u);
    EXPECT_LE(f.bitrate, 400'000u);
    EXPECT_EQ(f.bitrate, receiver_->stats().remb_sent);
  }
}

TEST_F(MediaLoopback, ADirectionChangeIsRenegotiatedAndStopsAndResumesSending) {
  connect();
  std::atomic<int> needed{0};
  pair_->a->on_negotiation_needed([&] { ++needed; });
  const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x41, 9};
  sender_->set_direction(Direction::inactive);
  // Changing the direction only signals that a negotiation is needed. Until one has finished,
  // current_direction() keeps the agreed value.
  ASSERT_TRUE(eventually([&] { return needed == 1; }));
  EXPECT_EQ(sender_->current_direction(), Direction::sendonly) << "unchanged until agreed";
  // This offer is made to inspect its text. The wish shows in the SDP before either side has
  // agreed to it.
  auto offer = pair_->a->create_offer().value();
  EXPECT_NE(offer.sdp.find("a=inactive\r\n"), std::string::npos);
  auto error = negotiate(*pair_);
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(sender_->current_direction(), Direction::inactive);
  EXPECT_EQ(receiver_->current_direction(), Direction::inactive);
  // The transport is still connected, so the error is invalid_state and not not_connected.
  auto refused = sender_->send_sample(frame, 16667us);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::invalid_state);

  sender_->set_direction(Direction::sendonly);
  error = negotiate(*pair_);
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(sender_->current_direction(), Direction::sendonly);
  EXPECT_EQ(receiver_->current_direction(), Direction::recvonly);
  ASSERT_EQ(pair_->b->transceivers().size(), 1u) << "the same m-line, no new one";
  ASSERT_TRUE(sender_->send_sample(frame, 16667us));
  // The only earlier sample was refused, so any packet here was sent after the direction was
  // restored.
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 1; }));
}

TEST_F(MediaLoopback, SamplesGoOnTheFirstPacketizableCodecAndModeZeroIsNotFragmented) {
  // VP8 goes in front of the H.264 entries and a mode 0 variant goes to the end, so negotiation
  // order and the choice of a sending codec can be told apart.
  connect(Direction::sendonly, nullptr, [](Configuration& c) {
    c.video_codecs.insert(c.video_codecs.begin(), RtpCodec{96, "VP8", 90000, 0, "", {}});
    c.video_codecs.push_back(RtpCodec{108, "H264", 90000, 0, "packetization-mode=0;profile-level-id=42e01f", {}});
  });
  // VP8 stays first in the negotiated list. Only the default for sending passes over it, to the
  // next codec with a packetizer.
  EXPECT_EQ(sender_->negotiated_codecs().front().payload_type, 96);
  EXPECT_EQ(sender_->send_payload_type(), 102) << "VP8 has no sample packetizer";
  ASSERT_TRUE(sender_->set_send_payload_type(108));
  // A NAL unit of 2996 bytes doesn't fit in one packet, and packetization mode 0 allows only
  // single NAL unit packets. The sample must be refused rather than split.
  std::vector<std::uint8_t> large = {0, 0, 0, 1, 0x65};
  large.resize(3000, 0x11);
  auto refused = sender_->send_sample(large, 16667us);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::invalid_argument);
  const std::vector<std::uint8_t> small = {0, 0, 0, 1, 0x65, 1, 2};
  ASSERT_TRUE(sender_->send_sample(small, 16667us));
  ASSERT_TRUE(received_.wait([](const auto& p) { return p.size() >= 1; }));
  std::lock_guard lock(received_.mu);
  // The refused sample left nothing on the wire, so the first packet to arrive is the small one,
  // sent with the mode 0 payload type.
  EXPECT_EQ(received_.packets[0].payload_type, 108);
}

}  // namespace
}  // namespace talvenor::webrtc
