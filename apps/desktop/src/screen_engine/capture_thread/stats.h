// What the capture thread measures and writes down: the statistics window
// behind "encoderStats" and "[encoder-stats]", the encoder log kept across
// runs and the per-cycle pipeline log rewritten at every thread start.
#pragma once

#include "talvenor/rt/clock.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::screen_engine::capture_thread {

// "HH:MM:SS" of the UTC time of day; 00:00:00 before the epoch.
std::string time_of_day(rt::SystemTimePoint now);

// The two files of one capture thread. Lines go straight to the file; a file
// that cannot be opened or written only loses its lines.
class LogFiles {
 public:
  LogFiles() = default;
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  // Appends to talvenor_encoder.log (with the start header) and empties
  // talvenor_pipeline.log in `dir`.
  void open(const std::filesystem::path& dir, rt::SystemTimePoint now);
  void close();
  bool encoder_open() const { return encoder_fd_ >= 0; }
  bool pipeline_open() const { return pipeline_fd_ >= 0; }
  // A line end is added.
  void encoder_line(std::string_view line);
  void pipeline_line(std::string_view line);

 private:
  int encoder_fd_ = -1;
  int pipeline_fd_ = -1;
};

// One "encoderStats" worth of figures.
struct WindowSummary {
  double seconds = 0;
  std::uint64_t frames = 0, skipped = 0, empty = 0, discarded = 0, capture_errors = 0, keyframes = 0;
  std::uint64_t avg_size = 0, max_size = 0, bitrate_kbps = 0;
  double fps = 0;
  std::uint64_t encode_avg_ms = 0, encode_max_ms = 0, capture_avg_ms = 0, capture_max_ms = 0;
  std::uint64_t gap_max_ms = 0, pipe_max_ms = 0;
  std::uint32_t empty_streak_max = 0;
};

// One frame as the statistics see it.
struct FrameFigure {
  std::string_view family;  // wire name
  std::size_t size = 0;
  bool keyframe = false;
};

// Counters of the capture thread; everything is plain state of that thread.
class CaptureStats {
 public:
  explicit CaptureStats(rt::TimePoint origin) : origin_(origin), window_start_(origin), last_send_(origin) {}

  std::uint64_t cycles_with_output() const { return cycles_with_output_; }
  std::uint64_t skipped_total() const { return skipped_total_; }
  rt::TimePoint origin() const { return origin_; }
  rt::TimePoint last_send() const { return last_send_; }
  std::uint32_t empty_streak() const { return empty_streak_; }
  // "T+{}ms #{}" at `now`.
  std::string prefix(rt::TimePoint now) const;

  void record_capture(std::uint64_t ms);
  void record_capture_error() { ++w_.capture_errors; }
  // Returns the SKIP line.
  std::string record_skip(rt::TimePoint now, std::uint64_t capture_ms);
  void record_empty_result() { ++w_.empty; }
  // Returns the EMPTY line.
  std::string record_empty_cycle(rt::TimePoint now, std::uint64_t capture_ms, std::uint64_t encode_ms);
  void record_encode_ms(std::uint64_t ms);
  // Frames of a cycle's send list (before discarding) or repeat results.
  void count_frames(const std::vector<FrameFigure>& frames);
  // A drained pending frame: counted, but not a candidate for the largest frame.
  void count_pending(std::size_t size, bool keyframe);
  void add_cycle_with_output() { ++cycles_with_output_; }
  // Returns the DISCARD line.
  std::string record_discard(rt::TimePoint now, std::uint64_t capture_ms, std::uint64_t encode_ms, std::size_t n);
  // A send of new frames; returns the OK line.
  std::string record_send(rt::TimePoint now, rt::TimePoint capture_start, std::uint64_t capture_ms,
                          std::uint64_t encode_ms, std::uint64_t bytes, std::uint64_t keyframes, std::size_t n);
  // A send of repeat results; returns the REPEAT line.
  std::string record_repeat(rt::TimePoint now, std::uint64_t encode_ms, std::uint64_t bytes, std::size_t n);

  // The summary when the window has run 5 whole seconds, which also starts a
  // new window; none otherwise.
  std::optional<WindowSummary> take_window(rt::TimePoint now, std::size_t running_encoders);

 private:
  struct Window {
    std::uint64_t frames = 0, bytes = 0, keyframes = 0, max_size = 0, skipped = 0, empty = 0, discarded = 0;
    std::uint64_t capture_errors = 0, captures = 0, capture_ms = 0, capture_max_ms = 0;
    std::uint64_t encode_ms = 0, encode_max_ms = 0, gap_max_ms = 0, pipe_max_ms = 0;
    std::uint32_t empty_streak_max = 0;
  };
  std::uint64_t since_ms(rt::TimePoint from, rt::TimePoint to) const;
  void note_send(rt::TimePoint now);

  rt::TimePoint origin_;
  rt::TimePoint window_start_;
  rt::TimePoint last_send_;
  Window w_;
  std::uint32_t empty_streak_ = 0;
  std::uint64_t cycles_with_output_ = 0;
  std::uint64_t skipped_total_ = 0;
};

// "[encoder-stats] ..." from a summary and the per-group items ("{key}={ms}ms").
std::string stats_line(const WindowSummary& s, std::size_t groups, const std::vector<std::string>& items);
// "frame #{}: [{}] skip={}".
std::string frame_line(std::uint64_t cycle, const std::vector<FrameFigure>& frames, std::uint64_t skipped_total);
// Whether the periodic frame line is due after counting cycle `cycle`.
constexpr bool frame_line_due(std::uint64_t cycle) { return cycle < 4 || cycle % 60 == 0; }

}  // namespace talvenor::screen_engine::capture_thread
