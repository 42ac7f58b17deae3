// GStreamer's webrtcbin as the remote peer: it answers our offer, and offers
// to us; data-channel messages go both ways; it decodes our H.264 and H.265
// tracks.
#include <gtest/gtest.h>
#include "talvenor/built_path.h"

#include "support/remote_peer.h"
#include "support/video_stream.h"

namespace talvenor::webrtc {
namespace {

using namespace testing;

// Supplies the peer's command line, name and binary message size; the shared bodies inherited from
// RemotePeerTest run the first two tests with them.
class GstInterop : public RemotePeerTest {
 protected:
  std::vector<std::string> peer_command(const std::string& url, const std::string& role) override {
    return {TALVENOR_GST_PEER, url, role};
  }
  std::string peer_name() const override { return "webrtcbin"; }
  std::size_t binary_size() const override { return 60 * 1024; }
};

TEST_F(GstInterop, AnswersOurOfferAndExchangesMessages) { answers_our_offer(); }

TEST_F(GstInterop, OffersToUsAndWeAnswer) { offers_to_us(); }

TEST_F(GstInterop, DecodesOurH264AndH265Tracks) {
  constexpr int kFrames = 60;
  auto h264_options = VideoOptions::of(VideoCodec::h264, kFrames, 30);
  h264_options.profile = "baseline";  // the decoder GStreamer has here takes no more
  // Both streams are encoded before the peer starts, so encoding time does not eat into the
  // connection timeout or the pacing.
  auto h264_frames = encode_synthetic(h264_options);
  ASSERT_TRUE(h264_frames) << h264_frames.error();
  auto h265_frames = encode_synthetic(VideoOptions::of(VideoCodec::h265, kFrames, 30));
  ASSERT_TRUE(h265_frames) << h265_frames.error();

  start("answer");
  InteropSession s(rt_, server_, remote_media_config());
  auto h264 = s.pc().add_transceiver(MediaKind::video, {Direction::sendonly, {}, std::nullopt, "talvenor", "video"});
  auto h265 = s.pc().add_transceiver(MediaKind::video, {Direction::sendonly, {}, std::nullopt, "talvenor", "video-2"});
  ASSERT_TRUE(h264 && h265);
  s.send_offer();
  // Stops on an error too, so a failure shows at once and not after 45 seconds.
  s.pump([&] { return s.connected().is_set() || !s.errors.empty(); }, 45s);
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  // Comparing with true catches both a latch that was never set and one that was set to false.
  ASSERT_EQ(s.connected().wait(1ms), true);
  const struct {
    std::shared_ptr<Transceiver> track;
    std::string_view codec;
  } tracks[] = {{*h264, "H264"}, {*h265, "H265"}};
  for (const auto& t : tracks) {
    // webrtcbin keeps only one entry of each codec.
    auto pt = fragmenting_payload_type(t.track->negotiated_codecs(), t.codec);
    ASSERT_TRUE(pt) << "webrtcbin's answer left out " << t.codec;
    ASSERT_TRUE(t.track->set_send_payload_type(*pt));
  }

  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    // Due times count from begin and not from the previous frame, so delays do not add up: frame
    // 30 is due at 999990 us. The predicate stays false, so the pump runs until that time.
    s.pump_until([] { return false; }, begin + i * 33333us);
    ASSERT_TRUE((*h264)->send_sample(h264_frames->access_units[i], 33333us));
    ASSERT_TRUE((*h265)->send_sample(h265_frames->access_units[i], 33333us));
  }
  auto frames_of = [](const nlohmann::json& report, const std::string& encoding) -> int {
    for (const auto& t : report.value("tracks", nlohmann::json::array())) {
      if (t.value("encoding", "") == encoding) return t.value("frames", 0);
    }
    // Tells a track missing from the report apart from one that is listed with 0 frames.
    return -1;
  };
  auto done = [&] {
    if (s.media_reports.empty()) return false;
    const auto& r = s.media_reports.back();
    // Both tracks must reach 58 of the 60 frames in the same, newest report.
    return frames_of(r, "H264") >= kFrames - 2 && frames_of(r, "H265") >= kFrames - 2;
  };
  s.pump(done, 10s);
  ASSERT_FALSE(s.media_reports.empty()) << "webrtcbin reported no received track";
  const auto& last = s.media_reports.back();
  EXPECT_GE(frames_of(last, "H264"), kFrames - 2) << last.dump();
  EXPECT_GE(frames_of(last, "H265"), kFrames - 2) << last.dump();
  finish();
}

}  // namespace
}  // namespace talvenor::webrtc
