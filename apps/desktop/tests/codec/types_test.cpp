/*
 * Pins the words that stand for codec families and quality modes on the wire, the default viewer
 * capabilities, and a few enum numbers. Matching is exact, including case and spaces. An unknown
 * family word gives no value, whereas an unknown quality word gives Balanced.
 */
#include "codec/types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::codec {
namespace {

TEST(CodecTypes, WireWords) {
  const std::vector<std::pair<std::string, std::optional<CodecFamily>>> families = {
      {"jpeg", CodecFamily::Jpeg}, {"h264", CodecFamily::H264}, {"h265", CodecFamily::H265},
      {"hevc", CodecFamily::H265}, {"H264", std::nullopt},      {"h2640", std::nullopt},
      {"", std::nullopt},           {"av1", std::nullopt},      {" h264", std::nullopt}};
  for (const auto& [word, family] : families) EXPECT_EQ(family_from_wire(word), family) << word;
  // Every family must survive the trip to its wire word and back. "hevc" is only read, never
  // written, since H265 has a single wire name.
  for (const auto f : {CodecFamily::Jpeg, CodecFamily::H264, CodecFamily::H265}) {
    EXPECT_EQ(family_from_wire(wire_name(f)), f);
  }
  EXPECT_EQ(debug_name(CodecFamily::H265), "H265");

  const std::vector<std::pair<std::string, QualityMode>> modes = {
      {"maxQuality", QualityMode::MaxQuality}, {"minLatency", QualityMode::MinLatency},
      {"MaxQuality", QualityMode::Balanced},   {"balanced", QualityMode::Balanced},
      {"", QualityMode::Balanced},             {"minlatency", QualityMode::Balanced}};
  for (const auto& [word, mode] : modes) EXPECT_EQ(quality_mode_from_wire(word), mode) << word;
  EXPECT_EQ(wire_name(QualityMode::MaxQuality), "maxQuality");
  EXPECT_EQ(debug_name(QualityMode::MinLatency), "MinLatency");
}

// A viewer that states nothing is taken to handle JPEG only, with retransmission on.
TEST(CodecTypes, DefaultClientCapabilities) {
  const auto caps = ClientCapabilities::defaults();
  EXPECT_EQ(caps.codecs, std::vector<CodecFamily>{CodecFamily::Jpeg});
  EXPECT_TRUE(caps.loss_tolerant.empty());
  EXPECT_FALSE(caps.dc_codecs.has_value());
  EXPECT_FALSE(caps.mobile);
  EXPECT_TRUE(caps.retransmit);
  EXPECT_FALSE(caps.cursor_position);
  EXPECT_FALSE(caps.draws_cursor);
  EXPECT_EQ(caps.transport, TransportPreference::Auto);
  EXPECT_FALSE(caps.preferred_codec.has_value());
  EXPECT_EQ(caps.os, ViewerOs::Unknown);
  // These numbers are pinned because reordering the enum would change them without a compile
  // error.
  EXPECT_EQ(static_cast<int>(CodecFamily::H265), 2);
  EXPECT_EQ(static_cast<int>(ViewerOs::Unknown), 5);
  EXPECT_EQ(static_cast<int>(TransportPreference::VideoTrack), 2);
}

}  // namespace
}  // namespace talvenor::codec
