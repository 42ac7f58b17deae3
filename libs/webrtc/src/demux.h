// The demultiplexer on the ICE transport: sorts each received datagram by
// its first byte (RFC 7983) into DTLS, RTP/RTCP or a custom endpoint.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "talvenor/webrtc/endpoint.h"
#include "talvenor/webrtc/error.h"

namespace talvenor::webrtc::detail {

enum class PacketClass { stun, dtls, turn_channel, rtp_rtcp, other };
PacketClass classify(std::uint8_t first_byte);
// Whether a custom endpoint may claim this first byte.
bool endpoint_byte_allowed(std::uint8_t first_byte);

class Demux : public std::enable_shared_from_this<Demux> {
 public:
  using Handler = std::function<void(std::span<const std::uint8_t>)>;
  using Sender = std::function<std::expected<void, Error>(std::span<const std::uint8_t>)>;

  Demux(boost::asio::any_io_executor executor, Sender send_raw);
  ~Demux();

  void set_dtls_handler(Handler handler);
  void set_rtp_handler(Handler handler);
  // One datagram from the ICE transport; loop thread.
  void on_packet(std::span<const std::uint8_t> datagram);

  std::expected<std::shared_ptr<MuxEndpoint>, Error> create_endpoint(std::uint8_t first_byte,
                                                                    std::size_t capacity);
  void remove_endpoint(std::uint8_t first_byte, const MuxEndpoint* endpoint);
  std::expected<void, Error> send_raw(std::span<const std::uint8_t> datagram);
  // Closes every endpoint; later datagrams are counted and dropped.
  void close();

  const boost::asio::any_io_executor& executor() const { return executor_; }
  std::uint64_t unclaimed() const { return unclaimed_.load(); }

 private:
  boost::asio::any_io_executor executor_;
  Sender send_raw_;
  std::mutex mu_;
  Handler dtls_;
  Handler rtp_;
  std::array<std::weak_ptr<MuxEndpoint>, 256> endpoints_;
  bool closed_ = false;
  std::atomic<std::uint64_t> unclaimed_{0};
};

}  // namespace talvenor::webrtc::detail
