#include "rtp/h265.h"

#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_desktop::rtp::h265");

namespace talvenor::rtp::h265 {

using reassembler::EncodedFrame;

namespace {

std::uint64_t unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

H265Reassembler::H265Reassembler(reassembler::MonotonicClock clock)
    : clock_(std::move(clock)), fu_(reassembler::kMaxUnitBytes), last_irap_(clock_()), created_(last_irap_) {
  parameter_sets_.reserve(1024);
}

void H265Reassembler::count_loss(std::uint32_t weight) {
  loss_count_ += weight;
  waiting_ = true;
}

void H265Reassembler::note_overflow(std::string_view what, std::size_t limit) {
  count_loss(2);
  if (!std::exchange(overflow_logged_, true)) {
    LOG_WARN("[rtp::h265] {} {} bayt sinirini asti - atildi, PLI istenecek", what, limit);
  }
}

std::vector<EncodedFrame> H265Reassembler::push_packet(const reassembler::RtpPacket& packet) {
  std::vector<EncodedFrame> frames;
  ++packets_received_;
  const auto payload = packet.payload;
  const auto now = clock_();
  if (packets_received_ <= 5 || packets_received_ % 1500 == 0) {
    LOG_INFO("[rtp::h265] RTP #{}: {}ms, {}byte", packets_received_, reassembler::elapsed_ms(created_, now), payload.size());
  }
  if (payload.size() < 2) return frames;

  const auto seq = packet.sequence_number;
  const auto loss = loss_.push(seq, now);
  if (loss.large_gap > 0) {
    count_loss(2);
    LOG_WARN("[rtp::h265] SEQ-KAYIP (dev blok): eksik {} paket - PLI istenecek", loss.large_gap);
  }
  if (loss.expired > 0) {
    count_loss(2);
    LOG_WARN("[rtp::h265] SEQ-KAYIP: {} paket reorder penceresinde gelmedi - PLI istenecek", loss.expired);
  }

  const std::uint8_t type = (payload[0] >> 1) & 0x3F;
  auto emit = [&](std::span<const std::uint8_t> unit) {
    if (auto frame = handle_nal((unit[0] >> 1) & 0x3F, unit)) frames.push_back(std::move(*frame));
  };

  if (type < 48) {
    emit(payload);
  } else if (type == 49) {
    if (payload.size() >= 3) {
      const std::uint8_t fu_header = payload[2];
      const bool is_start = (fu_header & 0x80) != 0;
      const bool is_end = (fu_header & 0x40) != 0;
      if (is_start) {
        if (fu_.start(seq)) {
          count_loss(2);
          LOG_WARN("[rtp::h265] FU tamamlanamadi (eksik paket) - kare atildi, PLI istenecek");
        }
        fu_nal_header_[0] = static_cast<std::uint8_t>((payload[0] & 0x81) | ((fu_header << 1) & 0x7E));
        fu_nal_header_[1] = payload[1];
      }
      if (fu_.active()) {
        if (fu_.push_fragment(seq, payload.subspan(3), is_end) == fu_assembler::PushOutcome::Overflow) {
          note_overflow("FU birimi", reassembler::kMaxUnitBytes);
        } else if (auto unit = fu_.try_complete(fu_nal_header_)) {
          emit(*unit);
        }
      }
    }
  } else if (type == 48) {
    if (payload.size() >= 5) {
      std::size_t p = 2;
      do {
        const std::size_t size = (std::size_t{payload[p]} << 8) | payload[p + 1];
        if (size < 2 || p + 2 + size > payload.size()) break;
        emit(payload.subspan(p + 2, size));
        p += 2 + size;
      } while (p + 2 < payload.size());
    }
  }

  if (const auto dropped = reassembler::apply_keyframe_wait(frames, waiting_, dropped_while_waiting_)) {
    LOG_INFO("[rtp::h265] referans-bekleme bitti: {} delta atildi, IDR geldi", *dropped);
  }
  return frames;
}

std::optional<EncodedFrame> H265Reassembler::handle_nal(std::uint8_t type, std::span<const std::uint8_t> unit) {
  if (type >= 32 && type <= 34) {
    if (type == 32) parameter_sets_.clear();
    if (parameter_sets_.size() + 4 + unit.size() > kMaxParameterSetBytes) {
      note_overflow("parametre setleri", kMaxParameterSetBytes);
      return std::nullopt;
    }
    parameter_sets_.insert(parameter_sets_.end(), {0, 0, 0, 1});
    parameter_sets_.insert(parameter_sets_.end(), unit.begin(), unit.end());
    return std::nullopt;
  }
  if (type > 31) return std::nullopt;

  std::optional<EncodedFrame> frame;
  if (type >= 19 && type <= 21) {
    last_irap_ = clock_();
    loss_count_ = 0;
    frame = reassembler::make_frame(parameter_sets_, unit, true);
  } else {
    frame = reassembler::make_frame({}, unit, false);
  }
  ++frames_emitted_;
  if (frames_emitted_ <= 5 || frame->keyframe || frames_emitted_ % 300 == 0) {
    LOG_INFO("[rtp::h265] frame #{}: {} byte, idr={} (RTP #{}, {}ms) t={}", frames_emitted_, frame->data.size(),
             frame->keyframe, packets_received_, reassembler::elapsed_ms(created_, clock_()), unix_ms());
  }
  return frame;
}

bool H265Reassembler::needs_keyframe() {
  const auto now = clock_();
  const bool needed = reassembler::keyframe_wanted(loss_count_, frames_emitted_, last_irap_, now);
  if (needed) {
    LOG_INFO("[rtp::h265] PLI tetiklendi (fu_drop={}, idr_gap={}ms)", loss_count_, reassembler::elapsed_ms(last_irap_, now));
    loss_count_ = 0;
  }
  return needed;
}

bool H265Reassembler::pli_was_loss() { return loss_.take_lost(); }

}  // namespace talvenor::rtp::h265
