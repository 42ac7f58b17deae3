// RTCP packets (RFC 3550, RFC 4585, RFC 5104): parsing of compound packets
// and the builders for the feedback this stack sends.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "talvenor/webrtc/error.h"
#include "talvenor/webrtc/media.h"
#include "transport_feedback.h"

namespace talvenor::webrtc::detail::rtcp {

struct ReportBlock {
  std::uint32_t ssrc = 0;  // the source this block reports on
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
};

struct Parsed {
  enum class Type { sender_report, receiver_report, nack, pli, fir, remb, transport_feedback, other };
  Type type = Type::other;
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;          // feedback: the stream it is about
  std::vector<std::uint16_t> lost;       // nack
  std::vector<ReportBlock> reports;      // sender and receiver reports
  std::uint64_t ntp_time = 0;            // sender report
  std::uint64_t remb_bitrate = 0;        // remb
  std::vector<std::uint32_t> remb_ssrcs; // remb
  TransportFeedback transport;           // transport_feedback
};

// Every packet of a compound RTCP datagram; a malformed one fails the whole datagram.
std::expected<std::vector<Parsed>, Error> parse(std::span<const std::uint8_t> datagram);

std::vector<std::uint8_t> build_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);
std::vector<std::uint8_t> build_fir(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t sequence);
// Generic NACKs; the list is packed into PID/BLP pairs.
std::vector<std::uint8_t> build_nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                     std::span<const std::uint16_t> lost);
std::vector<std::uint8_t> build_sender_report(std::uint32_t ssrc, std::uint64_t ntp_time, std::uint32_t rtp_time,
                                             std::uint32_t packets, std::uint32_t octets,
                                             std::span<const ReportBlock> blocks);
// REMB (draft-alvestrand-rmcat-remb): the bitrate the receiver estimates for these streams.
std::vector<std::uint8_t> build_remb(std::uint32_t sender_ssrc, std::uint64_t bitrate,
                                     std::span<const std::uint32_t> media_ssrcs);
std::vector<std::uint8_t> build_receiver_report(std::uint32_t sender_ssrc, std::span<const ReportBlock> blocks);

}  // namespace talvenor::webrtc::detail::rtcp
