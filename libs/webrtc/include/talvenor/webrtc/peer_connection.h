// A WebRTC peer connection: ICE (libnice) under DTLS (OpenSSL) under SCTP
// (usrsctp) for data channels, with the SDP offer/answer state machine.
//
// Calls are thread-safe and do not block on the network. Every handler runs on
// the executor given to create(), one at a time and in the order of events.
// Once the connection is destroyed no handler of it, of its transceivers or
// of its data channels runs any more; the destructor waits for one that is
// running on another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/webrtc/data_channel.h"
#include "talvenor/webrtc/endpoint.h"
#include "talvenor/webrtc/error.h"
#include "talvenor/webrtc/media.h"
#include "talvenor/webrtc/types.h"

namespace talvenor::webrtc {

struct TransceiverInit {
  Direction direction = Direction::sendrecv;
  // Empty: the configuration's table for the kind.
  std::vector<RtpCodec> codecs;
  std::optional<std::vector<HeaderExtension>> header_extensions;
  std::string stream_id;  // a=msid stream, when sending
  std::string track_id;   // a=msid track, when sending
};

// One media m-line. Its RTP traffic is served by the media layer on top.
class Transceiver {
 public:
  struct State;
  explicit Transceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  MediaKind kind() const;
  std::optional<std::string> mid() const;
  Direction direction() const;
  // The direction the next offer or answer asks for; raises
  // negotiation-needed. current_direction() follows once it is agreed.
  void set_direction(Direction direction);
  // Direction agreed by the last completed offer/answer; none before.
  std::optional<Direction> current_direction() const;
  // Codecs agreed for this m-line, in the order of the answer.
  std::vector<RtpCodec> negotiated_codecs() const;
  std::vector<HeaderExtension> negotiated_extensions() const;
  std::uint32_t local_ssrc() const;
  std::vector<std::uint32_t> remote_ssrcs() const;
  bool stopped() const;

  // Sending. Before DTLS is up these fail with not_connected.
  // An RTP packet as it stands (sequence number, timestamp, SSRC unchanged).
  std::expected<void, Error> send_rtp(std::span<const std::uint8_t> packet);
  // One whole encoded frame (Annex-B for H.264/H.265, one Opus frame), played
  // for `duration`; packetized for the payload type in use, the last
  // packet marked.
  // `orientation`, where the video-orientation extension was negotiated,
  // rides on the frame's last packet.
  std::expected<void, Error> send_sample(std::span<const std::uint8_t> frame, std::chrono::microseconds duration,
                                         std::optional<std::uint8_t> orientation = std::nullopt);
  // Switches sending to another negotiated payload type; no renegotiation.
  std::expected<void, Error> set_send_payload_type(std::uint8_t payload_type);
  std::optional<std::uint8_t> send_payload_type() const;
  // Leaves a gap of `count` sequence numbers before the next sample's packets.
  void skip_sequence_numbers(std::uint16_t count);

  // Receiving: each RTP packet after SRTP, in arrival order.
  void on_rtp(std::function<void(RtpPacket)> handler);
  TrackStats stats() const;
  // Asks the remote sender of this m-line for a keyframe.
  std::expected<void, Error> request_keyframe(KeyframeRequest kind = KeyframeRequest::pli);
  // NACK lists, keyframe requests, loss fractions and REMB about what this
  // side sends. NACKs are answered from the packet cache before this runs.
  void on_rtcp(std::function<void(RtcpFeedback)> handler);

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class PeerConnection {
 public:
  static std::expected<std::shared_ptr<PeerConnection>, Error> create(
      boost::asio::any_io_executor executor, Configuration configuration);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  std::expected<SessionDescription, Error> create_offer();
  std::expected<SessionDescription, Error> create_answer();
  std::expected<void, Error> set_local_description(const SessionDescription& description);
  std::expected<void, Error> set_remote_description(const SessionDescription& description);
  std::expected<void, Error> add_ice_candidate(const IceCandidateInit& candidate);
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;

  std::expected<std::shared_ptr<DataChannel>, Error> create_data_channel(std::string label,
                                                                        DataChannelInit init = {});
  std::expected<std::shared_ptr<Transceiver>, Error> add_transceiver(MediaKind kind,
                                                                     TransceiverInit init = {});
  std::vector<std::shared_ptr<Transceiver>> transceivers() const;

  SignalingState signaling_state() const;
  IceGatheringState ice_gathering_state() const;
  IceConnectionState ice_connection_state() const;
  PeerConnectionState connection_state() const;
  std::optional<CandidatePair> selected_candidate_pair() const;
  TransportStats transport_stats() const;

  // "sha-256 AB:CD:..." of this connection's certificate.
  std::string local_fingerprint() const;
  // Keying material of the DTLS session (RFC 5705); not_connected before the
  // handshake is done.
  std::expected<std::vector<std::uint8_t>, Error> export_keying_material(
      std::string_view label, std::optional<std::span<const std::uint8_t>> context,
      std::size_t length) const;
  // Opens a raw endpoint for datagrams whose first byte is `first_byte`.
  // Bytes the transport needs itself (STUN, DTLS, TURN, RTP/RTCP) are refused.
  std::expected<std::shared_ptr<MuxEndpoint>, Error> create_endpoint(
      std::uint8_t first_byte, std::size_t queue_capacity = 512);
  // Largest message the remote side accepts; none before it is known.
  std::optional<std::size_t> remote_max_message_size() const;

  void close();

  // Each new local candidate; std::nullopt marks the end of gathering.
  void on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler);
  void on_ice_gathering_state_change(std::function<void(IceGatheringState)> handler);
  void on_ice_connection_state_change(std::function<void(IceConnectionState)> handler);
  void on_connection_state_change(std::function<void(PeerConnectionState)> handler);
  void on_signaling_state_change(std::function<void(SignalingState)> handler);
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  void on_negotiation_needed(std::function<void()> handler);

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvenor::webrtc
