// The interface's models and readers on the offscreen platform: launch
// arguments, the messages it writes, the host messages it reads, the
// session state, texts, theme, fit rule and the window bridge.
#include "app.h"
#include "core/fit.h"
#include "core/host_messages.h"
#include "core/launch_args.h"
#include "core/protocol.h"
#include "core/session_state.h"
#include "i18n/i18n.h"
#include "native/window_bridge.h"
#include "ui/theme.h"

#include <QSignalSpy>
#include <QtTest>

#include <regex>
#include <set>

using namespace talvenor::viewer;

namespace {
Json J(const char* text) { return Json::parse(text); }
}  // namespace

class ModelsTest : public QObject {
  Q_OBJECT
 private slots:
  void launch_arguments();
  void client_message_writers();
  void host_message_reading();
  void rules_and_cursor_reading();
  void session_codecs_and_audio();
  void session_overlay_displays_ping_and_notices();
  void texts();
  void theme_and_fit();
  void window_bridge();
  void a_start_by_hand_opens_the_desktop_program();
};

void ModelsTest::launch_arguments() {
  using V = std::vector<std::string>;
  auto a = LaunchArgs::parse(V{"--port", "5000", "--token", "t"});
  QVERIFY(a.valid());
  QCOMPARE(a.name, std::string());
  QVERIFY(!a.theme && !a.accent && !a.lang && !a.pinned && !a.hud && a.audio);

  struct Case { V args; int port; bool valid; bool pinned, audio; };
  const Case cases[] = {
      {{"--port", "--token", "t"}, 0, false, false, true},         // the port's value is "--token"
      {{"--port", "12x", "--token", "t"}, 0, false, false, true},
      {{"--port", "", "--token", "t"}, 0, false, false, true},
      {{"--port", "70000", "--token", "t"}, 70000, true, false, true},  // not rejected here
      {{"--port", "1", "--token", ""}, 1, false, false, true},
      {{"--port", "1", "--token", "t", "--pinned", "true", "--audio", "yes"}, 1, true, false, true},
      {{"--port", "1", "--token", "t", "--pinned", "1", "--audio", "0"}, 1, true, true, false},
      {{"--port", "1", "--port", "2", "--token", "t", "--token"}, 1, true, false, true},  // first wins
      {{"--token", "t", "--port"}, 0, false, false, true},  // last element has no value
      // Values that look like options stay values: a host named "--audio" or "--pinned".
      {{"--port", "1", "--token", "t", "--name", "--audio", "--audio", "0"}, 1, true, false, false},
      {{"--port", "1", "--token", "t", "--name", "--pinned", "--pinned", "0", "--audio", "1"}, 1, true, false, true},
      {{"--name", "--port", "--port", "3", "--token", "t"}, 3, true, false, true},
  };
  for (const auto& c : cases) {
    auto p = LaunchArgs::parse(c.args);
    QCOMPARE(p.port, c.port);
    QCOMPARE(p.valid(), c.valid);
    QCOMPARE(p.pinned, c.pinned);
    QCOMPARE(p.audio, c.audio);
  }
  // The options of the program's own command line, a host named after them.
  const auto named = LaunchArgs::parse(V{"--port", "1", "--token", "t", "--target", "--lang", "--name", "--theme", "--theme",
                                         "light", "--accent", "--hud", "--pinned", "0", "--hud", "1", "--audio", "0",
                                         "--lang", "de"});
  QCOMPARE(named.name, std::string("--theme"));
  QCOMPARE(named.theme, std::optional<std::string>("light"));
  QCOMPARE(named.accent, std::optional<std::string>("--hud"));
  QVERIFY(named.hud && !named.pinned && !named.audio);
  QCOMPARE(named.lang, std::optional<std::string>("de"));
  // The desktop program passes the token through the environment.
  qputenv("VIEWER_TEST_TOKEN", "s3cret");
  QCOMPARE(LaunchArgs::parse(V{"--port", "9", "--token", "env:VIEWER_TEST_TOKEN"}).token, std::string("s3cret"));
  QVERIFY(!LaunchArgs::parse(V{"--port", "9", "--token", "env:VIEWER_TEST_UNSET"}).valid());
}

void ModelsTest::client_message_writers() {
  using namespace protocol;
  const std::pair<Json, const char*> cases[] = {
      {scroll(-3, 4), R"({"type":"scroll","dy":-3,"dx":4,"pixel":true,"viewer":true})"},
      {scroll(1, 0, 2), R"({"type":"scroll","dy":1,"dx":0,"pixel":true,"viewer":true,"phase":2})"},
      {mouse_click("leftDown", {true, false, false, true}),
       R"({"type":"mouseClick","button":"leftDown","clickCount":1,"ctrl":true,"alt":false,"shift":false,"meta":true})"},
      {start_screen_share(60, false, "balanced", std::nullopt),
       R"({"type":"startScreenShare","fps":60,"lowLatency":false,"qualityMode":"balanced","preferredCodec":null})"},
      {key_press("a", "KeyA", {false, false, true, false}, true),
       R"({"type":"keyPress","key":"a","code":"KeyA","ctrl":false,"alt":false,"shift":true,"meta":false,"capsLock":true})"},
      {typed_text("ğ", false), R"({"type":"typedText","text":"ğ","capsLock":false})"},
      {mouse_move_to(0.5, 1, 3), R"({"type":"mouseMoveTo","x":0.5,"y":1.0,"displayId":3})"},
      {pong(10, 130), R"({"type":"pong","ts":10,"vts":130})"},
      {hello("tok", 2.0), R"({"type":"hello","token":"tok","scale":2.0})"},
      {input(select_monitor(5)), R"({"type":"input","msg":{"type":"selectMonitor","displayId":5}})"},
      {viewport(1280, 720), R"({"type":"viewport","width":1280,"height":720})"},
  };
  for (const auto& [json, text] : cases) QCOMPARE(QString::fromStdString(json.dump()), QString(text));
}

void ModelsTest::host_message_reading() {
  auto init = parse_host_message(J(R"({"type":"init","width":1920,"height":1080})"));
  QVERIFY(init);
  auto& m = std::get<InitMessage>(*init);
  QCOMPARE(m.source_width, 1920);
  QCOMPARE(m.source_height, 1080);
  QVERIFY(m.slot_ids.empty() && !m.rendezvous && !m.rules.loaded());
  QCOMPARE(m.theme, std::string("dark"));
  QCOMPARE(m.accent, std::string("green"));
  QCOMPARE(m.lang, std::string("tr"));
  QVERIFY(m.target_name.empty() && m.os.empty());

  auto trunc = std::get<InitMessage>(*parse_host_message(
      J(R"({"type":"init","width":1920.9,"height":1080,"sourceWidth":null,"slots":[7,8.5],"rendezvous":"r","theme":null})")));
  QCOMPARE(trunc.width, 1920);
  QCOMPARE(trunc.source_width, 1920);
  QCOMPARE(trunc.slot_ids, (std::vector<std::int64_t>{7, 8}));
  QCOMPARE(*trunc.rendezvous, std::string("r"));
  QCOMPARE(trunc.theme, std::string("dark"));

  for (const char* bad : {R"({"type":"init","width":1920})", R"({"type":"init","width":1,"height":1,"theme":5})",
                          R"({"type":"init","width":"1","height":1})", R"({"type":"init","width":1,"height":1,"slots":["a"]})",
                          R"({"type":"frame","slot":1})", R"({"type":"frame","slot":1,"seq":"2"})"}) {
    QVERIFY_THROWS_EXCEPTION(ReadError, parse_host_message(J(bad)));
  }
  auto frame = std::get<FrameMessage>(*parse_host_message(J(R"({"type":"frame","slot":2,"seq":77})")));
  QCOMPARE(frame.slot, 2);
  QCOMPARE(frame.seq, 77);
  QCOMPARE(frame.recv_us, 0);

  auto event = std::get<EventMessage>(*parse_host_message(J(R"({"type":"event","name":"viewer:stats","payload":[1,2]})")));
  QCOMPARE(QString::fromStdString(event.payload.dump()), QString(R"({"value":[1,2]})"));
  auto bare = std::get<EventMessage>(*parse_host_message(J(R"({"type":"event"})")));
  QCOMPARE(QString::fromStdString(bare.payload.dump()), QString(R"({"value":null})"));
  QVERIFY(bare.name.empty());
  QVERIFY(std::holds_alternative<FocusMessage>(*parse_host_message(J(R"({"type":"focus"})"))));
  QVERIFY(!parse_host_message(J(R"({"type":"Focus"})")));
  QVERIFY(!parse_host_message(J(R"({"kind":"focus"})")));
}

void ModelsTest::rules_and_cursor_reading() {
  auto r = ViewerRules::parse(J(R"({"specialKeys":["F1",3,"Escape"],"fpsOptions":[30,"60",59.9],"toolbar":{"hideMs":1499.5},
      "hudRows":[{"label":"FPS","field":"fps","format":"fixed1"},7,{"label":2}]})"));
  QCOMPARE(r.special_keys, (std::vector<std::string>{"F1", "Escape"}));
  QCOMPARE(r.fps_options, (std::vector<std::int64_t>{30, 59}));
  QCOMPARE(r.hide_ms, 1500);
  QCOMPARE(r.height_px, 0.0);
  QVERIFY(!r.loaded());
  QCOMPARE(r.hud_rows.size(), std::size_t(2));
  QCOMPARE(r.hud_rows[1], (HudRowSpec{"2", "", ""}));
  QVERIFY(ViewerRules::parse(J(R"({"fpsOptions":[60],"toolbar":{"heightPx":45}})")).loaded());
  QVERIFY(!ViewerRules::parse(J("[1]")).loaded());
  QVERIFY_THROWS_EXCEPTION(ReadError, ViewerRules::parse(J(R"({"specialKeys":"F1"})")));

  QVERIFY(!HostCursorShape::from_message(J(R"({"png":"iVBORw0=","width":0,"height":4})")));
  QVERIFY(!HostCursorShape::from_message(J(R"({"png":"not base64!","width":4,"height":4})")));
  auto shape = HostCursorShape::from_message(J(R"({"png":"AAEC","width":4,"height":4,"hotX":2})"));
  QVERIFY(shape);
  QCOMPARE(shape->png, (std::vector<std::uint8_t>{0, 1, 2}));
  QCOMPARE(shape->hot_x, 2.0);
  QCOMPARE(shape->scale, 1.0);
  QVERIFY_THROWS_EXCEPTION(ReadError, HostCursorShape::from_message(J(R"({"png":"AAEC","width":4,"height":4,"scale":"2"})")));
}

namespace {
struct Recorder {
  std::vector<std::string> host, desktop;
  std::int64_t now = 1'000'000;
  SessionState::Sinks sinks() {
    return {[this](const Json& m) { host.push_back(m.dump()); }, [this](const Json& m) { desktop.push_back(m.dump()); },
            [this] { return now; }};
  }
};
Json control(const char* body) {
  Json j = Json::parse(body);
  return j;
}
}  // namespace

void ModelsTest::session_codecs_and_audio() {
  I18n texts;
  texts.set_lang("en");
  Recorder rec;
  SessionState s(texts, rec.sinks(), /*play_incoming_audio=*/false);

  // The first share with audio mutes (the user does not want it), the second keeps it and sends both again.
  s.on_event("viewer:control", control(R"({"type":"screenShareStarted","codec":"h264","audio":true})"));
  QVERIFY(s.audio_muted && s.host_audio);
  QCOMPARE(rec.desktop.back(), std::string(R"({"type":"audio","muted":true})"));
  QCOMPARE(rec.host.back(), std::string(R"({"type":"setAudioEnabled","enabled":false})"));
  s.audio_muted = false;  // the user unmuted meanwhile
  s.on_event("viewer:control", control(R"({"type":"screenShareStarted","codec":"h264","audio":true})"));
  QVERIFY(!s.audio_muted);
  QCOMPARE(rec.desktop.size(), std::size_t(2));
  QCOMPARE(rec.host.back(), std::string(R"({"type":"setAudioEnabled","enabled":true})"));

  s.on_event("viewer:control", control(R"({"type":"availableCodecsUpdate","supportedCodecs":["h264",{"codec":"h265"},7,"jpeg"]})"));
  QCOMPARE(s.codecs, (std::vector<std::string>{"h264", "h265"}));

  // h265 chosen, then dropped by the host, then the host streams h264: waiting overlay and one warning toast.
  s.set_codec("h265");
  QCOMPARE(rec.desktop.back(), std::string(R"({"type":"codec","codec":"h265"})"));
  QCOMPARE(s.toasts.back().title, std::string("Codec: H265"));
  QCOMPARE(*s.toasts.back().detail, std::string("Switching codec..."));
  s.on_event("viewer:control", control(R"({"type":"availableCodecsUpdate","supportedCodecs":["h264"]})"));
  QCOMPARE(s.selected_codec, std::string("auto"));
  QVERIFY(s.codec_request_pending);
  s.on_frame();
  QCOMPARE(s.overlay, OverlayKind::None);
  const auto before = s.toasts.size();
  s.on_event("viewer:control", control(R"({"type":"codecChanged","codec":"h264"})"));
  QCOMPARE(s.overlay, OverlayKind::None);  // active codec was already h264: no change of picture
  s.on_event("viewer:control", control(R"({"type":"codecChanged","codec":"h265"})"));
  QCOMPARE(s.overlay, OverlayKind::Waiting);
  QCOMPARE(s.toasts.size(), before + 1);
  QCOMPARE(s.toasts.back().kind, std::string("warning"));
  QCOMPARE(s.toasts.back().title, std::string("H265 is not available at this resolution, switched to H264"));
  QVERIFY(!s.codec_request_pending && !s.wanted_codec);
  s.dismiss_toast(s.toasts.back().id);
  QCOMPARE(s.toasts.size(), before);

  // Stream settings go out as one request with the automatic codec as null.
  s.set_fps(30);
  QCOMPARE(rec.host.back(), std::string(R"({"type":"startScreenShare","fps":30,"lowLatency":false,"qualityMode":"balanced","preferredCodec":null})"));
  s.select_display(4);
  QCOMPARE(rec.host[rec.host.size() - 2], std::string(R"({"type":"selectMonitor","displayId":4})"));
}

void ModelsTest::session_overlay_displays_ping_and_notices() {
  I18n texts;
  texts.set_lang("en");
  Recorder rec;
  SessionState s(texts, rec.sinks(), true);
  QSignalSpy changed(&s, &SessionState::changed);

  s.on_event("signaling:connectStatus", J(R"({"state":"awaitingApproval"})"));
  QCOMPARE(s.status_key, std::string("viewer.awaitingApproval"));
  s.on_event("viewer:connected", Json::object());
  QCOMPARE(s.overlay, OverlayKind::Waiting);
  s.on_event("signaling:connectStatus", J(R"({"state":"delivered"})"));
  QCOMPARE(s.status_key, std::string("viewer.awaitingApproval"));  // only while connecting

  // Forwarded input only while streaming.
  s.on_event("mobile_input_forward", J(R"({"type":"mouseMoveTo","x":0.1,"y":0.2})"));
  QVERIFY(rec.host.empty());
  s.on_frame();
  changed.clear();
  s.on_frame();
  QCOMPARE(changed.count(), 0);  // later frames do not notify
  s.on_event("mobile_input_forward", J(R"({"type":"mouseMoveTo","x":0.1,"y":0.2})"));
  QCOMPARE(rec.host.back(), std::string(R"({"type":"mouseMoveTo","x":0.1,"y":0.2})"));
  s.tick_second();
  QCOMPARE(s.frames_per_second, 2);

  // A ping 120 ms behind the viewer's clock.
  s.on_event("viewer:control", J(R"({"type":"ping","ts":999880})"));
  QCOMPARE(rec.host.back(), std::string(R"({"type":"pong","ts":999880,"vts":1000000})"));
  QCOMPARE(*s.rtt_ms, 120);
  changed.clear();
  s.on_event("viewer:control", J(R"({"type":"ping"})"));
  QCOMPARE(changed.count(), 0);

  s.on_event("viewer:control", J(R"({"type":"displaysChanged","displays":[{"id":3,"width":2560,"height":1440},{"id":5}],"activeDisplay":9})"));
  QCOMPARE(s.active_display, 9);
  QCOMPARE(s.display_width, 2560);
  QCOMPARE(s.display_height, 1440);
  QCOMPARE(s.displays.size(), std::size_t(2));
  s.on_event("viewer:control", J(R"({"type":"displaysChanged","displays":[]})"));
  QCOMPARE(s.displays.size(), std::size_t(2));

  // Group notices: one that reports, then one "restored", then nothing.
  s.on_event("viewer:control", J(R"({"type":"encodeGroupChanged","merged":true,"requested":{"fps":60,"qualityMode":"maxQuality"},
      "applied":{"fps":30,"qualityMode":"minLatency"}})"));
  QCOMPARE(*s.toasts.back().detail,
           std::string("The computer reached its encoder limit; the image is shared with another viewer.\n"
                       "Frame rate: requested 60, applied 30\nQuality mode: requested Maximum Quality, applied Speed First"));
  QCOMPARE(s.quality_mode, std::string("minLatency"));
  s.on_event("viewer:control", J(R"({"type":"encodeGroupChanged"})"));
  QCOMPARE(*s.toasts.back().detail, std::string("Your settings are being applied again."));
  const auto count = s.toasts.size();
  s.on_event("viewer:control", J(R"({"type":"encodeGroupChanged"})"));
  QCOMPARE(s.toasts.size(), count);
  s.on_event("viewer:control", J(R"({"type":"viewerFpsAdapted","fps":24.7})"));
  QCOMPARE(*s.toasts.back().detail, std::string("The frame rate was set to 24 because this computer could not process the image in time."));

  // A lost connection's overlay goes when the link comes back, and the next
  // picture ends the wait.
  s.on_event("viewer:disconnected", Json::object());
  QCOMPARE(s.overlay, OverlayKind::Error);
  QCOMPARE(*s.title_key, std::string("viewer.disconnect.normal.title"));
  s.on_frame();
  s.show_waiting();
  QCOMPARE(s.overlay, OverlayKind::Error);
  s.on_event("viewer:connected", Json::object());
  QCOMPARE(s.overlay, OverlayKind::Waiting);
  QVERIFY(!s.title_key);
  s.on_frame();
  QCOMPARE(s.overlay, OverlayKind::None);
  // Any other error stays; a later error replaces its keys.
  s.on_event("viewer:control", J(R"({"type":"screenShareStopped","titleKey":"viewer.hostSleep.title","descKey":"viewer.hostSleep.desc"})"));
  s.on_event("viewer:connected", Json::object());
  s.on_frame();
  s.show_waiting();
  QCOMPARE(s.overlay, OverlayKind::Error);
  QCOMPARE(*s.title_key, std::string("viewer.hostSleep.title"));
  s.on_event("viewer:disconnected", Json::object());
  QCOMPARE(*s.title_key, std::string("viewer.disconnect.normal.title"));

  QSignalSpy close(&s, &SessionState::close_session_requested);
  s.on_event("viewer:control", J(R"({"type":"screenShareStopped","titleKey":"a","descKey":"b","closeSession":true})"));
  QCOMPARE(*s.desc_key, std::string("b"));
  QCOMPARE(close.count(), 1);
}

void ModelsTest::texts() {
  I18n texts;
  QSignalSpy changed(&texts, &I18n::changed);
  texts.set_lang("pt");
  QCOMPARE(texts.lang(), std::string("tr"));
  QCOMPARE(changed.count(), 0);
  texts.set_lang("en");
  texts.set_lang("en");
  QCOMPARE(changed.count(), 1);
  QCOMPARE(texts.t("viewer.connecting"), std::string("Connecting..."));
  QCOMPARE(texts.t("viewer.error.fromDesktop"), std::string("viewer.error.fromDesktop"));
  // Every language has every key with the same placeholders.
  const auto& table = I18n::table();
  QCOMPARE(table.size(), std::size_t(5));
  const std::regex placeholder(R"(\{\w+\})");
  auto marks = [&](const std::string& s) {
    std::multiset<std::string> out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator(); ++it) out.insert(it->str());
    return out;
  };
  const auto& tr = table.front().texts;
  QCOMPARE(tr.size(), std::size_t(77));
  for (const auto& lang : table) {
    QCOMPARE(lang.texts.size(), tr.size());
    for (const auto& [key, text] : tr) {
      QVERIFY2(lang.texts.contains(key), (lang.code + " " + key).c_str());
      QVERIFY2(marks(lang.texts.at(key)) == marks(text), (lang.code + " " + key).c_str());
    }
  }
  QCOMPARE(fill("{a} and {a}", "a", "x{a}"), std::string("x{a} and x{a}"));
}

void ModelsTest::theme_and_fit() {
  auto light = ViewerTokens::resolve("blue", true, "light");
  QVERIFY(!light.dark);
  QCOMPARE(light.background, 0xFFF5F5F5u);
  QCOMPARE(light.accent, 0xFF3B82F6u);
  auto system = ViewerTokens::resolve("nope", true, "system");
  QVERIFY(system.dark);
  QCOMPARE(system.hud_background, 0xBF000000u);
  QCOMPARE(system.accent, 0xFF22C55Eu);
  QCOMPARE(system.accent_strong, 0xFF16A34Au);
  QCOMPARE(system.accent20(), 0x3322C55Eu);
  QVERIFY(!ViewerTokens::resolve("green", false, "other").dark);

  QVERIFY(!fit_target(0, 1080, 1920, 1080, 0));
  QCOMPARE(*fit_target(1280, 720, 1920, 1080, 45), (FitTarget{1280, 765}));       // fits: never enlarged
  QCOMPARE(*fit_target(3840, 2160, 1920, 1055, 45), (FitTarget{1796, 1055}));     // the toolbar keeps its height
  QCOMPARE(*fit_target(2560, 1440, 0, 0, 0), (FitTarget{2560, 1440}));            // screen unknown
  QCOMPARE(fit_target(1919, 1079, 1920, 1080, 0)->text(), std::string("1919x1079"));
}

void ModelsTest::window_bridge() {
  auto channel = talvenor::channel::MethodChannel::named("models-test");
  QVariantMap last_args;
  QString last_method;
  channel->set_window_handler([&](const QString& method, const QVariant& args, talvenor::channel::Reply reply) {
    last_method = method;
    last_args = args.toMap();
    if (method == "attach") return reply(talvenor::channel::MethodResult::success(args.toMap().contains("rendezvous") ? QVariant(7) : QVariant()));
    if (method == "setContentSize") return reply(talvenor::channel::MethodResult::success(QVariantMap{{"width", 1600.0}}));
    if (method == "isFullscreen") return reply(talvenor::channel::MethodResult::success(QVariant()));
    reply(talvenor::channel::MethodResult::not_implemented());
  });
  WindowBridge bridge(channel);

  std::optional<std::int64_t> id;
  std::optional<BridgeError> error;
  bridge.attach(640, 360, {1, 2, 3}, std::nullopt, [&](std::int64_t v) { id = v; }, [&](const BridgeError& e) { error = e; });
  QVERIFY(!last_args.contains("rendezvous"));
  QCOMPARE(last_args.value("slots").toList().size(), 3);
  QTRY_VERIFY(error);
  QCOMPARE(error->code, QString("attach"));
  QCOMPARE(error->message, QString("doku kimligi yok"));
  bridge.attach(640, 360, {}, std::string("svc"), [&](std::int64_t v) { id = v; }, {});
  QTRY_COMPARE(id.value_or(0), 7);

  std::optional<std::pair<int, int>> size;
  bridge.set_content_size(1600, 900, [&](int w, int h) { size = {w, h}; });
  QTRY_VERIFY(size);
  QCOMPARE(*size, std::pair(1600, 0));
  std::optional<bool> full;
  bridge.is_fullscreen([&](bool on) { full = on; });
  QTRY_VERIFY(full);
  QVERIFY(!*full);
  bool cursor_done = false;
  bridge.cursor_image([&](std::optional<CursorImageData> d) { cursor_done = !d; });  // not implemented: none
  QTRY_VERIFY(cursor_done);

  // Calls from the window.
  std::vector<std::optional<std::pair<double, double>>> pointers;
  std::vector<ScrollEvent> scrolls;
  std::vector<std::string> menu;
  bridge.on_pointer = [&](auto p) { pointers.push_back(p); };
  bridge.on_scroll = [&](const ScrollEvent& e) { scrolls.push_back(e); };
  bridge.on_menu_action = [&](const std::string& id) { menu.push_back(id); };
  int failures = 0;
  auto count_failure = [&](talvenor::channel::MethodResult r) { failures += r.ok() ? 0 : 1; };
  channel->invoke_app("pointerAt", QVariantMap{{"x", QVariant()}, {"y", 3.0}});
  channel->invoke_app("pointerAt", QVariantMap{{"x", 1.5}, {"y", 3}});
  channel->invoke_app("scroll", QVariantMap{{"dx", 1}, {"x", 2.0}, {"y", 3.0}});
  channel->invoke_app("scroll", QVariantMap{{"dy", 1}, {"x", 2.0}, {"y", 3.0}}, count_failure);  // no dx: this call fails
  channel->invoke_app("scroll", QVariantMap{{"dx", 0.5}, {"dy", -2}, {"phase", 2.9}, {"x", 0}, {"y", 0}});
  channel->invoke_app("menuAction", QVariantMap{{"id", "fitToHost"}});
  channel->invoke_app("unknown", QVariant());
  QCOMPARE(pointers.size(), std::size_t(2));
  QVERIFY(!pointers[0]);
  QCOMPARE(pointers[1]->first, 1.5);
  QCOMPARE(scrolls.size(), std::size_t(2));
  QCOMPARE(scrolls[0].dy, 0.0);
  QCOMPARE(scrolls[0].phase, 0);
  QCOMPARE(scrolls[1].phase, 2);
  QTRY_COMPARE(failures, 1);
  QCOMPARE(menu, std::vector<std::string>{"fitToHost"});
  QVERIFY(app_menu_action_from_id("fitToHost") == AppMenuAction::FitToHost);
  QVERIFY(!app_menu_action_from_id("FitToHost"));

  I18n texts;
  texts.set_lang("en");
  const auto menus = app_menu_spec(false, texts);
  QCOMPARE(menus.size(), 3);
  const auto view = menus[1].toMap();
  QCOMPARE(view.value("title").toString(), QString("View"));
  const auto fit = view.value("items").toList()[1].toMap();
  QCOMPARE(fit.value("action").toString(), QString("fitToHost"));
  QVERIFY(!fit.value("enabled").toBool());
  QCOMPARE(menus[0].toMap().value("items").toList()[3].toMap().value("separator").toBool(), true);
}

void ModelsTest::a_start_by_hand_opens_the_desktop_program() {
  auto channel = talvenor::channel::MethodChannel::named(kChannelName);
  QStringList calls;
  channel->set_window_handler([&](const QString& method, const QVariant&, talvenor::channel::Reply reply) {
    calls << method;
    reply(talvenor::channel::MethodResult::error("open", "refused"));  // a refusal is ignored
  });
  QVERIFY(!start_viewer({"--port", "--token", "t"}, nullptr));
  QTRY_COMPARE(calls, QStringList{"openMainApp"});
  channel->set_window_handler({});
}

QTEST_GUILESS_MAIN(ModelsTest)
#include "models_test.moc"
