#include "encoder/processors/sps_vui_rewriter.h"

#include "talvenor/log/log.h"

#include <algorithm>

TLOG_TARGET("talvenor_desktop::encoder::processors::sps_vui_rewriter");

namespace talvenor::encoder::processors::sps_vui_rewriter {

std::optional<bool> BitReader::read_bit() {
  if (byte_ >= data_.size()) return std::nullopt;
  const bool bit = ((data_[byte_] >> bit_) & 1) != 0;
  if (bit_ == 0) {
    bit_ = 7;
    ++byte_;
  } else {
    --bit_;
  }
  return bit;
}

std::optional<std::uint32_t> BitReader::read_bits(unsigned count) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < count; ++i) {
    const auto bit = read_bit();
    if (!bit) return std::nullopt;
    value = (value << 1) | (*bit ? 1u : 0u);
  }
  return value;
}

std::optional<std::uint32_t> BitReader::read_ue() {
  unsigned zeros = 0;
  for (;;) {
    const auto bit = read_bit();
    if (!bit) return std::nullopt;
    if (*bit) break;
    if (++zeros == 32) return std::nullopt;
  }
  const auto suffix = read_bits(zeros);
  if (!suffix) return std::nullopt;
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *suffix);
}

std::optional<std::int32_t> BitReader::read_se() {
  const auto k = read_ue();
  if (!k) return std::nullopt;
  if (*k % 2 == 1) return static_cast<std::int32_t>((static_cast<std::uint64_t>(*k) + 1) / 2);
  return -static_cast<std::int32_t>(*k / 2);
}

void BitWriter::write_bit(bool bit) {
  if (bit) current_ = static_cast<std::uint8_t>(current_ | (1u << bit_));
  if (bit_ == 0) {
    out_.push_back(current_);
    current_ = 0;
    bit_ = 7;
  } else {
    --bit_;
  }
}

void BitWriter::write_bits(std::uint32_t value, unsigned count) {
  for (unsigned i = count; i > 0; --i) write_bit(((value >> (i - 1)) & 1) != 0);
}

void BitWriter::write_ue(std::uint32_t value) {
  const std::uint64_t code = std::uint64_t{value} + 1;
  unsigned bits = 0;
  while ((code >> bits) != 0) ++bits;
  for (unsigned i = 1; i < bits; ++i) write_bit(false);
  for (unsigned i = bits; i > 0; --i) write_bit(((code >> (i - 1)) & 1) != 0);
}

std::vector<std::uint8_t> BitWriter::finish() && {
  if (bit_ != 7) out_.push_back(current_);
  return std::move(out_);
}

namespace {

std::vector<std::uint8_t> strip_emulation_prevention(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(nal.size());
  unsigned zeros = 0;
  for (const std::uint8_t b : nal) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

std::vector<std::uint8_t> add_emulation_prevention(std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 4);
  unsigned zeros = 0;
  for (const std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

bool skip_scaling_list(BitReader& r, unsigned size) {
  int last_scale = 8;
  int next_scale = 8;
  for (unsigned j = 0; j < size; ++j) {
    if (next_scale != 0) {
      const auto delta = r.read_se();
      if (!delta) return false;
      next_scale = static_cast<int>((static_cast<std::int64_t>(last_scale) + *delta + 256) % 256);
    }
    if (next_scale != 0) last_scale = next_scale;
  }
  return true;
}

bool is_high_profile(std::uint8_t profile_idc) {
  static constexpr std::uint8_t kProfiles[] = {44, 83, 86, 100, 110, 118, 122, 128, 134, 138, 139, 244};
  return std::find(std::begin(kProfiles), std::end(kProfiles), profile_idc) != std::end(kProfiles);
}

// Walks the SPS up to vui_parameters_present_flag; gives max_num_ref_frames.
std::optional<std::uint32_t> parse_to_vui_flag(BitReader& r, std::uint8_t profile_idc) {
  if (!r.read_ue()) return std::nullopt;  // seq_parameter_set_id
  if (is_high_profile(profile_idc)) {
    const auto chroma_format_idc = r.read_ue();
    if (!chroma_format_idc) return std::nullopt;
    if (*chroma_format_idc == 3 && !r.read_bit()) return std::nullopt;  // separate_colour_plane_flag
    if (!r.read_ue() || !r.read_ue()) return std::nullopt;               // bit depths
    if (!r.read_bit()) return std::nullopt;                               // qpprime_y_zero_transform_bypass_flag
    const auto matrix_present = r.read_bit();
    if (!matrix_present) return std::nullopt;
    if (*matrix_present) {
      const unsigned lists = *chroma_format_idc == 3 ? 12 : 8;
      for (unsigned i = 0; i < lists; ++i) {
        const auto list_present = r.read_bit();
        if (!list_present) return std::nullopt;
        if (*list_present && !skip_scaling_list(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  if (!r.read_ue()) return std::nullopt;  // log2_max_frame_num_minus4
  const auto poc_type = r.read_ue();
  if (!poc_type) return std::nullopt;
  if (*poc_type == 0) {
    if (!r.read_ue()) return std::nullopt;
  } else if (*poc_type == 1) {
    if (!r.read_bit() || !r.read_se() || !r.read_se()) return std::nullopt;
    const auto cycle = r.read_ue();
    if (!cycle) return std::nullopt;
    for (std::uint32_t i = 0; i < *cycle; ++i) {
      if (!r.read_se()) return std::nullopt;
    }
  }
  const auto max_num_ref_frames = r.read_ue();
  if (!max_num_ref_frames) return std::nullopt;
  if (!r.read_bit()) return std::nullopt;                // gaps_in_frame_num_value_allowed_flag
  if (!r.read_ue() || !r.read_ue()) return std::nullopt;  // picture size in macroblocks
  const auto frame_mbs_only = r.read_bit();
  if (!frame_mbs_only) return std::nullopt;
  if (!*frame_mbs_only && !r.read_bit()) return std::nullopt;  // mb_adaptive_frame_field_flag
  if (!r.read_bit()) return std::nullopt;                       // direct_8x8_inference_flag
  const auto cropping = r.read_bit();
  if (!cropping) return std::nullopt;
  if (*cropping) {
    for (int i = 0; i < 4; ++i) {
      if (!r.read_ue()) return std::nullopt;
    }
  }
  return max_num_ref_frames;
}

std::vector<std::uint8_t> unchanged(std::span<const std::uint8_t> sps) {
  LOG_WARN("[SPS VUI] SPS parse basarisiz, orijinal donduruyoruz");
  return {sps.begin(), sps.end()};
}

}  // namespace

std::vector<std::uint8_t> rewrite_sps_vui(std::span<const std::uint8_t> sps) {
  const std::vector<std::uint8_t> rbsp = strip_emulation_prevention(sps);
  if (rbsp.size() < 5) return unchanged(sps);

  BitReader reader(rbsp, 4);
  const auto max_num_ref_frames = parse_to_vui_flag(reader, rbsp[1]);
  if (!max_num_ref_frames) return unchanged(sps);

  BitWriter writer;
  const std::size_t whole_bytes = reader.byte_index();
  for (std::size_t i = 0; i < whole_bytes; ++i) writer.write_bits(rbsp[i], 8);
  const unsigned used_bits = 7 - reader.bit_index();
  if (used_bits > 0) writer.write_bits(static_cast<std::uint32_t>(rbsp[whole_bytes] >> (8 - used_bits)), used_bits);

  const auto old_flag = reader.read_bit();
  if (!old_flag) return unchanged(sps);
  if (*old_flag) LOG_DEBUG("[SPS VUI] mevcut VUI bulundu, yeniden yaziyoruz");

  writer.write_bit(true);                          // vui_parameters_present_flag
  for (int i = 0; i < 8; ++i) writer.write_bit(false);  // aspect .. pic_struct: all absent
  writer.write_bit(true);                          // bitstream_restriction_flag
  writer.write_bit(true);                          // motion_vectors_over_pic_boundaries_flag
  writer.write_ue(0);                              // max_bytes_per_pic_denom
  writer.write_ue(0);                              // max_bits_per_mb_denom
  writer.write_ue(16);                             // log2_max_mv_length_horizontal
  writer.write_ue(16);                             // log2_max_mv_length_vertical
  writer.write_ue(0);                              // max_num_reorder_frames
  writer.write_ue(std::max<std::uint32_t>(*max_num_ref_frames, 1));  // max_dec_frame_buffering
  writer.write_bit(true);                          // rbsp_stop_one_bit
  const std::vector<std::uint8_t> written = std::move(writer).finish();
  return add_emulation_prevention(written);
}

}  // namespace talvenor::encoder::processors::sps_vui_rewriter
