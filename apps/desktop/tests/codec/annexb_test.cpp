/*
 * Checks the byte scanners that split an Annex B stream into units, find keyframes and tell H.264
 * from H.265. Hand-written byte tables pin down the edge cases first: where a unit begins and
 * ends, and which header bytes decide the family. Streams encoded on the spot then compare the
 * scanners with the encoder's own keyframe flags. That last test also goes through the codec
 * registry, so its sniffing must agree with the scanners.
 */
#include "codec/annexb.h"
#include "codec/registry.h"
#include "media_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvenor::codec {
namespace {

using codec::CodecFamily;
using Bytes = std::vector<std::uint8_t>;

TEST(AnnexB, FindNals) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Offsets into bytes, with the end excluded and the start code left out: in 0 0 0 1 67 42 the
    // unit is {4, 6}.
    std::vector<annexb::NalRange> units;
  };
  // A start code has three or four bytes, so with four zeros before the 1 the first zero still
  // belongs to the earlier unit, which ends at 5. A code directly after another one is taken as
  // content, giving {3, 7}. A code with nothing behind it does not end the unit before it either.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"no start code", {1, 2, 3, 4, 5}, {}},
      {"four-byte code", {0, 0, 0, 1, 0x67, 0x42}, {{4, 6}}},
      {"three-byte code", {0, 0, 1, 0x67, 0x42}, {{3, 5}}},
      {"leading bytes belong to no unit", {9, 9, 0, 0, 1, 0x65}, {{5, 6}}},
      {"two units", {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, {{4, 6}, {9, 11}}},
      {"four-byte code between units", {0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68}, {{3, 5}, {9, 10}}},
      {"extra zeros stay with the unit before", {0, 0, 1, 0x67, 0, 0, 0, 0, 1, 0x68}, {{3, 5}, {9, 10}}},
      {"code right at the start is not seen", {0, 0, 1, 0, 0, 1, 0x41}, {{3, 7}}},
      {"empty unit left out", {0, 0, 1, 0, 0, 0, 1}, {{3, 7}}},
      {"trailing three-byte code", {0, 0, 1, 0x41, 7, 0, 0, 1}, {{3, 8}}},
      {"start code at the very end", {0, 0, 1, 0x41, 7, 8, 0, 0, 1, 0x65}, {{3, 6}, {9, 10}}},
      {"code alone", {0, 0, 0, 1}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(annexb::find_annex_b_nals(c.bytes), c.units) << c.name;
}

TEST(AnnexB, ByteVectors) {
  struct Case {
    const char* name;
    Bytes bytes;
    // The two keyframe scans run on every input whatever its family, so a case can have a keyframe
    // and still no family.
    bool idr, irap;
    std::optional<CodecFamily> family;
  };
  // The unit type sits in the low five bits for H.264, where 0x65 gives 5, an IDR. For H.265 it is
  // the six bits above the lowest one, where 0x26 gives 19. With the forbidden top bit set, 0xE5
  // still scans as type 5 but decides no family, so the next unit does. JPEG bytes can also
  // contain an apparent IDR.
  const std::vector<Case> cases = {
      {"empty", {}, false, false, std::nullopt},
      {"three-byte code alone", {0, 0, 1}, false, false, std::nullopt},
      {"two bytes", {0, 0}, false, false, std::nullopt},
      {"h264 idr", {0, 0, 1, 0x65, 0x88}, true, false, CodecFamily::H264},
      {"h264 sps first", {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F}, false, false, CodecFamily::H264},
      {"h265 vps", {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01}, false, false, CodecFamily::H265},
      {"h265 vps then idr", {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x26, 0x01, 0xAF}, false, true,
       CodecFamily::H265},
      {"h265 idr_w_radl", {0, 0, 0, 1, 0x26, 0x01, 0xAF}, false, true, CodecFamily::H265},
      {"h265 bla (16)", {0, 0, 0, 1, 0x20, 0x01, 0xAF}, false, true, std::nullopt},
      {"h265 cra", {0, 0, 0, 1, 0x2A, 0x01, 0xAF}, false, true, CodecFamily::H265},
      {"h265 rasl (8) is no irap", {0, 0, 0, 1, 0x10, 0x01}, false, false, std::nullopt},
      // 0x41 is both an H.264 P slice and an H.265 VPS header byte: the second byte decides.
      {"0x41 with second byte 1", {0, 0, 1, 0x41, 0x01}, false, false, CodecFamily::H265},
      {"0x41 with second byte 0x9A", {0, 0, 1, 0x41, 0x9A}, false, false, CodecFamily::H264},
      {"0x41 without second byte", {0, 0, 1, 0x41}, false, false, CodecFamily::H264},
      {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 1, 0x65}, true, false, std::nullopt},
      {"leading byte", {0x09, 0, 0, 1, 0x65}, true, false, std::nullopt},
      {"forbidden bit", {0, 0, 1, 0xE5, 0x88}, true, false, std::nullopt},
      {"forbidden bit then idr", {0, 0, 1, 0xE5, 0x88, 0, 0, 1, 0x65, 0x88}, true, false, CodecFamily::H264},
      {"sei decides nothing", {0, 0, 1, 0x06, 0x05}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(annexb::h264_has_idr(c.bytes), c.idr);
    EXPECT_EQ(annexb::h265_has_irap(c.bytes), c.irap);
    EXPECT_EQ(annexb::family_of(c.bytes), c.family);
  }
}

// The encoders' own keyframe flags and the scanners agree on real streams, and
// each stream is recognised as its own codec only.
TEST(AnnexB, RealStreams) {
  for (const auto family : {CodecFamily::H264, CodecFamily::H265}) {
    SCOPED_TRACE(codec::wire_name(family));
    auto stream = test_media::encode_synthetic(test_media::EncodeOptions::of(family, 12, 5));
    // Stops here on a failed encode, since the code below dereferences the result.
    ASSERT_TRUE(stream) << stream.error();
    const auto& own = registry::for_family(family);
    const auto& other = registry::for_family(family == CodecFamily::H264 ? CodecFamily::H265 : CodecFamily::H264);
    int keyframes = 0;
    for (std::size_t i = 0; i < stream->access_units.size(); ++i) {
      const auto& au = stream->access_units[i];
      EXPECT_EQ(annexb::family_of(au), family) << i;
      // Exactly one codec may claim each access unit, keyframe or not.
      EXPECT_TRUE(own.sniff(au));
      EXPECT_FALSE(other.sniff(au));
      EXPECT_FALSE(registry::JPEG.sniff(au));
      EXPECT_EQ(own.is_keyframe(au), stream->keyframe[i]) << i;
      keyframes += stream->keyframe[i] ? 1 : 0;
    }
    // The fixed count keeps the loop from passing on an empty stream or one without keyframes.
    // Three fits keyframes at units 0, 5 and 10 of 12.
    EXPECT_EQ(keyframes, 3);
  }
}

}  // namespace
}  // namespace talvenor::codec
