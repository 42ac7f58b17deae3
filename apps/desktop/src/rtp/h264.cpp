#include "rtp/h264.h"

#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_desktop::rtp::h264");

namespace talvenor::rtp::h264 {

using reassembler::EncodedFrame;

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

}  // namespace

H264Reassembler::H264Reassembler(reassembler::MonotonicClock clock)
    : clock_(std::move(clock)), fu_(reassembler::kMaxUnitBytes), last_idr_(clock_()), created_(last_idr_) {}

void H264Reassembler::count_loss(std::uint32_t weight) {
  loss_count_ += weight;
  waiting_ = true;
}

std::vector<EncodedFrame> H264Reassembler::push_packet(const reassembler::RtpPacket& packet) {
  std::vector<EncodedFrame> frames;
  ++packets_received_;
  const auto payload = packet.payload;
  if (payload.empty()) return frames;

  const auto now = clock_();
  const auto seq = packet.sequence_number;
  const auto loss = loss_.push(seq, now);
  if (loss.large_gap > 0) {
    count_loss(2);
    LOG_WARN("[rtp::h264] SEQ-KAYIP (dev blok): eksik {} paket - PLI istenecek", loss.large_gap);
  }
  if (loss.expired > 0) {
    count_loss(2);
    LOG_WARN("[rtp::h264] SEQ-KAYIP: {} paket reorder penceresinde gelmedi - PLI istenecek", loss.expired);
  }

  const std::uint8_t type = payload[0] & 0x1F;
  auto emit = [&](std::uint8_t nal_type, std::span<const std::uint8_t> unit) {
    if (auto frame = handle_nal(nal_type, unit)) frames.push_back(std::move(*frame));
  };

  if (type >= 1 && type <= 23) {
    if (type == 5) last_idr_ = now;
    emit(type, payload);
  } else if (type == 28) {
    if (payload.size() >= 2) {
      const std::uint8_t fu_header = payload[1];
      const bool is_start = (fu_header & 0x80) != 0;
      const bool is_end = (fu_header & 0x40) != 0;
      if (is_start) {
        if (fu_.start(seq)) count_loss(1);
        fu_nal_header_ = static_cast<std::uint8_t>((fu_header & 0x1F) | (payload[0] & 0xE0));
      }
      if (fu_.active()) {
        if (fu_.push_fragment(seq, payload.subspan(2), is_end) == fu_assembler::PushOutcome::Overflow) {
          count_loss(2);
          if (!std::exchange(overflow_logged_, true)) {
            LOG_WARN("[rtp::h264] FU birimi {} bayt sinirini asti - atildi, PLI istenecek", reassembler::kMaxUnitBytes);
          }
        } else if (auto unit = fu_.try_complete(std::span(&fu_nal_header_, 1))) {
          // The loss count stays: a loss must still reach the next keyframe poll.
          const std::uint8_t nal_type = fu_nal_header_ & 0x1F;
          if (nal_type == 5) last_idr_ = now;
          emit(nal_type, *unit);
        }
      }
    }
  } else if (type == 24) {
    if (payload.size() >= 3) {
      std::size_t p = 1;
      while (p + 2 <= payload.size()) {
        const std::size_t size = (std::size_t{payload[p]} << 8) | payload[p + 1];
        if (size == 0 || p + 2 + size > payload.size()) break;
        const auto unit = payload.subspan(p + 2, size);
        const std::uint8_t nal_type = unit[0] & 0x1F;
        // An IDR carried in an aggregate is as fresh a keyframe as any other.
        if (nal_type == 5) last_idr_ = now;
        emit(nal_type, unit);
        p += 2 + size;
      }
    }
  }

  if (const auto dropped = reassembler::apply_keyframe_wait(frames, waiting_, dropped_while_waiting_)) {
    LOG_INFO("[rtp::h264] referans-bekleme bitti: {} delta atildi, IDR geldi", *dropped);
  }
  return frames;
}

std::optional<EncodedFrame> H264Reassembler::handle_nal(std::uint8_t type, std::span<const std::uint8_t> unit) {
  std::optional<EncodedFrame> frame;
  switch (type) {
    case 7: sps_.emplace(unit.begin(), unit.end()); return std::nullopt;
    case 8: pps_.emplace(unit.begin(), unit.end()); return std::nullopt;
    case 5: {
      if (!sps_ || !pps_) return std::nullopt;
      std::vector<std::uint8_t> prefix;
      prefix.reserve(8 + sps_->size() + pps_->size());
      prefix.insert(prefix.end(), std::begin(kStartCode), std::end(kStartCode));
      prefix.insert(prefix.end(), sps_->begin(), sps_->end());
      prefix.insert(prefix.end(), std::begin(kStartCode), std::end(kStartCode));
      prefix.insert(prefix.end(), pps_->begin(), pps_->end());
      frame = reassembler::make_frame(prefix, unit, true);
      // A keyframe repairs whatever was lost before it.
      loss_count_ = 0;
      break;
    }
    case 1: frame = reassembler::make_frame({}, unit, false); break;
    default: return std::nullopt;
  }
  ++frames_emitted_;
  if (frames_emitted_ <= 5 || frame->keyframe || frames_emitted_ % 300 == 0) {
    LOG_INFO("[rtp::h264] frame #{}: {} byte, idr={} (RTP #{}, {}ms)", frames_emitted_, frame->data.size(),
             frame->keyframe, packets_received_, reassembler::elapsed_ms(created_, clock_()));
  }
  return frame;
}

bool H264Reassembler::needs_keyframe() {
  const bool needed = reassembler::keyframe_wanted(loss_count_, frames_emitted_, last_idr_, clock_());
  if (needed) loss_count_ = 0;
  return needed;
}

bool H264Reassembler::pli_was_loss() { return loss_.take_lost(); }

}  // namespace talvenor::rtp::h264
