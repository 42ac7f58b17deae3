// Feeds arbitrary packet sequences to both depacketizers. Input: one byte that
// picks the codec, then records of [seq:2][ms to advance:1][length:2][payload].
#include "codec/annexb.h"
#include "rtp/h264.h"
#include "rtp/h265.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using talvenor::rtp::reassembler::Instant;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Instant now{};
  // The clock holds `now` by reference, so moving it between packets moves the time the
  // reassembler sees, and the same input gives the same run again.
  auto clock = [&now] { return now; };
  std::unique_ptr<talvenor::rtp::reassembler::NalReassembler> r;
  // Only the low bit counts: 0x00 and 0x02 give H.264, 0x01 gives H.265.
  const bool h264 = (data[0] & 1) == 0;
  if (h264) {
    r = std::make_unique<talvenor::rtp::h264::H264Reassembler>(clock);
  } else {
    r = std::make_unique<talvenor::rtp::h265::H265Reassembler>(clock);
  }
  std::size_t pos = 1;
  // A tail shorter than the five header bytes ends the run.
  while (pos + 5 <= size) {
    const auto seq = static_cast<std::uint16_t>((data[pos] << 8) | data[pos + 1]);
    now += std::chrono::milliseconds(data[pos + 2]);
    std::size_t length = (std::size_t{data[pos + 3]} << 8) | data[pos + 4];
    pos += 5;
    // Keeps pos within size: a length of 300 with 10 bytes left gives a payload of 10.
    if (length > size - pos) length = size - pos;
    const std::span<const std::uint8_t> payload(data + pos, length);
    pos += length;
    for (const auto& frame : r->push_packet({seq, payload})) {
      // A start code and at least one byte more; checked first so that the indexing below stays in
      // range.
      check(frame.data.size() > 4);
      check(frame.data[0] == 0 && frame.data[1] == 0 && frame.data[2] == 0 && frame.data[3] == 1);
      // The viewing side classifies every frame it is handed.
      const bool key = h264 ? talvenor::codec::annexb::h264_has_idr(frame.data)
                            : talvenor::codec::annexb::h265_has_irap(frame.data);
      // One direction only: a frame classified as key without the flag passes.
      if (frame.keyframe) check(key);
      (void)talvenor::codec::annexb::family_of(frame.data);
    }
    (void)r->needs_keyframe();
    (void)r->pli_was_loss();
  }
  return 0;
}
