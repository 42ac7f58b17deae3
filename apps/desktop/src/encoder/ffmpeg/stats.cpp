#include "encoder/ffmpeg/stats.h"

#include "codec/annexb.h"
#include "encoder/processors/nal_parser.h"
#include "talvenor/log/log.h"

#include <fmt/format.h>

#include <algorithm>

TLOG_TARGET("talvenor_desktop::encoder::ffmpeg");

namespace talvenor::encoder::ffmpeg::stats {

std::string first_bytes(std::span<const std::uint8_t> data) {
  std::string out = "[";
  const std::size_t n = std::min<std::size_t>(data.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:02x}", data[i]);
  }
  out += "]";
  return out;
}

EncodeStats::EncodeStats(std::string_view label) : label_(label), h264_(label == "[ffmpeg-H264]") {}

void EncodeStats::on_raw_packet(std::span<const std::uint8_t> data, bool key) {
  if (packets_logged_ >= kPacketsDescribed) return;
  ++packets_logged_;
  LOG_INFO("{} paket: {} byte, key={}, ilk 8 byte={}", label_, data.size(), key, first_bytes(data));
}

void EncodeStats::on_packet(std::span<const std::uint8_t> annex_b, bool pts_differs_from_dts) {
  if (pts_differs_from_dts) ++pts_ne_dts_;
  if (h264_) count_h264(annex_b);
  ++received_;
}

void EncodeStats::count_h264(std::span<const std::uint8_t> annex_b) {
  std::uint64_t slices = 0;
  for (const auto& range : codec::annexb::find_annex_b_nals(annex_b)) {
    const auto unit = annex_b.subspan(range.start, range.end - range.start);
    if (unit.empty()) continue;
    const std::uint8_t type = unit[0] & 0x1F;
    const std::size_t size = unit.size();
    if (type == 1 || type == 5) {
      slice_bytes_ += size;
      slices += size;
      switch (processors::nal_parser::h264_slice_type(unit).value_or(255)) {
        case 2: ++slices_i_; break;
        case 0: ++slices_p_; break;
        case 1: ++slices_b_; break;
        default: ++slices_other_; break;
      }
    } else if (type == 6) {
      sei_bytes_ += size;
    } else if (type == 12) {
      filler_bytes_ += size;
    } else {
      other_bytes_ += size;
    }
  }
  if (slices == 0) ++packets_without_slice_;
}

void EncodeStats::on_call_done(std::chrono::microseconds copy, std::chrono::microseconds send,
                               std::chrono::microseconds receive, int packets, std::int64_t frame_number) {
  const auto us = [](std::chrono::microseconds d) { return static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)); };
  copy_us_ += us(copy);
  send_us_ += us(send);
  receive_us_ += us(receive);
  ++window_frames_;
  const std::uint64_t backlog = sent_ > received_ ? sent_ - received_ : 0;
  if (pending_now_ == 0 || backlog < pending_now_) pending_now_ = backlog;
  if (send + receive > kSlowCall) {
    LOG_INFO("{} yavas cagri: gonder={:.1f}ms al={:.1f}ms paket={} kare#{}", label_,
             static_cast<double>(us(send)) / 1000.0, static_cast<double>(us(receive)) / 1000.0, packets, frame_number);
  }
  pending_max_ = std::max(pending_max_, pending_now_);
  if (window_frames_ >= kWindowFrames) emit_window();
}

void EncodeStats::emit_window() {
  const double frames = window_frames_;
  LOG_INFO(
      "{} asama (300 kare ort): kopya+olcek={:.1f}ms gonder={:.1f}ms al={:.1f}ms bekleyen={} (en cok {}) "
      "dilim I/P/B/diger={}/{}/{}/{} dilimsiz={} bayt dilim/SEI/dolgu/diger={}/{}/{}/{}KB pts!=dts={}",
      label_, static_cast<double>(copy_us_) / frames / 1000.0, static_cast<double>(send_us_) / frames / 1000.0,
      static_cast<double>(receive_us_) / frames / 1000.0, pending_now_, pending_max_, slices_i_, slices_p_, slices_b_,
      slices_other_, packets_without_slice_, slice_bytes_ / 1000, sei_bytes_ / 1000, filler_bytes_ / 1000,
      other_bytes_ / 1000, pts_ne_dts_);
  pending_max_ = 0;
  copy_us_ = send_us_ = receive_us_ = 0;
  slice_bytes_ = sei_bytes_ = filler_bytes_ = other_bytes_ = 0;
  window_frames_ = slices_i_ = slices_p_ = slices_b_ = pts_ne_dts_ = packets_without_slice_ = slices_other_ = 0;
}

}  // namespace talvenor::encoder::ffmpeg::stats
