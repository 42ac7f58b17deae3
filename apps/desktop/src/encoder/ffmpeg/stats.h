// Per-stage timing and bitstream figures of one FFmpeg encoder, logged every
// 300 frames, plus the description of its first packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::encoder::ffmpeg::stats {

inline constexpr std::uint32_t kWindowFrames = 300;
inline constexpr std::uint8_t kPacketsDescribed = 3;
inline constexpr std::chrono::microseconds kSlowCall{20000};

// "[00, 00, 00, 01, 67, 64, 00, 28]": at most the first 8 bytes.
std::string first_bytes(std::span<const std::uint8_t> data);

class EncodeStats {
 public:
  // label: "[ffmpeg-H264]" switches on the H.264 slice and byte counts.
  explicit EncodeStats(std::string_view label);

  // A packet with data, as the encoder gave it.
  void on_raw_packet(std::span<const std::uint8_t> data, bool key);
  // The same packet as Annex-B after processing.
  void on_packet(std::span<const std::uint8_t> annex_b, bool pts_differs_from_dts);
  void on_sent() { ++sent_; }
  // End of one submitted frame; frame_number counts from 0.
  void on_call_done(std::chrono::microseconds copy, std::chrono::microseconds send,
                    std::chrono::microseconds receive, int packets, std::int64_t frame_number);

  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }
  std::uint32_t window_frames() const { return window_frames_; }

 private:
  void count_h264(std::span<const std::uint8_t> annex_b);
  void emit_window();

  std::string label_;
  bool h264_ = false;
  std::uint8_t packets_logged_ = 0;
  std::uint64_t copy_us_ = 0, send_us_ = 0, receive_us_ = 0;
  std::uint64_t sent_ = 0, received_ = 0;
  std::uint64_t pending_max_ = 0, pending_now_ = 0;
  std::uint64_t slice_bytes_ = 0, sei_bytes_ = 0, filler_bytes_ = 0, other_bytes_ = 0;
  std::uint32_t window_frames_ = 0, slices_i_ = 0, slices_p_ = 0, slices_b_ = 0, pts_ne_dts_ = 0;
  std::uint32_t packets_without_slice_ = 0, slices_other_ = 0;
};

}  // namespace talvenor::encoder::ffmpeg::stats
