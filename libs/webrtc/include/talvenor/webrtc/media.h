// Values of the media API: received RTP packets and track statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace talvenor::webrtc {

// One RTP packet after SRTP, as it arrived.
struct RtpPacket {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint8_t> payload;  // without header, extensions and padding
  // Header extensions, when negotiated and present.
  std::optional<std::uint8_t> orientation;          // urn:3gpp:video-orientation byte
  std::optional<std::uint16_t> transport_sequence;  // transport-wide sequence number
};

struct TrackStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;        // RTP payload bytes
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;    // RTP payload bytes
  std::uint64_t packets_rejected = 0;  // failed SRTP authentication or did not parse
  std::uint64_t packets_lost = 0;      // sequence numbers skipped on receipt
  std::uint64_t nacks_sent = 0;        // sequence numbers asked for again
  std::uint64_t packets_resent = 0;    // answered from the packet cache
  std::uint64_t keyframe_requests_received = 0;  // PLI and FIR
  std::uint8_t remote_fraction_lost = 0;         // of 256, from the last report about this sender
  std::optional<double> round_trip_time_ms;      // from the remote's report blocks (RFC 3550 LSR/DLSR)
  std::uint64_t remb_sent = 0;                   // bits per second in the last REMB sent about the remote stream
  std::int64_t remote_packets_lost = 0;          // cumulative, from the last report about this sender
};

// The one transport that BUNDLE puts every m-line and the data channels on.
struct TransportStats {
  // Datagrams on the selected candidate pair, with DTLS and SRTP overhead;
  // STUN connectivity checks are libnice's own and not counted.
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t send_failures = 0;  // datagrams the socket refused
  std::uint64_t rtp_packets_sent = 0;       // resends included
  std::uint64_t rtp_packets_received = 0;   // authenticated and handed to a track
  std::uint64_t rtcp_packets_sent = 0;      // compound packets
  std::uint64_t rtcp_packets_received = 0;
  std::uint64_t media_packets_dropped = 0;  // failed SRTP, did not parse or no track took them
  std::uint64_t packets_lost = 0;           // sequence numbers skipped on receipt, all tracks
  std::int64_t remote_packets_lost = 0;     // the remote's cumulative counts about our tracks, summed
  // Of the latest report block that answered one of our sender reports.
  std::optional<double> round_trip_time_ms;
};

enum class KeyframeRequest { pli, fir };

// One packet of a transport-wide feedback message.
struct TransportPacketStatus {
  std::uint16_t sequence = 0;            // transport-wide sequence number
  std::optional<std::int64_t> arrival_us;  // none: not received; else after the message's reference time
};

// RTCP that the remote sent about this side's outgoing stream.
struct RtcpFeedback {
  enum class Kind { nack, pli, fir, receiver_report, remb, transport_cc };
  Kind kind = Kind::nack;
  std::vector<std::uint16_t> lost;  // nack: the sequence numbers asked for
  std::uint8_t fraction_lost = 0;   // receiver_report: of 256
  std::int32_t cumulative_lost = 0; // receiver_report
  std::uint64_t bitrate = 0;        // remb: bits per second
  std::vector<TransportPacketStatus> transport;  // transport_cc
  std::int64_t reference_time_us = 0;            // transport_cc: the receiver's clock
};

}  // namespace talvenor::webrtc
