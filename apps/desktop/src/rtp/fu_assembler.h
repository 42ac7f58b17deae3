// The fragments of the one fragmented NAL unit being reassembled. Fragments
// may arrive out of order after the start fragment; the unit completes once
// every sequence number from start to end is present.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace talvenor::rtp::fu_assembler {

enum class PushOutcome : std::uint8_t {
  Stored,    // kept (or ignored: no unit is active)
  Overflow,  // the unit grew past its bound and was thrown away; now idle
};

class FuAssembler {
 public:
  // `max_bytes` bounds the payload held for one unit.
  explicit FuAssembler(std::size_t max_bytes);

  // Opens a new unit; true when it threw away fragments of an unfinished one.
  bool start(std::uint16_t seq);
  PushOutcome push_fragment(std::uint16_t seq, std::span<const std::uint8_t> bytes, bool is_end);
  // The unit's bytes behind `header` once every fragment from start to end is
  // held, else none.
  std::optional<std::vector<std::uint8_t>> try_complete(std::span<const std::uint8_t> header);

  bool active() const { return active_; }

 private:
  struct Fragment {
    std::uint16_t seq;
    std::uint32_t offset;  // into bytes_
    std::uint32_t size;
  };
  void reset();

  std::size_t max_bytes_;
  std::vector<Fragment> fragments_;
  std::vector<std::uint8_t> bytes_;  // every held fragment's payload, in arrival order
  std::uint16_t start_ = 0;
  std::uint16_t end_ = 0;
  bool has_end_ = false;
  bool active_ = false;
  bool sorted_ = false;
};

}  // namespace talvenor::rtp::fu_assembler
