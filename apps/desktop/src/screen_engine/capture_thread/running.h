// The capture thread's live encoders, one per encode group: how they follow
// the engine's plan (keep and retune, resize in place, rebuild, retire), the
// forced keyframes after a (re)creation, and recovery from encode errors with
// back-off up to disabling the family.
#pragma once

#include "screen_engine/engine.h"

#include "encoder/repeat.h"
#include "screen_engine/capture_thread/crop.h"
#include "screen_engine/capture_thread/stats.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::screen_engine::capture_thread {

struct RunningEncoder {
  groups::EncoderGroup group;
  std::unique_ptr<encoder::repeat::RepeatableCodec> repeat;
  groups::GroupKey key;
  std::uint64_t encode_ms_total = 0;
  std::uint64_t encode_count = 0;
  std::uint64_t recreate_not_before_ms = 0;  // since the thread origin
  std::uint32_t error_count = 0;
  std::uint32_t ok_streak = 0;
  std::uint32_t forced_keyframes_left = 0;
  // The size the codec was opened (or last resized) for.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // When its next frame is due; none: at the next cycle.
  std::optional<rt::TimePoint> next_due;
  // Set by the capture thread for the cycle in which it encodes.
  bool due = true;
  // An encode of its is under way or waiting for the one under way: nothing
  // else touches its codec until that one is collected.
  bool busy = false;
  // Asked for a keyframe: its next encode's frame is kept back unless it is one.
  bool keyframe_asked = false;
  // A keyframe forced while it was busy, handed to its codec once it is idle.
  bool force_held = false;
  // Its interval, read while it was last idle.
  rt::Duration interval{};
  // Losses reported while it was busy, handed to its codec once it is idle.
  std::uint32_t held_drops = 0;
  std::uint64_t held_backlog = 0;
  // The picture version it last encoded, so a slower group still gets a
  // change that a faster group's cycle saw first.
  std::uint64_t encoded_version = 0;
  // The picture version last handed to its encode (it may still run).
  std::uint64_t handed_version = 0;
  // When it was last handed a new picture (repeats aside), and the version
  // that was; set for a cycle it is due in only because a picture came.
  std::optional<rt::TimePoint> last_picture_at;
  std::uint64_t paced_version = 0;
  bool due_for_picture = false;
  // A Mobile group's window, cut into the same buffer frame after frame.
  BgraImage crop_scratch;

  encoder::FrameCodec& codec() { return repeat->inner(); }
};

// The last uncropped frame, kept while a Mobile group runs, to prime a
// resized Mobile encoder.
struct LastFullFrame {
  BgraImage image;
  std::uint32_t display = 0;
};

// A cache emptied by reuse holds no pixels; only a non-empty one repeats.
bool has_cached_frame(const encoder::repeat::RepeatableCodec& repeat);
void empty_cache(encoder::repeat::RepeatableCodec& repeat);

inline constexpr std::uint32_t kForcedKeyframes = 3;
inline constexpr std::uint32_t kMaxRecreations = 3;
inline constexpr std::uint32_t kCleanStreak = 300;

// Opens a group's encoder; none when it cannot.
using CreateCodec =
    std::function<std::unique_ptr<encoder::FrameCodec>(const groups::EncoderGroup& group, std::optional<double> ratio)>;

// Only the capture thread uses it.
class RunningEncoders {
 public:
  // `create` empty: the engine's create_codec_for_group.
  RunningEncoders(ScreenEngine& engine, LogFiles& logs, rt::TimePoint origin, const DisplayBackend* live = nullptr,
                  CreateCodec create = {})
      : engine_(engine), logs_(logs), origin_(origin), live_(live), create_(std::move(create)) {}
  ~RunningEncoders();

  // Follows the plan in force; `keyframe_wait` is armed by a resize.
  void reconcile(std::uint32_t selected_display, const std::optional<LastFullFrame>& last_full,
                 std::optional<rt::TimePoint>& keyframe_wait);
  // Forces the next few keyframes of a fresh encoder, one per cycle it is due in.
  void countdown();
  // The engine's touch registry, which places the Mobile groups' windows.
  mobile_touch::Registry& touch() const { return engine_.touch(); }
  void record_result(const groups::GroupKey& key, const encoder::EncodeResult& result);
  // Silent: hands the learned ratios to the engine and shuts every codec down.
  void retire_all();

  std::vector<RunningEncoder>& list() { return running_; }
  const std::vector<RunningEncoder>& list() const { return running_; }
  RunningEncoder* find(const groups::GroupKey& key);
  bool empty() const { return running_.empty(); }

  // The size an encoder of the group is built for, on a display of this size.
  static std::pair<std::uint32_t, std::uint32_t> size_for(const groups::EncoderGroup& group,
                                                          std::pair<std::uint32_t, std::uint32_t> display);

 private:
  struct Retired {
    RunningEncoder encoder;
    std::string reason;
  };
  std::uint64_t now_ms() const;
  bool try_resize(const groups::EncoderGroup& group, std::pair<std::uint32_t, std::uint32_t> size,
                  std::uint32_t selected_display, const std::optional<LastFullFrame>& last_full,
                  std::optional<rt::TimePoint>& keyframe_wait, std::vector<Retired>& retired);
  void create(const groups::EncoderGroup& group, std::pair<std::uint32_t, std::uint32_t> size,
              const std::vector<Retired>& retired);
  void hand_over_ratio(RunningEncoder& encoder);
  std::unique_ptr<encoder::FrameCodec> open_codec(const groups::EncoderGroup& group, std::optional<double> ratio);

  ScreenEngine& engine_;
  LogFiles& logs_;
  rt::TimePoint origin_;
  const DisplayBackend* live_;
  CreateCodec create_;
  std::vector<RunningEncoder> running_;
};

}  // namespace talvenor::screen_engine::capture_thread
