/*
 * Pins the codec descriptors that the registry holds for H.264, H.265 and JPEG, as tables of
 * expected answers run against the three shared registry objects. The first tests read fixed
 * properties; the later ones feed in sizes, viewer preferences or bytes and compare what each
 * codec decides. Several tables depend on each other: the size limits in the property table are
 * the ones the fitness cases step over, and its MIME type, fmtp and feedback values reappear as
 * SDP lines. A changed descriptor value therefore often needs edits in more than one test.
 */
#include "codec/registry.h"
#include "rtp/h264.h"
#include "rtp/h265.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>
#include <vector>

namespace talvenor::codec {
namespace {

using descriptor::CodecDescriptor;
using descriptor::CodecFamily;
using descriptor::DecoderId;
using descriptor::Mode;
using descriptor::Resolution;
using descriptor::RtcpFeedback;
using descriptor::Transport;

// One row of expected answers for a descriptor. `d` points at a registry object and owns nothing;
// an empty `mime` means the codec has no RTP form.
struct Values {
  const CodecDescriptor* d;
  CodecFamily family;
  std::string wire_name;
  std::uint8_t merge_desktop, merge_mobile;
  std::vector<Transport> transports;
  std::optional<std::string> mime;
  std::string fmtp;
  std::vector<RtcpFeedback> feedback;
  std::vector<CodecFamily> accepts;
  bool has_reassembler;
  bool keyframe_after_drop;
  std::size_t dc_queue_chunks;
  DecoderId decoder;
  bool hardware_decode;
  Resolution max_resolution;
  std::string codec_string;
  std::uint32_t gop;
};

// Order counts here, because the vectors are compared element by element and the SDP lines follow
// the same order. An empty second string means feedback without a parameter, which becomes plain
// "nack" on the line.
const std::vector<RtcpFeedback> kVideoFeedback = {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}};

TEST(CodecDescriptor, ValuesPerCodec) {
  const std::vector<Values> table = {
      {&registry::H264, CodecFamily::H264, "h264", 2, 3, {Transport::VideoTrack, Transport::DataChannel},
       "video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033", kVideoFeedback,
       {CodecFamily::Jpeg, CodecFamily::H264}, true, false, 512, DecoderId::H264, true, {4096, 2304},
       "avc1.640033", 120},
      {&registry::H265, CodecFamily::H265, "h265", 3, 2, {Transport::VideoTrack, Transport::DataChannel},
       "video/H265", "", kVideoFeedback, {CodecFamily::H264, CodecFamily::H265}, true, true, 512, DecoderId::Hevc,
       true, {7680, 4320}, "hev1.1.6.L186.B0", 2147483647},
      {&registry::JPEG, CodecFamily::Jpeg, "jpeg", 1, 1, {Transport::DataChannel}, std::nullopt, "", {},
       {CodecFamily::Jpeg}, false, false, 64, DecoderId::Mjpeg, false, {4294967295u, 4294967295u}, "", 0},
  };
  for (const auto& v : table) {
    SCOPED_TRACE(v.wire_name);
    const CodecDescriptor& d = *v.d;
    EXPECT_EQ(d.family(), v.family);
    EXPECT_EQ(d.wire_name(), v.wire_name);
    EXPECT_EQ(d.merge_rank(Mode::Desktop), v.merge_desktop);
    EXPECT_EQ(d.merge_rank(Mode::Mobile), v.merge_mobile);
    // Copied into a vector so that contents and order are compared together, whatever range type
    // transports() returns.
    EXPECT_EQ(std::vector<Transport>(d.transports().begin(), d.transports().end()), v.transports);
    EXPECT_EQ(d.rtp_mime().has_value(), v.mime.has_value());
    if (v.mime) {
      EXPECT_EQ(*d.rtp_mime(), *v.mime);
    }
    EXPECT_EQ(d.sdp_fmtp(), v.fmtp);
    EXPECT_EQ(d.rtcp_feedback(), v.feedback);
    // Asks about all three families, not just the accepted ones, so that refusals are pinned too:
    // H264 takes Jpeg and H264 output but must refuse H265.
    for (const auto f : {CodecFamily::Jpeg, CodecFamily::H264, CodecFamily::H265}) {
      const bool accepted = std::find(v.accepts.begin(), v.accepts.end(), f) != v.accepts.end();
      EXPECT_EQ(d.accepts_output_from(f), accepted) << static_cast<int>(f);
    }
    EXPECT_EQ(d.reassembler() != nullptr, v.has_reassembler);
    EXPECT_EQ(d.keyframe_after_drop(), v.keyframe_after_drop);
    EXPECT_EQ(d.dc_queue_chunks(), v.dc_queue_chunks);
    // No row carries a quality band, so none of the three codecs may offer one for these
    // arguments.
    EXPECT_EQ(d.quality_band(30, 80), std::nullopt);
    EXPECT_EQ(d.decoder_id(), v.decoder);
    EXPECT_EQ(d.hardware_decode(), v.hardware_decode);
    EXPECT_EQ(d.max_resolution(), v.max_resolution);
    EXPECT_EQ(d.decoder_codec_string(), v.codec_string);
    EXPECT_FALSE(d.supports_downscale());
    // The expected GOP is the same at 0, 30 and 255 fps, so it must not be scaled by the frame
    // rate, and a rate of zero must be harmless.
    for (const std::uint8_t fps : {0, 30, 255}) EXPECT_EQ(d.gop(fps), v.gop);
  }
}

// DecoderId is cast straight to AVCodecID, so its numbers must equal FFmpeg's. Looking the decoder
// up and comparing its name catches an id that is valid but belongs to another codec.
TEST(CodecDescriptor, DecoderIdsOpenFfmpegDecoders) {
  const std::vector<std::pair<const CodecDescriptor*, std::string>> table = {
      {&registry::H264, "h264"}, {&registry::H265, "hevc"}, {&registry::JPEG, "mjpeg"}};
  for (const auto& [d, name] : table) {
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(d->decoder_id()));
    // Has to be an ASSERT, since the next line reads through the pointer.
    ASSERT_NE(codec, nullptr) << name;
    EXPECT_EQ(std::string(codec->name), name);
  }
}

// The limits are inclusive and apply to width and height separately: 4096x2304 still gives H264
// its rank, while one more pixel either way gives 0. Inside the limits the score equals the merge
// rank for the mode, for example 2, 3, 1 on desktop. Forcing JPEG gives it 3 and the others 0,
// even at 9000x9000, which is beyond both video limits.
TEST(CodecDescriptor, FitnessAtTheSizeLimits) {
  struct Case {
    std::uint32_t w, h;
    Mode mode;
    bool force_jpeg;
    std::uint8_t h264, h265, jpeg;
  };
  const std::vector<Case> cases = {
      {1920, 1080, Mode::Desktop, false, 2, 3, 1},
      {1920, 1080, Mode::Mobile, false, 3, 2, 1},
      {4096, 2304, Mode::Desktop, false, 2, 3, 1},
      {4097, 2304, Mode::Desktop, false, 0, 3, 1},
      {4096, 2305, Mode::Mobile, false, 0, 2, 1},
      {7680, 4320, Mode::Desktop, false, 0, 3, 1},
      {7681, 4320, Mode::Desktop, false, 0, 0, 1},
      {7680, 4321, Mode::Mobile, false, 0, 0, 1},
      {640, 480, Mode::Desktop, true, 0, 0, 3},
      {640, 480, Mode::Mobile, true, 0, 0, 3},
      {9000, 9000, Mode::Desktop, true, 0, 0, 3},
  };
  for (const auto& c : cases) {
    const descriptor::FitnessInput in{c.w, c.h, c.mode, c.force_jpeg};
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " mobile=" << (c.mode == Mode::Mobile)
                                    << " force=" << c.force_jpeg);
    EXPECT_EQ(registry::H264.fitness(in), c.h264);
    EXPECT_EQ(registry::H265.fitness(in), c.h265);
    EXPECT_EQ(registry::JPEG.fitness(in), c.jpeg);
  }
}

// The expected rates fit width * height * 3 / 1000, cut to a whole number and held within bounds.
// 1280x720 gives 2764.8, so 2764. 1920x1080 gives 6220, which H265 and hardware H264 on the
// desktop keep, while the other H264 cases stop at 4000. The bounds are 1500 to 4000 for the lower
// range and 4000 to 30000 for the higher one, so a 0x0 picture gets the lower bound.
TEST(CodecDescriptor, Bitrates) {
  struct Case {
    std::uint32_t w, h;
    std::uint32_t h264, h264_desktop_hw, h264_desktop_sw, h265;
  };
  const std::vector<Case> cases = {
      {640, 480, 1500, 4000, 1500, 4000},
      {1280, 720, 2764, 4000, 2764, 4000},
      {1920, 1080, 4000, 6220, 4000, 6220},
      {2560, 1440, 4000, 11059, 4000, 11059},
      {3840, 2160, 4000, 24883, 4000, 24883},
      {5120, 2880, 4000, 30000, 4000, 30000},
      {0, 0, 1500, 4000, 1500, 4000},
      // The 64-bit product of the largest sizes must not wrap into a small value.
      {4294967295u, 4294967295u, 4000, 30000, 4000, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    // Both frame rates share one expected value, so the rate must depend on picture size alone.
    for (const std::uint8_t fps : {1, 60}) {
      EXPECT_EQ(registry::H264.bitrate_kbps(c.w, c.h, fps), c.h264);
      EXPECT_EQ(registry::H264.desktop_bitrate_kbps(c.w, c.h, fps, true), c.h264_desktop_hw);
      // Without hardware encoding the desktop rate falls back to the plain H264 rate. For H265 the
      // flag makes no difference.
      EXPECT_EQ(registry::H264.desktop_bitrate_kbps(c.w, c.h, fps, false), c.h264_desktop_sw);
      EXPECT_EQ(registry::H265.bitrate_kbps(c.w, c.h, fps), c.h265);
      EXPECT_EQ(registry::H265.desktop_bitrate_kbps(c.w, c.h, fps, true), c.h265);
      EXPECT_EQ(registry::H265.desktop_bitrate_kbps(c.w, c.h, fps, false), c.h265);
      EXPECT_EQ(registry::JPEG.bitrate_kbps(c.w, c.h, fps), 0u);
      EXPECT_EQ(registry::JPEG.desktop_bitrate_kbps(c.w, c.h, fps, true), 0u);
    }
  }
}

// True means the viewer's preference rules the codec out. No preference rules out nothing, and
// JPEG is never ruled out, so one codec remains whatever the viewer prefers.
TEST(CodecDescriptor, PreferredCodecRejects) {
  struct Case {
    std::optional<CodecFamily> preferred;
    bool h264, h265;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false},
      {CodecFamily::Jpeg, true, true},
      {CodecFamily::H264, false, true},
      {CodecFamily::H265, true, false},  // also what "hevc" reads as
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that only the preference differs from the default capabilities.
    codec::ClientCapabilities caps;
    caps.preferred_codec = c.preferred;
    EXPECT_EQ(registry::H264.rejected_by_viewer(caps), c.h264);
    EXPECT_EQ(registry::H265.rejected_by_viewer(caps), c.h265);
    EXPECT_FALSE(registry::JPEG.rejected_by_viewer(caps));
  }
}

TEST(CodecDescriptor, SniffAndKeyframe) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes bytes;
    bool h264, h265, jpeg;
  };
  // JPEG needs three matching bytes, so the two-byte row matches no codec. Empty input must also
  // be refused by all three. The video rows differ only after the start code, where the NAL header
  // begins.
  const std::vector<Case> sniff = {
      {{}, false, false, false},
      {{0xFF, 0xD8}, false, false, false},
      {{0xFF, 0xD8, 0xFF}, false, false, true},
      {{0xFF, 0xD8, 0xFF, 0xE0}, false, false, true},
      {{0, 0, 0, 1, 0x67, 0x42}, true, false, false},
      {{0, 0, 0, 1, 0x40, 0x01, 0x0C}, false, true, false},
  };
  for (const auto& c : sniff) {
    EXPECT_EQ(registry::H264.sniff(c.bytes), c.h264);
    EXPECT_EQ(registry::H265.sniff(c.bytes), c.h265);
    EXPECT_EQ(registry::JPEG.sniff(c.bytes), c.jpeg);
  }
  // Each JPEG picture stands alone, so the answer is true even for empty or meaningless bytes.
  EXPECT_TRUE(registry::JPEG.is_keyframe(Bytes{}));
  EXPECT_TRUE(registry::JPEG.is_keyframe(Bytes{1, 2, 3}));
  // The H.264 NAL type is the low five bits of the header byte: 0x65 gives 5, an IDR slice, and
  // 0x41 gives 1, an ordinary slice. The start code here has three bytes, the shorter legal form.
  EXPECT_TRUE(registry::H264.is_keyframe(Bytes{0, 0, 1, 0x65, 0x88}));
  EXPECT_FALSE(registry::H264.is_keyframe(Bytes{0, 0, 1, 0x41, 0x9A}));
  // H.265 keeps the type in the six bits above the lowest one: 0x26 gives 19, an IDR picture, and
  // 0x02 gives 1, a trailing picture.
  EXPECT_TRUE(registry::H265.is_keyframe(Bytes{0, 0, 0, 1, 0x26, 0x01}));
  EXPECT_FALSE(registry::H265.is_keyframe(Bytes{0, 0, 0, 1, 0x02, 0x01}));
}

// The caller picks the payload type, which must appear on every line. H265 has an empty fmtp
// string and so gets no fmtp line at all, and JPEG, having no RTP MIME type, yields no lines.
TEST(CodecDescriptor, SdpAttributeLines) {
  const std::vector<std::string> h264 = {
      "a=rtpmap:102 H264/90000",
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033",
      "a=rtcp-fb:102 nack",
      "a=rtcp-fb:102 nack pli",
      "a=rtcp-fb:102 goog-remb",
  };
  const std::vector<std::string> h265 = {
      "a=rtpmap:49 H265/90000",
      "a=rtcp-fb:49 nack",
      "a=rtcp-fb:49 nack pli",
      "a=rtcp-fb:49 goog-remb",
  };
  EXPECT_EQ(descriptor::sdp_attribute_lines(registry::H264, 102), h264);
  EXPECT_EQ(descriptor::sdp_attribute_lines(registry::H265, 49), h265);
  EXPECT_TRUE(descriptor::sdp_attribute_lines(registry::JPEG, 96).empty());
}

TEST(CodecRegistry, OrderAndLookup) {
  // Stops the test on a wrong size, because the next lines index the list.
  ASSERT_EQ(registry::ALL.size(), 3u);
  // The list order is H265, H264, Jpeg, the reverse of the enum's numbering, so an enum value
  // cannot serve as an index into it.
  EXPECT_EQ(registry::ALL[0]->family(), CodecFamily::H265);
  EXPECT_EQ(registry::ALL[1]->family(), CodecFamily::H264);
  EXPECT_EQ(registry::ALL[2]->family(), CodecFamily::Jpeg);
  // Addresses are compared, so the lookup must return the registry object itself and not an equal
  // copy.
  EXPECT_EQ(&registry::for_family(CodecFamily::H264), &registry::H264);
  EXPECT_EQ(&registry::for_family(CodecFamily::H265), &registry::H265);
  EXPECT_EQ(&registry::for_family(CodecFamily::Jpeg), &registry::JPEG);
  // Values outside the enum, starting with 3 just past H265, must fall back to JPEG instead of
  // failing.
  for (const int byte : {3, 7, 255}) {
    EXPECT_EQ(&registry::for_family(static_cast<CodecFamily>(byte)), &registry::JPEG) << byte;
  }
}

// A reassembler must not be shared between callers. Both are kept alive while their addresses are
// compared, so a reused allocation cannot blur the result.
TEST(CodecDescriptor, ReassemblersAreNewEachTime) {
  auto a = registry::H264.reassembler();
  auto b = registry::H264.reassembler();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(dynamic_cast<rtp::h264::H264Reassembler*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<rtp::h265::H265Reassembler*>(registry::H265.reassembler().get()), nullptr);
}

}  // namespace
}  // namespace talvenor::codec
