// The track side of a transceiver: what negotiation agreed for it, samples
// and packets out, packets in.
#include <algorithm>

#include <fmt/format.h>

#include "media_transport.h"
#include "peer_connection_impl.h"
#include "rtcp.h"
#include "rtp_packet.h"

namespace talvenor::webrtc {
namespace {

// Keeps packets under the path MTU with room for SRTP, extensions and
// IPv6/UDP headers.
constexpr std::size_t kMaxRtpPayload = 1180;

bool can_send(Direction d) { return d == Direction::sendrecv || d == Direction::sendonly; }

// The chosen payload type, else the first negotiated codec that samples can
// be packetized for: an answer may well put VP8 first.
const RtpCodec* sending_codec(const Transceiver::State& state) {
  const auto& codecs = state.negotiated_codecs;
  auto it = std::find_if(codecs.begin(), codecs.end(), [&](const RtpCodec& c) {
    return state.send_payload_type ? c.payload_type == *state.send_payload_type
                                   : detail::packetization_for(c).has_value();
  });
  // Falls back to the first codec even though it cannot be packetized, so that `send_sample` fails
  // with the packetization error. A chosen payload type that is no longer negotiated gets no such
  // fallback: the result is null. The pointer refers into `state`, so it holds only while the
  // caller keeps `state.mu`.
  if (it == codecs.end() && !state.send_payload_type && !codecs.empty()) it = codecs.begin();
  return it == codecs.end() ? nullptr : &*it;
}

}  // namespace

MediaKind Transceiver::kind() const { return state_->kind; }
std::optional<std::string> Transceiver::mid() const {
  std::lock_guard lock(state_->mu);
  return state_->mid;
}
Direction Transceiver::direction() const {
  std::lock_guard lock(state_->mu);
  return state_->direction;
}
void Transceiver::set_direction(Direction direction) {
  auto owner = state_->owner.lock();
  // Without a connection there is nothing to renegotiate, so the direction is just stored.
  if (!owner) {
    std::lock_guard lock(state_->mu);
    state_->direction = direction;
    return;
  }
  // The connection's mutex is taken first and the track's inside it; code that needs both must
  // keep this order or risk a deadlock. The track's is released again before negotiation is
  // raised.
  std::lock_guard lock(owner->mu);
  {
    std::lock_guard tlock(state_->mu);
    // Setting the same direction again, or any direction on a stopped transceiver, raises no
    // negotiation.
    if (state_->direction == direction || state_->stopped) return;
    state_->direction = direction;
  }
  if (!owner->closed) owner->raise_negotiation_needed_locked();
}
std::optional<Direction> Transceiver::current_direction() const {
  std::lock_guard lock(state_->mu);
  return state_->current_direction;
}
std::vector<RtpCodec> Transceiver::negotiated_codecs() const {
  std::lock_guard lock(state_->mu);
  return state_->negotiated_codecs;
}
std::vector<HeaderExtension> Transceiver::negotiated_extensions() const {
  std::lock_guard lock(state_->mu);
  return state_->negotiated_extensions;
}
std::uint32_t Transceiver::local_ssrc() const { return state_->ssrc; }
std::vector<std::uint32_t> Transceiver::remote_ssrcs() const {
  std::lock_guard lock(state_->mu);
  return state_->remote_ssrcs;
}
bool Transceiver::stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

std::expected<void, Error> Transceiver::send_rtp(std::span<const std::uint8_t> packet) {
  std::shared_ptr<detail::MediaTransport> media;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return std::unexpected(Error{ErrorCode::closed, "transceiver stopped"});
    // The weak pointer is locked into a local one, which keeps the transport alive through the
    // send without holding the track's mutex.
    media = state_->media.lock();
  }
  if (!media) return std::unexpected(Error{ErrorCode::closed, "connection closed"});
  auto header = detail::parse_rtp(packet);
  if (!header) return std::unexpected(header.error());
  auto sent = media->send_rtp(packet);
  // A packet that failed to go out is neither cached for NACKs nor counted.
  if (!sent) return sent;
  std::lock_guard lock(state_->mu);
  detail::MediaTransport::remember(*state_, packet);
  ++state_->stats.packets_sent;
  // Only the payload counts here, not the RTP header or what SRTP adds; `send_sample` counts the
  // same way.
  state_->stats.bytes_sent += header->payload_size;
  return {};
}

// Works in three steps: under the lock it packetizes the frame and reserves a timestamp and a run
// of sequence numbers; without the lock it builds the packets; then it caches and counts them
// under the lock again and hands them on. Reserving the whole run at once keeps concurrent calls
// from using the same numbers.
std::expected<void, Error> Transceiver::send_sample(std::span<const std::uint8_t> frame,
                                                    std::chrono::microseconds duration,
                                                    std::optional<std::uint8_t> orientation) {
  if (duration.count() < 0) return std::unexpected(Error{ErrorCode::invalid_argument, "negative duration"});
  std::shared_ptr<detail::MediaTransport> media;
  RtpCodec codec;
  std::uint32_t ssrc = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t first_sequence = 0;
  std::vector<std::vector<std::uint8_t>> payloads;
  // Zero means that the extension was not negotiated, and it is then left out of the packets.
  int orientation_id = 0;
  int transport_id = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return std::unexpected(Error{ErrorCode::closed, "transceiver stopped"});
    if (!state_->current_direction || !can_send(*state_->current_direction)) {
      return std::unexpected(Error{ErrorCode::invalid_state, "the transceiver does not send"});
    }
    media = state_->media.lock();
    if (!media) return std::unexpected(Error{ErrorCode::closed, "connection closed"});
    if (state_->negotiated_codecs.empty()) {
      return std::unexpected(Error{ErrorCode::invalid_state, "no codec negotiated"});
    }
    const RtpCodec* chosen = sending_codec(*state_);
    // The codec is copied because it is still needed after the lock is released, when a new
    // negotiation may replace the list.
    codec = chosen ? *chosen : state_->negotiated_codecs.front();
    auto kind = detail::packetization_for(codec);
    if (!kind) return std::unexpected(kind.error());
    auto packetized = detail::packetize(*kind, frame, kMaxRtpPayload);
    if (!packetized) return std::unexpected(packetized.error());
    payloads = std::move(*packetized);
    ssrc = state_->ssrc;
    for (const auto& e : state_->negotiated_extensions) {
      if (e.uri == detail::kVideoOrientationUri) orientation_id = e.id;
      if (e.uri == detail::kTransportWideCcUri) transport_id = e.id;
    }
    // The timestamp follows the sum of the durations so that rounding does not drift.
    timestamp = state_->timestamp_base +
                static_cast<std::uint32_t>(state_->sample_time_us * codec.clock_rate / 1'000'000);
    // Advanced after the timestamp is taken, so a sample is stamped with its start. With frames of
    // 33'333 us at 90 kHz the offsets run 0, 2999, 5999, 8999; adding a truncated 2999 each time
    // would reach only 8997.
    state_->sample_time_us += static_cast<std::uint64_t>(duration.count());
    first_sequence = state_->next_sequence;
    // Sequence numbers wrap at 16 bits: five payloads from 65534 take 65534, 65535, 0, 1 and 2,
    // and leave 3 as the next.
    state_->next_sequence = static_cast<std::uint16_t>(state_->next_sequence + payloads.size());
  }
  // A sample refused here has already used its duration and sequence numbers, so the next one
  // continues after them.
  if (!media->started()) return std::unexpected(Error{ErrorCode::not_connected, "SRTP is not keyed yet"});
  std::uint64_t bytes = 0;
  std::vector<std::vector<std::uint8_t>> packets;
  packets.reserve(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const bool last = i + 1 == payloads.size();
    std::vector<detail::ExtensionElement> extensions;
    if (transport_id != 0) {
      // This number comes from one counter for the whole connection, unlike the RTP sequence
      // number, which belongs to the track.
      const std::uint16_t t = media->next_transport_sequence();
      // High byte first, the order in which `read_extensions` puts it together: 300 is sent as 1,
      // 44.
      extensions.push_back({transport_id, {static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)}});
    }
    // The orientation is attached once per frame, on its last packet.
    if (orientation_id != 0 && orientation && last) extensions.push_back({orientation_id, {*orientation}});
    packets.push_back(detail::build_rtp(codec.payload_type, last, static_cast<std::uint16_t>(first_sequence + i),
                                        timestamp, ssrc, payloads[i], extensions));
    bytes += payloads[i].size();
  }
  {
    // Cached before they leave, so that a NACK finds even a packet the
    // pacer still holds.
    std::lock_guard lock(state_->mu);
    for (const auto& p : packets) detail::MediaTransport::remember(*state_, p);
    // Counted at hand-over: a packet that the pacer or the socket later loses stays in these
    // totals, and the caller still gets success.
    state_->stats.packets_sent += payloads.size();
    state_->stats.bytes_sent += bytes;
  }
  media->send_sample_packets(std::move(packets));
  return {};
}

std::expected<void, Error> Transceiver::set_send_payload_type(std::uint8_t payload_type) {
  std::lock_guard lock(state_->mu);
  for (const auto& c : state_->negotiated_codecs) {
    if (c.payload_type != payload_type) continue;
    // Refusing a codec that has no packetization here keeps the earlier choice in force.
    if (auto kind = detail::packetization_for(c); !kind) return std::unexpected(kind.error());
    state_->send_payload_type = payload_type;
    return {};
  }
  return std::unexpected(
      Error{ErrorCode::invalid_argument, fmt::format("payload type {} was not negotiated", payload_type)});
}

std::optional<std::uint8_t> Transceiver::send_payload_type() const {
  std::lock_guard lock(state_->mu);
  if (const RtpCodec* c = sending_codec(*state_)) return c->payload_type;
  // Reached when no negotiated codec matches: the result is the stored choice, or empty if none
  // was made.
  return state_->send_payload_type;
}

void Transceiver::skip_sequence_numbers(std::uint16_t count) {
  std::lock_guard lock(state_->mu);
  // Leaves a gap of `count` numbers before the next sample, wrapping at 16 bits: 65530 plus 10
  // gives 4.
  state_->next_sequence = static_cast<std::uint16_t>(state_->next_sequence + count);
}

void Transceiver::on_rtp(std::function<void(RtpPacket)> handler) {
  // The handler is read again for each packet when its task runs, so a new one also gets packets
  // that are already queued.
  std::lock_guard lock(state_->mu);
  state_->on_rtp = std::move(handler);
}

TrackStats Transceiver::stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

std::expected<void, Error> Transceiver::request_keyframe(KeyframeRequest kind) {
  std::shared_ptr<detail::MediaTransport> media;
  std::vector<std::uint8_t> packet;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return std::unexpected(Error{ErrorCode::closed, "transceiver stopped"});
    media = state_->media.lock();
    if (!media) return std::unexpected(Error{ErrorCode::closed, "connection closed"});
    // The stream actually being received comes first; the first signalled SSRC serves until a
    // packet has arrived. Zero counts as no stream known.
    std::uint32_t remote = state_->received.ssrc();
    if (remote == 0 && !state_->remote_ssrcs.empty()) remote = state_->remote_ssrcs.front();
    if (remote == 0) return std::unexpected(Error{ErrorCode::invalid_state, "no remote stream to ask"});
    // Only a FIR advances `fir_sequence`, since just one branch is evaluated. The far side uses
    // that number to tell a new request from a repeat.
    packet = kind == KeyframeRequest::pli ? detail::rtcp::build_pli(state_->ssrc, remote)
                                          : detail::rtcp::build_fir(state_->ssrc, remote, state_->fir_sequence++);
  }
  return media->send_rtcp(packet);
}

void Transceiver::on_rtcp(std::function<void(RtcpFeedback)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_rtcp = std::move(handler);
}

}  // namespace talvenor::webrtc
