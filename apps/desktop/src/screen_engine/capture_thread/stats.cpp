/*
 * Gathers the capture thread's timings and counts, turns them into log lines and writes lines to
 * two files. The record calls add to the current window and some return a finished line, which the
 * caller passes on itself, as nothing here links the counters to the files. take_window() turns
 * the window into averages and rates and starts a new one, while the send time, the empty streak
 * and the running totals carry over. A line that shows the gap since the last send has to be built
 * before that send is noted.
 */
#include "screen_engine/capture_thread/stats.h"

#include "talvenor/log/log.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

TLOG_TARGET("talvenor_desktop::screen_engine::capture");

namespace talvenor::screen_engine::capture_thread {

namespace {

// Other local users must not plant or alter lines, so the files stay private
// and a planted link is not followed.
int open_private(const std::filesystem::path& path, int mode_flags) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | mode_flags, 0600);
}

// Text and line end are joined in one buffer, so a line normally goes out in a single write. The
// loop carries on after a short write; any error but an interrupted call drops the rest of the
// line, and a closed file (-1) is ignored.
void write_line(int fd, std::string_view line) {
  if (fd < 0) return;
  std::string text(line);
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t saturate_u64(double v) {
  // Written as a negation so that NaN gives 0 as well.
  if (!(v > 0)) return 0;
  // The literal rounds to 2^64 as a double; casting a value that large or larger would be
  // undefined, so it is capped first.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// The hour wraps at 24: 90061 s is 25 h 1 min 1 s and gives "01:01:01".
std::string time_of_day(rt::SystemTimePoint now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::uint64_t s = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  return fmt::format("{:02}:{:02}:{:02}", (s / 3600) % 24, (s / 60) % 60, s % 60);
}

LogFiles::~LogFiles() { close(); }

void LogFiles::open(const std::filesystem::path& dir, rt::SystemTimePoint now) {
  // Opening again first releases the descriptors of the earlier call.
  close();
  encoder_fd_ = open_private(dir / "talvenor_encoder.log", O_APPEND);
  if (encoder_fd_ >= 0) {
    // The empty line sets this run apart from the earlier ones in the appended file.
    write_line(encoder_fd_, "");
    write_line(encoder_fd_, fmt::format("=== talvenor encoder baslatildi: {} ===", time_of_day(now)));
  }
  const auto pipeline = dir / "talvenor_pipeline.log";
  pipeline_fd_ = open_private(pipeline, O_TRUNC);
  if (pipeline_fd_ >= 0) {
    LOG_INFO("pipeline log acildi: {}", pipeline.string());
  } else {
    LOG_WARN("pipeline log acilamadi: {}", std::strerror(errno));
  }
}

void LogFiles::close() {
  if (encoder_fd_ >= 0) ::close(encoder_fd_);
  if (pipeline_fd_ >= 0) ::close(pipeline_fd_);
  // Resetting to -1 makes a second close, such as the destructor's, harmless and turns later lines
  // into no-ops.
  encoder_fd_ = pipeline_fd_ = -1;
}

void LogFiles::encoder_line(std::string_view line) { write_line(encoder_fd_, line); }
void LogFiles::pipeline_line(std::string_view line) { write_line(pipeline_fd_, line); }

// Whole milliseconds, rounded down. A `to` before `from` gives 0, as the cast to unsigned would
// otherwise wrap to a huge number.
std::uint64_t CaptureStats::since_ms(rt::TimePoint from, rt::TimePoint to) const {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string CaptureStats::prefix(rt::TimePoint now) const {
  return fmt::format("T+{}ms #{}", since_ms(origin_, now), cycles_with_output_);
}

void CaptureStats::record_capture(std::uint64_t ms) {
  ++w_.captures;
  w_.capture_ms += ms;
  w_.capture_max_ms = std::max(w_.capture_max_ms, ms);
}

std::string CaptureStats::record_skip(rt::TimePoint now, std::uint64_t capture_ms) {
  ++w_.skipped;
  // Unlike the window's count, this total is never reset; it is there for callers through
  // skipped_total().
  ++skipped_total_;
  return fmt::format("{} SKIP cap={}ms", prefix(now), capture_ms);
}

std::string CaptureStats::record_empty_cycle(rt::TimePoint now, std::uint64_t capture_ms, std::uint64_t encode_ms) {
  // The streak outlives the window: if 7 empty cycles precede a new window, the first empty one in
  // it sets that window's maximum to 8. The window's `empty` count is raised separately by
  // record_empty_result().
  ++empty_streak_;
  w_.empty_streak_max = std::max(w_.empty_streak_max, empty_streak_);
  return fmt::format("{} EMPTY cap={}ms enc={}ms streak={} gap={}ms", prefix(now), capture_ms, encode_ms,
                     empty_streak_, since_ms(last_send_, now));
}

void CaptureStats::record_encode_ms(std::uint64_t ms) {
  w_.encode_ms += ms;
  w_.encode_max_ms = std::max(w_.encode_max_ms, ms);
}

void CaptureStats::count_frames(const std::vector<FrameFigure>& frames) {
  for (const auto& f : frames) {
    ++w_.frames;
    w_.bytes += f.size;
    if (f.keyframe) ++w_.keyframes;
    w_.max_size = std::max<std::uint64_t>(w_.max_size, f.size);
  }
}

// Since the size skips max_size, an average can exceed the maximum: a window holding just one
// pending frame of 9000 bytes reports avg 9000 and max 0.
void CaptureStats::count_pending(std::size_t size, bool keyframe) {
  ++w_.frames;
  w_.bytes += size;
  if (keyframe) ++w_.keyframes;
}

std::string CaptureStats::record_discard(rt::TimePoint now, std::uint64_t capture_ms, std::uint64_t encode_ms,
                                         std::size_t n) {
  w_.discarded += n;
  return fmt::format("{} DISCARD cap={}ms enc={}ms n={}", prefix(now), capture_ms, encode_ms, n);
}

void CaptureStats::note_send(rt::TimePoint now) {
  // The gap is measured against the previous send, so it must be read before last_send_ moves.
  w_.gap_max_ms = std::max(w_.gap_max_ms, since_ms(last_send_, now));
  last_send_ = now;
}

std::string CaptureStats::record_send(rt::TimePoint now, rt::TimePoint capture_start, std::uint64_t capture_ms,
                                      std::uint64_t encode_ms, std::uint64_t bytes, std::uint64_t keyframes,
                                      std::size_t n) {
  const std::uint64_t pipe = since_ms(capture_start, now);
  // Formatted before note_send() and the streak reset; afterwards the gap would read 0ms and `es`
  // would be 0.
  auto line = fmt::format("{} OK cap={}ms enc={}ms sz={} kf={} gap={}ms pipe={}ms es={} n={}", prefix(now),
                          capture_ms, encode_ms, bytes, keyframes, since_ms(last_send_, now), pipe, empty_streak_, n);
  note_send(now);
  w_.pipe_max_ms = std::max(w_.pipe_max_ms, pipe);
  empty_streak_ = 0;
  return line;
}

// A repeat counts as a send for the gap but leaves the empty streak and the pipe maximum alone.
std::string CaptureStats::record_repeat(rt::TimePoint now, std::uint64_t encode_ms, std::uint64_t bytes,
                                        std::size_t n) {
  auto line =
      fmt::format("{} REPEAT enc={}ms sz={} gap={}ms n={}", prefix(now), encode_ms, bytes, since_ms(last_send_, now), n);
  note_send(now);
  return line;
}

std::optional<WindowSummary> CaptureStats::take_window(rt::TimePoint now, std::size_t running_encoders) {
  const auto d = now - window_start_;
  // The cast drops fractions, so 4.9 s is still too short. Past this point the length is at least
  // 5 s, which keeps the divisions by s.seconds sound.
  if (std::chrono::duration_cast<std::chrono::seconds>(d).count() < 5) return std::nullopt;
  WindowSummary s;
  s.seconds = std::chrono::duration<double>(d).count();
  // At least 1, so that no running encoder does not mean a division by zero.
  const double groups = static_cast<double>(std::max<std::size_t>(1, running_encoders));
  s.frames = w_.frames;
  s.skipped = w_.skipped;
  s.empty = w_.empty;
  s.discarded = w_.discarded;
  s.capture_errors = w_.capture_errors;
  s.keyframes = w_.keyframes;
  s.avg_size = w_.frames == 0 ? 0 : w_.bytes / w_.frames;
  s.max_size = w_.max_size;
  // 625000 bytes in 5 s give 1000 kbps.
  s.bitrate_kbps = saturate_u64(static_cast<double>(w_.bytes) * 8.0 / s.seconds / 1000.0);
  // Per encoder: 300 frames in 5 s from 2 encoders are 30 fps, not 60.
  s.fps = static_cast<double>(w_.frames) / s.seconds / groups;
  // Scaled by the encoder count, and multiplied before the integer division to lose less: 2
  // encoders, 500 ms and 300 frames give 1000 / 300 = 3, where dividing first would give 2.
  s.encode_avg_ms = w_.frames == 0 ? 0 : std::max<std::size_t>(1, running_encoders) * w_.encode_ms / w_.frames;
  s.encode_max_ms = w_.encode_max_ms;
  s.capture_avg_ms = w_.captures == 0 ? 0 : w_.capture_ms / w_.captures;
  s.capture_max_ms = w_.capture_max_ms;
  s.gap_max_ms = w_.gap_max_ms;
  s.pipe_max_ms = w_.pipe_max_ms;
  s.empty_streak_max = w_.empty_streak_max;
  window_start_ = now;
  w_ = Window{};
  return s;
}

std::string stats_line(const WindowSummary& s, std::size_t groups, const std::vector<std::string>& items) {
  return fmt::format(
      "[encoder-stats] {:.1f}sn | encode={} skip={} empty={} discard={} sck_err={} | kf={} | avg={}B max={}B | "
      "bitrate={}kbps | fps={:.1f} | enc_avg={}ms enc_max={}ms | cap_avg={}ms cap_max={}ms | gap_max={}ms "
      "pipe_max={}ms empty_streak_max={} | gruplar={} [{}]",
      s.seconds, s.frames, s.skipped, s.empty, s.discarded, s.capture_errors, s.keyframes, s.avg_size, s.max_size,
      s.bitrate_kbps, s.fps, s.encode_avg_ms, s.encode_max_ms, s.capture_avg_ms, s.capture_max_ms, s.gap_max_ms,
      s.pipe_max_ms, s.empty_streak_max, groups, fmt::join(items, " "));
}

std::string frame_line(std::uint64_t cycle, const std::vector<FrameFigure>& frames, std::uint64_t skipped_total) {
  std::vector<std::string> parts;
  parts.reserve(frames.size());
  // `family` is only a view, so its text must live until this call has copied it.
  for (const auto& f : frames) parts.push_back(fmt::format("{}:{}B kf={}", f.family, f.size, f.keyframe));
  return fmt::format("frame #{}: [{}] skip={}", cycle, fmt::join(parts, ", "), skipped_total);
}

}  // namespace talvenor::screen_engine::capture_thread
