// The envelope: how a text becomes a message or an exact refusal, in which
// order errors win, and what debug text and logs may show of a message.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "talvenor/log/testing.h"
#include "wire/client_message.h"

namespace talvenor::wire {
namespace {

const std::string kAllTags =
    "`viewerDisconnect`, `mouseMove`, `mouseMoveTo`, `mouseTapViewport`, `mouseClick`, `scroll`, "
    "`keyPress`, `textInput`, `volume`, `mediaKey`, `power`, `brightness`, `systemAction`, "
    "`getStatus`, `getApps`, `launchApp`, `closeApp`, `focusApp`, `minimizeApp`, "
    "`fullscreenApp`, `forceQuitApp`, `getMenuBar`, `getSubMenu`, `clickMenu`, `fmList`, "
    "`fmLocations`, `fmEject`, `fmMkdir`, `fmRename`, `fmDelete`, `fmThumb`, `fmDownloadStart`, "
    "`fmDownloadCancel`, `fmDownloadAck`, `fmUploadStart`, `fmUploadCancel`, `fmUploadResume`, "
    "`clipboardHistory`, `clipboardGet`, `clipboardSet`, `helloRequest`, `pair`, `reconnect`, "
    "`startScreenShare`, `fmSearchStart`, `fmSearchCancel`, `stopScreenShare`, `hostStateAck`, "
    "`monitor`, `audioOutput`, `openStoreItem`, `pong`, `selectMonitor`, `setAccurateColors`, "
    "`setAudioEnabled`, `setShowHostCursor`, `requestKeyframe`, `decoderError`";

std::string outcome(std::string_view text) {
  auto r = read_client_message(text);
  if (r) return "ok " + debug_text(*r);
  return r.error().error.text();
}

std::string share(std::string_view extra) {
  return fmt::format(R"({{"type":"startScreenShare","touchpadWidth":1,"touchpadHeight":1,)"
                     R"("scaleFactor":1,"quality":100,"fps":30{}}})",
                     extra);
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Envelope, RefusesWithExactTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Not an object or array; the position is the value's last character.
      {"5", "invalid type: integer `5`, expected internally tagged enum ClientMessage at line 1 column 1"},
      {R"(  "pong")", R"(invalid type: string "pong", expected internally tagged enum ClientMessage at line 1 column 8)"},
      {"null", "invalid type: null, expected internally tagged enum ClientMessage at line 1 column 4"},
      {"-1.5e3 x", "invalid type: floating point `-1500.0`, expected internally tagged enum ClientMessage at line 1 column 6"},
      // No tag: at the closing bracket.
      {"{}", "missing field `type` at line 1 column 2"},
      {"[ ]", "missing field `type` at line 1 column 3"},
      {R"({"ts":1})", "missing field `type` at line 1 column 8"},
      // The tag twice: at the second key.
      {R"({"type":"pong","ts":1,"type":"pong"})", "duplicate field `type` at line 1 column 28"},
      {R"({"type":"pong","type" :"x"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"pong","\u0074ype":"x"})", "duplicate field `type` at line 1 column 26"},
      // A tag that is no string.
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {R"({"type": ["pong"]})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
      {R"([{"type":"pong"}])", "invalid type: map, expected variant identifier at line 1 column 1"},
      // Unknown tags, compared byte for byte; the list is every tag in order.
      {R"({"type":"Pong","ts":1})", "unknown variant `Pong`, expected one of " + kAllTags + " at line 1 column 14"},
      {R"(["ping",1])", "unknown variant `ping`, expected one of " + kAllTags + " at line 1 column 7"},
      {"{\n  \"type\": \"\\u0070ong \"\n}", "unknown variant `pong `, expected one of " + kAllTags + " at line 2 column 22"},
      // Syntax and the text around the value.
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"type":"pong","ts":1)", "EOF while parsing an object at line 1 column 22"},
      {R"({"type":"pong","ts":1} {"type":"pong","ts":2})", "trailing characters at line 1 column 24"},
      {R"({"type":"pong","ts":01})", "invalid number at line 1 column 22"},
      {"{\"type\":\"pong\",\"ts\":1,}", "trailing comma at line 1 column 23"},
      // The variant's own reading: no position.
      {R"({"type":"pong"})", "missing field `ts`"},
      {R"({"type":"pong","ts":1,"ts":2})", "duplicate field `ts`"},
      {R"({"type":"pong","ts":"1"})", R"(invalid type: string "1", expected u64)"},
      {R"(["pong",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["stopScreenShare",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"pair"})", "missing field `deviceName`"},
      {R"({"type":"pair","pin":"1"})", "missing field `deviceName`"},
      {R"({"type":"reconnect","deviceName":"d"})", "missing field `token`"},
      {R"({"type":"startScreenShare","fps":1,"quality":1})", "missing field `touchpadWidth`"},
      {R"({"type":"startScreenShare","touchpadWidth":1,"touchpadHeight":1,"quality":1,"fps":1})",
       "missing field `scaleFactor`"},
      {share(R"(,"quality":256)"), "duplicate field `quality`"},
      {R"({"type":"startScreenShare","touchpadWidth":1,"touchpadHeight":1,"scaleFactor":1,"quality":256,"fps":1})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"startScreenShare","touchpadWidth":1,"touchpadHeight":1,"scaleFactor":1,"quality":1,"fps":-1})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"type":"startScreenShare","touchpadWidth":1,"touchpadHeight":1,"scaleFactor":1,"quality":99.5,"fps":1})",
       "invalid type: floating point `99.5`, expected u8"},
      {R"({"type":"startScreenShare","touchpadWidth":1,"touchpadHeight":1,"scaleFactor":"1","quality":1,"fps":1})",
       R"(invalid type: string "1", expected f64)"},
      {share(R"(,"viewRotation":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
      {share(R"(,"qualityMode":null)"), "invalid type: null, expected a string"},
      {share(R"(,"capabilities":5)"), "invalid type: integer `5`, expected struct WireCapabilities"},
      {share(R"(,"capabilities":{"retransmit":null})"), "invalid type: null, expected a boolean"},
      {share(R"(,"capabilities":{"os":null})"), "invalid type: null, expected a string"},
      {share(R"(,"capabilities":{"codecs":["h264",1]})"), "invalid type: integer `1`, expected a string"},
      {R"({"type":"setAudioEnabled","enabled":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"setAudioEnabled","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"hostStateAck","seq":-3})", "invalid value: integer `-3`, expected u64"},
      {R"({"type":"hostStateAck","seq":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"mouseMove","dx":1.5,"dy":0})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"type":"mouseMove","dx":2147483648,"dy":0})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"mouseMove","dx":-2147483649,"dy":0})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"mouseClick","button":"left","clickCount":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"mouseClick","button":"left","clickCount":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"type":"scroll","dy":3,"phase":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"keyPress","key":"a","code":null})", "invalid type: null, expected a string"},
      {R"({"type":"volume","action":"set","level":"0.3"})", R"(invalid type: string "0.3", expected f64)"},
      {R"(["volume","up"])", "invalid length 1, expected struct variant ClientMessage::Volume with 2 elements"},
      {R"({"type":"monitor","id":"1","control":"volume"})", "missing field `level`"},
      {R"({"type":"fmList","path":null})", "invalid type: null, expected a string"},
      {R"({"type":"fmThumb","path":"/a","size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"fmThumb","path":"/a","size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"fmDownloadCancel","transferId":"7"})", R"(invalid type: string "7", expected u32)"},
      {R"({"type":"fmDownloadCancel","transferId":7.0})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"type":"fmSearchStart","searchId":1})", "missing field `query`"},
      {R"({"type":"fmDelete","path":"/a","permanent":0})", "invalid type: integer `0`, expected a boolean"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(Envelope, AcceptsWhatTheFormAllows) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"seq":4,"type":"hostStateAck"})", "ok HostStateAck { seq: 4 }"},
      {" \t\r\n{\"type\":\"pong\",\"ts\":1} \n", "ok Pong { ts: 1 }"},
      // Unknown keys are ignored whatever they hold.
      {R"({"type":"pong","x":{"y":[null,{}]},"ts":2,"z":null,"x":1})", "ok Pong { ts: 2 }"},
      {R"({"type":"stopScreenShare","a":1,"a":2})", "ok StopScreenShare"},
      {R"({"type":"mouseClick","button":"leftDown","clickCount":-1})",
       "ok MouseClick { button: \"leftDown\", click_count: -1, ctrl: false, alt: false, shift: false, meta: false }"},
      {R"({"type":"scroll","dy":3,"phase":9})",
       "ok Scroll { dy: 3, dx: 0, pixel: false, viewer: false, phase: 9 }"},
      {share(R"(,"scaleFactor_":1)"),
       "ok StartScreenShare { touchpad_width: 1, touchpad_height: 1, scale_factor: 1.0, quality: 100, "
       "fps: 30, high_res: false, full_screen: false, stable_viewport: false, view_rotation: 0, "
       "low_latency: false, quality_mode: \"\", capabilities: None }"},
      // Keys and tags may be written with escapes.
      {R"({"t\u0079pe":"p\u006fng","\u0074s":3})", "ok Pong { ts: 3 }"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

// A streaming reader meets the tag before what follows it, and what precedes
// it before the tag; whole-text checks (trailing text) come after the
// envelope but before the variant's own fields.
TEST(Envelope, FirstErrorInTextOrderWins) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"nope","ts":[1,})", "unknown variant `nope`, expected one of " + kAllTags + " at line 1 column 14"},
      {R"(["nope",)", "unknown variant `nope`, expected one of " + kAllTags + " at line 1 column 7"},
      {R"({"type":12x})", "invalid type: integer `12`, expected variant identifier at line 1 column 10"},
      {R"({"type":[1,)", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":"pong","type":)", "duplicate field `type` at line 1 column 21"},
      {R"({"ts":[1,],"type":"nope"})", "trailing comma at line 1 column 10"},
      {R"({"type":tru})", "expected value at line 1 column 12"},
      {R"({"type":"po)", "EOF while parsing a string at line 1 column 12"},
      {R"({"a":1} x)", "missing field `type` at line 1 column 7"},
      {R"({"type":"pong"} x)", "trailing characters at line 1 column 17"},
      {R"(5 x)", "invalid type: integer `5`, expected internally tagged enum ClientMessage at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(Envelope, BoundsNestingAt128Levels) {
  // The message object is the first level.
  const std::string prefix = R"({"type":"pong","ts":1,"x":)";
  EXPECT_EQ(outcome(prefix + nested(127) + "}"), "ok Pong { ts: 1 }");
  EXPECT_EQ(outcome(prefix + nested(128) + "}"),
            fmt::format("recursion limit exceeded at line 1 column {}", prefix.size() + 128));
  // Far too deep and never closed: refused at the same place.
  EXPECT_EQ(outcome(prefix + std::string(100000, '[')),
            fmt::format("recursion limit exceeded at line 1 column {}", prefix.size() + 128));
  // Before the tag is read the depth decides; a tag refused first wins.
  EXPECT_EQ(outcome(R"({"x":)" + nested(200) + R"(,"type":"nope"})"),
            "recursion limit exceeded at line 1 column 133");
  EXPECT_EQ(outcome(std::string(200, '[')),
            "invalid type: sequence, expected variant identifier at line 1 column 1");
}

TEST(Envelope, FailureKnowsTheTagOnceRead) {
  auto unknown = read_client_message(R"({"type":"nope"})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().variant, std::nullopt);

  auto fields = read_client_message(R"({"type":"pong"})");
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().variant, variant_index<Pong>());

  auto syntax = read_client_message(R"({"type":"pong","ts":)");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().variant, variant_index<Pong>());
}

TEST(Envelope, SignalingIsToldApartFromRefusals) {
  struct Case {
    const char* text;
    std::optional<std::string> signaling;
  };
  for (const Case& c : {Case{R"({"type":"answer","sdp":"v=0"})", "answer"},
                        Case{R"({"candidate":{},"type":"ice"})", "ice"},
                        Case{R"({"type":"offer"})", std::nullopt},
                        Case{R"(["ice"])", std::nullopt},
                        Case{R"({"type":"ice",)", std::nullopt},
                        Case{R"({"type":"Ice"})", std::nullopt}}) {
    auto read = read_client_message(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().signaling, c.signaling) << c.text;
  }
  EXPECT_FALSE(read_client_message(R"({"type":"ping","ts":1})").error().signaling);
}

TEST(DebugText, NamesTheVariantAndRedactsSecrets) {
  EXPECT_EQ(debug_text(StopScreenShare{}), "StopScreenShare");
  EXPECT_EQ(debug_text(Pong{7}), "Pong { ts: 7 }");
  EXPECT_EQ(debug_text(FmDelete{"/a \"b\"", std::nullopt}),
            R"(FmDelete { path: "/a \"b\"", permanent: None })");
  EXPECT_EQ(debug_text(Volume{"set", 0.5}), R"(Volume { action: "set", level: Some(0.5) })");

  WireCapabilities caps;
  caps.codecs = std::vector<std::string>{"h264"};
  const std::string reconnect = debug_text(Reconnect{"Phone", "tok-SECRET", false, false, false, caps, 3});
  EXPECT_EQ(reconnect,
            R"(Reconnect { device_name: "Phone", token: <redacted>, token_check: false, audio: false, )"
            R"(audio_on_demand: false, capabilities: Some(WireCapabilities { codecs: Some(["h264"]), )"
            R"(preferred_codec: None, device_type: "desktop", os: "unknown", prefer_data_channel: false, )"
            R"(transport: None, retransmit: true, loss_tolerant: [], cursor_position: false, )"
            R"(draws_cursor: false, dc_codecs: None, audio: false, audio_on_demand: false, )"
            R"(text_focus: false, host_state: false }), account_id: Some(3) })");

  for (const ClientMessage& m : std::vector<ClientMessage>{
           Pair{.device_name = "P", .pin = "SECRET"}, TextInput{"SECRET"}, ClipboardSet{"SECRET"}}) {
    const std::string text = debug_text(m);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
  // What the session keeps as the kind of the last message: up to the first
  // space, "{" or "(".
  const std::string start = debug_text(StartScreenShare{});
  EXPECT_EQ(start.substr(0, start.find_first_of(" {(")), "StartScreenShare");
}

TEST(Refusal, LogsTagErrorAndLengthButNoSecret) {
  log::testing::CaptureLogs logs;

  // A reconnect that fails after its token was read.
  const std::string reconnect =
      R"({"type":"reconnect","deviceName":"d","token":"tok-SECRET-1","capabilities":5})";
  EXPECT_EQ(read_or_log(reconnect, "192.0.2.7:5000"), std::nullopt);
  // A PIN sent as a number is quoted by the exact error, not by the log.
  const std::string pair = R"({"type":"pair","deviceName":"d","pin":424242})";
  auto refused = read_client_message(pair);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.text(), "invalid type: integer `424242`, expected a string");
  EXPECT_TRUE(refused.error().quotes_secret);
  EXPECT_EQ(read_or_log(pair, "session 1"), std::nullopt);
  EXPECT_EQ(read_or_log(R"(["clipboardSet", 42424242])", "session 1"), std::nullopt);
  EXPECT_EQ(read_or_log(R"({"type":"nope","pin":"123"})", "session 2"), std::nullopt);

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "talvenor_desktop::wire");
    EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("4242"), std::string::npos) << r.message;
  }
  EXPECT_EQ(records[0].message,
            fmt::format("control message from 192.0.2.7:5000 refused: invalid type: integer `5`, "
                        "expected struct WireCapabilities [type \"reconnect\", {} bytes]",
                        reconnect.size()));
  EXPECT_EQ(records[1].message,
            fmt::format("control message from session 1 refused: invalid type: <redacted>, "
                        "expected a string [type \"pair\", {} bytes]",
                        pair.size()));
  EXPECT_NE(records[3].message.find("[type unknown, 27 bytes]"), std::string::npos);

  // A non-secret field's value stays in the log line.
  logs.clear();
  EXPECT_EQ(read_or_log(R"({"type":"pair","deviceName":77,"pin":"1"})", "x"), std::nullopt);
  EXPECT_TRUE(logs.contains("invalid type: integer `77`, expected a string"));

  // An accepted message logs nothing.
  logs.clear();
  EXPECT_EQ(read_or_log(R"(["pong",1])", "x"), ClientMessage(Pong{1}));
  EXPECT_TRUE(logs.records().empty());
}

TEST(Refusal, CutsOversizedErrorsOnACharacterBoundary) {
  std::string tag;
  for (int i = 0; i < 1500; ++i) tag += "\u00e9";  // two bytes each once decoded
  const std::string text = R"({"type":")" + tag + R"("})";
  auto r = read_client_message(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_GT(r.error().error.message.size(), 3000u);  // the error itself stays exact
  const std::string summary = refusal_summary(r.error(), text.size());
  EXPECT_LT(summary.size(), 400u);
  EXPECT_TRUE(base::valid_utf8(summary));
  EXPECT_NE(summary.find("..."), std::string::npos);
  EXPECT_TRUE(summary.ends_with(fmt::format("[type unknown, {} bytes]", text.size()))) << summary;
}

// A 100 KB type, a long string value and a long key each give a short line
// that still says what was wrong; the list of known types is left out.
TEST(Refusal, QuotedValuesAreCutAndTheTypeListDropped) {
  const std::string big(100 * 1024, 'A');
  struct Case {
    std::string text;
    std::string starts;
  };
  const Case cases[] = {
      {R"({"type":")" + big + R"("})", "unknown variant `" + std::string(64, 'A') + "...` at line 1 column"},
      {R"({"type":"nope"})", "unknown variant `nope` at line 1 column"},
      {R"({"type":"clipboardSet","content":7})", "invalid type: <redacted>, expected a string"},
      {R"({"type":"fmList","path":")" + big + R"(","path":"y"})", "duplicate field `path`"},
      {R"({"type":"mouseMove","dy":1,"dx":")" + big + R"("})",
       "invalid type: string \"" + std::string(64, 'A') + "...\", expected"},
  };
  for (const auto& c : cases) {
    auto r = read_client_message(c.text);
    ASSERT_FALSE(r.has_value()) << c.starts;
    const std::string shown = error_for_log(r.error());
    EXPECT_LE(shown.size(), 260u) << shown;
    EXPECT_EQ(shown.find("one of"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("`pong`"), std::string::npos) << shown;
    EXPECT_TRUE(shown.starts_with(c.starts)) << shown;
    EXPECT_TRUE(base::valid_utf8(shown));
  }
  // A secret quoted by the error stays withheld after the cut.
  auto pin = read_client_message(R"({"type":"pair","deviceName":"d","pin":424242})");
  ASSERT_FALSE(pin.has_value());
  EXPECT_EQ(error_for_log(pin.error()), "invalid type: <redacted>, expected a string");
}

}  // namespace
}  // namespace talvenor::wire
