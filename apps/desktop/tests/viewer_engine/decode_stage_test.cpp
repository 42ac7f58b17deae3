#include "pattern.h"

#include "viewer_engine/pipeline.h"

#include "talvenor/rt/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace talvenor::viewer_engine {
namespace {

namespace vs = talvenor::viewer_session;
using namespace std::chrono_literals;

vs::AnnexBFrame frame_of(std::vector<std::uint8_t> bytes) {
  return vs::AnnexBFrame{std::make_shared<std::vector<std::uint8_t>>(std::move(bytes)), 0, false};
}

TEST(DecodeStage, WatchdogAsksForKeyframesAfterFiveMissesAndHalfASecond) {
  rt::ManualClock clock;
  pipeline::PipelineConfig config;
  config.clock = &clock;
  config.host_codec->value = codec::CodecFamily::H264;
  std::atomic<int> keyframes{0};
  config.request_keyframe = [&] { ++keyframes; };
  std::optional<vs::FrameBus> bus(std::in_place);
  auto frames = bus->subscribe();
  pipeline::Mailbox mailbox;
  std::atomic<bool> ended{false};
  std::thread decode([&] {
    pipeline::run_decode(frames, mailbox, config);
    ended = true;
  });
  // A first picture shows the stage has started (and read its clock).
  auto units = testing::encode_pattern(codec::CodecFamily::H264, 64, 32, 1);
  ASSERT_TRUE(units);
  bus->send(frame_of(units->front()));
  ASSERT_TRUE(mailbox.take(60s));
  // Broken slices: the decoder gives nothing back.
  const std::vector<std::uint8_t> miss{0, 0, 0, 1, 0x41, 0x9a, 0x20, 0x04, 0x01};
  clock.advance(600ms);
  for (int i = 0; i < 4; ++i) bus->send(frame_of(miss));
  bus->send(frame_of(miss));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (keyframes.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(keyframes.load(), 1);
  // Five more misses within half a second: nothing; the first after it asks again.
  for (int i = 0; i < 5; ++i) bus->send(frame_of(miss));
  clock.advance(501ms);
  for (int i = 0; i < 5; ++i) bus->send(frame_of(miss));
  bus.reset();  // the session ends: the stage drains what was sent and stops
  decode.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(keyframes.load(), 2);
  EXPECT_FALSE(mailbox.take(0ms));
}

TEST(DecodeStage, NewestPictureWinsAndAnnouncementsDoNotOverruleTheFrames) {
  pipeline::PipelineConfig config;
  // The host claims H.265 while its frames are H.264: the frames decide.
  config.host_codec->value = codec::CodecFamily::H265;
  auto units = testing::encode_pattern(codec::CodecFamily::H264, 64, 32, 6);
  ASSERT_TRUE(units);
  std::optional<vs::FrameBus> bus(std::in_place);
  auto frames = bus->subscribe();
  pipeline::Mailbox mailbox;
  for (const auto& u : *units) bus->send(frame_of(u));
  bus.reset();
  pipeline::run_decode(frames, mailbox, config);
  auto last = mailbox.take(0ms);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->picture.width, 64u);
  EXPECT_EQ(last->picture.pts, std::int64_t(units->size()));  // the last frame's sequence number
  EXPECT_FALSE(mailbox.take(0ms));
}

}  // namespace
}  // namespace talvenor::viewer_engine
