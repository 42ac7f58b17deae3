// Binary page channels: a page makes a channel object and passes it to a
// command; the native side writes raw binary messages into it, each arriving
// whole as one ArrayBuffer in the channel's onmessage. Carried over a loopback
// WebSocket that only the page told its random token can open.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace talvenor::webview {

struct ChannelLimits {
  // A sender waits while this much is queued for a page that reads slowly.
  std::size_t high_water_bytes = 64u << 20;
  // A page that does not connect within this time ends the channel.
  std::chrono::milliseconds connect_deadline{20000};
};

// One open channel. Thread-safe. Dropping it closes the channel once what
// is queued has gone out; close() drops the queue at once.
class PageChannel {
 public:
  struct State;
  explicit PageChannel(std::shared_ptr<State> state);
  ~PageChannel();
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // Queues one message. Waits while the page is far behind; fails with the
  // reason once the channel is closed (the page closed it, its window or page
  // went away, or it never connected).
  std::expected<void, std::string> send(std::vector<std::uint8_t> message);
  bool closed() const;
  void close();
  // Messages the page has been sent completely.
  std::uint64_t delivered() const;

  const std::string& window_label() const;
  std::uint64_t id() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvenor::webview
