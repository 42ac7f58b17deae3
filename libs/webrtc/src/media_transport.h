// The media side of the transport chain: SRTP over the ICE transport, with
// received RTP sorted to transceivers by SSRC or payload type.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "srtp_transport.h"
#include "talvenor/webrtc/error.h"
#include "talvenor/webrtc/peer_connection.h"

namespace talvenor::webrtc::detail {

class MediaTransport {
 public:
  using Sender = std::function<std::expected<void, Error>(std::span<const std::uint8_t>)>;
  using Router = std::function<std::shared_ptr<Transceiver::State>(std::uint32_t ssrc, std::uint8_t payload_type)>;

  using LocalRouter = std::function<std::shared_ptr<Transceiver::State>(std::uint32_t local_ssrc)>;

  // Sent packets kept per track for NACKs: about a second of 1080p video.
  static constexpr std::size_t kCacheSize = 2048;
  // A gap wider than this is a restart of the stream, not loss to repair.
  static constexpr std::uint16_t kMaxNackGap = 512;
  // A resend can be lost as well: ask again while packets keep coming.
  static constexpr std::chrono::milliseconds kNackInterval{20};
  static constexpr int kMaxNacksPerPacket = 10;

  MediaTransport(Sender send, Router route, LocalRouter route_local)
      : send_(std::move(send)), route_(std::move(route)), route_local_(std::move(route_local)) {}

  // Keeps a sent packet (plain RTP) for the NACK responder.
  static void remember(Transceiver::State& state, std::span<const std::uint8_t> packet);

  // Keys SRTP once DTLS is up; any thread.
  std::expected<void, Error> start(std::unique_ptr<SrtpTransport> srtp);
  bool started() const;
  std::expected<void, Error> send_rtp(std::span<const std::uint8_t> packet);
  std::expected<void, Error> send_rtcp(std::span<const std::uint8_t> packet);
  // One RTP/RTCP datagram from the demultiplexer; loop thread.
  void handle_datagram(std::span<const std::uint8_t> datagram);

  std::uint64_t dropped() const;
  std::uint16_t next_transport_sequence() { return transport_sequence_.fetch_add(1); }
  // Sender and receiver reports for these transceivers; loop thread, on a period.
  void send_reports(const std::vector<std::shared_ptr<Transceiver::State>>& transceivers);

 private:
  std::shared_ptr<SrtpTransport> srtp() const;
  void handle_rtcp(std::span<const std::uint8_t> plain);
  void generate_nacks(const std::shared_ptr<Transceiver::State>& state, const RtpPacket& packet);

  Sender send_;
  Router route_;
  LocalRouter route_local_;
  mutable std::mutex mu_;
  std::shared_ptr<SrtpTransport> srtp_;
  std::uint64_t dropped_ = 0;
  std::atomic<std::uint16_t> transport_sequence_{1};
};

}  // namespace talvenor::webrtc::detail
