// A raw endpoint on the ICE transport: datagrams whose first byte is the
// endpoint's value bypass DTLS and SRTP and are queued here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "talvenor/webrtc/error.h"

namespace talvenor::webrtc {

namespace detail {
class Demux;
}

class MuxEndpoint {
 public:
  ~MuxEndpoint();
  MuxEndpoint(const MuxEndpoint&) = delete;
  MuxEndpoint& operator=(const MuxEndpoint&) = delete;

  std::uint8_t first_byte() const { return first_byte_; }

  // Sends one datagram; its first byte must be the endpoint's value.
  std::expected<void, Error> send(std::span<const std::uint8_t> datagram);
  // Waits for the next datagram; fails with ErrorCode::closed once closed.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> receive();
  // A queued datagram, if any, without waiting.
  std::optional<std::vector<std::uint8_t>> try_receive();
  // From now on each datagram goes to `handler` on the transport's thread as
  // it arrives, uncopied, in place of the queue: no hand-over to another
  // thread per datagram. What was queued before stays for receive(), which
  // then ends only at close. The handler must not wait; close drops it.
  void set_handler(std::function<void(std::span<const std::uint8_t>)> handler);
  // Unregisters from the multiplexer; pending and later receives fail.
  void close();
  bool is_closed() const;
  // Datagrams dropped because the receive queue was full.
  std::uint64_t dropped() const;

 private:
  friend class detail::Demux;
  struct Private;
  MuxEndpoint(std::uint8_t first_byte, std::size_t capacity, std::weak_ptr<detail::Demux> demux);
  void deliver(std::span<const std::uint8_t> datagram);
  void shut();

  std::uint8_t first_byte_;
  std::unique_ptr<Private> p_;
};

}  // namespace talvenor::webrtc
