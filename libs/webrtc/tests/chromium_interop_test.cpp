// Headless Chromium as the remote peer: it answers our offer, and offers to
// us; data-channel messages go both ways; it plays our H.264 and Opus tracks.
#include <gtest/gtest.h>
#include "talvenor/built_path.h"

#include <filesystem>

#include "support/child_process.h"
#include "support/opus_source.h"
#include "support/remote_peer.h"
#include "support/video_stream.h"

namespace talvenor::webrtc {
namespace {

using namespace testing;

const std::string kPeers = std::string(TALVENOR_SOURCE_DIR) + "/tools/webrtc-peers";

class ChromiumInterop : public RemotePeerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kPeers + "/node_modules/playwright-core"))
        << "the browser peers' npm packages are missing: run scripts/install-deps";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is not installed";
  }

  std::vector<std::string> peer_command(const std::string& url, const std::string& role) override {
    return {"node", kPeers + "/chromium-peer.mjs", url, role};
  }
  std::string peer_name() const override { return "chromium"; }
  std::size_t binary_size() const override { return 200 * 1024; }
};

TEST_F(ChromiumInterop, AnswersOurOfferAndExchangesMessages) { answers_our_offer(); }

TEST_F(ChromiumInterop, OffersToUsAndWeAnswer) { offers_to_us(); }

TEST_F(ChromiumInterop, DecodesOurH264TrackAsItIsSentAndPlaysOurOpusTrack) {
  auto options = VideoOptions::of(VideoCodec::h264, 90, 30);
  options.width = 640;
  options.height = 360;
  // Debian's Chromium answers only the Baseline H.264 entries.
  options.profile = "baseline";
  auto video_frames = encode_synthetic(options);
  ASSERT_TRUE(video_frames) << video_frames.error();
  auto audio_frames = encode_opus_tone(150);
  ASSERT_TRUE(audio_frames) << audio_frames.error();

  start("answer");
  InteropSession s(rt_, server_, remote_media_config());
  TransceiverInit video_init{Direction::sendonly, {}, std::nullopt, "talvenor", "video"};
  auto video = s.pc().add_transceiver(MediaKind::video, video_init).value();
  TransceiverInit audio_init{Direction::sendonly, {}, std::nullopt, "talvenor-audio", "audio"};
  auto audio = s.pc().add_transceiver(MediaKind::audio, audio_init).value();
  s.send_offer();
  s.pump([&] { return s.connected().is_set() || !s.errors.empty(); }, 45s);
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  ASSERT_EQ(s.connected().wait(1ms), true);

  auto pt = fragmenting_payload_type(video->negotiated_codecs(), "H264");
  ASSERT_TRUE(pt) << "chromium's answer has no H.264 entry with packetization-mode 1";
  ASSERT_TRUE(video->set_send_payload_type(*pt));
  EXPECT_EQ(audio->send_payload_type(), 111);

  // Paced as the encoders deliver: 30 video frames and 50 audio frames a second.
  const auto begin = std::chrono::steady_clock::now();
  std::size_t v = 0;
  std::size_t a = 0;
  while (v < video_frames->access_units.size() || a < audio_frames->size()) {
    const auto video_due = begin + v * 33333us;
    const auto audio_due = begin + a * 20ms;
    const bool video_next = v < video_frames->access_units.size() && (a >= audio_frames->size() || video_due <= audio_due);
    s.pump_until([] { return false; }, video_next ? video_due : audio_due);
    if (video_next) {
      ASSERT_TRUE(video->send_sample(video_frames->access_units[v++], 33333us));
    } else {
      ASSERT_TRUE(audio->send_sample((*audio_frames)[a++], 20ms));
    }
  }
  const auto frames = video_frames->access_units.size();
  auto decoded = [](const nlohmann::json& r) { return r.contains("video") ? r["video"].value("framesDecoded", 0) : 0; };
  // A frame Chromium received is decoded, or dropped when its decoder falls
  // behind on a loaded machine; that is its own scheduling, not the stream.
  auto settled = [&](const nlohmann::json& r) {
    return r.contains("video") &&
           r["video"].value("framesDecoded", 0) + r["video"].value("framesDropped", 0) >= static_cast<int>(frames) - 2;
  };
  s.pump([&] { return !s.media_reports.empty() && settled(s.media_reports.back()); }, 10s);
  ASSERT_FALSE(s.media_reports.empty()) << "chromium reported no received media";
  const auto last = s.media_reports.back();
  ASSERT_TRUE(last.contains("video") && last.contains("audio")) << last.dump();
  const auto& vs = last["video"];
  EXPECT_EQ(vs.value("codec", ""), "video/H264");
  // Every packet and every frame arrived whole, and what was decoded needed
  // no repair.
  EXPECT_EQ(vs.value("packetsLost", -1), 0) << vs.dump();
  EXPECT_GE(vs.value("framesReceived", 0), static_cast<int>(frames) - 2) << vs.dump();
  EXPECT_TRUE(settled(last)) << vs.dump();
  EXPECT_GE(vs.value("keyFramesDecoded", 0), 3);
  EXPECT_EQ(vs.value("frameWidth", 0), 640);
  // Decoding kept pace with sending rather than catching up at the end.
  std::vector<int> progress;
  for (const auto& r : s.media_reports) {
    const int d = decoded(r);
    ASSERT_GE(d, progress.empty() ? 0 : progress.back()) << "framesDecoded went back";
    if (progress.empty() || d > progress.back()) progress.push_back(d);
  }
  EXPECT_GE(progress.size(), 6u) << "framesDecoded rose in too few steps";

  const auto& as = last["audio"];
  EXPECT_EQ(as.value("codec", ""), "audio/opus");
  EXPECT_GE(as.value("packetsReceived", 0), 140) << as.dump();
  EXPECT_GT(as.value("totalSamplesReceived", 0), 0) << as.dump();
  finish();
}

}  // namespace
}  // namespace talvenor::webrtc
