// Every variant in both forms with its defaults, in declaration order, and
// what the array form needs at least.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/client_message.h"

namespace talvenor::wire {
namespace {

struct VariantCase {
  std::string object_text;  // required fields only
  std::string array_text;   // the fewest elements that read
  ClientMessage expected;   // the defaults filled in
  std::string short_text;   // one element fewer (or one too many without fields)
  std::string short_error;
};

std::string short_of(std::string_view name, std::size_t at, std::size_t fields) {
  return fmt::format("invalid length {}, expected struct variant ClientMessage::{} with {} {}", at,
                     name, fields, fields == 1 ? "element" : "elements");
}

const std::string kNoElements = "invalid length 1, expected 0 elements in sequence";

// One entry per variant, in the order of the tag table.
std::vector<VariantCase> all_variants() {
  return {
      {R"({"type":"viewerDisconnect","extra":[1,{}]})", R"(["viewerDisconnect"])",
       ViewerDisconnect{}, R"(["viewerDisconnect",null])", kNoElements},
      {R"({"type":"mouseMove","dx":3,"dy":-2})", R"(["mouseMove",3,-2])", MouseMove{3, -2},
       R"(["mouseMove",3])", short_of("MouseMove", 1, 2)},
      {R"({"type":"mouseMoveTo","x":0.5,"y":0.25})", R"(["mouseMoveTo",0.5,0.25])",
       MouseMoveTo{.x = 0.5, .y = 0.25, .display_id = 0}, R"(["mouseMoveTo",0.5])",
       short_of("MouseMoveTo", 1, 3)},
      // Integers read as floats.
      {R"({"type":"mouseTapViewport","x":10,"y":20})", R"(["mouseTapViewport",10,20])",
       MouseTapViewport{.x = 10.0, .y = 20.0, .click = 0}, R"(["mouseTapViewport"])",
       short_of("MouseTapViewport", 0, 3)},
      {R"({"type":"mouseClick","button":"left"})", R"(["mouseClick","left"])",
       MouseClick{.button = "left", .click_count = 1}, R"(["mouseClick"])",
       short_of("MouseClick", 0, 6)},
      {R"({"type":"scroll","dy":3})", R"(["scroll",3])", Scroll{.dy = 3}, R"(["scroll"])",
       short_of("Scroll", 0, 5)},
      {R"({"type":"keyPress","key":"a"})", R"(["keyPress","a"])", KeyPress{.key = "a"},
       R"(["keyPress"])", short_of("KeyPress", 0, 7)},
      {R"({"type":"textInput","text":"hi"})", R"(["textInput","hi"])", TextInput{"hi"},
       R"(["textInput"])", short_of("TextInput", 0, 1)},
      // The array form must give `level`, null for no value.
      {R"({"type":"volume","action":"set"})", R"(["volume","set",null])",
       Volume{.action = "set", .level = std::nullopt}, R"(["volume","up"])",
       short_of("Volume", 1, 2)},
      {R"({"type":"mediaKey","key":"next"})", R"(["mediaKey","next"])", MediaKey{"next"},
       R"(["mediaKey"])", short_of("MediaKey", 0, 1)},
      {R"({"type":"power","action":"sleep"})", R"(["power","sleep"])", Power{"sleep"},
       R"(["power"])", short_of("Power", 0, 1)},
      {R"({"type":"brightness","action":"up"})", R"(["brightness","up"])", Brightness{"up"},
       R"(["brightness"])", short_of("Brightness", 0, 1)},
      {R"({"type":"systemAction","action":"spotlight"})", R"(["systemAction","spotlight"])",
       SystemAction{"spotlight"}, R"(["systemAction"])", short_of("SystemAction", 0, 1)},
      {R"({"type":"getStatus","anything":null})", R"(["getStatus"])", GetStatus{},
       R"(["getStatus",{}])", kNoElements},
      {R"({"type":"getApps","kind":"running"})", R"(["getApps","running"])", GetApps{"running"},
       R"(["getApps"])", short_of("GetApps", 0, 1)},
      {R"({"type":"launchApp","name":"Mail"})", R"(["launchApp","Mail"])", LaunchApp{"Mail"},
       R"(["launchApp"])", short_of("LaunchApp", 0, 1)},
      {R"({"type":"closeApp","name":"Mail"})", R"(["closeApp","Mail"])", CloseApp{"Mail"},
       R"(["closeApp"])", short_of("CloseApp", 0, 1)},
      {R"({"type":"focusApp","name":"Mail"})", R"(["focusApp","Mail"])", FocusApp{"Mail"},
       R"(["focusApp"])", short_of("FocusApp", 0, 1)},
      {R"({"type":"minimizeApp","name":"Mail"})", R"(["minimizeApp","Mail"])",
       MinimizeApp{"Mail"}, R"(["minimizeApp"])", short_of("MinimizeApp", 0, 1)},
      {R"({"type":"fullscreenApp","name":"Mail"})", R"(["fullscreenApp","Mail"])",
       FullscreenApp{"Mail"}, R"(["fullscreenApp"])", short_of("FullscreenApp", 0, 1)},
      {R"({"type":"forceQuitApp","name":"Mail"})", R"(["forceQuitApp","Mail"])",
       ForceQuitApp{"Mail"}, R"(["forceQuitApp"])", short_of("ForceQuitApp", 0, 1)},
      {R"({"type":"getMenuBar","name":"Mail"})", R"(["getMenuBar","Mail"])", GetMenuBar{"Mail"},
       R"(["getMenuBar"])", short_of("GetMenuBar", 0, 1)},
      {R"({"type":"getSubMenu","app":"Mail","menu":"File"})", R"(["getSubMenu","Mail","File"])",
       GetSubMenu{"Mail", "File"}, R"(["getSubMenu","Mail"])", short_of("GetSubMenu", 1, 2)},
      {R"({"type":"clickMenu","app":"Mail","menu":"File","item":"New"})",
       R"(["clickMenu","Mail","File","New"])", ClickMenu{"Mail", "File", "New"},
       R"(["clickMenu","Mail","File"])", short_of("ClickMenu", 2, 3)},
      // Nothing required: too many elements instead.
      {R"({"type":"fmList"})", R"(["fmList"])", FmList{""}, R"(["fmList","/a",1])",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"fmLocations","x":1})", R"(["fmLocations"])", FmLocations{},
       R"(["fmLocations",1])", kNoElements},
      {R"({"type":"fmEject","path":"/Volumes/X"})", R"(["fmEject","/Volumes/X"])",
       FmEject{"/Volumes/X"}, R"(["fmEject"])", short_of("FmEject", 0, 1)},
      {R"({"type":"fmMkdir","path":"/d"})", R"(["fmMkdir","/d"])", FmMkdir{"/d"},
       R"(["fmMkdir"])", short_of("FmMkdir", 0, 1)},
      {R"({"type":"fmRename","path":"/a","newPath":"/b"})", R"(["fmRename","/a","/b"])",
       FmRename{"/a", "/b"}, R"(["fmRename","/a"])", short_of("FmRename", 1, 2)},
      {R"({"type":"fmDelete","path":"/a"})", R"(["fmDelete","/a"])", FmDelete{"/a", std::nullopt},
       R"(["fmDelete"])", short_of("FmDelete", 0, 2)},
      {R"({"type":"fmThumb","path":"/a.png"})", R"(["fmThumb","/a.png"])", FmThumb{"/a.png", 0},
       R"(["fmThumb"])", short_of("FmThumb", 0, 2)},
      {R"({"type":"fmDownloadStart","path":"/f","transferId":4})",
       R"(["fmDownloadStart","/f",4])", FmDownloadStart{"/f", 4, 0},
       R"(["fmDownloadStart","/f"])", short_of("FmDownloadStart", 1, 3)},
      {R"({"type":"fmDownloadCancel","transferId":4})", R"(["fmDownloadCancel",4])",
       FmDownloadCancel{4}, R"(["fmDownloadCancel"])", short_of("FmDownloadCancel", 0, 1)},
      {R"({"type":"fmDownloadAck","transferId":4,"offset":1024})", R"(["fmDownloadAck",4,1024])",
       FmDownloadAck{4, 1024}, R"(["fmDownloadAck",4])", short_of("FmDownloadAck", 1, 2)},
      {R"({"type":"fmUploadStart","path":"/d","name":"n.txt","size":10,"transferId":2})",
       R"(["fmUploadStart","/d","n.txt",10,2])", FmUploadStart{"/d", "n.txt", 10, 2},
       R"(["fmUploadStart","/d","n.txt",10])", short_of("FmUploadStart", 3, 4)},
      {R"({"type":"fmUploadCancel","transferId":2})", R"(["fmUploadCancel",2])",
       FmUploadCancel{2}, R"(["fmUploadCancel"])", short_of("FmUploadCancel", 0, 1)},
      // Size first, then the transfer number.
      {R"({"type":"fmUploadResume","transferId":7,"size":100})", R"(["fmUploadResume",100,7])",
       FmUploadResume{100, 7}, R"(["fmUploadResume",100])", short_of("FmUploadResume", 1, 2)},
      {R"({"type":"clipboardHistory","limit":3})", R"(["clipboardHistory"])", ClipboardHistory{},
       R"(["clipboardHistory",3])", kNoElements},
      {R"({"type":"clipboardGet","id":12})", R"(["clipboardGet",12])", ClipboardGet{12},
       R"(["clipboardGet"])", short_of("ClipboardGet", 0, 1)},
      {R"({"type":"clipboardSet","content":"x"})", R"(["clipboardSet","x"])", ClipboardSet{"x"},
       R"(["clipboardSet"])", short_of("ClipboardSet", 0, 1)},
      {R"({"type":"helloRequest"})", R"(["helloRequest"])", HelloRequest{},
       R"(["helloRequest",true])", kNoElements},
      {R"({"type":"pair","deviceName":"Phone","pin":"123456"})", R"(["pair","Phone","123456"])",
       Pair{.device_name = "Phone", .pin = "123456"}, R"(["pair","Phone"])",
       short_of("Pair", 1, 8)},
      {R"({"type":"reconnect","deviceName":"Phone","token":"t"})",
       R"(["reconnect","Phone","t"])", Reconnect{.device_name = "Phone", .token = "t"},
       R"(["reconnect","Phone"])", short_of("Reconnect", 1, 7)},
      {R"({"type":"startScreenShare","touchpadWidth":1280,"touchpadHeight":720,)"
       R"("scaleFactor":1,"quality":100,"fps":60})",
       R"(["startScreenShare",1280,720,1,100,60])",
       StartScreenShare{.touchpad_width = 1280, .touchpad_height = 720, .scale_factor = 1.0,
                        .quality = 100, .fps = 60},
       R"(["startScreenShare",1280,720,1,100])", short_of("StartScreenShare", 4, 12)},
      {R"({"type":"fmSearchStart","searchId":9,"query":"q"})", R"(["fmSearchStart",9,"","q"])",
       FmSearchStart{.search_id = 9, .path = "", .query = "q"}, R"(["fmSearchStart",9])",
       short_of("FmSearchStart", 2, 4)},
      {R"({"type":"fmSearchCancel","searchId":9})", R"(["fmSearchCancel",9])", FmSearchCancel{9},
       R"(["fmSearchCancel"])", short_of("FmSearchCancel", 0, 1)},
      {R"({"type":"stopScreenShare","reason":"x"})", R"(["stopScreenShare"])", StopScreenShare{},
       R"(["stopScreenShare",1])", kNoElements},
      {R"({"seq":5,"type":"hostStateAck"})", R"(["hostStateAck",5])", HostStateAck{5},
       R"(["hostStateAck"])", short_of("HostStateAck", 0, 1)},
      {R"({"type":"monitor","id":"1","control":"volume","level":0.5})",
       R"(["monitor","1","volume",0.5])", Monitor{"1", "volume", 0.5},
       R"(["monitor","1","volume"])", short_of("Monitor", 2, 3)},
      {R"({"type":"audioOutput","id":"spk"})", R"(["audioOutput","spk"])", AudioOutput{"spk"},
       R"(["audioOutput"])", short_of("AudioOutput", 0, 1)},
      {R"({"type":"openStoreItem","key":"dark-mode"})", R"(["openStoreItem","dark-mode"])",
       OpenStoreItem{"dark-mode"}, R"(["openStoreItem"])", short_of("OpenStoreItem", 0, 1)},
      {R"({"type":"pong","ts":7,"vts":9})", R"(["pong",7])", Pong{7}, R"(["pong"])",
       short_of("Pong", 0, 1)},
      {R"({"type":"selectMonitor","displayId":2})", R"(["selectMonitor",2])", SelectMonitor{2},
       R"(["selectMonitor"])", short_of("SelectMonitor", 0, 1)},
      {R"({"type":"setAccurateColors","enabled":true})", R"(["setAccurateColors",true])",
       SetAccurateColors{true}, R"(["setAccurateColors"])", short_of("SetAccurateColors", 0, 1)},
      {R"({"type":"setAudioEnabled","enabled":false})", R"(["setAudioEnabled",false])",
       SetAudioEnabled{false}, R"(["setAudioEnabled"])", short_of("SetAudioEnabled", 0, 1)},
      {R"({"type":"setShowHostCursor","enabled":true})", R"(["setShowHostCursor",true])",
       SetShowHostCursor{true}, R"(["setShowHostCursor"])", short_of("SetShowHostCursor", 0, 1)},
      {R"({"type":"requestKeyframe"})", R"(["requestKeyframe"])", RequestKeyframe{},
       R"(["requestKeyframe",0])", kNoElements},
      {R"({"type":"decoderError","frame":3})", R"(["decoderError"])", DecoderError{},
       R"(["decoderError","x"])", kNoElements},
  };
}

std::string error_of(std::string_view text) {
  auto r = read_client_message(text);
  if (r) return "read as " + debug_text(*r);
  return r.error().error.text();
}

TEST(Variants, EveryVariantReadsInBothFormsWithItsDefaults) {
  const auto cases = all_variants();
  ASSERT_EQ(cases.size(), kVariantCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const VariantCase& c = cases[i];
    SCOPED_TRACE(kTags[i]);
    ASSERT_EQ(c.expected.index(), i) << "table out of declaration order";

    for (const std::string& text : {c.object_text, c.array_text}) {
      auto r = read_client_message(text);
      ASSERT_TRUE(r.has_value()) << text << ": " << r.error().error.text();
      EXPECT_EQ(*r, c.expected) << text << " read as " << debug_text(*r);
      EXPECT_EQ(tag_of(*r), kTags[i]);
      EXPECT_EQ(type_name_of(*r), kTypeNames[i]);
    }
    EXPECT_EQ(error_of(c.short_text), c.short_error) << c.short_text;
  }
}

TEST(Variants, TagsAndNamesAreUniqueAndLookedUpExactly) {
  for (std::size_t i = 0; i < kVariantCount; ++i) {
    EXPECT_EQ(variant_of_tag(kTags[i]), i);
    for (std::size_t j = i + 1; j < kVariantCount; ++j) {
      EXPECT_NE(kTags[i], kTags[j]);
      EXPECT_NE(kTypeNames[i], kTypeNames[j]);
    }
  }
  EXPECT_EQ(variant_of_tag("Pong"), std::nullopt);
  EXPECT_EQ(variant_of_tag("pong "), std::nullopt);
  EXPECT_EQ(variant_of_tag(""), std::nullopt);
}

// Every optional and defaulted key given a value that is not its default, so
// a misspelt key or a swapped field shows.
TEST(Variants, EveryKeyReachesItsField) {
  WireCapabilities caps;
  caps.codecs = std::vector<std::string>{"h264"};
  const std::vector<std::pair<std::string, ClientMessage>> cases = {
      {R"({"type":"mouseMoveTo","x":1,"y":0,"displayId":3})", MouseMoveTo{1.0, 0.0, 3}},
      {R"({"type":"mouseTapViewport","x":1.5,"y":2.5,"click":2})", MouseTapViewport{1.5, 2.5, 2}},
      {R"({"type":"mouseClick","button":"leftDown","clickCount":-1,"ctrl":true,"alt":false,)"
       R"("shift":true,"meta":true})",
       MouseClick{"leftDown", -1, true, false, true, true}},
      {R"(["mouseClick","leftUp",2,false,true,false,true])",
       MouseClick{"leftUp", 2, false, true, false, true}},
      {R"({"type":"scroll","dy":-4,"dx":2,"pixel":true,"viewer":true,"phase":9})",
       Scroll{-4, 2, true, true, 9}},
      {R"(["scroll",1,-1,false,true,4])", Scroll{1, -1, false, true, 4}},
      {R"({"type":"keyPress","key":"A","code":"KeyA","ctrl":true,"alt":true,"shift":false,)"
       R"("meta":true,"capsLock":true})",
       KeyPress{"A", "KeyA", true, true, false, true, true}},
      {R"(["keyPress","1","Digit1",false,false,true,false,true])",
       KeyPress{"1", "Digit1", false, false, true, false, true}},
      {R"({"type":"volume","action":"set","level":0.3})", Volume{"set", 0.3}},
      {R"({"type":"volume","action":"set","level":null})", Volume{"set", std::nullopt}},
      {R"({"type":"fmList","path":"/home"})", FmList{"/home"}},
      {R"({"type":"fmDelete","path":"/a","permanent":true})", FmDelete{"/a", true}},
      {R"({"type":"fmDelete","path":"/a","permanent":null})", FmDelete{"/a", std::nullopt}},
      {R"({"type":"fmThumb","path":"/a","size":600})", FmThumb{"/a", 600}},
      {R"({"type":"fmDownloadStart","path":"/f","transferId":1,"offset":18446744073709551615})",
       FmDownloadStart{"/f", 1, 18446744073709551615ULL}},
      {R"({"type":"fmSearchStart","searchId":1,"path":"/d","query":"q","includeHidden":true})",
       FmSearchStart{1, "/d", "q", true}},
      {R"({"type":"pair","deviceName":"P","pin":"1","deviceId":"id","os":"ios","audio":true,)"
       R"("audioOnDemand":true,"capabilities":{"codecs":["h264"]},"accountId":42})",
       Pair{"P", "1", "id", "ios", true, true, caps, 42}},
      {R"(["pair","P","1",null,"ios",false,true,[["h264"]],7])",
       Pair{"P", "1", std::nullopt, "ios", false, true, caps, 7}},
      {R"({"type":"pair","deviceName":"P","pin":"1","capabilities":null,"accountId":null})",
       Pair{.device_name = "P", .pin = "1"}},
      {R"({"type":"reconnect","deviceName":"P","token":"t","tokenCheck":true,"audio":true,)"
       R"("audioOnDemand":false,"capabilities":{"codecs":["h264"]},"accountId":1})",
       Reconnect{"P", "t", true, true, false, caps, 1}},
      {R"({"type":"startScreenShare","touchpadWidth":1,"touchpadHeight":2,"scaleFactor":2.5,)"
       R"("quality":3,"fps":4,"highRes":true,"fullScreen":true,"stableViewport":true,)"
       R"("viewRotation":-90,"lowLatency":true,"qualityMode":"minLatency",)"
       R"("capabilities":{"codecs":["h264"]}})",
       StartScreenShare{1, 2, 2.5, 3, 4, true, true, true, -90, true, "minLatency", caps}},
      {R"(["startScreenShare",1,2,2,3,4,false,true,false,180,true,"maxQuality",{"codecs":["h264"]}])",
       StartScreenShare{1, 2, 2.0, 3, 4, false, true, false, 180, true, "maxQuality", caps}},
  };
  for (const auto& [text, expected] : cases) {
    auto r = read_client_message(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().error.text();
    EXPECT_EQ(*r, expected) << text << " read as " << debug_text(*r);
  }
}

}  // namespace
}  // namespace talvenor::wire
