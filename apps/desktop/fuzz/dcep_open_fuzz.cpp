// A peer's DATA_CHANNEL_OPEN: refused or read, and what was read encodes to
// a message that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dcep = talvenor::webrtc::detail::dcep;
  auto open = dcep::decode_open(std::span<const std::uint8_t>(data, size));
  if (!open) return 0;
  const auto again = dcep::decode_open(dcep::encode(*open));
  if (!again || again->label != open->label || again->protocol != open->protocol ||
      again->channel_type != open->channel_type || again->priority != open->priority ||
      again->reliability != open->reliability) {
    std::abort();
  }
  return 0;
}
