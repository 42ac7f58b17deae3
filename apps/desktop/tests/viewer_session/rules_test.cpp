// Key translation for the host's system and the frame-rate adapter's
// decisions, on made-up times.
#include "viewer_session/adapt.h"
#include "viewer_session/keys.h"
#include "viewer_session/state.h"
#include "viewer_session/ui.h"

#include "codec/registry.h"

#include <gtest/gtest.h>

namespace talvenor::viewer_session {
namespace {

using nlohmann::json;

// Control is this viewer's shortcut key: as pressed towards Linux and
// Windows hosts, crosswise towards a macOS host, whose shortcut key is Command.
TEST(Keys, ModifiersSwapOnlyForAMacosHost) {
  // An os of nullopt stands for a host whose system is not known yet.
  struct Case {
    std::string message;
    std::optional<std::string> os;
    std::string expected;
  };
  // Key and click messages come back with members in name order and without spaces, even when
  // nothing is swapped. The system name must be exactly "macos", so "MacOS" swaps nothing. In a
  // swap a ctrl that is not a boolean counts as false, and both members are written, so a missing
  // meta appears as false.
  const std::vector<Case> cases = {
      {R"({"type":"keyPress","key":"c","ctrl":true})", "windows", R"({"ctrl":true,"key":"c","type":"keyPress"})"},
      {R"({"type":"keyPress","key":"c", "ctrl":true})", "linux", R"({"ctrl":true,"key":"c","type":"keyPress"})"},
      {R"({"type":"keyPress","key":"c","ctrl":true})", "macos", R"({"ctrl":false,"key":"c","meta":true,"type":"keyPress"})"},
      {R"({"type":"mouseClick","meta":true})", "macos", R"({"ctrl":true,"meta":false,"type":"mouseClick"})"},
      {R"({"type":"mouseClick","meta":true})", "linux", R"({"meta":true,"type":"mouseClick"})"},
      {R"({"type":"mouseClick","ctrl":true})", "MacOS", R"({"ctrl":true,"type":"mouseClick"})"},
      {R"({"type":"keyPress","ctrl":"yes"})", "macos", R"({"ctrl":false,"meta":false,"type":"keyPress"})"},
      {R"({"type":"keyPress","ctrl":true,"meta":true})", "macos", R"({"ctrl":true,"meta":true,"type":"keyPress"})"},
      {R"({"type":"keyPress","ctrl":true})", std::nullopt, R"({"ctrl":true,"type":"keyPress"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_host_messages(c.message, c.os), std::vector<std::string>{c.expected}) << c.message;
  }
}

TEST(Keys, TypedTextBecomesOneKeyPressPerCharacter) {
  auto out = to_host_messages(R"({"type":"typedText","text":"aé😀","capsLock":true})", "windows");
  // Three characters from seven bytes of UTF-8: the text is split by code point, not by byte.
  ASSERT_EQ(out.size(), 3u);
  const std::vector<std::string> keys = {"a", "é", "😀"};
  for (std::size_t i = 0; i < 3; ++i) {
    // capsLock is carried over into each key press, while the other modifiers are false.
    EXPECT_EQ(out[i], R"({"alt":false,"capsLock":true,"code":"","ctrl":false,"key":")" + keys[i] +
                          R"(","meta":false,"shift":false,"type":"keyPress"})");
  }
  // Empty, missing or non-string text gives no message at all, not a key press with an empty key.
  for (const auto* empty : {R"({"type":"typedText","text":""})", R"({"type":"typedText"})", R"({"type":"typedText","text":5})"}) {
    EXPECT_TRUE(to_host_messages(empty, std::nullopt).empty()) << empty;
  }
}

TEST(Keys, AnythingElsePassesByteForByte) {
  for (const auto* text : {"not json", R"([1, 2])", R"({ "x": 1 })", R"({"type": "mouseMoveTo",  "x":0.5})", R"({"type":7})"}) {
    // The odd spacing must survive, so these messages can't be parsed and written out again on the
    // way.
    EXPECT_EQ(to_host_messages(text, "windows"), std::vector<std::string>{text});
  }
}

TEST(Rules, TheObjectBothViewersRead) {
  const auto r = rules();
  EXPECT_EQ(r.dump().substr(0, 15), R"({"fpsOptions":[)") << "members in name order";
  ASSERT_EQ(r["specialKeys"].size(), 40u);
  EXPECT_EQ(r["specialKeys"][0], "Enter");
  EXPECT_EQ(r["specialKeys"][39], "F20");
  EXPECT_EQ(r["fpsOptions"], json::parse("[5,10,15,24,30,60,90,120]"));
  ASSERT_EQ(r["hudRows"].size(), 8u);
  // Index 7 is the last row; the order of this list is the order of the rows on screen.
  EXPECT_EQ(r["hudRows"][7].dump(), R"({"field":"audioKbps","format":"audio","label":"Audio"})");
  EXPECT_EQ(r["toolbar"].dump(), R"({"heightPx":45,"hideMs":200,"toastGapPx":12,"triggerPx":8})");
}

// Records what an adapter asks for through its closures. enabled goes the other way: a test sets
// it and the adapter reads it.
struct Calls {
  std::vector<std::uint8_t> fps;
  int keyframes = 0;
  std::vector<std::pair<std::uint8_t, bool>> notified;
  bool enabled = true;
};

// The closures hold calls by reference, so it must outlive the adapter; the tests declare it first
// for that reason. now is where the first period starts.
FpsAdapter make(Calls& calls, std::uint64_t now = 0) {
  return FpsAdapter(std::make_unique<ClosureIo>([&] { return calls.enabled; }, [&](std::uint8_t f) { calls.fps.push_back(f); },
                                                [&] { ++calls.keyframes; },
                                                [&](std::uint8_t f, bool r) { calls.notified.emplace_back(f, r); }),
                    now);
}

const std::vector<std::uint8_t> kInter = {0, 0, 0, 1, 0x41, 0x9a};  // an H.264 P slice
// Passed with the keyframe flag off as well, to check that a keyframe is found from the bytes when
// a codec is given.
const std::vector<std::uint8_t> kIdr = {0, 0, 0, 1, 0x65, 0x88};

TEST(Adapter, CatchUpWithholdsUntilAKeyframeOrTwoSeconds) {
  Calls calls;
  auto a = make(calls);
  const auto* h264 = &codec::registry::H264;
  std::uint64_t t = 1'000'000;
  // 260 ms is late in the default mode, while 250 ms, tried further down, is not.
  auto v = a.frame(260'000, kInter, false, h264, t);
  EXPECT_TRUE(v.withhold);
  EXPECT_TRUE(v.started);
  EXPECT_EQ(calls.keyframes, 1);
  // Withheld, one more request per 500 ms.
  for (std::uint64_t dt = 100'000; dt < 2'000'000; dt += 100'000) {
    v = a.frame(260'000, kInter, false, h264, t + dt);
    EXPECT_TRUE(v.withhold);
    // started is true for the frame that begins a catch-up and false for those withheld after it,
    // so the page is told to flush once.
    EXPECT_FALSE(v.started);
  }
  EXPECT_EQ(calls.keyframes, 4);  // at 0, 0.5, 1.0, 1.5 s
  // The limit counts from the start of the catch-up and takes effect at exactly 2 s, not one frame
  // later.
  v = a.frame(260'000, kInter, false, h264, t + 2'000'000);
  EXPECT_FALSE(v.withhold) << "gave up after 2 s";
  v = a.frame(260'000, kInter, false, h264, t + 2'100'000);
  EXPECT_TRUE(v.started) << "a late frame after it starts again";
  // A keyframe, recognised by its bytes, ends it.
  v = a.frame(260'000, kIdr, false, h264, t + 2'200'000);
  EXPECT_FALSE(v.withhold);
  EXPECT_FALSE(a.stalled);
  // A late keyframe does not start a catch-up; nor does a fresh frame.
  EXPECT_FALSE(a.frame(300'000, kInter, true, nullptr, t + 2'300'000).withhold);
  EXPECT_FALSE(a.frame(250'000, kInter, false, nullptr, t + 2'400'000).withhold);
  a.set_choice("maxQuality", 0);
  // This mode accepts even 690 ms of lag without withholding.
  EXPECT_FALSE(a.frame(690'000, kInter, false, nullptr, t + 2'500'000).withhold);
  a.set_choice("minLatency", 0);
  // This mode is stricter: 101 ms already starts a catch-up that the default would let pass.
  EXPECT_TRUE(a.frame(101'000, kInter, false, nullptr, t + 2'600'000).started);
}

// Fed as the pump feeds it: the frame's own age plus the page's last lag.
TEST(Adapter, ACatchUpOnPageLagEndsWithItsKeyframe) {
  Calls calls;
  auto a = make(calls);
  const auto* h264 = &codec::registry::H264;
  const auto fed = [&](const std::vector<std::uint8_t>& bytes, bool key, std::uint64_t at) {
    // Reads last_js_age_us anew at each call, so a change the adapter makes to it shows in the
    // next frame's age.
    return a.frame(10'000 + a.last_js_age_us, bytes, key, h264, at);
  };
  std::vector<FrameSample> late = {{300'000, 20'000, 100, 3}};
  a.on_remote_report(late);
  // 10 ms of its own plus the 300 ms reported make 310 ms.
  EXPECT_TRUE(fed(kInter, false, 1'000'000).started) << "the page is 300 ms behind";
  EXPECT_TRUE(fed(kInter, false, 1'020'000).withhold);
  // The page's lag was measured before this keyframe. If it still counted afterwards, the next
  // frame would again be 310 ms old and start a second catch-up.
  EXPECT_FALSE(fed(kIdr, true, 1'040'000).withhold);
  for (std::uint64_t at = 1'060'000; at <= 1'120'000; at += 20'000) {
    const auto v = fed(kInter, false, at);
    EXPECT_FALSE(v.withhold) << "a fresh frame after the keyframe, at " << at;
    EXPECT_FALSE(v.started);
  }
  // Counts catch-ups started, not frames withheld.
  EXPECT_EQ(a.stalls, 1u);
  // The page's next report still counts: behind again, caught up again.
  a.on_remote_report(late);
  EXPECT_TRUE(fed(kInter, false, 1'140'000).started);
  EXPECT_EQ(a.stalls, 2u);
}

TEST(Adapter, StepsDownUnderLagNeverBelowFifteen) {
  Calls calls;
  auto a = make(calls);
  // Periods last 5 s; a tick before the end gives no result and leaves the rate alone.
  EXPECT_FALSE(a.tick(4'999'999)) << "period not over";
  for (int i = 0; i < 10; ++i) a.frame(130'000, kInter, false, nullptr, 1000);
  auto r = a.tick(5'000'000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(a.current_fps, 54) << "floor(60 * 0.9) beats 60 - 10";
  // Measured 25 fps: max(22, 54 - 10) = 44.
  a.frame(130'000, kInter, false, nullptr, 1000);
  // A decode time of 40 ms is what makes the measured 25 fps, and nine tenths of that, rounded
  // down, is the 22 above.
  std::vector<FrameSample> s = {{130'000, 40'000, 1, 0}};
  a.on_remote_report(s);
  r = a.tick(10'000'000);
  EXPECT_EQ(a.current_fps, 44);
  // Stalls every period from 15 keep it there.
  a.current_fps = 16;
  for (std::uint64_t p = 3; p < 6; ++p) {
    a.frame(300'000, kInter, false, nullptr, p * 5'000'000);
    a.tick(p * 5'000'000);
    // A fresh keyframe closes the catch-up, so that the late frame of the next period can start a
    // new one.
    a.frame(0, kIdr, true, nullptr, p * 5'000'000 + 1);
  }
  EXPECT_EQ(a.current_fps, 15);
  // Three periods with stalls, but a single request for 15: a rate that stays the same is not sent
  // again.
  EXPECT_EQ(calls.fps, (std::vector<std::uint8_t>{54, 44, 15}));
  EXPECT_EQ(calls.notified.back(), std::make_pair(std::uint8_t{15}, false));
}

TEST(Adapter, SixHealthyPeriodsRaiseByFive) {
  Calls calls;
  auto a = make(calls);
  a.current_fps = 40;
  std::uint64_t t = 0;
  for (int p = 1; p <= 6; ++p) {
    t += 5'000'000;
    // Placed just before the tick, so each period has a frame to judge.
    a.frame(10'000, kInter, false, nullptr, t - 1);
    auto r = a.tick(t);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->changed, p == 6) << p;
  }
  EXPECT_EQ(a.current_fps, 45);
  // true marks a raise; the step down above was notified with false.
  EXPECT_EQ(calls.notified.back(), std::make_pair(std::uint8_t{45}, true));
  t += 5'000'000;
  a.tick(t);
  // The raise must have set the count back to zero, so the next step needs six healthy periods
  // again.
  EXPECT_EQ(a.good_ticks, 1u) << "a seventh starts counting again";
}

TEST(Adapter, SwitchedOffRestoresTheChoiceAndMaxQualityNeverAdapts) {
  Calls calls;
  auto a = make(calls);
  a.current_fps = 30;
  calls.enabled = false;
  ASSERT_TRUE(a.tick(5'000'000));
  // Goes straight back to the chosen 60, without steps of five.
  EXPECT_EQ(a.current_fps, 60);
  EXPECT_EQ(calls.notified.back(), std::make_pair(std::uint8_t{60}, true));
  calls.enabled = true;
  a.set_choice("maxQuality", 0);
  // In the default mode such lag would lower the rate at the next tick.
  for (int i = 0; i < 5; ++i) a.frame(690'000, kInter, false, nullptr, 1);
  a.tick(10'000'000);
  EXPECT_EQ(a.current_fps, 60);
  a.set_choice("", 5);
  // A choice of 5 is lifted to 15, for the request and the ceiling alike.
  EXPECT_EQ(a.requested_fps, 15);
  EXPECT_EQ(a.ceiling_fps, 15);
  EXPECT_EQ(a.mode, 0);
}

TEST(Adapter, PageReportsTakeTheThroughputWhenTheDecoderQueues) {
  Calls calls;
  auto a = make(calls);
  std::vector<FrameSample> first = {{1000, 5000, 100, 0}, {2000, 5000, 130, 2}};
  a.on_remote_report(first);
  // With an empty queue the decode time of 5000 counts. With frames queued that time includes
  // waiting, so the gap between outputs is taken instead: 130 - 100 = 30.
  EXPECT_EQ(a.cost_sum_us, 5000u + 30u);
  std::vector<FrameSample> second = {{3000, 7000, 150, 1}};
  a.on_remote_report(second);
  // 150 - 130 = 20, so the last output time has to be kept from one report to the next.
  EXPECT_EQ(a.cost_sum_us, 5030u + 20u) << "the previous report's output counts";
  EXPECT_EQ(a.last_js_age_us, 3000u);
  EXPECT_EQ(a.remote_samples, 3u);
  // Unknown members are ignored, while a missing or negative one makes the whole report invalid.
  EXPECT_TRUE(samples_from_json(json::parse(R"([{"ageUs":1,"decodeUs":2,"outUs":3,"queue":4,"x":0}])")));
  EXPECT_FALSE(samples_from_json(json::parse(R"([{"ageUs":1,"decodeUs":2,"outUs":3}])")));
  EXPECT_FALSE(samples_from_json(json::parse(R"([{"ageUs":-1,"decodeUs":2,"outUs":3,"queue":0}])")));
}

TEST(Adapter, RegistryKeepsTheNewerAdapter) {
  State state;
  Calls calls;
  // Null closures will do here because the test doesn't run the adapters.
  auto older = std::make_shared<SharedAdapter>(std::make_unique<ClosureIo>(nullptr, nullptr, nullptr, nullptr), 0);
  auto newer = std::make_shared<SharedAdapter>(std::make_unique<ClosureIo>(nullptr, nullptr, nullptr, nullptr), 0);
  register_html("t", older);
  register_html("t", newer);
  // Removal compares the adapter as well as the target, so an old pump that ends late can't remove
  // its successor.
  unregister_html_if("t", older);
  EXPECT_EQ(html_adapter("t"), newer);
  unregister_html_if("t", newer);
  EXPECT_FALSE(html_adapter("t"));
  // These payloads keep the order in which members were added, with type first, unlike the objects
  // above in name order.
  EXPECT_EQ(fps_request_payload(30).dump(), R"({"type":"viewerFpsRequest","fps":30})");
  EXPECT_EQ(fps_adapted_payload(45, true).dump(), R"({"type":"viewerFpsAdapted","fps":45,"restored":true})");
  EXPECT_EQ(decoder_flush_payload(120).dump(), R"({"type":"viewerDecoderFlush","afterSeq":120})");
}

}  // namespace
}  // namespace talvenor::viewer_session
