// Rewriting the VUI of an H.264 SPS for low latency: a decoder told that no
// frame is reordered (max_num_reorder_frames 0) may output every frame as soon
// as it is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace talvenor::encoder::processors::sps_vui_rewriter {

// Reads an RBSP most significant bit first.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> rbsp, std::size_t byte_index = 0)
      : data_(rbsp), byte_(byte_index) {}

  std::optional<bool> read_bit();
  std::optional<std::uint32_t> read_bits(unsigned count);  // count <= 32
  // Exp-Golomb; 32 leading zero bits or running out of bytes gives none.
  std::optional<std::uint32_t> read_ue();
  std::optional<std::int32_t> read_se();

  std::size_t byte_index() const { return byte_; }
  unsigned bit_index() const { return bit_; }  // 7 = most significant

 private:
  std::span<const std::uint8_t> data_;
  std::size_t byte_ = 0;
  unsigned bit_ = 7;
};

class BitWriter {
 public:
  void write_bit(bool bit);
  void write_bits(std::uint32_t value, unsigned count);  // low `count` bits, high first
  void write_ue(std::uint32_t value);
  // Appends the partly filled byte, if any, and gives the bytes.
  std::vector<std::uint8_t> finish() &&;

 private:
  std::vector<std::uint8_t> out_;
  std::uint8_t current_ = 0;
  unsigned bit_ = 7;
};

// One complete SPS NAL unit (header byte included, no start code, emulation
// prevention in place) in, the rewritten unit in the same form out. A unit
// that does not parse comes back unchanged, with a warning.
std::vector<std::uint8_t> rewrite_sps_vui(std::span<const std::uint8_t> sps);

}  // namespace talvenor::encoder::processors::sps_vui_rewriter
