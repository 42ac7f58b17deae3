// Shared by the two halves of the end-to-end latency benchmark: the stream,
// the frame numbers painted into it, and the record of one run.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 600;  // ten seconds at 60 fps
constexpr int kKeyframeInterval = 120;
constexpr std::chrono::microseconds kFrameInterval{16667};
// The first frames settle both pipelines (first keyframe, pads, decoder
// set-up); they are sent and decoded but left out of the figures.
constexpr int kWarmupFrames = 30;
constexpr int kPayloadType = 102;
constexpr int kMtu = 1200;
// Frame number as 16 blocks of 32x32 luma, black or white, across the top row.
constexpr int kCodeBits = 16;
constexpr int kCodeBlock = 32;
static_assert(kFrames < (1 << kCodeBits));

struct EncodedStream {
  std::vector<std::vector<std::uint8_t>> access_units;  // Annex-B, one per picture
  double encode_ms_per_frame = 0;
  std::size_t bytes = 0;
  std::string error;
};

// The frame number painted into a decoded picture; none when the picture is
// not one of ours.
inline std::optional<int> read_frame_number(const std::uint8_t* luma, std::ptrdiff_t stride, int width, int height) {
  if (width != kWidth || height != kHeight) return std::nullopt;
  int index = 0;
  for (int bit = 0; bit < kCodeBits; ++bit) {
    const std::uint8_t v = luma[stride * (kCodeBlock / 2) + bit * kCodeBlock + kCodeBlock / 2];
    if (v > 128) index |= 1 << bit;
  }
  if (index >= kFrames) return std::nullopt;
  return index;
}

// Send times and decoded pictures of one run.
class Tracker {
 public:
  Tracker() : sent_(kFrames), decoded_(kFrames) {}

  void sent(int index) {
    std::lock_guard lock(mu_);
    sent_[static_cast<std::size_t>(index)] = Clock::now();
  }
  void decoded(std::optional<int> index) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (!index) {
      ++unreadable_;
      return;
    }
    auto& slot = decoded_[static_cast<std::size_t>(*index)];
    if (slot) return;
    slot = now;
    ++count_;
    cv_.notify_all();
  }
  bool wait_all(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return count_ == kFrames; });
  }

  struct Figures {
    double median_ms = 0;
    double p99_ms = 0;
    double fps = 0;
    int measured = 0;  // frames after the warm-up that were decoded
    int decoded = 0;
    int unreadable = 0;
  };
  Figures figures() const {
    std::lock_guard lock(mu_);
    Figures f;
    f.decoded = count_;
    f.unreadable = unreadable_;
    std::vector<double> ms;
    std::optional<Clock::time_point> first, last;
    for (int i = kWarmupFrames; i < kFrames; ++i) {
      const auto& d = decoded_[static_cast<std::size_t>(i)];
      const auto& s = sent_[static_cast<std::size_t>(i)];
      if (!d || !s) continue;
      ms.push_back(std::chrono::duration<double, std::milli>(*d - *s).count());
      if (!first || *d < *first) first = *d;
      if (!last || *d > *last) last = *d;
    }
    f.measured = static_cast<int>(ms.size());
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    const auto n = ms.size();
    f.median_ms = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    f.p99_ms = ms[(n * 99 + 99) / 100 - 1];  // nearest rank
    if (n > 1 && *last > *first) {
      f.fps = static_cast<double>(n - 1) / std::chrono::duration<double>(*last - *first).count();
    }
    return f;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Clock::time_point>> sent_;
  std::vector<std::optional<Clock::time_point>> decoded_;
  int count_ = 0;
  int unreadable_ = 0;
};

// Hands the frames to `send` at 60 fps on this thread, marking each send time.
inline void pace(Tracker& tracker, const EncodedStream& s,
                 const std::function<bool(const std::vector<std::uint8_t>&)>& send, int& send_errors) {
  const auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(start + i * kFrameInterval);
    tracker.sent(i);
    if (!send(s.access_units[static_cast<std::size_t>(i)])) ++send_errors;
  }
}

struct LatencyResult {
  Tracker::Figures figures;
  std::string failure;  // empty when measured
  std::string note;
};

// Where a run ends with frames missing, the figures still stand for those that
// came; the failure says how many did not.
inline std::string missing_frames(const Tracker::Figures& f, int send_errors) {
  if (f.decoded == kFrames && send_errors == 0 && f.unreadable == 0) return "";
  return fmt::format("{} of {} frames decoded, {} send errors, {} unreadable pictures", f.decoded, kFrames,
                     send_errors, f.unreadable);
}

// Two webrtcbin in this process, the same stream, the same measure.
LatencyResult run_gst(const EncodedStream& s);

}  // namespace talvenor::bench
