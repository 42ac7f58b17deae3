#include "rtp/reassembler.h"

namespace talvenor::rtp::reassembler {

std::optional<std::uint32_t> apply_keyframe_wait(std::vector<EncodedFrame>& frames, bool& waiting,
                                                 std::uint32_t& dropped_while_waiting) {
  if (!waiting || frames.empty()) return std::nullopt;
  std::size_t first_key = 0;
  while (first_key < frames.size() && !frames[first_key].keyframe) ++first_key;
  dropped_while_waiting += static_cast<std::uint32_t>(first_key);
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(first_key));
  if (frames.empty()) return std::nullopt;
  waiting = false;
  const std::uint32_t dropped = dropped_while_waiting;
  dropped_while_waiting = 0;
  return dropped;
}

std::uint64_t elapsed_ms(Instant from, Instant to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool keyframe_wanted(std::uint32_t loss_count, std::uint64_t frames_emitted, Instant last_keyframe, Instant now) {
  if (loss_count > 1) return true;
  return frames_emitted >= 6 && std::chrono::duration_cast<std::chrono::seconds>(now - last_keyframe).count() > 29;
}

EncodedFrame make_frame(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> unit, bool keyframe) {
  EncodedFrame frame;
  frame.keyframe = keyframe;
  frame.data.reserve(prefix.size() + 4 + unit.size());
  frame.data.insert(frame.data.end(), prefix.begin(), prefix.end());
  frame.data.insert(frame.data.end(), {0, 0, 0, 1});
  frame.data.insert(frame.data.end(), unit.begin(), unit.end());
  return frame;
}

}  // namespace talvenor::rtp::reassembler
