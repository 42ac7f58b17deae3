// The viewer screen's own interface in a Qt Quick window: the toolbar, the
// statistics overlay, toasts, the status overlay and the application menu,
// driven by synthesized pointer input, against a real loopback server
// playing the desktop program and a scripted window program on the channel.
#include "app.h"
#include "talvenor/built_path.h"
#include "core/hud_rows.h"
#include "ui/screen_input.h"

#include "talvenor/channel/texture_registry.h"

#include <QDir>
#include <QJsonDocument>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace talvenor::viewer;
namespace ch = talvenor::channel;

namespace {

// Plays the desktop program. Lines are kept as raw text, not parsed, because the tests compare
// whole messages, down to the order of the keys.
class Desk : public QObject {
 public:
  QTcpServer server;
  QTcpSocket* peer = nullptr;
  QStringList lines;
  QByteArray pending;

  Desk() {
    server.listen(QHostAddress::LocalHost);
    connect(&server, &QTcpServer::newConnection, this, [this] {
      peer = server.nextPendingConnection();
      connect(peer, &QTcpSocket::readyRead, this, [this] {
        pending += peer->readAll();
        for (auto lf = pending.indexOf('\n'); lf >= 0; lf = pending.indexOf('\n')) {
          lines << QString::fromUtf8(pending.left(lf));
          // Removes the line together with its newline. An unfinished line stays in `pending`
          // until more data comes.
          pending.remove(0, lf + 1);
        }
      });
    });
  }
  // Takes ready-made JSON and adds the newline. Needs a connected viewer, so tests first wait
  // until a line from it has arrived.
  void write(const QByteArray& line) {
    peer->write(line + "\n");
    peer->flush();
  }
  // Wraps a message of the host in the event that the desktop program passes it on with. `message`
  // is pasted in as it is and must be valid JSON.
  void control(const QByteArray& message) {
    write(R"({"type":"event","name":"viewer:control","payload":)" + message + "}");
  }
  // Counts exact matches of a whole line, so one differing or reordered field gives 0.
  int count(const QString& line) const { return static_cast<int>(lines.count(line)); }
  // For lines whose end varies or doesn't matter to the test.
  int starting(const QString& prefix) const {
    int n = 0;
    for (const auto& l : lines) n += l.startsWith(prefix) ? 1 : 0;
    return n;
  }
};

// The window program's side of the channel, answering as the real one does.
struct FakeWindow {
  std::shared_ptr<ch::MethodChannel> channel = ch::MethodChannel::named("talvenor/viewer");
  QList<QPair<QString, QVariantMap>> calls;
  // The window's state, kept so that a later "isFullscreen" answers what "setFullscreen" last
  // asked for.
  bool fullscreen = false;
  FakeWindow() {
    channel->set_window_handler([this](const QString& method, const QVariant& args, ch::Reply reply) {
      calls << qMakePair(method, args.toMap());
      if (method == "attach") return reply(ch::MethodResult::success(qlonglong(7)));
      if (method == "isFullscreen") return reply(ch::MethodResult::success(fullscreen));
      // Stores the state and falls through to the plain success at the end.
      if (method == "setFullscreen") fullscreen = args.toMap().value("on").toBool();
      if (method == "screenAvailable") return reply(ch::MethodResult::success(QVariantMap{{"width", 1920}, {"height", 1055}}));
      // Grants the size but leaves the view alone. Sizes worked out afterwards therefore still
      // start from the view's real height.
      if (method == "setContentSize") return reply(ch::MethodResult::success(args));
      reply(ch::MethodResult::success());
    });
  }
  // The handler captures `this`, and the shared channel may outlive it.
  ~FakeWindow() { channel->set_window_handler({}); }
  // The arguments of the calls to one method, oldest first, so back() is the latest request.
  QList<QVariantMap> of(const QString& method) const {
    QList<QVariantMap> out;
    for (const auto& [m, a] : calls)
      if (m == method) out << a;
    return out;
  }
};

// The order matters: hudRows is the order of the overlay's lines, and tests pick frame rates by
// their index in fpsOptions, where 4 is 30.
const QByteArray kRules =
    R"({"specialKeys":["Enter"],"fpsOptions":[5,10,15,24,30,60,90,120],)"
    R"("hudRows":[{"label":"Codec","field":"codec","format":"codec"},{"label":"FPS","field":"fps","format":"fixed1"},)"
    R"({"label":"Bitrate","field":"kbps","format":"kbps"},{"label":"Encode","field":"encodeAvgMs","format":"ms"},)"
    R"({"label":"Capture","field":"captureAvgMs","format":"ms"},{"label":"Keyframes","field":"keyframes","format":"int"},)"
    R"({"label":"Skipped","field":"skipped","format":"int"},{"label":"Audio","field":"audioKbps","format":"audio"}],)"
    R"("toolbar":{"heightPx":45,"triggerPx":8,"hideMs":200,"toastGapPx":12}})";

// Built by joining text, so a test can pass altered rules. The language here is the session's; the
// launch argument sets it separately.
QByteArray init_line(const QByteArray& rules = kRules, const QByteArray& lang = "en") {
  return R"({"type":"init","width":1920,"height":1080,"slots":[1,2,3],"rendezvous":"r","theme":"dark",)"
         R"("accent":"green","lang":")" + lang + R"(","targetName":"Ofis","os":"linux","rules":)" + rules + "}";
}

// Says "macos" where the init line says "linux", so a test can tell which of the two the toolbar
// follows.
const QByteArray kStarted =
    R"({"type":"screenShareStarted","codec":"h264","audio":true,"os":"macos","activeDisplay":1,)"
    R"("displays":[{"id":1,"width":2560,"height":1440},{"id":2,"width":1920,"height":1080}]})";

// The exact text of a line that carries `msg` to the host. The key order in `msg` must be the one
// the viewer writes.
QString input(const QByteArray& msg) { return QString::fromUtf8(R"({"type":"input","msg":)" + msg + "}"); }

// One viewer process's interface: the application state and its screen.
struct Screen {
  // Members are destroyed in reverse order: the view before the application, and the application
  // before the window program and desk it talks to.
  Desk desk;
  FakeWindow window;
  std::vector<int> exits;
  std::unique_ptr<ViewerApp> app;
  QQuickView view;

  // Returns without waiting for the connection. A test must call stream(), or wait for a first
  // line itself, before it writes to the desk.
  explicit Screen(bool pinned = false, bool hud = false, const char* lang = "en") {
    LaunchArgs a;
    a.port = desk.server.serverPort();
    a.token = "tok";
    a.name = "Ofis Mac";
    a.lang = lang;
    a.pinned = pinned;
    a.hud = hud;
    ViewerApp::Options options;
    // Keeps the exit code, so that a test can go on after the viewer has asked to end.
    options.exit_process = [this](int code) { exits.push_back(code); };
    app = std::make_unique<ViewerApp>(a, window.channel, options);
    ch::ExternalTextureItem::register_qml_type();
    register_screen_types();
    // Set before setSource(), because the QML's bindings look up "app" while it loads.
    view.rootContext()->setContextProperty("app", app.get());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl("qrc:/talvenor/viewer/ViewerScreen.qml"));
    view.resize(1280, 800);
    view.show();
    app->boot();
  }
  // Unloads the QML while the application that its bindings use still exists.
  ~Screen() { view.setSource({}); }

  ToolbarState& bar() { return *app->toolbar(); }
  // Finds an item by name whether or not it is visible, so tests can also check that something is
  // hidden. It searches the root object's children, or those of `under`.
  QQuickItem* item(const char* name, QObject* under = nullptr) const {
    return (under ? under : static_cast<QObject*>(view.rootObject()))->findChild<QQuickItem*>(name);
  }
  // A shown item of the whole scene, open menus included.
  QQuickItem* shown(const QString& name, QQuickItem* from = nullptr) const {
    if (!from) from = view.contentItem();
    for (QQuickItem* child : from->childItems()) {
      // An invisible item is skipped along with everything below it, since its children can't be
      // seen either.
      if (!child->isVisible()) continue;
      if (child->objectName() == name) return child;
      if (QQuickItem* found = shown(name, child)) return found;
    }
    return nullptr;
  }
  // Walks the same visible tree as shown() but counts the matches instead of stopping at the
  // first.
  int count_shown(const QString& name, QQuickItem* from = nullptr) const {
    if (!from) from = view.contentItem();
    int n = 0;
    for (QQuickItem* child : from->childItems())
      if (child->isVisible()) n += (child->objectName() == name ? 1 : 0) + count_shown(name, child);
    return n;
  }
  // Clicks entry `index` of the open selection menu once the menu is laid out.
  void pick(int index) {
    const QString name = "selectItem" + QString::number(index);
    // Ready when the entries sit at their final places, 30 px apart: entry 2 at y 60. A click
    // before that could hit a neighbouring entry.
    auto laid_out = [&] {
      if (!shown(name)) return false;
      for (int i = 0; QQuickItem* entry = shown("selectItem" + QString::number(i)); ++i)
        if (entry->y() != 30.0 * i) return false;
      return true;
    };
    QVERIFY(QTest::qWaitFor(laid_out, 10000));
    click(shown(name));
  }
  // In scene coordinates, which are the view's own, so the point can go straight into a mouse
  // event.
  QPoint centre(QQuickItem* it) const { return it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint(); }
  void click(QQuickItem* it) {
    QVERIFY(it);
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, centre(it));
  }
  void move(QPoint p) { QTest::mouseMove(&view, p); }
  // Connected, rules and a picture in; the status overlay gone.
  bool stream(const QByteArray& init = init_line(), const QByteArray& started = kStarted) {
    // The "focus" line shows that the viewer is connected, and so that `peer` is set for the
    // writes that follow.
    if (!QTest::qWaitFor([&] { return desk.starting("{\"type\":\"focus\"") > 0; }, 30000)) return false;
    desk.write(init);
    desk.write(R"({"type":"event","name":"viewer:connected","payload":{}})");
    if (!started.isEmpty()) desk.control(started);
    // The frame waits for the texture id, and the first frame is what takes the overlay away.
    if (!QTest::qWaitFor([&] { return app->texture_id() == 7; }, 30000)) return false;
    desk.write(R"({"type":"frame","slot":0,"seq":1})");
    return QTest::qWaitFor([&] { return app->session().overlay == OverlayKind::None; }, 30000);
  }
  // Shows the toolbar by the reveal strip and waits for it to settle in place.
  bool reveal() {
    // Starts well away from the top, so that the next move really enters the strip even when the
    // pointer was resting there.
    move({640, 300});
    // Row 3 lies within the 8 px trigger strip of the rules.
    move({640, 3});
    QQuickItem* band = item("toolbarBand");
    // Waits for the end of the slide and fade. Until then the buttons aren't where a click would
    // be aimed.
    return band && QTest::qWaitFor([&] { return bar().visible() && band->y() == 0 && band->opacity() == 1; }, 10000);
  }
  // Saves a picture of the view for people to look at. Nothing is compared with it, and whether
  // saving worked is not checked.
  void keep(const QString& name) {
    const QString dir = QString::fromUtf8(TALVENOR_ARTEFACTS);
    QDir().mkpath(dir);
    view.grabWindow().save(dir + "/" + name + ".png");
  }
};

}  // namespace

class ToolbarTest : public QObject {
  Q_OBJECT
 private slots:
  void every_control_sends_what_it_does();
  void selectors_and_what_a_jpeg_stream_hides();
  void the_toolbar_shows_hides_and_pins();
  void pinning_resizes_the_window_around_the_picture();
  void hud_row_rule();
  void statistics_overlay();
  void toasts_stack_pause_and_dismiss();
  void status_overlay();
  void application_menu();
};

void ToolbarTest::every_control_sends_what_it_does() {
  Screen s;
  QVERIFY(s.stream());
  QVERIFY(s.reveal());
  // The system named when sharing started wins over the "linux" of the init line.
  QCOMPARE(s.bar().os_icon(), QString("apple"));
  // The name from the init message replaces the "Ofis Mac" given at launch.
  QCOMPARE(s.bar().host_name(), QString("Ofis"));
  QCOMPARE(s.bar().display_items(), (QVariantList{QVariantMap{{"value", 1LL}, {"label", "🖥 1 (2560×1440)"}},
                                                  QVariantMap{{"value", 2LL}, {"label", "🖥 2 (1920×1080)"}}}));

  // A button and the lines that one click must send, each exactly once.
  struct Case {
    const char* button;
    QStringList lines;
  };
  const Case cases[] = {
      {"statsButton", {R"({"type":"hud","on":true})"}},
      {"accurateColorsButton", {input(R"({"type":"setAccurateColors","enabled":true})")}},
      {"hostCursorButton", {input(R"({"type":"setShowHostCursor","enabled":false})")}},
      {"lowLatencyButton",
       {input(R"({"type":"startScreenShare","fps":60,"lowLatency":true,"qualityMode":"balanced","preferredCodec":null})")}},
      {"audioButton", {R"({"type":"audio","muted":true})", input(R"({"type":"setAudioEnabled","enabled":false})")}},
      {"fullscreenButton", {R"({"type":"fullscreen","on":true})"}},
  };
  // The clicks build on one another: low latency stays on and is part of the later
  // startScreenShare lines, and full screen comes last so that the fit below has something to
  // leave.
  for (const auto& c : cases) {
    s.click(s.item(c.button));
    for (const auto& line : c.lines) QTRY_VERIFY2(s.desk.count(line) == 1, qPrintable(QString(c.button) + ": " + line));
  }
  QVERIFY(s.bar().stats_shown() && s.bar().accurate_colors() && !s.bar().host_cursor() && s.bar().low_latency());
  QVERIFY(!s.bar().audio_playing());
  // Polled, because the change goes through the window program first.
  QTRY_VERIFY(s.bar().fullscreen());

  // Fit asks the window for the picture's size (leaving full screen first).
  const QString fitted = input(R"({"type":"viewerDiag","line":"sigdirma: kaynak 1920x1080)").chopped(1);
  QTRY_COMPARE(s.desk.starting(fitted), 1);  // the first fit, at the start
  s.click(s.item("fitButton"));
  QTRY_VERIFY_WITH_TIMEOUT(s.desk.starting(fitted) == 2, 30000);
  // The fake holds the last state asked for, so false means that the viewer really requested
  // leaving full screen.
  QVERIFY(!s.window.fullscreen);

  // Selectors: the second display, a frame rate, a quality, a codec.
  auto choose = [&](const char* select, int entry) {
    s.click(s.item(select));
    QTRY_VERIFY(s.bar().menu_open());
    s.pick(entry);
    QTRY_VERIFY(!s.bar().menu_open());
  };
  choose("displaySelect", 1);
  QTRY_COMPARE(s.desk.count(input(R"({"type":"selectMonitor","displayId":2})")), 1);
  // Another display means another picture, so the waiting overlay returns. The toolbar stays
  // usable over it, which the next choices rely on.
  QCOMPARE(s.app->session().overlay, OverlayKind::Waiting);
  // Entry 4 of the frame rates is 30.
  choose("fpsSelect", 4);
  QTRY_COMPARE(s.desk.count(input(R"({"type":"startScreenShare","fps":30,"lowLatency":true,"qualityMode":"balanced","preferredCodec":null})")), 1);
  choose("qualitySelect", 0);
  // Carries the 30 chosen a step earlier: the message repeats the whole set of choices, not just
  // the one that changed.
  QTRY_COMPARE(s.desk.count(input(R"({"type":"startScreenShare","fps":30,"lowLatency":true,"qualityMode":"maxQuality","preferredCodec":null})")), 1);
  choose("codecSelect", 2);
  // The codec choice goes to the desktop program as its own line, not as an input message to the
  // host.
  QTRY_COMPARE(s.desk.count(R"({"type":"codec","codec":"h265"})"), 1);
  QCOMPARE(s.app->toasts()->count(), 1);
  QCOMPARE(QString::fromStdString(s.app->session().toasts.back().title), QString("Codec: H265"));

  // Disconnect: "close" goes out and the process ends.
  s.click(s.item("disconnectButton"));
  QTRY_COMPARE(s.desk.count(R"({"type":"close"})"), 1);
  QVERIFY(!s.exits.empty() && s.exits.front() == 0);
}

void ToolbarTest::selectors_and_what_a_jpeg_stream_hides() {
  Screen s;
  // Frame rates without the session's 60: the first label shows, and choosing it still sends.
  QByteArray rules = kRules;
  // Leaves out 60, the rate the session starts with, so that the selector has no entry matching
  // its current value.
  rules.replace("[5,10,15,24,30,60,90,120]", "[5,30]");
  QVERIFY(s.stream(init_line(rules), R"({"type":"screenShareStarted","codec":"jpeg","displays":[{"id":1,"width":1920,"height":1080}]})"));
  QVERIFY(s.reveal());
  QQuickItem* fps = s.item("fpsSelect");
  // The label shows 5 although the session runs at 60. That is why choosing 5 below must still
  // send.
  QCOMPARE(fps->property("label").toString(), QString("5"));
  // One display: no selector; JPEG: no quality selector and none of the three switches.
  for (const char* hidden : {"displaySelect", "qualitySelect", "accurateColorsButton", "hostCursorButton", "lowLatencyButton", "audioButton"})
    QVERIFY2(!s.item(hidden)->isVisible(), hidden);
  QVERIFY(s.item("codecSelect")->isVisible());

  s.click(fps);
  QTRY_VERIFY(s.bar().menu_open());
  // The once-a-second refresh of the chips leaves the open menu's entries alone.
  QTRY_VERIFY(s.shown("selectItem1"));
  // A QPointer turns null when its item is destroyed, so the comparison after the tick shows that
  // the entry was kept and not rebuilt under the pointer.
  QPointer<QQuickItem> entry = s.shown("selectItem1");
  // Runs the once-a-second work now instead of waiting for the timer.
  s.app->session().tick_second();
  QTest::qWait(50);
  QVERIFY(entry && entry == s.shown("selectItem1"));
  s.pick(0);
  QTRY_COMPARE(s.desk.count(input(R"({"type":"startScreenShare","fps":5,"lowLatency":false,"qualityMode":"balanced","preferredCodec":null})")), 1);

  // The codec already chosen: nothing is sent and no toast shows.
  QQuickItem* codec = s.item("codecSelect");
  s.click(codec);
  QTRY_VERIFY(s.bar().menu_open());
  s.pick(0);
  QTRY_VERIFY(!s.bar().menu_open());
  // Time for a message that should not come to cross the link.
  QTest::qWait(300);
  QCOMPARE(s.desk.starting(R"({"type":"codec")"), 0);
  QCOMPARE(s.app->toasts()->count(), 0);
}

void ToolbarTest::the_toolbar_shows_hides_and_pins() {
  Screen s;
  // The desk can't write before the viewer has connected.
  QVERIFY(QTest::qWaitFor([&] { return s.desk.starting("{\"type\":\"focus\"") > 0; }, 30000));
  // Connecting: blocked, not revealed by the strip.
  s.desk.write(init_line());
  // Until the rules are in, the toolbar doesn't know its sizes, and the check below would pass for
  // the wrong reason.
  QTRY_VERIFY(s.bar().rules_loaded());
  s.move({640, 3});
  QTest::qWait(300);
  // 300 ms after the pointer reached the strip, so a delayed reveal would show as well.
  QVERIFY(s.bar().blocked() && !s.bar().visible());
  QVERIFY(!s.item("toolbarTrigger")->isVisible());
  // The 45 px toolbar height plus the 12 px gap, kept even while the toolbar is hidden.
  QCOMPARE(s.item("toasts")->y(), 57.0);

  // Sends the init line a second time, which the viewer has to accept.
  QVERIFY(s.stream());
  QVERIFY(s.reveal());
  // From the strip into the band, then onto a button: it stays.
  s.move({640, 20});
  s.move({1000, 22});
  // More than twice the 200 ms hide delay, so a timer left running from the strip would have
  // fired.
  QTest::qWait(500);
  QVERIFY(s.bar().visible());
  // Leaving both hides it after 200 ms.
  s.move({640, 400});
  QTRY_VERIFY(!s.bar().visible());

  // An open menu keeps it; a blocking error closes the menu and hides it.
  QVERIFY(s.reveal());
  s.click(s.item("fpsSelect"));
  QTRY_VERIFY(s.bar().menu_open());
  // Away from both strip and band, where the toolbar would hide if the menu weren't open.
  s.move({640, 400});
  QTest::qWait(500);
  QVERIFY(s.bar().visible());
  // Raised on the session directly. An error blocks the toolbar, which overrides the open menu
  // that was keeping it up.
  s.app->session().show_error("viewer.error.channel.title", "viewer.error.channel.desc");
  QTRY_VERIFY(!s.bar().menu_open());
  QVERIFY(!s.bar().visible());
  QTRY_VERIFY(!s.shown("selectItem0"));
}

void ToolbarTest::pinning_resizes_the_window_around_the_picture() {
  Screen s;
  QVERIFY(s.stream());
  QVERIFY(s.reveal());
  // Sizes may already have been requested for the first fit, so the test counts from here.
  const auto before = s.window.of("setContentSize").size();
  s.click(s.item("pinButton"));
  QTRY_COMPARE(s.desk.count(R"({"type":"pin","on":true})"), 1);
  QTRY_COMPARE(s.window.of("setContentSize").size(), before + 1);
  // The 800 px high view plus the 45 px toolbar, so the picture keeps its size.
  QCOMPARE(s.window.of("setContentSize").back(), (QVariantMap{{"width", 1280}, {"height", 845}}));
  QCOMPARE(s.bar().video_top(), 45.0);
  // Pinned, it never hides.
  s.move({640, 500});
  QTest::qWait(500);
  QVERIFY(s.bar().visible());
  s.click(s.item("pinButton"));
  QTRY_COMPARE(s.window.of("setContentSize").size(), before + 2);
  // 800 - 45. The fake never resized the view, so unpinning starts from 800 again and not from
  // 845.
  QCOMPARE(s.window.of("setContentSize").back(), (QVariantMap{{"width", 1280}, {"height", 755}}));
  s.move({640, 500});
  QTRY_VERIFY(!s.bar().visible());
  // In full screen only the flag changes.
  s.app->setFullscreen(true);
  QTRY_VERIFY(s.bar().fullscreen());
  QVERIFY(s.reveal());
  s.click(s.item("pinButton"));
  // The second such line. The first came from the pin earlier in this test.
  QTRY_COMPARE(s.desk.count(R"({"type":"pin","on":true})"), 2);
  QTest::qWait(200);
  // Still the two requests from before: a full-screen window can't grow around the picture.
  QCOMPARE(s.window.of("setContentSize").size(), before + 2);
}

void ToolbarTest::hud_row_rule() {
  // Awkward values on purpose: a number given as text, a negative half, a positive half, and
  // fields left out.
  const Json stats = Json::parse(R"({"fps":29.66,"kbps":"4012","encodeAvgMs":-2.5,"keyframes":2.5,"audioKbps":64.2,"audioBufferMs":40})");
  // In order: the codec, whether the session has audio, whether it is muted, and the text for
  // muted.
  const HudContext plain{"h264", true, false, "off"};
  struct Case {
    HudRowSpec row;
    HudContext context;
    // No value means that the row is left out, unlike a missing number, which shows as 0.
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{"FPS", "fps", "fixed1"}, plain, "29.7"},
      {{"Bitrate", "kbps", "kbps"}, plain, "0 kbps"},       // a numeric string is not a number
      {{"Encode", "encodeAvgMs", "ms"}, plain, "-3 ms"},    // halves away from zero
      {{"Keyframes", "keyframes", "int"}, plain, "3"},
      {{"Skipped", "skipped", "int"}, plain, "0"},          // missing
      {{"Capture", "captureAvgMs", "fixed1"}, plain, "0.0"},
      {{"Codec", "codec", "codec"}, plain, "H264"},
      {{"Codec", "codec", "codec"}, {"", true, false, "off"}, std::nullopt},
      {{"Audio", "ignored", "audio"}, plain, "64 kbps \u00B7 40 ms"},
      {{"Audio", "audioKbps", "audio"}, {"h264", true, true, "off"}, "off"},
      {{"Audio", "audioKbps", "audio"}, {"h264", false, false, "off"}, std::nullopt},
      {{"X", "fps", "percent"}, plain, std::nullopt},
  };
  for (const auto& c : cases) QCOMPARE(hud_row_value(c.row, stats, c.context), c.value);
  // Rows without a value are dropped: the empty codec and the unknown format go, and FPS remains.
  const auto rows = render_hud_rows({{"Codec", "codec", "codec"}, {"X", "fps", "nope"}, {"FPS", "fps", "fixed1"}}, stats,
                                    {"", false, false, ""});
  QCOMPARE(rows.size(), std::size_t(1));
  QCOMPARE(rows[0], (std::pair<std::string, std::string>{"FPS", "29.7"}));
}

void ToolbarTest::statistics_overlay() {
  Screen s(false, true);
  QVERIFY(s.stream());
  // Switched on before any statistics: nothing yet.
  QVERIFY(s.bar().stats_shown());
  // Being switched on isn't enough. The panel waits for the first statistics, so it never appears
  // empty.
  QVERIFY(!s.item("statsHud")->isVisible());
  // Replaces the h264 from the start message, so the Codec row must read H265.
  s.desk.control(R"({"type":"codecChanged","codec":"h265"})");
  // Chosen to show the rounding: 4012.5 becomes 4013, 1.5 becomes 2, 3.4 becomes 3 and 29.66
  // becomes 29.7.
  s.desk.control(R"({"type":"encoderStats","fps":29.66,"kbps":4012.5,"encodeAvgMs":3.4,"captureAvgMs":1.5,"keyframes":2,"skipped":0,"audioKbps":64.2})");
  QTRY_VERIFY(s.item("statsHud")->isVisible());
  const QVariantList expected{
      QVariantMap{{"label", "Codec"}, {"value", "H265"}},       QVariantMap{{"label", "FPS"}, {"value", "29.7"}},
      QVariantMap{{"label", "Bitrate"}, {"value", "4013 kbps"}}, QVariantMap{{"label", "Encode"}, {"value", "3 ms"}},
      QVariantMap{{"label", "Capture"}, {"value", "2 ms"}},     QVariantMap{{"label", "Keyframes"}, {"value", "2"}},
      QVariantMap{{"label", "Skipped"}, {"value", "0"}},        QVariantMap{{"label", "Audio"}, {"value", "64 kbps · 0 ms"}}};
  // The session streams audio (kStarted), no buffer figure yet: 0 ms.
  QCOMPARE(s.bar().hud_rows(), expected);
  // Counts what is really drawn, where the check above looked at the data behind it.
  QTRY_COMPARE(s.count_shown("hudRow"), 8);
  // Muted, the audio line shows the short label; panel sits 12 px from the corner.
  s.app->session().toggle_audio();
  QCOMPARE(s.bar().hud_rows().back().toMap().value("value").toString(), QString("off"));
  QQuickItem* hud = s.item("statsHud");
  const QPointF corner = hud->mapToScene(QPointF(hud->width(), hud->height()));
  QCOMPARE(corner, QPointF(1280 - 12, 800 - 12));
  s.keep("viewer-screen-stats");

  // Without audio the rows end at Skipped.
  s.desk.control(R"({"type":"screenShareStarted","codec":"h265","audio":false})");
  // The statistics stay from before, so only the audio row disappears.
  QTRY_COMPARE(s.bar().hud_rows().size(), 7);

  // Switched off from the toolbar: gone, and the preference goes out.
  QVERIFY(s.reveal());
  s.click(s.item("statsButton"));
  QTRY_COMPARE(s.desk.count(R"({"type":"hud","on":false})"), 1);
  QVERIFY(!s.item("statsHud")->isVisible());
}

void ToolbarTest::toasts_stack_pause_and_dismiss() {
  Screen s;
  QVERIFY(s.stream());
  // Ten minutes each, so that none runs out during the checks and a click is the only thing that
  // removes one.
  for (const char* kind : {"info", "success", "error"}) s.app->session().toast(kind, kind, "detail", 600000);
  QTRY_COMPARE(s.app->toasts()->count(), 3);
  // Looks the card up by its present place in the session's list, so the same index means another
  // card once a toast has gone. It is null while the card isn't shown.
  auto card = [&](int i) -> QQuickItem* {
    return s.shown("toast-" + QString::number(s.app->session().toasts[i].id));
  };
  QTRY_VERIFY(card(0) && card(1) && card(2) && card(0)->y() < card(1)->y() && card(1)->y() < card(2)->y());
  // Ids stay the same while places shift, so they tell later which toasts survived.
  const qint64 first = s.app->session().toasts[0].id, last = s.app->session().toasts[2].id;
  QVERIFY(card(0)->y() < card(1)->y() && card(1)->y() < card(2)->y());
  QCOMPARE(card(1)->y() - (card(0)->y() + card(0)->height()), 8.0);
  // 16 px from the right edge, and 57 px down as in the toolbar test: 45 + 12.
  QCOMPARE(card(0)->mapToScene(QPointF(card(0)->width(), 0)), QPointF(1280 - 16, 57));
  QCOMPARE(card(0)->property("kindColor").value<QColor>(), QColor("#0A84FF"));
  QCOMPARE(card(1)->property("kindColor").value<QColor>(), QColor("#34C759"));
  QTest::qWait(300);  // slid in
  s.keep("viewer-screen-toasts");

  // Clicking the middle one: it leaves and the gap closes.
  const qreal third_y = card(2)->y();
  s.click(card(1));
  // A second click straight after the first. Only one toast may go, so the count must still end at
  // 2.
  s.click(card(1));
  s.move({300, 600});  // the next card would move up under a resting pointer
  QTRY_COMPARE(s.app->toasts()->count(), 2);
  QTRY_VERIFY(card(1)->y() < third_y);
  QCOMPARE(s.app->session().toasts[1].id, last);

  // A short toast held under the pointer outlives its time; 1500 ms after leaving it goes.
  s.app->session().toast("weird", "Short", std::nullopt, 300);
  QTRY_VERIFY(card(2) && card(2)->y() > card(1)->y());
  QQuickItem* held = card(2);
  // Kept because the place in the list can't identify the toast after it has gone.
  const qint64 held_id = s.app->session().toasts[2].id;
  // An unknown kind gets the colour of "info".
  QCOMPARE(held->property("kindColor").value<QColor>(), QColor("#0A84FF"));
  s.move(s.centre(held));
  // Five times the toast's own 300 ms, so without the pointer over it, it would be gone.
  QTest::qWait(1500);
  QCOMPARE(s.app->toasts()->count(), 3);
  QElapsedTimer left;
  s.move({300, 600});
  left.start();
  QTRY_VERIFY_WITH_TIMEOUT(std::none_of(s.app->session().toasts.begin(), s.app->session().toasts.end(),
                                        [&](const ViewerToast& t) { return t.id == held_id; }),
                           30000);
  // It left no sooner than 1500 ms after the pointer did, so the time spent under the pointer
  // doesn't count.
  QVERIFY2(left.elapsed() >= 1500, qPrintable(QString::number(left.elapsed())));
  QCOMPARE(s.app->session().toasts.front().id, first);

  // One raised by the host's messages shows too.
  s.desk.control(R"({"type":"viewerFpsAdapted","fps":30})");
  // The two long toasts and the new one.
  QTRY_COMPARE(s.app->toasts()->count(), 3);
}

void ToolbarTest::status_overlay() {
  Screen s;
  QQuickItem* overlay = s.item("statusOverlay");
  QVERIFY(overlay->isVisible());
  QCOMPARE(s.item("overlayTitle")->property("text").toString(), QString("Connecting..."));
  // The init message hasn't come yet, so the name is the one given at launch.
  QCOMPARE(s.item("overlayDesc")->property("text").toString(), QString("Ofis Mac"));
  QVERIFY(s.item("spinner")->isVisible() && !s.item("overlayButton")->isVisible());
  s.keep("viewer-screen-connecting");

  // Waiting: the toolbar works over the overlay.
  QVERIFY(QTest::qWaitFor([&] { return s.desk.starting("{\"type\":\"focus\"") > 0; }, 30000));
  s.desk.write(init_line());
  s.desk.write(R"({"type":"event","name":"viewer:connected","payload":{}})");
  // Neither a start message nor a frame was sent, so the session stays at waiting. The text is
  // read from the app's own catalogue and not repeated here.
  QTRY_COMPARE(s.item("overlayTitle")->property("text").toString(), QString::fromStdString(s.app->texts().t("viewer.waitingTitle")));
  QVERIFY(!s.bar().blocked());
  QVERIFY(s.reveal());

  // An error without keys: the generic texts; Close ends the viewer.
  s.app->session().overlay = OverlayKind::Error;
  s.app->session().title_key.reset();
  s.app->session().desc_key.reset();
  emit s.app->session().changed();
  QTRY_COMPARE(s.item("overlayTitle")->property("text").toString(), QString::fromStdString(s.app->texts().t("viewer.error.generic.title")));
  QCOMPARE(s.item("overlayDesc")->property("text").toString(), QString::fromStdString(s.app->texts().t("viewer.error.generic.desc")));
  QVERIFY(!s.item("spinner")->isVisible());
  // An error blocks the toolbar revealed a moment ago, where waiting left it usable.
  QTRY_VERIFY(!s.bar().visible());
  s.click(s.item("overlayButton"));
  QTRY_COMPARE(s.desk.count(R"({"type":"close"})"), 1);
  QVERIFY(!s.exits.empty() && s.exits.front() == 0);
}

void ToolbarTest::application_menu() {
  Screen s(false, false, "de");
  QTRY_VERIFY(!s.window.of("setAppMenu").isEmpty());
  // Reads the latest menu sent, so the helpers below follow language changes by themselves.
  auto menus = [&] { return s.window.of("setAppMenu").back().value("menus").toList(); };
  auto titles = [&] {
    QStringList out;
    for (const auto& m : menus()) out << m.toMap().value("title").toString();
    return out;
  };
  QCOMPARE(titles(), (QStringList{"", "Darstellung", "Fenster"}));
  // Entry 1 of the second menu is the one that fits the window to the picture.
  auto fit_enabled = [&] { return menus()[1].toMap().value("items").toList()[1].toMap().value("enabled").toBool(); };
  QVERIFY(!fit_enabled());
  // "fitToHost" while connecting does nothing.
  s.window.channel->invoke_app("menuAction", QVariantMap{{"id", "fitToHost"}});
  QVERIFY(s.stream(init_line(kRules, "de")));
  QTRY_VERIFY(fit_enabled());
  // Two requests here would mean that the "fitToHost" sent while connecting was carried out or
  // kept for later.
  QCOMPARE(s.window.of("setContentSize").size(), 1);  // the first fit only
  const auto sent = s.window.of("setAppMenu").size();
  // Layouts that change nothing do not send it again; a language change does, once.
  s.view.resize(1200, 760);
  // Long enough for the new layout to settle, so a menu sent because of it would be counted.
  QTest::qWait(200);
  QCOMPARE(s.window.of("setAppMenu").size(), sent);
  s.desk.write(R"({"type":"event","name":"settings_changed","payload":{"language":"fr"}})");
  QTRY_COMPARE(s.window.of("setAppMenu").size(), sent + 1);
  QCOMPARE(titles()[1], QString("Présentation"));

  s.window.channel->invoke_app("menuAction", QVariantMap{{"id", "fullscreen"}});
  QTRY_COMPARE(s.desk.count(R"({"type":"fullscreen","on":true})"), 1);
  // Ids are matched by exact case, so this one must do nothing. The short wait gives a wrong exit
  // time to show.
  s.window.channel->invoke_app("menuAction", QVariantMap{{"id", "Disconnect"}});
  QTest::qWait(100);
  QVERIFY(s.exits.empty());
  s.window.channel->invoke_app("menuAction", QVariantMap{{"id", "disconnect"}});
  QTRY_COMPARE(s.desk.count(R"({"type":"close"})"), 1);
  QVERIFY(!s.exits.empty() && s.exits.front() == 0);
}

QTEST_MAIN(ToolbarTest)
#include "toolbar_test.moc"
