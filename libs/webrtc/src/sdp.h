// SDP (RFC 8866) as WebRTC uses it (RFC 8829): a line-level model that keeps
// what it does not know, and a reading of the parts a peer connection needs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/webrtc/error.h"
#include "talvenor/webrtc/types.h"

namespace talvenor::webrtc::detail::sdp {

// An attribute of the data section that no standard defines: the largest
// SCTP packet its end takes in one DTLS record. A peer that does not know it
// ignores it, as any unknown attribute, and is sent packets of the default
// size: Chromium, for one, takes none larger.
inline constexpr std::string_view kMaxSctpPacketAttribute = "x-max-sctp-packet";

struct Attribute {
  std::string name;
  std::optional<std::string> value;  // none for property attributes ("a=rtcp-mux")
};

struct Media {
  std::string kind;      // "audio", "video", "application"
  std::uint16_t port = 9;
  std::string protocol;  // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  std::vector<std::string> formats;
  std::vector<std::string> lines;  // c=, b=, ... in order, without attributes
  std::vector<Attribute> attributes;

  std::optional<std::string_view> attribute(std::string_view name) const;
  std::vector<std::string_view> attributes_named(std::string_view name) const;
  bool has(std::string_view name) const;
};

struct Session {
  std::vector<std::string> lines;  // v=, o=, s=, t=, ... in order
  std::vector<Attribute> attributes;
  std::vector<Media> media;

  std::optional<std::string_view> attribute(std::string_view name) const;
  std::vector<std::string_view> attributes_named(std::string_view name) const;
};

std::expected<Session, Error> parse(std::string_view text);
std::string serialize(const Session& session);

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // "AB:CD:..."
};

// One m-line as the peer connection reads it; session-level ICE and DTLS
// attributes are already folded in.
struct MediaInfo {
  std::string kind;
  std::string protocol;
  std::string mid;
  bool rejected = false;  // port 0
  std::string ice_ufrag;
  std::string ice_pwd;
  std::optional<Fingerprint> fingerprint;
  std::string setup;  // "actpass", "active", "passive", or empty
  bool end_of_candidates = false;
  std::vector<std::string> candidates;  // "candidate:..."
  // RTP sections.
  Direction direction = Direction::sendrecv;
  bool rtcp_mux = false;
  std::vector<RtpCodec> codecs;
  std::vector<HeaderExtension> extensions;
  std::vector<std::uint32_t> ssrcs;
  std::string msid;
  // The data section.
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::size_t> max_message_size;
  // The largest SCTP packet the peer takes in one DTLS record, where it says.
  std::optional<std::size_t> max_sctp_packet;

  bool is_rtp() const;
  bool is_data() const;
};

struct DescriptionInfo {
  std::vector<std::string> bundle;  // mids of the first BUNDLE group
  bool ice_lite = false;
  std::vector<MediaInfo> media;
};

// Checks what a peer connection needs (mids, ICE credentials, fingerprints,
// rtcp-mux on bundled RTP sections) and reads it out.
std::expected<DescriptionInfo, Error> interpret(const Session& session);

// What this side writes for one m-line.
struct LocalMedia {
  std::string kind;
  std::string mid;
  bool rejected = false;
  std::string protocol;  // for rejected sections, the remote's
  Direction direction = Direction::sendrecv;
  std::vector<RtpCodec> codecs;
  std::vector<HeaderExtension> extensions;
  std::uint32_t ssrc = 0;  // 0: none (not sending)
  std::string cname;
  std::string stream_id;
  std::string track_id;
  std::uint16_t sctp_port = 5000;
  std::size_t max_message_size = 0;
  std::size_t max_sctp_packet = 0;  // 0: not said
  std::vector<std::string> rejected_formats;  // formats kept on a port-0 line
};

struct LocalDescription {
  std::uint64_t session_id = 0;
  std::uint64_t version = 1;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_sha256;
  std::string setup;
  std::vector<LocalMedia> media;
  std::vector<std::string> candidates;  // written into every bundled section
  bool end_of_candidates = false;
};

std::string build(const LocalDescription& description);

// Whether two codec entries describe the same format (payload types may
// differ): name, clock rate, channels and the format parameters that change
// the bitstream (H.264 packetization mode and profile, VP9/AV1 profile).
bool same_format(const RtpCodec& a, const RtpCodec& b);

}  // namespace talvenor::webrtc::detail::sdp
