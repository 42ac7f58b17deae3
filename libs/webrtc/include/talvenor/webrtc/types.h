// Plain values of the peer-connection API: configuration, states, session
// descriptions and ICE candidates.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/rt/fwd.h"
#include "talvenor/webrtc/error.h"

namespace talvenor::webrtc {

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp"
  std::string username;
  std::string credential;
};

// One local address that ICE could gather on.
struct LocalAddress {
  std::string interface_name;
  std::string address;  // numeric form, "192.168.1.4" or "fe80::1"
  bool ipv6 = false;
  bool loopback = false;
};

// Decides whether ICE may gather on a local address; true keeps it.
using AddressFilter = std::function<bool(const LocalAddress&)>;

enum class MediaKind { audio, video };
enum class Direction { sendrecv, sendonly, recvonly, inactive };
std::string_view direction_name(Direction direction);

// One entry of a payload-type table, as it stands in the SDP.
struct RtpCodec {
  std::uint8_t payload_type = 0;
  std::string name;            // "opus", "H264"
  std::uint32_t clock_rate = 0;
  std::uint8_t channels = 0;   // 0: not written (video, mono audio codecs)
  std::string fmtp;            // "a=fmtp" parameters, empty for none
  std::vector<std::string> rtcp_feedback;  // "nack", "nack pli", "ccm fir", "goog-remb"

  bool operator==(const RtpCodec&) const = default;
};

struct HeaderExtension {
  int id = 0;
  std::string uri;
  bool operator==(const HeaderExtension&) const = default;
};

// Asking again for RTP packets that did not arrive.
struct NackGeneratorOptions {
  // Between two requests for a packet that is still missing.
  std::chrono::milliseconds interval{20};
  // The newest missing sequence numbers are left for a round: they may only
  // be reordered.
  std::uint16_t skip_last_n = 0;
};

// Spreading the RTP packets of large frames over time (see Configuration).
struct PacingOptions {
  // Sent at once when the pacer has been idle: a frame this size leaves in
  // one go, well inside default socket buffers.
  std::size_t burst_bytes = 40 * 1024;
  // The lowest sending rate of a backlog.
  std::uint64_t min_rate_bps = 40'000'000;
  // The rate rises so that nothing queued waits longer than this.
  std::chrono::milliseconds max_queue_delay{30};
};

struct Configuration {
  std::vector<IceServer> ice_servers;
  AddressFilter address_filter;  // empty: every address passes
  bool ipv4_only = false;        // gather on IPv4 addresses only
  bool include_loopback = false; // also gather on loopback addresses
  // Largest message this side accepts, announced as a=max-message-size.
  std::size_t max_message_size = 4 * 1024 * 1024;
  std::uint16_t sctp_port = 5000;
  // Bytes a data channel may hold queued before send() refuses more.
  std::size_t data_channel_send_limit = 16 * 1024 * 1024;
  // Payload-type tables and header extensions that media m-lines offer and
  // that remote media m-lines are matched against.
  std::vector<RtpCodec> audio_codecs;
  std::vector<RtpCodec> video_codecs;
  std::vector<HeaderExtension> audio_extensions;
  std::vector<HeaderExtension> video_extensions;
  // RTCP processing. None: missing packets are not asked for.
  std::optional<NackGeneratorOptions> nack_generator = NackGeneratorOptions{};
  // Resends packets the remote reports missing from the sent-packet cache.
  bool nack_responder = true;
  // Transport-wide congestion feedback for received packets that carry the
  // negotiated transport-wide sequence number.
  bool transport_cc_feedback = true;
  // Paces the packets of sent samples; none: every sample leaves as one
  // burst. Resends and RTCP are never held back.
  std::optional<PacingOptions> pacing = PacingOptions{};
  // Time of the media layer's timers (reports, NACKs, feedback); none:
  // rt::default_clock(). It must outlive the connection.
  rt::Clock* clock = nullptr;
  // Once connected, nothing received for this long makes the connection
  // "disconnected" until packets come again; the agent's consent expiry
  // (about 10 s after the last answer) still makes it "failed". None: only
  // that expiry is seen. This side's data channels then send heartbeats
  // often enough that a quiet peer does not look lost.
  std::optional<std::chrono::milliseconds> disconnected_after;
  // Once connected, nothing received for this long makes the connection
  // "failed", in place of the agent's consent expiry, which fails a link
  // that was cut for a few seconds and never lets it come back. Its data
  // channels then send heartbeats as with disconnected_after. None: the
  // agent's expiry.
  std::optional<std::chrono::milliseconds> quiet_limit;
};

enum class SdpType { offer, answer };
std::string_view sdp_type_name(SdpType type);
std::expected<SdpType, Error> parse_sdp_type(std::string_view text);

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;
};

// The candidate-init dictionary that crosses signaling.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." without "a="
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  bool operator==(const IceCandidateInit&) const = default;
};

// JSON text with the keys candidate, sdpMid, sdpMLineIndex, usernameFragment in this order.
std::string candidate_to_json(const IceCandidateInit& candidate);
std::expected<IceCandidateInit, Error> candidate_from_json(std::string_view json);

enum class SignalingState { stable, have_local_offer, have_remote_offer, closed };
enum class IceGatheringState { new_, gathering, complete };
enum class IceConnectionState { new_, checking, connected, completed, failed, disconnected, closed };
enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };

// Lower-case names of the WebRTC standard ("new", "connecting", ...).
std::string_view state_name(SignalingState state);
std::string_view state_name(IceGatheringState state);
std::string_view state_name(IceConnectionState state);
std::string_view state_name(PeerConnectionState state);

struct CandidateInfo {
  std::string address;
  std::uint16_t port = 0;
  std::string type;       // "host", "srflx", "prflx", "relay"
  std::string candidate;  // the candidate line
};

struct CandidatePair {
  CandidateInfo local;
  CandidateInfo remote;
};

}  // namespace talvenor::webrtc
