// The capability record: its defaults, its three readers, its exact written
// form and its conversion for the encoder layer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "talvenor/json/parse.h"
#include "wire/capabilities.h"

namespace talvenor::wire {
namespace {

using codec::CodecFamily;

WireCapabilities parsed(std::string_view text) {
  auto r = WireCapabilities::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().text();
  return r.value_or(WireCapabilities{});
}

std::string refusal(std::string_view text) {
  auto r = WireCapabilities::parse(text);
  return r ? "ok" : r.error().text();
}

TEST(Capabilities, EmptyObjectReadsDefaultsAndWritesTheTenKeys) {
  const WireCapabilities caps = parsed("{}");
  EXPECT_EQ(caps.codecs, std::nullopt);
  EXPECT_EQ(caps.preferred_codec, std::nullopt);
  EXPECT_EQ(caps.device_type, "desktop");
  EXPECT_EQ(caps.os, "unknown");
  EXPECT_EQ(default_device_type(), "desktop");
  EXPECT_EQ(default_os(), "unknown");
  EXPECT_FALSE(caps.prefer_data_channel);
  EXPECT_EQ(caps.transport, std::nullopt);
  EXPECT_TRUE(caps.retransmit);
  EXPECT_TRUE(caps.loss_tolerant.empty());
  EXPECT_FALSE(caps.cursor_position || caps.draws_cursor || caps.audio || caps.audio_on_demand ||
               caps.text_focus || caps.host_state);
  EXPECT_EQ(caps.dc_codecs, std::nullopt);
  EXPECT_EQ(caps, WireCapabilities{});

  EXPECT_EQ(caps.serialize(),
            R"({"deviceType":"desktop","os":"unknown","retransmit":true,"lossTolerant":[],)"
            R"("cursorPosition":false,"drawsCursor":false,"audio":false,"audioOnDemand":false,)"
            R"("textFocus":false,"hostState":false})");
  EXPECT_EQ(caps.to_client_capabilities(), codec::ClientCapabilities::defaults());
}

TEST(Capabilities, RoundTripsThroughItsWrittenForm) {
  const std::string full =
      R"({"codecs":["h265","av1"],"preferredCodec":"h265","deviceType":"mobile","os":"ios",)"
      R"("preferDataChannel":true,"transport":"vt","retransmit":false,"lossTolerant":["jpeg"],)"
      R"("cursorPosition":true,"drawsCursor":true,"dcCodecs":[],"audio":true,)"
      R"("audioOnDemand":true,"textFocus":true,"hostState":true})";
  const WireCapabilities caps = parsed(full);
  EXPECT_EQ(caps.serialize(), full);
  EXPECT_EQ(parsed(caps.serialize()), caps);

  // Keys in any order read the same and are written back in table order.
  const WireCapabilities reordered =
      parsed(R"({"hostState":true,"os":"linux","codecs":[],"unknownKey":{"a":[1]}})");
  EXPECT_EQ(reordered.serialize(),
            R"({"codecs":[],"deviceType":"desktop","os":"linux","retransmit":true,)"
            R"("lossTolerant":[],"cursorPosition":false,"drawsCursor":false,"audio":false,)"
            R"("audioOnDemand":false,"textFocus":false,"hostState":true})");
  EXPECT_EQ(parsed(reordered.serialize()), reordered);
  // A false preferDataChannel is left out.
  EXPECT_EQ(parsed(R"({"preferDataChannel":false})").to_json().contains("preferDataChannel"), false);
}

TEST(Capabilities, ReadsTheArrayFormAndEachEntryPoint) {
  const WireCapabilities short_form = parsed(R"([["h264"],null,"mobile"])");
  EXPECT_EQ(short_form.codecs, std::vector<std::string>{"h264"});
  EXPECT_EQ(short_form.device_type, "mobile");
  EXPECT_EQ(short_form.os, "unknown");
  EXPECT_TRUE(short_form.retransmit);

  auto tree = json::parse(R"({"codecs":null,"os":"android"})");
  ASSERT_TRUE(tree.has_value());
  auto from_object = WireCapabilities::read_object(*tree);
  ASSERT_TRUE(from_object.has_value());
  EXPECT_EQ(from_object->codecs, std::nullopt);  // null reads as absent
  EXPECT_EQ(from_object->os, "android");
  EXPECT_EQ(WireCapabilities::read(*tree), from_object);

  auto array = json::parse(R"([null,"h264"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(WireCapabilities::read(*array)->preferred_codec, "h264");
  EXPECT_EQ(WireCapabilities::read_object(*array).error().text(),
            "invalid type: sequence, expected struct WireCapabilities");
}

TEST(Capabilities, RefusesWithPositionsFromText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"os\":\"linux\",\n \"retransmit\":null}", "invalid type: null, expected a boolean at line 2 column 18"},
      {R"({"codecs":["h264",5]})", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"codecs":"h264"})", R"(invalid type: string "h264", expected a sequence at line 1 column 16)"},
      {R"({"retransmit":[true]})", "invalid type: sequence, expected a boolean at line 1 column 14"},
      {R"({"os":"a","os":"b"})", "duplicate field `os` at line 1 column 14"},
      {R"({"os":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"lossTolerant":null})", "invalid type: null, expected a sequence at line 1 column 20"},
      {R"([null,null,"d","o",false,null,true,[],false,false,null,false,false,false,false,1])",
       "invalid length 16, expected 15 elements in sequence at line 1 column 81"},
      {"true", "invalid type: boolean `true`, expected struct WireCapabilities at line 1 column 4"},
      {R"({"os":})", "expected value at line 1 column 7"},
      {R"({"codecs":null,"dcCodecs":null,"transport":null,"preferredCodec":null})", "ok"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

TEST(Capabilities, ConvertsForTheEncoderLayer) {
  struct Case {
    std::string text;
    codec::ClientCapabilities expected;
  };
  const auto with = [](auto change) {
    codec::ClientCapabilities c;
    change(c);
    return c;
  };
  using T = codec::TransportPreference;
  const std::vector<Case> cases = {
      {R"({"codecs":["h264","av1","hevc"]})",
       with([](auto& c) { c.codecs = {CodecFamily::H264, CodecFamily::H265}; })},
      {R"({"codecs":[]})", with([](auto& c) { c.codecs = {}; })},
      {R"({"codecs":["AV1","H264"]})", with([](auto& c) { c.codecs = {}; })},
      {R"({"codecs":["jpeg","h264","jpeg"]})",
       with([](auto& c) { c.codecs = {CodecFamily::Jpeg, CodecFamily::H264, CodecFamily::Jpeg}; })},
      {R"({"lossTolerant":["h265","x","jpeg"]})",
       with([](auto& c) { c.loss_tolerant = {CodecFamily::H265, CodecFamily::Jpeg}; })},
      {R"({"dcCodecs":[]})", with([](auto& c) { c.dc_codecs = std::vector<CodecFamily>{}; })},
      {R"({"dcCodecs":["hevc","vp9"]})",
       with([](auto& c) { c.dc_codecs = std::vector{CodecFamily::H265}; })},
      {R"({"deviceType":"mobile"})", with([](auto& c) { c.mobile = true; })},
      {R"({"deviceType":"Mobile"})", with([](auto&) {})},
      {R"({"retransmit":false,"cursorPosition":true,"drawsCursor":true})", with([](auto& c) {
         c.retransmit = false;
         c.cursor_position = true;
         c.draws_cursor = true;
       })},
      {R"({"preferDataChannel":true})", with([](auto& c) { c.transport = T::DataChannel; })},
      {R"({"transport":"dc","preferDataChannel":false})",
       with([](auto& c) { c.transport = T::DataChannel; })},
      {R"({"transport":"datachannel"})", with([](auto& c) { c.transport = T::DataChannel; })},
      {R"({"transport":"videotrack","preferDataChannel":true})",
       with([](auto& c) { c.transport = T::VideoTrack; })},
      {R"({"transport":"vt"})", with([](auto& c) { c.transport = T::VideoTrack; })},
      {R"({"transport":"udp","preferDataChannel":true})", with([](auto&) {})},
      {R"({"transport":"DC"})", with([](auto&) {})},
      {R"({"preferredCodec":"hevc"})",
       with([](auto& c) { c.preferred_codec = CodecFamily::H265; })},
      {R"({"preferredCodec":"H264"})", with([](auto&) {})},
      {R"({"os":"windows"})", with([](auto& c) { c.os = codec::ViewerOs::Windows; })},
      {R"({"os":"macos"})", with([](auto& c) { c.os = codec::ViewerOs::MacOs; })},
      {R"({"os":"linux"})", with([](auto& c) { c.os = codec::ViewerOs::Linux; })},
      {R"({"os":"ios"})", with([](auto& c) { c.os = codec::ViewerOs::Ios; })},
      {R"({"os":"android"})", with([](auto& c) { c.os = codec::ViewerOs::Android; })},
      {R"({"os":"Linux"})", with([](auto&) {})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.text).to_client_capabilities(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace talvenor::wire
