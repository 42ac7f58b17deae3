// Sinks against their queues: nothing waits, full queues drop and count, and
// a loss leads to a keyframe request at a bounded pace.
#include "screen_engine/transport.h"

#include "codec/registry.h"
#include "talvenor/rt/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace talvenor::screen_engine::transport {
namespace {

namespace registry = talvenor::codec::registry;
using namespace std::chrono_literals;

EncodedFrame frame(std::size_t bytes, bool keyframe, std::uint8_t seed = 1) {
  EncodedFrame f;
  f.data.resize(bytes);
  for (std::size_t i = 0; i < bytes; ++i) f.data[i] = static_cast<std::uint8_t>(seed + i * 7);
  f.keyframe = keyframe;
  return f;
}

std::vector<std::uint8_t> drain_frame(ChunkQueue& q) {
  std::vector<std::uint8_t> out;
  bool first = true;
  while (auto c = q.try_pop()) {
    const auto& chunk = **c;
    EXPECT_EQ((chunk[0] & chunking::kFirst) != 0, first);
    first = false;
    out.insert(out.end(), chunk.begin() + 1, chunk.end());
    if (chunk[0] & chunking::kLast) break;
  }
  return out;
}

struct DcFixture {
  explicit DcFixture(const CodecDescriptor& first, std::size_t capacity = 4)
      : chunks(std::make_shared<ChunkQueue>(capacity)),
        text(std::make_shared<TextQueue>(2)),
        buffered(std::make_shared<std::atomic<std::uint64_t>>(0)),
        sink("viewer-1", chunks, text, std::make_shared<std::atomic<bool>>(true), first, buffered, nullptr, clock) {}
  rt::ManualClock clock;
  std::shared_ptr<ChunkQueue> chunks;
  std::shared_ptr<TextQueue> text;
  std::shared_ptr<std::atomic<std::uint64_t>> buffered;
  DcSink sink;
};

TEST(DcSink, FramesGoWholeOrNotAtAllAndReassembleExactly) {
  DcFixture f(registry::H264, 3);
  const auto a = frame(20000, true, 3);  // two chunks
  ASSERT_TRUE(f.sink.send_frame(a));
  // One chunk of room left: the whole two-chunk frame is dropped, not its tail.
  EXPECT_TRUE(f.sink.send_frame(frame(16000, false)));
  EXPECT_EQ(f.chunks->size(), 2u);
  EXPECT_EQ(f.sink.get_drop_count(), 2u);
  EXPECT_EQ(f.sink.get_drop_count(), 0u);
  EXPECT_EQ(drain_frame(*f.chunks), a.data);

  // With room again, inter frames still wait for a keyframe, which is asked for.
  EXPECT_TRUE(f.sink.send_frame(frame(100, false)));
  EXPECT_EQ(f.chunks->size(), 0u);
  EXPECT_TRUE(f.sink.needs_keyframe());
  const auto k = frame(30000, true, 9);
  ASSERT_TRUE(f.sink.send_frame(k));
  EXPECT_EQ(drain_frame(*f.chunks), k.data);
  const auto p = frame(10, false, 5);
  ASSERT_TRUE(f.sink.send_frame(p));
  EXPECT_EQ(drain_frame(*f.chunks), p.data);
  EXPECT_EQ(f.sink.get_drop_count(), 0u);
}

TEST(DcSink, JpegDropsOnlyTheFrameThatFoundNoRoom) {
  DcFixture f(registry::JPEG, 1);
  ASSERT_TRUE(f.sink.send_frame(frame(10, false)));
  ASSERT_TRUE(f.sink.send_frame(frame(10, false)));
  EXPECT_EQ(f.sink.get_drop_count(), 1u);
  EXPECT_FALSE(f.sink.needs_keyframe());
  f.chunks->try_pop();
  ASSERT_TRUE(f.sink.send_frame(frame(10, false)));
  EXPECT_EQ(f.chunks->size(), 1u);
}

TEST(DcSink, KeyframeRequestsArePacedAndWaitForTheBacklog) {
  DcFixture f(registry::H265, 1);
  auto lose = [&] {
    f.chunks->try_pop();
    ASSERT_TRUE(f.sink.send_frame(frame(10, true)));
    ASSERT_TRUE(f.sink.send_frame(frame(10, true)));  // no room
  };
  EXPECT_FALSE(f.sink.needs_keyframe());  // nothing lost yet
  lose();
  EXPECT_TRUE(f.sink.needs_keyframe());
  EXPECT_FALSE(f.sink.needs_keyframe());
  f.clock.advance(200ms);
  lose();
  EXPECT_FALSE(f.sink.needs_keyframe());  // 200 ms after the forced one
  f.clock.advance(300ms);
  EXPECT_TRUE(f.sink.needs_keyframe());  // 500 ms after it, loss still pending

  f.clock.advance(1s);
  lose();
  f.buffered->store(262145);
  EXPECT_FALSE(f.sink.needs_keyframe());  // keeps the loss
  f.buffered->store(262144);
  EXPECT_TRUE(f.sink.needs_keyframe());
  EXPECT_EQ(f.sink.get_dc_buffered_bytes(), 262144u);
}

TEST(DcSink, ClosedQueueAndFullTextQueueNeverBlock) {
  DcFixture f(registry::H264);
  for (int i = 0; i < 5; ++i) f.sink.send_message("{\"type\":\"x\"}");
  EXPECT_EQ(f.text->size(), 2u);
  EXPECT_EQ(f.sink.get_text_drop_count(), 3u);
  EXPECT_EQ(f.sink.get_text_drop_count(), 0u);

  f.chunks->close();
  EXPECT_TRUE(f.sink.send_frame(frame(10, false)));
  EXPECT_EQ(f.sink.get_drop_count(), 0u);
  EXPECT_FALSE(f.sink.needs_keyframe());
}

TEST(DcSink, SwitchCodecMapsEveryFamily) {
  DcFixture f(registry::JPEG);
  EXPECT_TRUE(f.sink.switch_codec(CodecFamily::H265));
  EXPECT_EQ(&f.sink.descriptor(), &registry::H265);
  EXPECT_TRUE(f.sink.switch_codec(static_cast<CodecFamily>(9)));
  EXPECT_EQ(&f.sink.descriptor(), &registry::JPEG);
}

class FakeWriter final : public VideoTrackWriter {
 public:
  bool write_sample(std::span<const std::uint8_t> data, std::uint32_t, bool) override {
    written.emplace_back(data.begin(), data.end());
    return true;
  }
  bool was_dropped() override { return std::exchange(dropped, false); }
  std::uint32_t get_and_reset_drop_count() override { return std::exchange(drops, 0); }
  bool is_congested() override { return congested; }
  bool switch_codec(CodecFamily) override { return accepts_switch; }

  std::vector<std::vector<std::uint8_t>> written;
  bool dropped = false;
  std::uint32_t drops = 0;
  bool congested = false;
  bool accepts_switch = true;
};

TEST(VideoTrackSink, KeyframeRecoveryFollowsTheWriter) {
  rt::ManualClock clock;
  auto writer = std::make_shared<FakeWriter>();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  int redecisions = 0;
  VideoTrackSink sink("v", writer, std::make_shared<TextQueue>(4), alive, registry::H264,
                      [&] { return ++redecisions > 0; }, clock);
  ASSERT_TRUE(sink.send_frame(frame(5, true)));
  EXPECT_EQ(writer->written.size(), 1u);
  EXPECT_TRUE(sink.request_redecision());

  // H.264 as well: its inter frames after a dropped one refer to a picture
  // the viewer never got.
  writer->dropped = true;
  writer->drops = 3;
  writer->congested = true;
  EXPECT_FALSE(sink.needs_keyframe());
  EXPECT_FALSE(writer->dropped) << "the writer's flag is taken over";
  EXPECT_EQ(sink.get_drop_count(), 3u);
  writer->congested = false;
  EXPECT_TRUE(sink.needs_keyframe()) << "the loss was kept while congested";
  EXPECT_FALSE(sink.needs_keyframe()) << "asked once per loss";

  ASSERT_TRUE(sink.switch_codec(CodecFamily::H265));
  writer->dropped = true;
  EXPECT_FALSE(sink.needs_keyframe()) << "within 500 ms of the last one";
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(sink.needs_keyframe());

  EXPECT_FALSE(sink.switch_codec(CodecFamily::Jpeg));
  writer->accepts_switch = false;
  EXPECT_FALSE(sink.switch_codec(CodecFamily::H264));
  EXPECT_EQ(&sink.descriptor(), &registry::H265);

  alive->store(false);
  EXPECT_FALSE(sink.send_frame(frame(5, true)));
  EXPECT_EQ(writer->written.size(), 1u);
}

TEST(WsSink, DropsWhenFullAndDiesWithTheConnection) {
  auto frames = std::make_shared<FrameQueue>(kLanFrameQueueCapacity);
  auto texts = std::make_shared<TextQueue>(kTextQueueCapacity);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  WsSink sink("lan", frames, texts, alive);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(sink.send_frame(frame(8, false, std::uint8_t(i))));
  EXPECT_EQ(frames->size(), 4u);
  EXPECT_EQ(sink.get_drop_count(), 2u);
  EXPECT_EQ((*frames->try_pop())->data, frame(8, false, 0).data);

  EXPECT_FALSE(sink.switch_codec(CodecFamily::H264));
  EXPECT_TRUE(sink.switch_codec(CodecFamily::Jpeg));
  EXPECT_EQ(&sink.descriptor(), &registry::JPEG);
  EXPECT_FALSE(sink.needs_keyframe());
  EXPECT_FALSE(sink.request_redecision());

  sink.send_message("{}");
  EXPECT_EQ(*texts->try_pop(), "{}");
  alive->store(false);
  EXPECT_FALSE(sink.send_frame(frame(8, false)));
  EXPECT_EQ(frames->size(), 3u);
  texts->close();
  sink.send_message("{}");  // ignored
  EXPECT_EQ(sink.get_text_drop_count(), 0u);
}

TEST(BoundedQueue, PumpSideWakesOnPushAndOnClose) {
  BoundedQueue<int> q(2);
  int wakes = 0;
  q.set_on_push([&] { ++wakes; });
  std::vector<int> three{1, 2, 3};
  EXPECT_EQ(q.try_push_all(three), Push::full);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.try_push(1), Push::accepted);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(q.pop_wait(20s), 1);  // ready at once, no wait
  EXPECT_FALSE(q.pop_wait(1ms));

  std::thread pump([&] { EXPECT_EQ(q.pop_wait(20s), 7); });
  EXPECT_EQ(q.try_push(7), Push::accepted);
  pump.join();
  q.try_push(8);
  q.close();
  EXPECT_EQ(q.try_push(9), Push::closed);
  EXPECT_EQ(q.pop_wait(20s), 8);  // what was queued stays takeable
  EXPECT_FALSE(q.pop_wait(20s));  // closed and empty: returns at once
}

}  // namespace
}  // namespace talvenor::screen_engine::transport
