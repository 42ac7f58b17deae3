// The frame subscription and the channel benchmark called from real pages
// under Xvfb: binary frame messages with their header, catch-up with the
// page's decoder flush, subscribers and pumps gone with their window or
// their unsubscribe, and the benchmark's packets.
#include "viewer_page_fixture.h"
#include "talvenor/built_path.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace talvenor::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace wt = webview::test;
namespace vs = talvenor::viewer_session;

// Each channel's messages as the viewer page reads them.
constexpr const char* kPageScript = R"JS(
window.answerCommands = {};
window.I = function (cmd, args) {
  const p = window.__TALVENOR__.core.invoke(cmd, args);
  p.command = cmd;
  return p;
};
window.frames = {};
window.flushes = [];
window.closedChannels = [];
window.__TALVENOR__.event.listen('viewer:control', (e) => {
  if (e.payload && e.payload.type === 'viewerDecoderFlush') window.flushes.push(e.payload.afterSeq);
});
window.channelFor = function (name) {
  window.frames[name] = [];
  const ch = new window.__TALVENOR__.core.Channel((buf) => {
    if (buf.byteLength < 16) return;
    const v = new DataView(buf);
    const body = new Uint8Array(buf, 16);
    window.frames[name].push({seq: v.getUint32(0, true), flags: v.getUint32(4, true),
                              recv: v.getUint32(8, true) + v.getUint32(12, true) * 4294967296,
                              n: body.length, first: body.length ? body[0] : -1});
  });
  ch.onclose = () => window.closedChannels.push(name);
  return ch;
};
window.answer = function (key, p) {
  window.answers = window.answers || {};
  if (p.command) window.answerCommands[key] = p.command;
  p.then((v) => window.answers[key] = {ok: v}, (e) => window.answers[key] = {err: e});
};
)JS";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ViewerFramesPageTest : public testing::ViewerPageFixture {
 protected:
  static void SetUpTestSuite() { wt::display(false); }

  void SetUp() override {
    start({{"/index.html",
            {"<!doctype html><script src=\"/js/api.js\"></script><script src=\"/js/page.js\"></script>"
             "<script src=\"/js/ipc_benchmark.js\"></script>",
             "text/html", {}}},
           {"/js/page.js", {kPageScript, "text/javascript", {}}},
           // The command module the build made from the declaration.
           {"/js/api.js",
            {read_text(std::filesystem::path(TALVENOR_UI_GENERATED_DIR) / "js/api.js"), "text/javascript", {}}},
           {"/js/ipc_benchmark.js",
            {read_text(std::filesystem::path(TALVENOR_UI_DIR) / "js/ipc_benchmark.js"), "text/javascript", {}}}},
          // A close goes straight through: these pages are not the viewer page.
          [](webview::Window& window, webview::WindowEvent& event) {
            if (event.kind == webview::WindowEventKind::CloseRequested ||
                event.kind == webview::WindowEventKind::Destroyed) {
              viewer_window_closing(window.label());
            }
          });
    handle = sessions->open("T", {"general"});
  }

  webview::Window& open(const std::string& label) { return open_window(label); }

  std::size_t frames_seen(webview::Window& w, const std::string& name) {
    auto n = wt::eval(w, "window.frames['" + name + "'].length");
    return n ? std::stoul(*n) : 0;
  }

  // Waits until `n` pumps read the bus (a pump subscribes before the command answers).
  bool pumps(std::size_t n) {
    return wt::spin_until([&] { return handle->frame_bus().receiver_count() == n; }, 20s);
  }

  void push(std::uint8_t first, std::size_t size, bool keyframe, std::uint64_t recv_us) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size, first);
    handle->frame_bus().send(vs::AnnexBFrame{bytes, recv_us, keyframe});
  }

  std::vector<std::string> sent_to_host() { return host_messages(); }
};

TEST_F(ViewerFramesPageTest, SubscribersGetIdsAndEveryFrameWithItsHeader) {
  webview::Window& w = open("viewer-T");
  ASSERT_TRUE(wt::eval(w, R"JS(
    answer('unknown', I('subscribe_viewer_frames', {targetId: 'nobody', frameChannel: channelFor('x')}));
    answer('first', I('subscribe_viewer_frames', {targetId: 'T', frameChannel: channelFor('a'), windowLabel: 'viewer-T'}));
    null)JS"));
  EXPECT_EQ(answer(w, "unknown"), json({{"err", "session_not_found"}}));
  EXPECT_EQ(answer(w, "first"), json({{"ok", 0}}));
  ASSERT_TRUE(wt::eval(w, "answer('second', I('subscribe_viewer_frames', {targetId: 'T', frameChannel: channelFor('b')})); null"));
  EXPECT_EQ(answer(w, "second"), json({{"ok", 1}}));
  EXPECT_EQ(handle->subscriber_count(), 2u);
  ASSERT_TRUE(pumps(2));

  const auto now = vs::now_unix_us(clock);
  push(0x11, 1 << 20, true, now);
  push(0x22, 5000, false, now);
  push(0x33, 1, false, 0);  // unknown receive time: age 0
  ASSERT_TRUE(wt::spin_until([&] { return frames_seen(w, "a") == 3 && frames_seen(w, "b") == 3; }, 30s));
  for (const char* name : {"a", "b"}) {
    auto got = json::parse(*wt::eval(w, std::string("window.frames['") + name + "']"));
    EXPECT_EQ(got[0], json({{"seq", 1}, {"flags", 1}, {"recv", now}, {"n", 1 << 20}, {"first", 0x11}})) << name;
    EXPECT_EQ(got[1], json({{"seq", 2}, {"flags", 0}, {"recv", now}, {"n", 5000}, {"first", 0x22}})) << name;
    EXPECT_EQ(got[2], json({{"seq", 3}, {"flags", 0}, {"recv", 0}, {"n", 1}, {"first", 0x33}})) << name;
  }
  EXPECT_TRUE(sent_to_host().empty());
}

TEST_F(ViewerFramesPageTest, ALateFrameFlushesThePageUntilTheNextKeyframe) {
  webview::Window& w = open("viewer-T");
  ASSERT_TRUE(wt::eval(w, "answer('s', I('subscribe_viewer_frames', {targetId: 'T', frameChannel: channelFor('a')})); null"));
  ASSERT_EQ(answer(w, "s"), json({{"ok", 0}}));
  ASSERT_TRUE(pumps(1));
  const auto now = vs::now_unix_us(clock);
  push(1, 100, true, now);
  push(2, 100, false, now);
  push(3, 100, false, now - 1'000'000);  // a second old: catch-up starts
  push(4, 100, false, vs::now_unix_us(clock));  // skipped while catching up
  push(5, 100, true, vs::now_unix_us(clock));   // the keyframe ends it
  ASSERT_TRUE(wt::spin_until([&] { return frames_seen(w, "a") == 3; }, 30s));
  auto got = json::parse(*wt::eval(w, "window.frames.a.map(f => [f.seq, f.first])"));
  EXPECT_EQ(got, json::parse("[[1,1],[2,2],[3,5]]"));
  EXPECT_TRUE(wt::spin_until([&] { return wt::eval(w, "window.flushes.length") == "1"; }));
  EXPECT_EQ(*wt::eval(w, "window.flushes"), "[2]");
  EXPECT_TRUE(wt::spin_until([&] { return !sent_to_host().empty(); }));
  EXPECT_EQ(sent_to_host(), std::vector<std::string>{R"({"type":"requestKeyframe"})"});
}

TEST_F(ViewerFramesPageTest, WindowCloseAndUnsubscribeStopTheirPumps) {
  webview::Window& viewer = open("viewer-T");
  webview::Window& main = open("main");
  ASSERT_TRUE(wt::eval(viewer, "answer('s', I('subscribe_viewer_frames', {targetId: 'T', frameChannel: channelFor('a'), windowLabel: 'viewer-T'})); null"));
  ASSERT_EQ(answer(viewer, "s"), json({{"ok", 0}}));
  ASSERT_TRUE(wt::eval(main, "answer('s', I('subscribe_viewer_frames', {targetId: 'T', frameChannel: channelFor('m')})); null"));
  ASSERT_EQ(answer(main, "s"), json({{"ok", 1}}));
  ASSERT_TRUE(pumps(2));

  viewer.close();
  // Only the closed window's subscriber goes, and with it its pump.
  ASSERT_TRUE(wt::spin_until([&] { return handle->subscriber_count() == 1; }));
  ASSERT_TRUE(pumps(1));
  EXPECT_FALSE(handle->grace_pending());
  push(7, 10, true, vs::now_unix_us(clock));
  ASSERT_TRUE(wt::spin_until([&] { return frames_seen(main, "m") == 1; }));

  ASSERT_TRUE(wt::eval(main, "answer('u', I('unsubscribe_viewer_frames', {targetId: 'T', subscriberId: 1})); null"));
  ASSERT_EQ(answer(main, "u"), json({{"ok", nullptr}}));
  ASSERT_TRUE(pumps(0));
  EXPECT_TRUE(wt::spin_until([&] { return wt::eval(main, "window.closedChannels.join()") == "\"m\""; }));
  EXPECT_TRUE(handle->grace_pending());
}

TEST_F(ViewerFramesPageTest, TheChannelBenchmarkDeliversItsPackets) {
  webview::Window& w = open("main");
  // Every packet arrives whole, every byte '*'.
  ASSERT_TRUE(wt::eval(w, R"JS({
    window.stars = []; window.allStars = true;
    const ch = new window.__TALVENOR__.core.Channel((buf) => {
      const b = new Uint8Array(buf);
      window.stars.push(b.length);
      if (!b.every((x) => x === 42)) window.allStars = false;
    });
    answer('full', I('ipc_channel_benchmark', {channel: ch, sizeKb: 100, count: 100}));
  } null)JS"));
  EXPECT_EQ(answer(w, "full"), json({{"ok", nullptr}}));
  ASSERT_TRUE(wt::spin_until([&] { return wt::eval(w, "window.stars.length") == "100"; }, 60s));
  EXPECT_EQ(*wt::eval(w, "window.stars.every((n) => n === 102400) && window.allStars"), "true");

  ASSERT_TRUE(wt::eval(w, R"JS({
    window.sizes = [];
    const ch = new window.__TALVENOR__.core.Channel((buf) => window.sizes.push(buf.byteLength));
    answer('empty', I('ipc_channel_benchmark', {channel: ch, sizeKb: 0, count: 3}));
  } null)JS"));
  EXPECT_EQ(answer(w, "empty"), json({{"ok", nullptr}}));
  EXPECT_TRUE(wt::spin_until([&] { return wt::eval(w, "window.sizes.join()") == "\"0,0,0\""; }, 30s))
      << *wt::eval(w, "window.sizes.join()");
  ASSERT_TRUE(wt::eval(w, R"JS({
    answer('none', I('ipc_channel_benchmark', {channel: new window.__TALVENOR__.core.Channel(), sizeKb: 64, count: 0}));
    answer('big', I('ipc_channel_benchmark', {channel: new window.__TALVENOR__.core.Channel(), sizeKb: 65537, count: 1}));
  } null)JS"));
  EXPECT_EQ(answer(w, "none"), json({{"ok", nullptr}}));
  EXPECT_EQ(answer(w, "big"), json({{"err", "packet_too_large"}}));

  // The page closes its channel after three packets; the run reports where it stopped.
  ASSERT_TRUE(wt::eval(w, R"JS({
    let seen = 0;
    const ch = new window.__TALVENOR__.core.Channel(() => { if (++seen === 3) ch.close(); });
    answer('cut', I('ipc_channel_benchmark', {channel: ch, sizeKb: 1024, count: 1000}));
  } null)JS"));
  auto cut = answer(w, "cut");
  ASSERT_TRUE(cut.contains("err")) << cut.dump();
  const std::string text = cut["err"].get<std::string>();
  ASSERT_TRUE(text.starts_with("gonderim hatasi #")) << text;
  const auto index = std::stoul(text.substr(17));
  EXPECT_GE(index, 3u);
  EXPECT_LT(index, 1000u);

  // The console's measure, which counts what arrived within half a second.
  ASSERT_TRUE(wt::eval(w, "answer('run', runIpcBenchmark(100, 100)); null"));
  auto run = answer(w, "run");
  ASSERT_TRUE(run.contains("ok")) << run.dump();
  // The page counts what came within its half second; a loaded machine may
  // deliver less by then, never more.
  EXPECT_EQ(run["ok"]["received"].get<int>() + run["ok"]["lost"].get<int>(), 100);
  if (run["ok"]["received"].get<int>() > 0) {
    EXPECT_EQ(run["ok"]["firstSize"], 102400);
  }

}

}  // namespace
}  // namespace talvenor::commands
