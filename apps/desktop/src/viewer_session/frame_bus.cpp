#include "viewer_session/frame_bus.h"

#include <limits>

namespace talvenor::viewer_session {

std::uint64_t unix_us(rt::SystemTimePoint time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::uint64_t unix_ms(rt::SystemTimePoint time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_unix_ms(const rt::Clock& clock) { return unix_ms(clock.system_now()); }
std::uint64_t now_unix_us(const rt::Clock& clock) { return unix_us(clock.system_now()); }

namespace {
rt::BroadcastSender<AnnexBFrame> make_sender() {
  // The first receiver is only the factory's; consumers subscribe later.
  auto [sender, receiver] = rt::broadcast<AnnexBFrame>(FrameBus::kCapacity);
  return std::move(sender);
}
}  // namespace

FrameBus::FrameBus() : sender_(make_sender()), byte_count_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void FrameBus::send(AnnexBFrame frame) {
  byte_count_->fetch_add(frame.size());
  (void)sender_.send(std::move(frame));
}

std::uint32_t kbps_of(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (elapsed.count() <= 0 || ms == 0) return 0;
  const std::uint64_t bits =
      bytes > std::numeric_limits<std::uint64_t>::max() / 8000 ? std::numeric_limits<std::uint64_t>::max() : bytes * 8000;
  // A huge elapsed time only makes the divisor larger; saturate its product too.
  const std::uint64_t divisor = ms > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max() : ms * 1024;
  return static_cast<std::uint32_t>(bits / divisor);
}

std::uint32_t FrameBus::take_kbps(std::chrono::nanoseconds elapsed) {
  return kbps_of(byte_count_->exchange(0), elapsed);
}

}  // namespace talvenor::viewer_session
