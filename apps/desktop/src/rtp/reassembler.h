// The viewing side's RTP depacketizer for one H.264 or H.265 video track:
// reassembles NAL units, notices lost packets, holds back non-keyframes after
// a loss and tells its owner when to ask the sender for a keyframe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace talvenor::rtp::reassembler {

using Instant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Instant()>;

inline Instant steady_now() { return std::chrono::steady_clock::now(); }

// The two fields of a received RTP packet that depacketizing reads; frame
// boundaries do not come from the marker bit.
struct RtpPacket {
  std::uint16_t sequence_number = 0;
  std::span<const std::uint8_t> payload;
};

// One or more NAL units, each behind 00 00 00 01.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

// Used by the one task that reads its track; holds no lock.
class NalReassembler {
 public:
  virtual ~NalReassembler() = default;
  // The frames this packet completed, in order; possibly none.
  virtual std::vector<EncodedFrame> push_packet(const RtpPacket& packet) = 0;
  // True when the owner should send a PLI now.
  virtual bool needs_keyframe() = 0;
  // Whether a packet loss was seen since the last call.
  virtual bool pli_was_loss() = 0;
};

// A fragmented unit above this size is thrown away as lost.
inline constexpr std::size_t kMaxUnitBytes = 8u << 20;

// Holds back non-keyframes while `waiting`; the first keyframe ends the wait.
// Gives the number of frames held back when this call ended a wait.
std::optional<std::uint32_t> apply_keyframe_wait(std::vector<EncodedFrame>& frames, bool& waiting,
                                                 std::uint32_t& dropped_while_waiting);

// Whole milliseconds from `from` to `to`, 0 when `to` is not later.
std::uint64_t elapsed_ms(Instant from, Instant to);

// Whether a depacketizer's owner should ask for a keyframe: after more than
// one loss weight since the last keyframe, or once six frames have come out,
// when the last keyframe is more than 29 s old.
bool keyframe_wanted(std::uint32_t loss_count, std::uint64_t frames_emitted, Instant last_keyframe, Instant now);

// The frame `<prefix> 00 00 00 01 <unit>`, in one buffer of its final size.
EncodedFrame make_frame(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> unit, bool keyframe);

}  // namespace talvenor::rtp::reassembler
