// The signaling messages as they cross the wire: what reads and what does
// not, and the exact text of what is written.
#include "signaling/messages.h"

#include <gtest/gtest.h>

namespace talvenor::signaling {
namespace {

TEST(SignalingMessages, IncomingFramesReadStrictly) {
  auto presence = parse_message(R"({"type":"presence","extra":{"a":[1,{"b":null}]},"online":true})");
  ASSERT_TRUE(presence) << presence.error();
  EXPECT_EQ(presence->online, true);
  EXPECT_FALSE(presence->device_id);

  auto nulls = parse_message(R"({"type":"presence","online":null,"deviceId":"d"})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->online);
  EXPECT_EQ(nulls->device_id, "d");

  auto ack = parse_message(R"({"type":"hostStateAck"})");
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->seq);
  EXPECT_EQ(parse_message(R"({"type":"hostStateAck","seq":18446744073709551615})")->seq, 18446744073709551615ull);

  for (const char* bad : {
           R"({"online":true})",                          // no type
           R"({"type":"a","type":"b"})",                   // twice
           R"({"type":"hostStateAck","seq":-1})",          // negative
           R"({"type":"hostStateAck","seq":1.5})",         // fractional
           R"({"type":"presence","online":"yes"})",        // wrong type
           R"({"type":"connectRequest","kinds":["general",1]})",
           R"({"type":"connectRequest","capabilities":{"codecs":7}})",
           R"({"type":1})",
           R"([{"type":"echo"}])",
           "not json",
       }) {
    EXPECT_FALSE(parse_message(bad)) << bad;
  }
}

TEST(SignalingMessages, OnlineResultsKeepTheGoodOnesInOrder) {
  std::vector<nlohmann::ordered_json> values{
      nlohmann::ordered_json::parse(R"({"deviceId":"a","online":true,"battery":{"percent":5}})"),
      nlohmann::ordered_json::parse(R"({"deviceId":"b"})"),
      nlohmann::ordered_json(7),
      nlohmann::ordered_json::parse(R"(["c",false,"C","desktop"])"),
      nlohmann::ordered_json::parse(R"({"deviceId":"d","online":true,"os":3})"),
  };
  auto results = read_results(values);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].to_json().dump(),
            R"({"deviceId":"a","online":true,"deviceName":null,"deviceType":null,"os":null,"battery":{"percent":5}})");
  EXPECT_EQ(results[1].to_json().dump(),
            R"({"deviceId":"c","online":false,"deviceName":"C","deviceType":"desktop","os":null,"battery":null})");
}

TEST(SignalingMessages, OutgoingTextsAreCompactAndSorted) {
  EXPECT_EQ(out::auth("t"), R"({"token":"t","type":"auth"})");
  EXPECT_EQ(out::status_update(std::nullopt), R"({"battery":null,"type":"statusUpdate"})");
  EXPECT_EQ(out::status_update(Battery{87, true}), R"({"battery":{"charging":true,"percent":87},"type":"statusUpdate"})");
  EXPECT_EQ(out::connect("T", "1a", {"general"}, std::nullopt),
            R"({"kinds":["general"],"platform":"desktop","reqNonce":"1a","targetDeviceId":"T","type":"connect"})");
  EXPECT_EQ(out::connect_response("R", false, std::string("rejected")),
            R"({"accepted":false,"error":"rejected","fromDeviceId":"R","type":"connectResponse"})");
  EXPECT_EQ(out::connect_response("R", true, std::string("ignored")), R"({"accepted":true,"fromDeviceId":"R","type":"connectResponse"})");
  EXPECT_EQ(out::viewer_cancel("T", std::nullopt), R"({"fromRole":"viewer","reqNonce":null,"targetDeviceId":"T","type":"connectCancel"})");
  EXPECT_EQ(out::host_cancel("T"), R"({"fromRole":"host","targetDeviceId":"T","type":"connectCancel"})");
  EXPECT_EQ(out::register_device("id", "Name"),
            R"({"deviceId":"id","deviceName":"Name","deviceType":"desktop","os":"linux","type":"register"})");
  // A candidate's JSON text travels as one string value, escaped once.
  const std::string candidate = R"({"candidate":"a \"b\" \\c","sdpMid":null,"sdpMLineIndex":0,"usernameFragment":null})";
  auto back = parse_message(out::ice("T", candidate));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->candidate, candidate);

  wire::WireCapabilities caps;
  caps.transport = "vt";
  const std::string with = out::connect("T", "1a", {"general", "vpn"}, caps);
  EXPECT_EQ(with.find(R"({"capabilities":{)"), 0u) << with;
}

TEST(SignalingMessages, NoncesAreLowerHexWithoutLeadingZeros) {
  EXPECT_EQ(nonce_from_unix_nanos(0), "0");
  EXPECT_EQ(nonce_from_unix_nanos(-5), "0");
  EXPECT_EQ(nonce_from_unix_nanos(255), "ff");
  EXPECT_EQ(nonce_from_unix_nanos(1'700'000'000'000'000'000), "17979cfe362a0000");
}

}  // namespace
}  // namespace talvenor::signaling
