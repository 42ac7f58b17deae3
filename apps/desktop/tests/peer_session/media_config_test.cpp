// The payload-type table in a real offer, the answer's choice read back, and
// the codec of a video track.
#include "peer_session/media_config.h"

#include "codec/registry.h"
#include "support/peer_pair.h"
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <sstream>

namespace talvenor::peer_session {
namespace {

using namespace webrtc;
using namespace webrtc::testing;

// The lines of the m-section of `kind` ("audio", "video") in an SDP text.
std::vector<std::string> section(const std::string& sdp, const std::string& kind) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // getline splits at the line feed only, and SDP lines end in CRLF: a carriage return left on
    // would break the exact and end-of-line comparisons in the tests.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each m= line decides anew, so a section ends where the next begins and the session lines
    // before the first one are dropped. The trailing space makes the kind match as a whole word.
    if (line.starts_with("m=")) inside = line.starts_with("m=" + kind + " ");
    if (inside) out.push_back(line);
  }
  return out;
}

// The attribute lines of one payload type, in the order they stand.
std::vector<std::string> lines_of(const std::vector<std::string>& section, int pt) {
  std::vector<std::string> out;
  const std::string tag = ":" + std::to_string(pt) + " ";
  for (const auto& l : section) {
    // The tag has to sit at the line's first colon, so the number counts only directly after the
    // attribute name. For 8 the tag is ":8 ", which "a=rtpmap:118 H264/90000" does not contain,
    // and a colon later in a line cannot match either.
    if ((l.starts_with("a=rtpmap") || l.starts_with("a=fmtp") || l.starts_with("a=rtcp-fb")) &&
        l.find(tag) == l.find(':')) {
      out.push_back(l);
    }
  }
  return out;
}

// A loopback configuration with the program's media settings on top. Without a NackSetting both
// the NACK generator and the responder stay off, which the second test checks.
Configuration configured(std::optional<NackSetting> nack) {
  Configuration c = loopback_config();
  apply_media_configuration(c, nack);
  return c;
}

TEST(MediaConfig, TheOfferListsEveryCodecWithItsLinesInTableOrder) {
  Runtime rt;
  auto pc = PeerConnection::create(rt.executor(), configured(NackSetting{})).value();
  TransceiverInit send;
  send.direction = Direction::sendonly;
  ASSERT_TRUE(pc->add_transceiver(MediaKind::audio, send));
  ASSERT_TRUE(pc->add_transceiver(MediaKind::video, send));
  auto offer = pc->create_offer();
  ASSERT_TRUE(offer) << offer.error().to_string();

  auto audio = section(offer->sdp, "audio");
  ASSERT_FALSE(audio.empty());
  // Only the tail of the m-line is compared, since the port before it is not fixed. The order of
  // the numbers is part of the check.
  EXPECT_TRUE(audio[0].ends_with(" UDP/TLS/RTP/SAVPF 111 9 0 8")) << audio[0];
  EXPECT_EQ(lines_of(audio, 111), (std::vector<std::string>{"a=rtpmap:111 opus/48000/2",
                                                             "a=fmtp:111 minptime=10;useinbandfec=1"}));
  EXPECT_EQ(lines_of(audio, 9), std::vector<std::string>{"a=rtpmap:9 G722/8000"});
  EXPECT_EQ(lines_of(audio, 0), std::vector<std::string>{"a=rtpmap:0 PCMU/8000"});
  EXPECT_EQ(lines_of(audio, 8), std::vector<std::string>{"a=rtpmap:8 PCMA/8000"});
  // Audio offers no header extension at all, while video must carry the orientation one.
  for (const auto& l : audio) EXPECT_FALSE(l.starts_with("a=extmap")) << l;

  auto video = section(offer->sdp, "video");
  ASSERT_FALSE(video.empty());
  EXPECT_TRUE(video[0].ends_with(" UDP/TLS/RTP/SAVPF 96 98 100 102 127 125 108 123 118 119 120 121 41 126 116"))
      << video[0];
  // An empty fmtp means that no fmtp line may appear. The five 6400xx entries differ only in the
  // last byte, the level.
  const struct {
    int pt;
    std::string rtpmap;
    std::string fmtp;
  } cases[] = {
      {96, "VP8/90000", ""},
      {98, "VP9/90000", "profile-id=0"},
      {100, "VP9/90000", "profile-id=1"},
      {102, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"},
      {127, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f"},
      {125, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {108, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f"},
      {123, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032"},
      {118, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640028"},
      {119, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640029"},
      {120, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64002a"},
      {121, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033"},
      {41, "AV1/90000", "profile-id=0"},
      {126, "H265/90000", ""},
  };
  for (const auto& c : cases) {
    const auto p = std::to_string(c.pt);
    // The vectors are compared whole, so a missing, extra or reordered line fails: rtpmap first,
    // then the four feedback lines, and fmtp last.
    std::vector<std::string> expected = {"a=rtpmap:" + p + " " + c.rtpmap, "a=rtcp-fb:" + p + " goog-remb",
                                         "a=rtcp-fb:" + p + " ccm fir", "a=rtcp-fb:" + p + " nack",
                                         "a=rtcp-fb:" + p + " nack pli"};
    if (!c.fmtp.empty()) expected.push_back("a=fmtp:" + p + " " + c.fmtp);
    EXPECT_EQ(lines_of(video, c.pt), expected) << c.pt;
  }
  EXPECT_EQ(lines_of(video, 116), std::vector<std::string>{"a=rtpmap:116 ulpfec/90000"});
  EXPECT_NE(std::find(video.begin(), video.end(), "a=extmap:1 urn:3gpp:video-orientation"), video.end());
}

TEST(MediaConfig, TheAnswersChoiceIsReadBackAndTheTrackCodecIsFoundInIt) {
  Runtime rt;
  // A viewer that takes only the program's own video codecs and Opus.
  Configuration viewer = configured(std::nullopt);
  EXPECT_FALSE(viewer.nack_generator);
  EXPECT_FALSE(viewer.nack_responder);
  // The indexes are positions in the table, counted from zero in the order of the offer's m-line:
  // 13 is payload type 126 and 11 is 121. An entry inserted before them would shift both.
  viewer.video_codecs = {video_codecs()[13], video_codecs()[11]};  // H.265 first, then 121
  viewer.audio_codecs = {audio_codecs()[0]};
  auto pair = make_pair(rt, configured(NackSetting{}), viewer);
  TransceiverInit send;
  send.direction = Direction::sendonly;
  auto audio = pair->a->add_transceiver(MediaKind::audio, send).value();
  auto video = pair->a->add_transceiver(MediaKind::video, send).value();
  auto error = negotiate(*pair);
  ASSERT_FALSE(error) << *error;

  // The list keeps the offerer's order and not the viewer's preference: 126 comes last here
  // although the viewer put H.265 first.
  std::vector<int> pts;
  for (const auto& c : video->negotiated_codecs()) pts.push_back(c.payload_type);
  // Every High-profile entry matches the viewer's, whatever its level.
  EXPECT_EQ(pts, (std::vector<int>{123, 118, 119, 120, 121, 126}));
  ASSERT_EQ(audio->negotiated_codecs().size(), 1u);
  EXPECT_EQ(audio->negotiated_codecs()[0].payload_type, 111);
  EXPECT_EQ(audio->negotiated_codecs()[0].channels, 2);

  auto h264 = track_codec(codec::registry::H264);
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->payload_type, 121);
  EXPECT_EQ(h264->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033");
  // This list is compared in order too. It has no "ccm fir", which the offer does list for 121.
  EXPECT_EQ(h264->rtcp_feedback, (std::vector<std::string>{"nack", "nack pli", "goog-remb"}));
  auto h265 = track_codec(codec::registry::H265);
  ASSERT_TRUE(h265);
  EXPECT_EQ(h265->payload_type, 126);
  // JPEG has no track codec, so the result is empty and has to be tested before use.
  EXPECT_FALSE(track_codec(codec::registry::JPEG));

  const auto negotiated = video->negotiated_codecs();
  EXPECT_EQ(negotiated_payload_type(*h264, negotiated), 121);
  EXPECT_EQ(negotiated_payload_type(*h265, negotiated), 126);
  // A peer that renumbered the codec is still matched by its format.
  RtpCodec renumbered = *h264;
  renumbered.payload_type = 99;
  // 99 is not in the negotiated list. The result is the number of the entry found there, not the
  // one the codec carries.
  EXPECT_EQ(negotiated_payload_type(renumbered, negotiated), 121);
  EXPECT_FALSE(negotiated_payload_type(video_codecs()[0], negotiated)) << "VP8 was not answered";

  // An answer with Baseline entries only, as a browser gives: the first one
  // with the track's packetization carries it.
  const std::vector<RtpCodec> baseline = {video_codecs()[0], RtpCodec{127, "H264", 90000, 0,
      "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", {}},
      RtpCodec{102, "H264", 90000, 0, "profile-level-id=42001f;packetization-mode=1;level-asymmetry-allowed=1", {}}};
  // 127 comes first among the H264 entries but has packetization-mode=0, so it is passed over for
  // 102. That entry has mode 1 with its parameters in another order, and its profile 42001f is not
  // the track's 640033: neither text order nor profile prevents this match.
  EXPECT_EQ(negotiated_payload_type(*h264, baseline), 102);
  // H.265 finds no entry of its own name here, and an H264 entry does not stand in for it.
  EXPECT_FALSE(negotiated_payload_type(*h265, baseline));
}

}  // namespace
}  // namespace talvenor::peer_session
