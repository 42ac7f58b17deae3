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
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pacer.h"
#include "rtcp.h"
#include "srtp_transport.h"
#include "talvenor/rt/clock.h"
#include "transport_feedback.h"
#include "talvenor/webrtc/error.h"
#include "talvenor/webrtc/peer_connection.h"

namespace talvenor::webrtc::detail {

class MediaTransport {
 public:
  using Sender = std::function<std::expected<void, Error>(std::span<const std::uint8_t>)>;
  using Router = std::function<std::shared_ptr<Transceiver::State>(std::uint32_t ssrc, std::uint8_t payload_type)>;

  using LocalRouter = std::function<std::shared_ptr<Transceiver::State>(std::uint32_t local_ssrc)>;

  struct Options {
    std::optional<NackGeneratorOptions> nack_generator = NackGeneratorOptions{};
    bool nack_responder = true;
    bool transport_cc_feedback = true;
    rt::Clock* clock = nullptr;  // set by the connection
    std::optional<PacingOptions> pacing;
    boost::asio::any_io_executor executor;  // runs the pacer's drain
  };

  MediaTransport(Sender send, Router route, LocalRouter route_local, Options options)
      : send_(std::move(send)),
        route_(std::move(route)),
        route_local_(std::move(route_local)),
        options_(std::move(options)),
        clock_(*options_.clock) {
    if (options_.pacing && options_.executor) {
      pacer_ = std::make_shared<Pacer>(*options_.pacing, clock_, options_.executor,
                                       [this](std::span<const std::uint8_t> p) { (void)send_rtp(p); });
    }
  }
  ~MediaTransport() { stop_pacing(); }

  // Hands a sent packet (plain RTP) to the sending side's handlers: the
  // NACK responder's cache and the sender report; `state.mu` held.
  static void remember(Transceiver::State& state, std::span<const std::uint8_t> packet);

  // Keys SRTP once DTLS is up; any thread.
  std::expected<void, Error> start(std::unique_ptr<SrtpTransport> srtp);
  bool started() const;
  std::expected<void, Error> send_rtp(std::span<const std::uint8_t> packet);
  // The packets of one sample, through the pacer when there is one; a
  // datagram the socket refuses is lost like one the network drops.
  void send_sample_packets(std::vector<std::vector<std::uint8_t>> packets);
  // Ends pacing: the backlog is dropped.
  void stop_pacing();
  std::size_t paced_bytes() const { return pacer_ ? pacer_->queued_bytes() : 0; }
  std::expected<void, Error> send_rtcp(std::span<const std::uint8_t> packet);
  // One RTP/RTCP datagram from the demultiplexer; loop thread.
  void handle_datagram(std::span<const std::uint8_t> datagram);

  std::uint64_t dropped() const;
  // Fills the RTP/RTCP counters, the drops and the round-trip time.
  void add_stats(TransportStats& stats) const;
  std::uint16_t next_transport_sequence() { return transport_sequence_.fetch_add(1); }
  // Sender and receiver reports for these transceivers, with REMB where it
  // was negotiated; loop thread, on a period.
  void send_reports(const std::vector<std::shared_ptr<Transceiver::State>>& transceivers);
  // Transport-wide feedback for the packets that arrived since the last call.
  void send_transport_feedback(std::uint32_t sender_ssrc);
  // Asks again for packets still missing once the NACK interval has passed.
  void repeat_nacks(const std::vector<std::shared_ptr<Transceiver::State>>& transceivers);
  rt::Clock& clock() const { return clock_; }

 private:
  std::shared_ptr<SrtpTransport> srtp() const;
  void drop(std::size_t size, std::string_view why);

  // Receiving RTP (media_transport.cpp).
  void handle_rtp(SrtpTransport& srtp, std::span<const std::uint8_t> datagram);
  void on_rtp_received(const std::shared_ptr<Transceiver::State>& state, const RtpPacket& packet);
  void send_nacks(std::uint32_t local_ssrc, std::uint32_t media_ssrc, std::vector<std::uint16_t> ask);
  std::vector<std::uint8_t> remb_locked(Transceiver::State& state, std::chrono::steady_clock::time_point now);

  // Receiving RTCP (media_rtcp.cpp): one handler per packet type.
  void handle_rtcp(std::span<const std::uint8_t> plain);
  void on_sender_report(const rtcp::Parsed& report);
  void on_report_blocks(const rtcp::Parsed& report);
  void on_remb(const rtcp::Parsed& remb);
  void on_transport_feedback(const rtcp::Parsed& feedback);
  void on_nack(rtcp::Parsed& nack);
  void on_keyframe_request(const rtcp::Parsed& request);

  Sender send_;
  Router route_;
  LocalRouter route_local_;
  Options options_;
  rt::Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<SrtpTransport> srtp_;
  std::uint64_t dropped_ = 0;
  std::optional<double> round_trip_time_ms_;
  std::atomic<std::uint64_t> rtp_sent_{0};
  std::atomic<std::uint64_t> rtp_received_{0};
  std::atomic<std::uint64_t> rtcp_sent_{0};
  std::atomic<std::uint64_t> rtcp_received_{0};
  TransportFeedbackGenerator transport_feedback_;
  std::atomic<std::uint16_t> transport_sequence_{1};
  std::shared_ptr<Pacer> pacer_;
};

// The NTP time of `clock`'s wall time, as sender reports carry it.
std::uint64_t ntp_now(const rt::Clock& clock);

}  // namespace talvenor::webrtc::detail
