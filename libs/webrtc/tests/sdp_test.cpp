// SDP reading and writing, the DCEP messages and the candidate JSON: what a
// peer sends us and what we send must survive the other side's parser.
#include <gtest/gtest.h>

#include "dcep.h"
#include "demux.h"
#include "ice_transport.h"
#include "sdp.h"

namespace talvenor::webrtc::detail {
namespace {

// Trimmed from an offer a browser makes for one data channel.
const std::string kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Zx9y\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 AA:BB:CC\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=extmap:3/sendonly urn:3gpp:video-orientation\r\n"
    "a=sendonly\r\n"
    "a=msid:s1 t1\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:* nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:97 opus/48000/2\r\n"
    "a=ssrc:1111 cname:x\r\n"
    "a=ssrc:1111 msid:s1 t1\r\n"
    "a=ssrc:2222 cname:x\r\n"
    "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0\r\n"
    "a=end-of-candidates\r\n";

// Reading happens in two stages: `parse` keeps the lines as they came, and `interpret` turns them
// into typed fields per m-section. The video section of this offer carries no ICE credentials,
// fingerprint or setup of its own, and `interpret` still accepts it.
TEST(Sdp, ReadsWhatABrowserOffers) {
  auto session = sdp::parse(kBrowserOffer);
  ASSERT_TRUE(session) << session.error().message;
  // Compared byte for byte and before `interpret` runs, so line order and CRLF endings are covered
  // as well.
  EXPECT_EQ(sdp::serialize(*session), kBrowserOffer) << "unknown lines survive a round trip";
  auto info = sdp::interpret(*session);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->bundle, (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(info->media.size(), 2u);
  const auto& data = info->media[0];
  EXPECT_TRUE(data.is_data());
  EXPECT_EQ(data.sctp_port, 5000);
  EXPECT_EQ(data.max_message_size, 262144u);
  EXPECT_EQ(data.setup, "actpass");
  EXPECT_EQ(data.fingerprint->algorithm, "sha-256");
  const auto& video = info->media[1];
  EXPECT_TRUE(video.is_rtp());
  EXPECT_EQ(video.direction, Direction::sendonly);
  EXPECT_TRUE(video.rtcp_mux);
  // The m-line's format list "96 97 0" sets the number and order of the codecs; only two of the
  // three have an rtpmap line.
  ASSERT_EQ(video.codecs.size(), 3u);
  // "nack" comes from the wildcard line `a=rtcp-fb:*` and "nack pli" from the line for 96; both
  // end up in the one codec's list.
  EXPECT_EQ(video.codecs[0].rtcp_feedback, (std::vector<std::string>{"nack", "nack pli"}));
  EXPECT_EQ(video.codecs[1].channels, 2);
  EXPECT_EQ(video.codecs[2].name, "PCMU") << "static payload type without rtpmap";
  // The offer writes the id as "3/sendonly": the direction suffix must be cut off before the id is
  // read as a number.
  EXPECT_EQ(video.extensions, (std::vector<HeaderExtension>{{3, "urn:3gpp:video-orientation"}}));
  // 1111 stands on two `a=ssrc` lines, cname and msid, but is listed once, in order of first
  // appearance.
  EXPECT_EQ(video.ssrcs, (std::vector<std::uint32_t>{1111, 2222}));
  // The "a=" prefix is dropped and the rest is kept verbatim; the end-of-candidates line sets its
  // own flag and is no entry here.
  EXPECT_EQ(video.candidates, (std::vector<std::string>{"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0"}));
  EXPECT_TRUE(video.end_of_candidates);
}

// Both orders are tried: with sha-1 first, taking the first line would fail, and with it last,
// letting later lines overwrite would. The second text also spells SHA-1 in capitals, which must
// not make it win.
TEST(Sdp, OfSeveralFingerprintsTheStrongestHashIsChecked) {
  // `text` is taken by value, so the shared offer stays unchanged. If `from` is not found,
  // `replace` gets npos and throws, so an outdated pattern cannot pass unnoticed.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  for (const auto& fingerprints : {std::string("a=fingerprint:sha-1 11:22\r\na=fingerprint:sha-256 AA:BB:CC\r\n"),
                                   std::string("a=fingerprint:sha-256 AA:BB:CC\r\na=fingerprint:SHA-1 11:22\r\n")}) {
    auto session = sdp::parse(replace(kBrowserOffer, "a=fingerprint:sha-256 AA:BB:CC\r\n", fingerprints));
    ASSERT_TRUE(session);
    auto info = sdp::interpret(*session);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->media[0].fingerprint->algorithm, "sha-256") << fingerprints;
    EXPECT_EQ(info->media[0].fingerprint->value, "AA:BB:CC");
  }
}

TEST(Sdp, RefusesDescriptionsAPeerConnectionCannotUse) {
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    // Names the pattern that no longer matches before `replace` throws on npos; without it the
    // failure would not say which case went stale.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
  };
  // The first four texts are written by hand; each of the others makes one edit to an offer that
  // is otherwise accepted, so the edit is what causes the refusal. Ice-pwd and the fingerprint
  // occur once in the offer, so removing either leaves the whole description without it. Port
  // 99999 exceeds 65535 and payload type 200 exceeds 127. Type 97 needs its rtpmap because it is
  // dynamic, whereas 0 has a static meaning.
  std::vector<Case> cases = {
      {"empty", ""},
      {"no version first", "s=-\r\nv=0\r\n"},
      {"malformed line", "v=0\r\nthis is not sdp\r\n"},
      {"short m-line", "v=0\r\nm=audio 9\r\n"},
      {"bad port", replace(kBrowserOffer, "m=application 9 ", "m=application 99999 ")},
      {"missing mid", replace(kBrowserOffer, "a=mid:1\r\n", "")},
      {"duplicate mid", replace(kBrowserOffer, "a=mid:1\r\n", "a=mid:0\r\n")},
      {"no credentials", replace(kBrowserOffer, "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n", "")},
      {"no fingerprint", replace(kBrowserOffer, "a=fingerprint:sha-256 AA:BB:CC\r\n", "")},
      {"bad setup", replace(kBrowserOffer, "a=setup:actpass", "a=setup:both")},
      {"bundle names unknown mid", replace(kBrowserOffer, "BUNDLE 0 1", "BUNDLE 0 7")},
      {"payload type out of range", replace(kBrowserOffer, "96 97 0", "96 97 200")},
      {"dynamic type without rtpmap", replace(kBrowserOffer, "a=rtpmap:97 opus/48000/2\r\n", "")},
      {"bad rtpmap", replace(kBrowserOffer, "opus/48000/2", "opus")},
      {"bad sctp port", replace(kBrowserOffer, "a=sctp-port:5000", "a=sctp-port:x")},
      {"bad max-message-size", replace(kBrowserOffer, "max-message-size:262144", "max-message-size:-1")},
  };
  for (const auto& c : cases) {
    auto session = sdp::parse(c.text);
    // Either stage may refuse, and the error is taken from whichever did. A check can therefore
    // move between `parse` and `interpret` without changing this test, as long as the code stays
    // `invalid_sdp`.
    std::optional<Error> error;
    if (!session) {
      error = session.error();
    } else if (auto info = sdp::interpret(*session); !info) {
      error = info.error();
    }
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code, ErrorCode::invalid_sdp) << c.name;
  }
}

TEST(Sdp, WritesWhatItReadsBack) {
  sdp::LocalDescription d;
  d.session_id = 42;
  d.version = 3;
  d.ice_ufrag = "uf12";
  d.ice_pwd = "pw34pw34pw34pw34pw34pw34";
  d.fingerprint_sha256 = "01:02";
  d.setup = "actpass";
  sdp::LocalMedia data;
  data.kind = "application";
  data.mid = "0";
  data.max_message_size = 1 << 20;
  sdp::LocalMedia video;
  video.kind = "video";
  video.mid = "1";
  video.direction = Direction::sendonly;
  // The second codec has no fmtp, so the comparison below also covers a codec for which there are
  // no parameters to read back.
  video.codecs = {{121, "H264", 90000, 0, "packetization-mode=1;profile-level-id=640033", {"nack", "nack pli"}},
                  {126, "H265", 90000, 0, "", {"goog-remb"}}};
  video.extensions = {{1, "urn:3gpp:video-orientation"}};
  video.ssrc = 77;
  video.cname = "c";
  video.stream_id = "talvenor";
  video.track_id = "video";
  // An m-section cannot simply be left out, since answers match offers by position. It is written
  // with port 0, and as an m-line needs at least one format, `rejected_formats` supplies it in
  // place of codecs.
  sdp::LocalMedia rejected;
  rejected.kind = "audio";
  rejected.mid = "2";
  rejected.rejected = true;
  rejected.protocol = "UDP/TLS/RTP/SAVPF";
  rejected.rejected_formats = {"111"};
  d.media = {data, video, rejected};
  d.candidates = {"candidate:1 1 UDP 1 127.0.0.1 9 typ host"};

  auto text = sdp::build(d);
  EXPECT_NE(text.find("a=group:BUNDLE 0 1\r\n"), std::string::npos) << "rejected m-lines leave the bundle";
  EXPECT_NE(text.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
  auto info = sdp::interpret(sdp::parse(text).value());
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_EQ(info->media.size(), 3u);
  EXPECT_EQ(info->media[0].max_message_size, 1u << 20);
  EXPECT_EQ(info->media[1].codecs, video.codecs);
  EXPECT_EQ(info->media[1].extensions, video.extensions);
  EXPECT_EQ(info->media[1].direction, Direction::sendonly);
  EXPECT_EQ(info->media[1].ssrcs, std::vector<std::uint32_t>{77});
  // The stream id and the track id are joined by one space in msid.
  EXPECT_EQ(info->media[1].msid, "talvenor video");
  // Candidates are set once on the description, not per medium, and must show up in the video
  // section.
  EXPECT_EQ(info->media[1].candidates, d.candidates);
  EXPECT_TRUE(info->media[2].rejected);
}

// The payload type differs in every pair here, as each side numbers its own formats, so it must
// not take part in the match.
TEST(Sdp, CodecMatchingLooksAtTheParametersThatChangeTheBitstream) {
  RtpCodec h264_cb{102, "H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}};
  struct Case {
    RtpCodec other;
    bool same;
  };
  // The last byte of profile-level-id is the level (0x1f against 0x34 in the first case) and is
  // ignored; the two before it are the profile and its constraint flags, so 42e0 matches neither
  // 4200 nor 6400. The first case also changes the case of the name and the hex digits and swaps
  // the parameters, none of which may matter.
  std::vector<Case> cases = {
      {{96, "h264", 90000, 0, "profile-level-id=42E034;packetization-mode=1", {}}, true},  // level differs
      {{96, "H264", 90000, 0, "packetization-mode=0;profile-level-id=42e01f", {}}, false},
      {{96, "H264", 90000, 0, "packetization-mode=1;profile-level-id=42001f", {}}, false},
      {{96, "H264", 90000, 0, "packetization-mode=1;profile-level-id=640033", {}}, false},
      {{96, "VP8", 90000, 0, "", {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp::same_format(h264_cb, c.other), c.same) << c.other.fmtp;
  // minptime is only a preference of the receiver, so its absence on one side does not split the
  // format; the channel count and the VP9 profile below do.
  EXPECT_TRUE(sdp::same_format({111, "opus", 48000, 2, "minptime=10", {}}, {109, "OPUS", 48000, 2, "", {}}));
  EXPECT_FALSE(sdp::same_format({111, "opus", 48000, 2, "", {}}, {109, "opus", 48000, 1, "", {}}));
  EXPECT_FALSE(sdp::same_format({98, "VP9", 90000, 0, "profile-id=0", {}}, {100, "VP9", 90000, 0, "profile-id=1", {}}));
}

TEST(Dcep, OpenRoundTripsAndBadMessagesAreRefused) {
  DataChannelInit init;
  init.ordered = false;
  // Zero is a real setting, "never retransmit", and differs from unset. Testing the number instead
  // of the optional would open a fully reliable channel.
  init.max_retransmits = 0;
  init.protocol = "proto";
  auto open = dcep::open_for("vpn", init);
  auto bytes = dcep::encode(open);
  EXPECT_EQ(bytes[0], dcep::kMessageOpen);
  EXPECT_EQ(bytes[1], dcep::kPartialRexmit | dcep::kUnorderedFlag);
  auto back = dcep::decode_open(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->label, "vpn");
  EXPECT_EQ(back->protocol, "proto");
  auto again = dcep::init_for(*back);
  EXPECT_FALSE(again.ordered);
  EXPECT_EQ(again.max_retransmits, 0);
  // DCEP has a single reliability parameter whose meaning depends on the channel type, so decoding
  // must fill in one of the two limits and leave the other unset.
  EXPECT_FALSE(again.max_packet_life_time);

  DataChannelInit timed;
  // Comes to 4464, which fits the 16 bits of the field.
  timed.max_packet_life_time = 70000 % 65536;
  EXPECT_EQ(dcep::init_for(dcep::decode_open(dcep::encode(dcep::open_for("t", timed))).value()).max_packet_life_time,
            timed.max_packet_life_time);

  // The message is 20 bytes: a 12-byte header, 3 of label and 5 of protocol. The header's lengths
  // must account for it exactly, so both 19 bytes here and 21 in `too_long` are refused.
  auto truncated = bytes;
  truncated.pop_back();
  auto unknown_type = bytes;
  unknown_type[1] = 0x05;
  auto not_open = bytes;
  not_open[0] = dcep::kMessageAck;
  std::vector<std::uint8_t> too_long = bytes;
  too_long.push_back('x');
  // The empty vector checks that no byte is read before the size is known; {3, 0, 0} starts like
  // an open message but ends inside the fixed header.
  for (const auto& bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{3, 0, 0}, truncated, unknown_type,
                          not_open, too_long}) {
    EXPECT_FALSE(dcep::decode_open(bad));
  }
}

TEST(CandidateJson, KeepsKeyOrderAndChecksTypes) {
  IceCandidateInit c{"candidate:1 1 UDP 5 127.0.0.1 9 typ host", "0", 0, "uf\"x"};
  // Whole strings are compared, so key order counts, and the quote inside the username fragment
  // must come out escaped.
  EXPECT_EQ(candidate_to_json(c),
            R"({"candidate":"candidate:1 1 UDP 5 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"uf\"x"})");
  EXPECT_EQ(candidate_from_json(candidate_to_json(c)).value(), c);
  IceCandidateInit bare{"candidate:x", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(candidate_to_json(bare), R"({"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})");
  // Unset fields are written as null, yet on reading the keys may also be missing altogether; only
  // "candidate" is required.
  EXPECT_EQ(candidate_from_json(R"({"candidate":"c"})").value(), (IceCandidateInit{"c", {}, {}, {}}));
  // Optional keys are still type-checked when present. The index must be a whole number within 16
  // bits, which rules out -1, 1.5 and 70000.
  for (const char* bad : {"", "[]", "not json", R"({"sdpMid":"0"})", R"({"candidate":1})", R"({"candidate":"c","sdpMid":3})",
                          R"({"candidate":"c","sdpMLineIndex":-1})", R"({"candidate":"c","sdpMLineIndex":70000})",
                          R"({"candidate":"c","sdpMLineIndex":1.5})", R"({"candidate":"c","usernameFragment":false})"}) {
    auto r = candidate_from_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::invalid_candidate);
  }
}

TEST(IceServerUrl, ReadsTheForms) {
  auto a = parse_ice_server_url("stun:stun.example.org:19302").value();
  EXPECT_EQ(a.scheme, "stun");
  EXPECT_EQ(a.host, "stun.example.org");
  EXPECT_EQ(a.port, 19302);
  // The brackets only delimit the IPv6 literal and are not part of the host; its colons must not
  // be taken for the port separator, so the default 3478 applies.
  auto b = parse_ice_server_url("turn:[::1]?transport=udp").value();
  EXPECT_EQ(b.host, "::1");
  EXPECT_EQ(b.port, 3478);
  EXPECT_EQ(b.transport, "udp");
  EXPECT_EQ(parse_ice_server_url("turns:relay").value().port, 5349);
  // The port must be all digits and within 1 to 65535, so 0, 70000 and "1x" are refused rather
  // than cut short or wrapped.
  for (const char* bad : {"stun", "http://x", "stun:", "stun:h:0", "stun:h:70000", "stun:h:1x", "turn:h?transport=sctp",
                          "turn:[::1"}) {
    EXPECT_FALSE(parse_ice_server_url(bad)) << bad;
  }
}

// Values are taken mostly at the edges of the ranges, where an off-by-one would show: 0 to 3 is
// STUN, 20 to 63 DTLS, 128 to 191 RTP and RTCP. 0x56 is 86, in the gap below 128.
TEST(Demux, SortsByFirstByteAndGuardsTheTransportsBytes) {
  EXPECT_EQ(classify(0), PacketClass::stun);
  EXPECT_EQ(classify(3), PacketClass::stun);
  EXPECT_EQ(classify(20), PacketClass::dtls);
  EXPECT_EQ(classify(63), PacketClass::dtls);
  EXPECT_EQ(classify(64), PacketClass::turn_channel);
  EXPECT_EQ(classify(128), PacketClass::rtp_rtcp);
  EXPECT_EQ(classify(191), PacketClass::rtp_rtcp);
  EXPECT_EQ(classify(0x56), PacketClass::other);
  // An endpoint's own packets share the socket, so their first byte must stay out of the ranges
  // above: 4 is just past STUN and 192 just past RTP, while 0x16 is 22, inside the DTLS range.
  EXPECT_TRUE(endpoint_byte_allowed(0x56));
  EXPECT_TRUE(endpoint_byte_allowed(4));
  EXPECT_TRUE(endpoint_byte_allowed(192));
  EXPECT_FALSE(endpoint_byte_allowed(17));  // ZRTP
  EXPECT_FALSE(endpoint_byte_allowed(0x16));
}

}  // namespace
}  // namespace talvenor::webrtc::detail
