#include "screen_engine/capture_thread/stats.h"

#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace talvenor::screen_engine::capture_thread {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/capture-stats-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(TimeOfDay, UtcHoursMinutesSecondsAndZeroBeforeTheEpoch) {
  EXPECT_EQ(time_of_day(rt::SystemTimePoint(std::chrono::seconds(86400 * 3 + 3600 * 13 + 60 * 5 + 9))), "13:05:09");
  EXPECT_EQ(time_of_day(rt::SystemTimePoint(-std::chrono::seconds(10))), "00:00:00");
}

TEST(StatsWindow, SixSecondsOf250FramesGiveTheFiguresOfTheLine) {
  const rt::TimePoint t0{};
  CaptureStats stats(t0);
  for (int i = 0; i < 250; ++i) stats.count_frames({{"h264", 1000, i == 0}});
  stats.record_capture(4);
  stats.record_capture(6);
  stats.record_encode_ms(500);
  EXPECT_FALSE(stats.take_window(t0 + 4999ms, 1)) << "the window runs at least 5 whole seconds";

  const auto s = stats.take_window(t0 + 6s, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bitrate_kbps, 333u);
  EXPECT_EQ(s->frames, 250u);
  EXPECT_EQ(s->avg_size, 1000u);
  EXPECT_EQ(s->encode_avg_ms, 2u);
  EXPECT_EQ(s->capture_avg_ms, 5u);
  const auto line = stats_line(*s, 1, {"h264/Desktop/30fps=2ms"});
  EXPECT_EQ(line,
            "[encoder-stats] 6.0sn | encode=250 skip=0 empty=0 discard=0 sck_err=0 | kf=1 | avg=1000B max=1000B | "
            "bitrate=333kbps | fps=41.7 | enc_avg=2ms enc_max=500ms | cap_avg=5ms cap_max=6ms | gap_max=0ms "
            "pipe_max=0ms empty_streak_max=0 | gruplar=1 [h264/Desktop/30fps=2ms]");

  // A new window starts empty, and the fps divisor follows the group count.
  for (int i = 0; i < 100; ++i) stats.count_frames({{"jpeg", 10, false}});
  const auto next = stats.take_window(t0 + 11s, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->frames, 100u);
  EXPECT_DOUBLE_EQ(next->fps, 10.0);
  EXPECT_EQ(next->encode_avg_ms, 0u);
  EXPECT_EQ(next->capture_max_ms, 0u);
}

TEST(StatsWindow, EmptyWindowAvoidsDivisions) {
  CaptureStats stats(rt::TimePoint{});
  const auto s = stats.take_window(rt::TimePoint{} + 5s, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->avg_size, 0u);
  EXPECT_EQ(s->encode_avg_ms, 0u);
  EXPECT_EQ(s->capture_avg_ms, 0u);
  EXPECT_EQ(s->fps, 0.0);
}

TEST(PipelineLines, EachCaseWritesItsLineAndKeepsStreaksAndGaps) {
  const rt::TimePoint t0{};
  CaptureStats stats(t0);
  EXPECT_EQ(stats.record_skip(t0 + 10ms, 3), "T+10ms #0 SKIP cap=3ms");
  EXPECT_EQ(stats.record_empty_cycle(t0 + 40ms, 2, 5), "T+40ms #0 EMPTY cap=2ms enc=5ms streak=1 gap=40ms");
  EXPECT_EQ(stats.record_empty_cycle(t0 + 70ms, 2, 5), "T+70ms #0 EMPTY cap=2ms enc=5ms streak=2 gap=70ms");
  stats.add_cycle_with_output();
  EXPECT_EQ(stats.record_discard(t0 + 90ms, 1, 4, 2), "T+90ms #1 DISCARD cap=1ms enc=4ms n=2");
  stats.add_cycle_with_output();
  EXPECT_EQ(stats.record_send(t0 + 120ms, t0 + 100ms, 5, 10, 4096, 1, 2),
            "T+120ms #2 OK cap=5ms enc=10ms sz=4096 kf=1 gap=120ms pipe=20ms es=2 n=2");
  EXPECT_EQ(stats.empty_streak(), 0u);
  stats.add_cycle_with_output();
  EXPECT_EQ(stats.record_repeat(t0 + 150ms, 7, 300, 1), "T+150ms #3 REPEAT enc=7ms sz=300 gap=30ms n=1");

  const auto s = stats.take_window(t0 + 5s, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->skipped, 1u);
  EXPECT_EQ(s->discarded, 2u);
  EXPECT_EQ(s->empty_streak_max, 2u);
  EXPECT_EQ(s->gap_max_ms, 120u);
  EXPECT_EQ(s->pipe_max_ms, 20u);
  EXPECT_EQ(stats.skipped_total(), 1u) << "the skipped total outlives the window";
}

TEST(FrameLine, ListsTheSendListAndIsDueEarlyThenEverySixtieth) {
  EXPECT_EQ(frame_line(2, {{"h264", 1200, true}, {"jpeg", 80, false}}, 7),
            "frame #2: [h264:1200B kf=true, jpeg:80B kf=false] skip=7");
  EXPECT_TRUE(frame_line_due(1));
  EXPECT_TRUE(frame_line_due(3));
  EXPECT_FALSE(frame_line_due(4));
  EXPECT_FALSE(frame_line_due(59));
  EXPECT_TRUE(frame_line_due(120));
}

TEST(LogFiles, EncoderLogAppendsAcrossThreadsAndPipelineLogStartsEmpty) {
  TempDir dir;
  const rt::SystemTimePoint at(std::chrono::seconds(3600 * 2 + 7));
  {
    LogFiles logs;
    logs.open(dir.path, at);
    logs.encoder_line("first");
    logs.pipeline_line("T+0ms #0 SKIP cap=1ms");
  }
  LogFiles logs;
  logs.open(dir.path, at);
  logs.pipeline_line("second run");
  logs.close();
  EXPECT_EQ(slurp(dir.path / "talvenor_encoder.log"),
            "\n=== talvenor encoder baslatildi: 02:00:07 ===\nfirst\n\n=== talvenor encoder baslatildi: 02:00:07 ===\n");
  EXPECT_EQ(slurp(dir.path / "talvenor_pipeline.log"), "second run\n");
  for (const char* name : {"talvenor_encoder.log", "talvenor_pipeline.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name << " must not be writable by other users";
  }
}

TEST(LogFiles, UnopenablePipelineLogLeavesTheEncoderLog) {
  TempDir dir;
  std::filesystem::create_directory(dir.path / "talvenor_pipeline.log");
  log::testing::CaptureLogs logs_seen;
  LogFiles logs;
  logs.open(dir.path, rt::SystemTimePoint{});
  EXPECT_FALSE(logs.pipeline_open());
  logs.pipeline_line("lost");
  logs.encoder_line("[CONFIG] kept");
  logs.close();
  EXPECT_TRUE(logs_seen.contains("pipeline log acilamadi"));
  EXPECT_EQ(slurp(dir.path / "talvenor_encoder.log"), "\n=== talvenor encoder baslatildi: 00:00:00 ===\n[CONFIG] kept\n");
}

TEST(LogFiles, PlantedLinkIsNotFollowed) {
  TempDir dir;
  const auto target = dir.path / "elsewhere";
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, dir.path / "talvenor_encoder.log");
  LogFiles logs;
  logs.open(dir.path, rt::SystemTimePoint{});
  EXPECT_FALSE(logs.encoder_open());
  logs.close();
  EXPECT_EQ(slurp(target), "keep");
}

}  // namespace
}  // namespace talvenor::screen_engine::capture_thread
