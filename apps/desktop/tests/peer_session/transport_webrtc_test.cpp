// The session side of the sinks on real peer connections over 127.0.0.1:
// frames written to the video track arrive and reassemble, and the pump
// carries a data-channel sink's chunks and texts across in order.
#include "peer_session/transport_webrtc.h"

#include "codec/annexb.h"
#include "codec/registry.h"
#include "encoder/direct/x264_codec.h"
#include "encoder/direct/x265_codec.h"
#include "peer_session/media_config.h"
#include "rtp/h264.h"
#include "rtp/h265.h"
#include "support/peer_pair.h"
#include "support/runtime.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/clock.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <random>

namespace talvenor::peer_session {
namespace {

using namespace screen_engine::transport;
namespace chunking = talvenor::screen_engine::chunking;

using namespace std::chrono_literals;
using webrtc::testing::eventually;
using webrtc::testing::Pair;
namespace registry = talvenor::codec::registry;

webrtc::Configuration media_config() {
  auto config = webrtc::testing::loopback_config();
  apply_media_configuration(config, NackSetting{});
  return config;
}

struct Collected {
  std::mutex mu;
  std::vector<webrtc::RtpPacket> packets;
  std::vector<webrtc::DataChannelMessage> messages;
};

encoder::EncoderParams params(codec::CodecFamily family) {
  encoder::EncoderParams p;
  p.width = 320;
  p.height = 240;
  p.bitrate_kbps = 2000;
  p.fps = 30;
  p.quality = 85;
  p.gop = 2147483647;
  p.family = family;
  return p;
}

// The encoder's version SEI is not carried by the track; the rest must be.
std::vector<std::uint8_t> without_sei(const std::vector<std::uint8_t>& annex_b, bool hevc) {
  std::vector<std::uint8_t> out;
  for (const auto& r : codec::annexb::find_annex_b_nals(annex_b)) {
    const std::uint8_t type = hevc ? (annex_b[r.start] >> 1) & 0x3F : annex_b[r.start] & 0x1F;
    if (hevc ? (type == 39 || type == 40) : type == 6) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), annex_b.begin() + static_cast<std::ptrdiff_t>(r.start),
               annex_b.begin() + static_cast<std::ptrdiff_t>(r.end));
  }
  return out;
}

std::vector<std::uint8_t> picture(int frame) {
  std::vector<std::uint8_t> rgb(320 * 240 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i / 3 % 320) + frame * 7 + i % 3 * 40);
  return rgb;
}

class TrackWriterLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = webrtc::testing::make_pair(rt_, media_config(), media_config());
    webrtc::TransceiverInit init;
    init.direction = webrtc::Direction::sendonly;
    init.stream_id = "screen";
    auto t = pair_->a->add_transceiver(webrtc::MediaKind::video, init);
    ASSERT_TRUE(t) << t.error().to_string();
    sender_ = *t;
    auto error = webrtc::testing::negotiate(*pair_);
    ASSERT_FALSE(error) << *error;
    auto remote = pair_->b->transceivers();
    ASSERT_EQ(remote.size(), 1u);
    remote[0]->on_rtp([this](webrtc::RtpPacket p) {
      std::lock_guard lock(got_.mu);
      got_.packets.push_back(std::move(p));
    });
    ASSERT_EQ(pair_->a_connected.wait(), true);
    ASSERT_EQ(pair_->b_connected.wait(), true);
  }

  // Frames as the receiver's depacketizer rebuilds them, with their RTP timestamps.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> reassembled(std::uint8_t payload_type,
                                                                              rtp::reassembler::NalReassembler& r) {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> frames;
    std::lock_guard lock(got_.mu);
    for (const auto& p : got_.packets) {
      if (p.payload_type != payload_type) continue;
      for (auto& f : r.push_packet({p.sequence_number, p.payload})) frames.emplace_back(p.timestamp, std::move(f.data));
    }
    return frames;
  }

  std::size_t packets() {
    std::lock_guard lock(got_.mu);
    return got_.packets.size();
  }

  webrtc::testing::Runtime rt_;
  std::unique_ptr<Pair> pair_;
  std::shared_ptr<webrtc::Transceiver> sender_;
  Collected got_;
};

TEST_F(TrackWriterLoopback, FramesArriveWholeAndFollowACodecSwitch) {
  WebRtcTrackWriter writer(rt_.executor(), sender_, codec::CodecFamily::H264);
  auto h264 = encoder::direct::x264_codec::H264Codec::try_new(params(codec::CodecFamily::H264));
  ASSERT_TRUE(h264.has_value()) << h264.error();
  auto h265 = encoder::direct::x265_codec::H265Codec::try_new_with_quality(params(codec::CodecFamily::H265), true,
                                                                           encoder::priority::Measured{});
  ASSERT_TRUE(h265.has_value()) << h265.error();

  const auto send = [&](encoder::FrameCodec& encoder, int count, std::uint32_t first_ts) {
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < count; ++i) {
      auto frame = encoder.encode(picture(i), 320, 240, 0);
      EXPECT_TRUE(frame.has_value());
      if (!frame) break;
      // Written at the encoder's pace: the writer must not have to drop.
      EXPECT_TRUE(eventually([&] { return !writer.is_congested(); }, 5s));
      EXPECT_TRUE(writer.write_sample(frame->data, first_ts + 3000u * static_cast<std::uint32_t>(i), frame->keyframe));
      sent.push_back(std::move(frame->data));
    }
    return sent;
  };

  const auto h264_frames = send(**h264, 8, 90000);
  ASSERT_TRUE(eventually([&] { return writer.pending() == 0; }, 5s));
  const auto h264_type = sender_->send_payload_type();
  ASSERT_TRUE(h264_type.has_value());

  EXPECT_FALSE(writer.switch_codec(codec::CodecFamily::Jpeg));
  ASSERT_TRUE(writer.switch_codec(codec::CodecFamily::H265));
  EXPECT_EQ(writer.family(), codec::CodecFamily::H265);
  const auto h265_frames = send(**h265, 6, 500000);
  ASSERT_TRUE(eventually([&] { return writer.pending() == 0; }, 5s));
  const auto h265_type = sender_->send_payload_type();
  ASSERT_TRUE(h265_type.has_value());
  EXPECT_NE(*h265_type, *h264_type);
  const auto total = sender_->stats().packets_sent;
  ASSERT_TRUE(eventually([&] { return packets() >= total; }, 10s)) << packets() << " of " << total;

  rtp::h264::H264Reassembler r264;
  auto got264 = reassembled(*h264_type, r264);
  ASSERT_EQ(got264.size(), h264_frames.size());
  for (std::size_t i = 0; i < got264.size(); ++i) {
    EXPECT_EQ(without_sei(got264[i].second, false), without_sei(h264_frames[i], false)) << "H.264 frame " << i;
    // The sample duration came from the 90 kHz stamps: 3000 ticks apart.
    if (i > 0) {
      EXPECT_NEAR(static_cast<double>(got264[i].first - got264[i - 1].first), 3000.0, 1.0);
    }
  }
  rtp::h265::H265Reassembler r265;
  auto got265 = reassembled(*h265_type, r265);
  ASSERT_EQ(got265.size(), h265_frames.size());
  for (std::size_t i = 0; i < got265.size(); ++i) EXPECT_EQ(without_sei(got265[i].second, true), without_sei(h265_frames[i], true)) << "H.265 frame " << i;
  EXPECT_FALSE(writer.was_dropped());
  EXPECT_EQ(writer.get_and_reset_drop_count(), 0u);
}

// A quarter turn of the viewer's view marks each frame's last packet with
// the video-orientation value; other rotations carry no extension.
TEST_F(TrackWriterLoopback, ViewRotationMarksFramesWithTheOrientation) {
  WebRtcTrackWriter writer(rt_.executor(), sender_, codec::CodecFamily::H264);
  auto h264 = encoder::direct::x264_codec::H264Codec::try_new(params(codec::CodecFamily::H264));
  ASSERT_TRUE(h264.has_value()) << h264.error();
  const std::int32_t rotations[] = {90, -90, 0, 180, 45};
  for (std::size_t i = 0; i < std::size(rotations); ++i) {
    auto frame = (*h264)->encode(picture(static_cast<int>(i)), 320, 240, 0);
    ASSERT_TRUE(frame.has_value());
    writer.set_view_rotation(rotations[i]);
    ASSERT_TRUE(writer.write_sample(frame->data, 3000u * static_cast<std::uint32_t>(i + 1), frame->keyframe));
    ASSERT_TRUE(eventually([&] { return writer.pending() == 0; }, 5s));
  }
  const auto total = sender_->stats().packets_sent;
  ASSERT_TRUE(eventually([&] { return packets() >= total; }, 10s));
  std::vector<std::optional<std::uint8_t>> marked;
  std::lock_guard lock(got_.mu);
  for (const auto& p : got_.packets) {
    if (p.marker) {
      marked.push_back(p.orientation);
    } else {
      EXPECT_FALSE(p.orientation) << "only a frame's last packet carries it";
    }
  }
  const std::vector<std::optional<std::uint8_t>> want = {1, 3, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(marked, want);
}

// Writes that cannot leave (an executor nobody runs yet) back up: inter
// frames are then dropped and counted, keyframes still queue.
TEST(TrackWriter, BacklogDropsInterFramesButKeepsKeyframes) {
  webrtc::testing::Runtime rt;
  auto pc = webrtc::PeerConnection::create(rt.executor(), media_config()).value();
  auto track = pc->add_transceiver(webrtc::MediaKind::video).value();
  boost::asio::io_context idle;
  WebRtcTrackWriter writer(idle.get_executor(), track, codec::CodecFamily::H264);
  const std::vector<std::uint8_t> bytes = {0, 0, 0, 1, 0x41, 1, 2, 3};
  EXPECT_FALSE(writer.is_congested());
  ASSERT_TRUE(writer.write_sample(bytes, 0, true));
  ASSERT_TRUE(writer.write_sample(bytes, 3000, false));
  EXPECT_TRUE(writer.is_congested());
  ASSERT_TRUE(writer.write_sample(bytes, 6000, false));
  ASSERT_TRUE(writer.write_sample(bytes, 9000, false));
  EXPECT_EQ(writer.pending(), 4u);
  EXPECT_TRUE(writer.write_sample(bytes, 12000, false));
  EXPECT_TRUE(writer.write_sample(bytes, 15000, false));
  EXPECT_EQ(writer.pending(), 4u);
  EXPECT_TRUE(writer.write_sample(bytes, 18000, true));
  EXPECT_EQ(writer.pending(), 5u);
  EXPECT_TRUE(writer.was_dropped());
  EXPECT_FALSE(writer.was_dropped());
  EXPECT_EQ(writer.get_and_reset_drop_count(), 2u);
  EXPECT_EQ(writer.get_and_reset_drop_count(), 0u);
  idle.run();
  EXPECT_EQ(writer.pending(), 0u);
  EXPECT_FALSE(writer.is_congested());
  pc->close();
}

struct ChannelPair {
  webrtc::testing::Runtime rt;
  std::unique_ptr<Pair> pair;
  std::shared_ptr<webrtc::DataChannel> local;
  webrtc::testing::Latch<std::shared_ptr<webrtc::DataChannel>> remote;
  Collected got;

  void connect() {
    pair = webrtc::testing::make_pair(rt);
    pair->b->on_data_channel([this](std::shared_ptr<webrtc::DataChannel> channel) {
      channel->on_message([this](webrtc::DataChannelMessage m) {
        std::lock_guard lock(got.mu);
        got.messages.push_back(std::move(m));
      });
      remote.set(channel);
    });
    local = pair->a->create_data_channel("video").value();
    auto error = webrtc::testing::negotiate(*pair);
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(remote.wait().has_value());
  }
  std::size_t count() {
    std::lock_guard lock(got.mu);
    return got.messages.size();
  }
};

// Joins chunk payloads from a first-chunk flag to a last-chunk flag.
struct Joined {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::string> texts;
};
Joined join(const std::vector<webrtc::DataChannelMessage>& messages) {
  Joined out;
  std::vector<std::uint8_t> current;
  for (const auto& m : messages) {
    if (!m.binary) {
      out.texts.emplace_back(m.text());
      continue;
    }
    const std::uint8_t flag = m.data.at(0);
    if (flag & chunking::kFirst) current.clear();
    current.insert(current.end(), m.data.begin() + 1, m.data.end());
    if (flag & chunking::kLast) {
      if (flag & chunking::kText) {
        out.texts.emplace_back(current.begin(), current.end());
      } else {
        out.frames.push_back(current);
      }
    }
  }
  return out;
}

TEST(DataChannelPump, CarriesASinksFramesAndTextsAcrossInOrder) {
  ChannelPair link;
  link.connect();
  auto chunks = std::make_shared<ChunkQueue>(registry::H264.dc_queue_chunks());
  auto texts = std::make_shared<TextQueue>(kTextQueueCapacity);
  auto buffered = std::make_shared<std::atomic<std::uint64_t>>(123456789);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  DcSink sink("viewer", chunks, texts, alive, registry::H264, buffered, nullptr);
  auto pump = DataChannelPump::start(link.rt.executor(), link.local, texts, chunks, buffered);

  std::mt19937 rng(3);
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t size : {40000u, 15000u, 10u}) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    frames.push_back(bytes);
    EXPECT_TRUE(sink.send_frame(encoder::EncodedFrame{bytes, 0, frames.size() == 1}));
  }
  const std::string long_text = "{\"t\":\"" + std::string(20000, 'x') + "\"}";
  sink.send_message("{\"type\":\"hello\"}");
  sink.send_message(long_text);
  // 3 + 2 + 1 frame chunks, one text message and two text chunks.
  ASSERT_TRUE(eventually([&] { return link.count() >= 9; }, 10s)) << link.count();
  std::vector<webrtc::DataChannelMessage> messages;
  {
    std::lock_guard lock(link.got.mu);
    messages = link.got.messages;
  }
  const Joined joined = join(messages);
  EXPECT_EQ(joined.frames, frames);
  EXPECT_EQ(joined.texts, (std::vector<std::string>{"{\"type\":\"hello\"}", long_text}));
  EXPECT_NE(buffered->load(), 123456789u);
  const auto counters = pump->counters();
  EXPECT_EQ(counters.chunks_sent, 6u);
  EXPECT_EQ(counters.texts_sent, 3u);
  EXPECT_EQ(sink.get_drop_count(), 0u);

  // The viewer closes the channel: the pump ends and the sink's queue is shut.
  (*link.remote.wait())->close();
  ASSERT_TRUE(eventually([&] { return pump->finished(); }, 10s));
  EXPECT_TRUE(chunks->closed());
  EXPECT_TRUE(sink.send_frame(encoder::EncodedFrame{frames[2], 0, true}));
  EXPECT_EQ(chunks->size(), 0u);
  link.pair->a->close();
  link.pair->b->close();
}

// A channel that takes nothing within the limit loses that message and the
// rest of its frame; the next message starts a fresh wait.
TEST(DataChannelPump, GivesUpOnAStalledChannelAfterTheLimit) {
  webrtc::testing::Runtime rt;
  auto pc = webrtc::PeerConnection::create(rt.executor(), webrtc::testing::loopback_config()).value();
  auto channel = pc->create_data_channel("video").value();  // never negotiated: never opens
  boost::asio::io_context context;
  rt::ManualClock clock(context);
  log::testing::CaptureLogs logs("info");
  auto chunks = std::make_shared<ChunkQueue>(64);
  auto texts = std::make_shared<TextQueue>(8);
  auto pump = DataChannelPump::start(context.get_executor(), channel, texts, chunks, nullptr,
                                     PumpOptions{1024 * 1024, 30s}, clock);
  ASSERT_EQ(texts->try_push("{}"), Push::accepted);
  auto frame = chunking::chunk_frame(std::vector<std::uint8_t>(20000, 7));
  ASSERT_EQ(frame.size(), 2u);
  for (auto& c : frame) ASSERT_EQ(chunks->try_push(std::make_shared<const chunking::Chunk>(c)), Push::accepted);
  auto single = chunking::chunk_frame(std::vector<std::uint8_t>(10, 1));
  ASSERT_EQ(chunks->try_push(std::make_shared<const chunking::Chunk>(single[0])), Push::accepted);
  clock.run_until_idle();
  clock.advance(29s);
  EXPECT_EQ(pump->counters().texts_dropped, 0u);
  clock.advance(1s);
  EXPECT_EQ(pump->counters().texts_dropped, 1u);
  EXPECT_TRUE(logs.contains("[PeerSession] DC text gonderimi 30sn timeout (peer olu/uyuyor)"));
  clock.advance(30s);
  // The first chunk timed out; its second one went without a wait.
  EXPECT_EQ(pump->counters().chunks_dropped, 2u);
  clock.advance(30s);
  EXPECT_EQ(pump->counters().chunks_dropped, 3u);
  EXPECT_EQ(pump->counters().chunks_sent, 0u);
  EXPECT_FALSE(pump->finished());
  pump->stop();
  clock.run_until_idle();
  EXPECT_TRUE(pump->finished());
  EXPECT_TRUE(texts->closed());
  pc->close();
}

}  // namespace
}  // namespace talvenor::peer_session
