// The web viewer under Xvfb against the real commands: its window opened
// from the main page (address, title, size, focus on a second call, the close
// request that goes to the page first), and the real viewer page on a viewer
// session whose frame bus the test feeds with JPEG, H.264 and H.265 pictures
// from our own encoders: what it draws, and the input it sends to the host.
#include "viewer_page_fixture.h"
#include "talvenor/built_path.h"

#include "encoder/selection/factory.h"
#include "settings/settings.h"
#include "talvenor/log/testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace talvenor::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace wt = webview::test;
namespace vs = talvenor::viewer_session;
namespace fs = std::filesystem;

constexpr const char* kMainPage = R"HTML(<!doctype html><script src="/js/main_test.js"></script>)HTML";
constexpr const char* kMainScript = R"JS(
window.answers = {};
window.answerCommands = {};
window.I = function (cmd, args) {
  const p = window.__TALVENOR__.core.invoke(cmd, args);
  p.command = cmd;
  return p;
};
window.answer = function (key, p) {
  if (p.command) window.answerCommands[key] = p.command;
  p.then((v) => window.answers[key] = {ok: v}, (e) => window.answers[key] = {err: e});
};
)JS";

// Left half red, right half blue: what each of our encoders is given.
constexpr std::uint32_t kW = 320, kH = 240;
std::vector<std::uint8_t> pattern() {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      auto* p = &rgb[(static_cast<std::size_t>(y) * kW + x) * 3];
      const bool left = x < kW / 2;
      p[0] = left ? 0xd0 : 0x20;
      p[1] = left ? 0x20 : 0x40;
      p[2] = left ? 0x20 : 0xd0;
    }
  }
  return rgb;
}

std::vector<encoder::EncodedFrame> encode(codec::CodecFamily family, int frames) {
  encoder::EncoderConfig config;
  config.family = family;
  config.width = kW;
  config.height = kH;
  config.bitrate_kbps = 2000;
  config.gop = 30;
  config.fps = 30;
  config.quality = 85;
  auto enc = encoder::selection::factory::create_encoder(family, config);
  std::vector<encoder::EncodedFrame> out;
  if (!enc) return out;
  const auto rgb = pattern();
  for (int i = 0; i < frames; ++i) {
    auto f = enc->encode(rgb, kW, kH, 85);
    if (f && !f->data.empty()) out.push_back(std::move(*f));
  }
  return out;
}

class ViewerPageTest : public testing::ViewerPageFixture {
 protected:
  static void SetUpTestSuite() { wt::display(true); }

  void SetUp() override {
    std::map<std::string, webview::Asset> files = {
        {"/index.html", {kMainPage, "text/html", {}}},
        {"/js/main_test.js", {kMainScript, "text/javascript", {}}},
    };
    const fs::path ui = TALVENOR_UI_DIR;
    for (const char* f : {"viewer.html", "css/variables.css", "css/base.css", "css/viewer.css", "js/i18n.js", "js/fit.js",
                          "js/hud_rows.js", "js/key_rule.js", "js/connect_errors.js"}) {
      files["/" + std::string(f)] = {wt::read_file(ui / f), std::string(f).ends_with(".html") ? "text/html"
                                                            : std::string(f).ends_with(".css") ? "text/css"
                                                                                               : "text/javascript",
                                     {}};
    }
    for (const auto& entry : fs::directory_iterator(ui / "js/viewer")) {
      files["/js/viewer/" + entry.path().filename().string()] = {wt::read_file(entry.path()), "text/javascript", {}};
    }
    // The command module the build made from the declaration.
    files["/js/api.js"] = {wt::read_file(fs::path(TALVENOR_UI_GENERATED_DIR) / "js/api.js"), "text/javascript", {}};
    start(std::move(files));
  }

  webview::Window& main_window() { return open_window("main"); }

  // Opens the viewer window from the main page, as the pages do.
  webview::Window* open_viewer(webview::Window& main, const std::string& key, const std::string& id,
                               const std::string& name) {
    wt::eval(main, "answer('" + key + "', I('open_viewer_window', {targetId: " + json(id).dump() +
                       ", targetName: " + json(name).dump() + "})); null");
    const json got = answer(main, key);
    EXPECT_EQ(got, json({{"ok", nullptr}})) << got.dump();
    return app->window("viewer-" + id);
  }

  bool page_true(webview::Window& w, const std::string& expression, std::chrono::seconds deadline = 60s) {
    return wt::wait_for(w, "(" + expression + ") ? true : null", deadline).has_value();
  }

  // What went to the host so far, as JSON.
  std::vector<json> sent() {
    std::vector<json> out;
    for (const auto& m : host_messages()) out.push_back(json::parse(m));
    return out;
  }
  std::optional<json> sent_of(const std::string& type, std::size_t from = 0) {
    auto all = sent();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].value("type", "") == type) return all[i];
    }
    return std::nullopt;
  }
  bool sent_eventually(const std::string& type, std::size_t from = 0) {
    return wt::spin_until([&] { return sent_of(type, from).has_value(); }, 60s);
  }

  void publish(vs::ViewerEventKind kind, json payload) {
    vs::publish(vs::ViewerEvent::to_window(kind, "viewer-T1", std::move(payload)));
  }
  // Stamped with the wall clock, as the page measures its frames' age by it;
  // the sessions' own time stands still.
  void push(const std::vector<std::uint8_t>& bytes, bool keyframe) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    handle->frame_bus().send(vs::AnnexBFrame{std::make_shared<std::vector<std::uint8_t>>(bytes),
                                             static_cast<std::uint64_t>(now), keyframe});
  }

  // The drawn picture's colour at a fraction of its width, middle row, as "r,g,b".
  std::optional<json> colour_at(webview::Window& w, double fx) {
    auto got = wt::eval(w, R"JS((() => {
      const c = document.getElementById('screen');
      if (!c.width || !c.height) return null;
      const copy = document.createElement('canvas');
      copy.width = c.width; copy.height = c.height;
      const g = copy.getContext('2d');
      g.drawImage(c, 0, 0);
      const d = g.getImageData(Math.floor(c.width * )JS" + std::to_string(fx) + R"JS(), Math.floor(c.height / 2), 1, 1).data;
      return [d[0], d[1], d[2]];
    })())JS");
    if (!got || *got == "null") return std::nullopt;
    return json::parse(*got);
  }
  // Red on the left, blue on the right, within the codecs' loss. Meanwhile
  // the test plays the host: every keyframe request is answered with
  // `keyframe`, and with no request the picture is sent again now and then
  // (a JPEG host repeats its picture; a frame may overtake the share's start).
  bool shows_pattern(webview::Window& w, const std::vector<std::uint8_t>& keyframe) {
    std::size_t answered = sent().size();
    auto last_sent = std::chrono::steady_clock::now();
    return wt::spin_until([&] {
      const auto all = sent();
      bool asked = false;
      for (; answered < all.size(); ++answered) asked |= all[answered].value("type", "") == "requestKeyframe";
      if (asked || std::chrono::steady_clock::now() - last_sent > 2s) {
        push(keyframe, true);
        last_sent = std::chrono::steady_clock::now();
      }
      auto l = colour_at(w, 0.25);
      auto r = colour_at(w, 0.75);
      if (!l || !r) return false;
      const auto near = [](const json& c, int r0, int g0, int b0) {
        return std::abs(c[0].get<int>() - r0) < 40 && std::abs(c[1].get<int>() - g0) < 40 &&
               std::abs(c[2].get<int>() - b0) < 40;
      };
      return near(*l, 0xd0, 0x20, 0x20) && near(*r, 0x20, 0x40, 0xd0);
    }, 120s);
  }

};

TEST(ViewerAddress, PercentEncodingAndLogLines) {
  EXPECT_EQ(viewer_page_address("T1", "Ofis Mac ~ü"), "viewer.html?targetId=T1&targetName=Ofis%20Mac%20%7E%C3%BC");
  EXPECT_EQ(percent_encode("a-b.c_d&e=f#g/h"), "a-b.c_d%26e%3Df%23g%2Fh");
  EXPECT_EQ(js_log_line("a\r\nb\tc"), "a  b c");
  // Cut by characters, never inside one.
  std::string many;
  for (int i = 0; i < 2100; ++i) many += "ü";
  const std::string cut = js_log_line(many);
  EXPECT_EQ(cut.size(), 4000u);
  EXPECT_EQ(js_log_line(""), "");
}

TEST_F(ViewerPageTest, OpensOneWindowPerTargetAndSendsItsCloseRequestToThePageFirst) {
  log::testing::CaptureLogs logs("info");
  auto& main = main_window();
  webview::Window* viewer = open_viewer(main, "a", "T1", "Ofis Mac ~ü");
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->title(), "Ofis Mac ~ü");
  EXPECT_NE(viewer->uri().find("/viewer.html?targetId=T1&targetName=Ofis%20Mac%20%7E%C3%BC"), std::string::npos)
      << viewer->uri();
  EXPECT_EQ(viewer->size().width, 1280);
  EXPECT_EQ(viewer->size().height, 800);
  // Native asked (the default) and no native viewer here: the web viewer, with the warning.
  EXPECT_EQ(logs.count("[Viewer] native motoru bu pakette yok, standard aciliyor"), 1u);
  EXPECT_EQ(logs.count("[Viewer] pencere acildi: Ofis Mac ~ü (T1)"), 1u);

  // A second call only focuses.
  EXPECT_EQ(open_viewer(main, "b", "T1", "Ofis Mac ~ü"), viewer);
  EXPECT_EQ(app->window_labels().size(), 2u);
  EXPECT_EQ(logs.count("[Viewer] pencere acildi"), 1u);

  // An id that could change the page address or another label's match.
  wt::eval(main, "answer('c', I('open_viewer_window', {targetId: 'x&y=1', targetName: 'n'})); null");
  EXPECT_EQ(answer(main, "c"), json({{"err", "invalid_target_id"}}));

  // The page shows its error (no session: the connect waits its 15 s) and
  // stays up; a close request from the frame goes to the page, which
  // disconnects and closes the window.
  ASSERT_TRUE(page_true(*viewer, "!document.getElementById('error').classList.contains('hidden')", 120s));
  viewer->close();
  EXPECT_TRUE(wt::spin_until([&] {
    (void)sent();
    return !app->has_window("viewer-T1");
  }, 30s));
  EXPECT_TRUE(wt::spin_until([&] { return logs.count("[Viewer] baglanti kesiliyor: T1") == 1; }));
}

TEST_F(ViewerPageTest, StandardEngineOpensWithoutTheWarning) {
  ASSERT_TRUE(settings::update_settings(
      [](settings::AppSettings& s) { s.viewer_engine = settings::ViewerEngine::Standard; }));
  log::testing::CaptureLogs logs("info");
  auto& main = main_window();
  ASSERT_NE(open_viewer(main, "a", "T2", "T2"), nullptr);
  EXPECT_EQ(logs.count("motoru bu pakette yok"), 0u);

  // A product id in its display form opens the window of the registered id,
  // whose page connects with that id.
  wt::eval(main, "answer('d', I('open_viewer_window', {targetId: '100-000-001', targetName: '100-000-001'})); null");
  EXPECT_EQ(answer(main, "d"), json({{"ok", nullptr}}));
  webview::Window* dashed = app->window("viewer-100000001");
  ASSERT_NE(dashed, nullptr);
  EXPECT_NE(dashed->uri().find("/viewer.html?targetId=100000001&targetName=100-000-001"), std::string::npos)
      << dashed->uri();
  EXPECT_FALSE(app->has_window("viewer-100-000-001"));
}

TEST_F(ViewerPageTest, ThePageDrawsTheHostsPicturesAndSendsInput) {
  log::testing::CaptureLogs logs("info", std::getenv("VIEWER_TEST_ECHO") != nullptr);
  handle = sessions->open("T1", {"general"});
  auto& main = main_window();
  webview::Window* viewer = open_viewer(main, "a", "T1", "Host");
  ASSERT_NE(viewer, nullptr);
  // The page's start (its decoders' first probe included) is slow on a loaded machine.
  ASSERT_TRUE(wt::spin_until([&] { return handle->subscriber_count() == 1; }, 180s)) << "the page subscribes";
  ASSERT_TRUE(wt::spin_until([&] { return handle->frame_bus().receiver_count() == 1; }, 30s));
  EXPECT_EQ(handle->subscriber(vs::SubscriberId{0})->window_label, "viewer-T1");

  // Connected: the page asks for the screen with its capabilities.
  publish(vs::ViewerEventKind::Connected, {{"targetId", "T1"}});
  ASSERT_TRUE(sent_eventually("startScreenShare"));
  const json request = *sent_of("startScreenShare");
  EXPECT_EQ(request["capabilities"]["codecs"], json({"h264", "h265", "jpeg"})) << request.dump();
  EXPECT_EQ(request["fps"], 60);
  EXPECT_EQ(request["qualityMode"], "balanced");
  ASSERT_TRUE(page_true(*viewer, "document.getElementById('connecting').classList.contains('hidden')"));

  const json display = {{"id", 7}, {"width", kW}, {"height", kH}};
  // JPEG pictures.
  publish(vs::ViewerEventKind::Control, {{"type", "screenShareStarted"}, {"codec", "jpeg"},
                                         {"displays", json::array({display})}, {"activeDisplay", 7}});
  const auto jpeg = encode(codec::CodecFamily::Jpeg, 1);
  ASSERT_EQ(jpeg.size(), 1u);
  push(jpeg[0].data, true);
  EXPECT_TRUE(shows_pattern(*viewer, jpeg[0].data)) << "JPEG";
  EXPECT_TRUE(page_true(*viewer, "document.getElementById('waiting').classList.contains('hidden')"));

  // H.264 and H.265 pictures, each after its own start; a delta frame before
  // the first keyframe is not decoded and asks for one.
  for (auto [family, codec, codec_string] :
       {std::tuple{codec::CodecFamily::H264, "h264", "avc1.640033"},
        std::tuple{codec::CodecFamily::H265, "h265", "hev1.1.6.L186.B0"}}) {
    SCOPED_TRACE(codec);
    // A black picture first, so that only this codec's frames can show the pattern.
    wt::eval(*viewer, "(() => { const c = document.getElementById('screen'); const g = c.getContext('2d');"
                      " if (g) { g.fillStyle = '#000'; g.fillRect(0, 0, c.width, c.height); return null; }"
                      " const gl = c.getContext('webgl2'); gl.clearColor(0, 0, 0, 1); gl.clear(gl.COLOR_BUFFER_BIT);"
                      " return null; })()");
    const int drawn = std::stoi(wt::eval(*viewer, "window.__viewerState().drawn").value_or("0"));
    const auto frames = encode(family, 6);
    ASSERT_GE(frames.size(), 3u);
    ASSERT_TRUE(frames[0].keyframe);
    const std::size_t before = sent().size();
    publish(vs::ViewerEventKind::Control, {{"type", "screenShareStarted"}, {"codec", codec},
                                           {"codecString", codec_string}, {"displays", json::array({display})},
                                           {"activeDisplay", 7}});
    ASSERT_TRUE(sent_eventually("requestKeyframe", before));
    push(frames[1].data, false);  // a delta first
    for (const auto& f : frames) push(f.data, f.keyframe);
    EXPECT_TRUE(shows_pattern(*viewer, frames[0].data));
    EXPECT_TRUE(page_true(*viewer, "window.__viewerState().drawn > " + std::to_string(drawn)));
  }
  // Xvfb has software GL only: the pictures went up on the 2D canvas, bilinear.
  EXPECT_TRUE(wt::eval(*viewer, "window.__viewerState().webgl === false && window.__viewerState().filter === 'bilinear'") ==
              "true");

  // The reports of consumed frames reach the session's adapter.
  ASSERT_TRUE(page_true(*viewer, "document.getElementById('res-text').textContent === '320\u00D7240'"));

  // A click at a quarter of the picture moves the host's pointer there.
  const std::size_t before = sent().size();
  ASSERT_TRUE(wt::eval(*viewer, R"JS((() => {
    const c = document.getElementById('screen');
    const r = c.getBoundingClientRect();
    const at = {clientX: r.left + r.width / 4, clientY: r.top + r.height / 2, bubbles: true, button: 0, detail: 1,
                pointerId: 1};
    c.dispatchEvent(new PointerEvent('pointerdown', at));
    c.dispatchEvent(new PointerEvent('pointerup', at));
    return null;
  })())JS"));
  ASSERT_TRUE(sent_eventually("mouseClick", before));
  auto move = sent_of("mouseMoveTo", before);
  ASSERT_TRUE(move);
  EXPECT_NEAR((*move)["x"].get<double>(), 0.25, 0.01);
  EXPECT_NEAR((*move)["y"].get<double>(), 0.5, 0.01);
  EXPECT_EQ((*move)["displayId"], 7);
  ASSERT_TRUE(wt::spin_until([&] {
    auto all = sent();
    std::vector<std::string> buttons;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i]["type"] == "mouseClick") buttons.push_back(all[i]["button"]);
    }
    return buttons == std::vector<std::string>{"leftDown", "leftUp"};
  }));

  // Enter goes as a key press, a letter as typed text through the text sink
  // (which the desktop program turns into a key press per character).
  const std::size_t keys_from = sent().size();
  wt::eval(*viewer, R"JS((() => {
    document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', bubbles: true, cancelable: true}));
    const sink = document.getElementById('text-sink');
    sink.value = 'é';
    sink.dispatchEvent(new InputEvent('input', {bubbles: true, data: 'é'}));
    return null;
  })())JS");
  std::vector<std::string> keys;
  ASSERT_TRUE(wt::spin_until([&] {
    keys.clear();
    auto all = sent();
    for (std::size_t i = keys_from; i < all.size(); ++i) {
      if (all[i]["type"] == "keyPress") keys.push_back(all[i]["key"]);
    }
    return keys.size() >= 2;
  }, 30s));
  EXPECT_EQ(keys, (std::vector<std::string>{"Enter", "é"}));

  // Only keys and text are passed on from forwarded input.
  const std::size_t fwd_from = sent().size();
  publish(vs::ViewerEventKind::MobileInputForward, {{"type", "startScreenShare"}, {"fps", 1}});
  publish(vs::ViewerEventKind::MobileInputForward, {{"type", "typedText"}, {"text", "x"}, {"capsLock", false}});
  ASSERT_TRUE(sent_eventually("keyPress", fwd_from));
  EXPECT_EQ((*sent_of("keyPress", fwd_from))["key"], "x");
  EXPECT_FALSE(sent_of("startScreenShare", fwd_from));

  // The host ends the share for good: the error overlay and the session closed.
  publish(vs::ViewerEventKind::Control, {{"type", "screenShareStopped"}, {"titleKey", "viewer.disconnect.host.title"},
                                         {"descKey", "viewer.disconnect.host.desc"}, {"closeSession", true}});
  EXPECT_TRUE(page_true(*viewer, "document.getElementById('error-title').textContent === "
                               "window.viewerTexts.t('viewer.disconnect.host.title') && "
                               "window.viewerTexts.t('viewer.disconnect.host.title') !== 'viewer.disconnect.host.title'"));
  EXPECT_TRUE(wt::spin_until([&] { return !sessions->find("T1"); }, 30s));
}

}  // namespace
}  // namespace talvenor::commands
