// The frame pump of one page subscription: frames off the session's bus,
// through the page's frame-rate adapter, each one that passes written with a
// 16-byte header as one binary message into the page's channel.
#pragma once

#include "viewer_session/adapt.h"
#include "viewer_session/handle.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvenor::viewer_session {

class ViewerSessions;

// Where a page takes binary messages; a failed send means the page is gone.
class FrameChannel {
 public:
  virtual ~FrameChannel() = default;
  virtual std::expected<void, std::string> send(std::vector<std::uint8_t> message) = 0;
};

inline constexpr std::size_t kFrameHeaderBytes = 16;

// Sequence, flags (bit 0: keyframe), receive time in µs, all little-endian,
// then the frame's bytes.
std::vector<std::uint8_t> frame_message(std::uint32_t sequence, bool keyframe, std::uint64_t recv_us,
                                        std::span<const std::uint8_t> frame);

struct PumpStatus {
  std::atomic<bool> finished{false};
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> withheld{0};
  std::atomic<std::uint64_t> lagged{0};
  std::atomic<std::uint32_t> last_sequence{0};
};

struct Subscription {
  SubscriberId id;
  std::shared_ptr<SharedAdapter> adapter;
  std::shared_ptr<PumpStatus> status;
};

struct SubscribeOptions {
  std::optional<std::string> window_label;
  // Whether frame-rate adaptation is on, asked once per period.
  std::function<bool()> adaptive_enabled = [] { return true; };
};

// Registers a subscriber of the target's bus and starts its pump on a thread
// of its own. The pump ends when the session ends or the channel fails (a
// closed window closes its channel); a subscriber entry that expired or was
// removed does not end it.
// "session_not_found" when the target has no session.
std::expected<Subscription, std::string> subscribe_frames(const std::shared_ptr<ViewerSessions>& sessions,
                                                          const std::string& target,
                                                          std::shared_ptr<FrameChannel> channel,
                                                          SubscribeOptions options = {});

}  // namespace talvenor::viewer_session
