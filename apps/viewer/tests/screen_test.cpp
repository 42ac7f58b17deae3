// The viewer screen in process: a real Qt Quick view of ViewerScreen.qml over
// the application state, a loopback desktop side and a scripted window
// program. Input is synthesized with Qt Test and input-method events.
#include "app.h"
#include "ui/screen_input.h"

#include "talvenor/channel/texture_registry.h"

#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlContext>
#include <QQuickView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace talvenor::viewer;
namespace ch = talvenor::channel;

namespace {

// Plays the desktop program's end of the loopback link. A viewer that connects becomes `peer`, and
// what it sends is split into lines and parsed at once, so tests look at `lines` instead of the
// socket.
class Desk : public QObject {
 public:
  QTcpServer server;
  // Null until a viewer has connected. init() waits for "hello", and that message can't arrive
  // before this is set, so the tests may call send() straight away.
  QTcpSocket* peer = nullptr;
  QList<QJsonObject> lines;
  QByteArray pending;

  Desk() {
    // No port is given, so the system picks a free one. init() reads it back with serverPort() for
    // the launch arguments.
    server.listen(QHostAddress::LocalHost);
    connect(&server, &QTcpServer::newConnection, this, [this] {
      peer = server.nextPendingConnection();
      connect(peer, &QTcpSocket::readyRead, this, [this] {
        // A read may end in the middle of a message or hold several. Complete lines are taken off
        // the front and an unfinished tail stays in `pending` until the next read.
        pending += peer->readAll();
        for (auto lf = pending.indexOf('\n'); lf >= 0; lf = pending.indexOf('\n')) {
          lines << QJsonDocument::fromJson(pending.left(lf)).object();
          pending.remove(0, lf + 1);
        }
      });
    });
  }
  // Writes one compact JSON object and the newline that ends it. Needs a connected `peer`.
  void send(const QJsonObject& line) {
    peer->write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
    peer->flush();
  }
  // The host messages sent so far, diagnostics left out unless asked for.
  QList<QJsonObject> inputs(bool with_diag = false) const {
    // Unwraps the "msg" object of each "input" line. Leaving diagnostics out keeps the sizes that
    // tests use as marks from shifting when the viewer logs something.
    QList<QJsonObject> out;
    for (const auto& l : lines) {
      if (l["type"] != "input") continue;
      const auto msg = l["msg"].toObject();
      if (with_diag || msg["type"] != "viewerDiag") out << msg;
    }
    return out;
  }
  // The text of the diagnostic lines, in the order sent. They travel as ordinary "input" messages,
  // so they are picked out of inputs(true).
  QStringList diags() const {
    QStringList out;
    for (const auto& m : inputs(true))
      if (m["type"] == "viewerDiag") out << m["line"].toString();
    return out;
  }
  int count(const QString& type) const {
    int n = 0;
    for (const auto& l : lines) n += l["type"] == type;
    return n;
  }
};

// Stands in for the window program on the method channel. It records calls in order and answers at
// once, so a test can check both how often and with what arguments the viewer asked.
struct FakeWindow {
  std::shared_ptr<ch::MethodChannel> channel = ch::MethodChannel::named("talvenor/viewer");
  QList<std::pair<QString, QVariant>> calls;
  FakeWindow() {
    channel->set_window_handler([this](const QString& method, const QVariant& args, ch::Reply reply) {
      calls << std::pair(method, args);
      // The 7 comes back as the application's texture id. stream() waits for that number as the
      // sign that attaching went through.
      if (method == "attach") return reply(ch::MethodResult::success(qint64(7)));
      if (method == "isFullscreen") return reply(ch::MethodResult::success(false));
      if (method == "screenAvailable") return reply(ch::MethodResult::success(QVariantMap{{"width", 1920}, {"height", 1055}}));
      // Echoes the requested size as granted but resizes nothing, so the view keeps the size the
      // test gave it.
      if (method == "setContentSize") return reply(ch::MethodResult::success(args));
      reply(ch::MethodResult::success());
    });
  }
  // The handler captures `this` and the channel is shared, so it must be taken off before this
  // object goes.
  ~FakeWindow() { channel->set_window_handler({}); }
  int count(const QString& name) const {
    int n = 0;
    for (const auto& c : calls) n += c.first == name;
    return n;
  }
};

// The rules that come with the init message. The toolbar figures recur in the tests: 45 px is the
// height that pointer and layout checks count with, and F5 is listed as special so that keys() can
// expect a key press for it.
QJsonObject rules() {
  return QJsonDocument::fromJson(R"({"specialKeys":["Enter","Escape","Tab","Backspace","Delete","ArrowLeft","F5"],
    "fpsOptions":[30,60],"toolbar":{"heightPx":45,"triggerPx":8,"hideMs":200,"toastGapPx":12}})").object();
}

// The source size equals the stream size here. Inside ScreenTest this must be called as ::init,
// because the test's own init() slot hides the name.
QJsonObject init(int w, int h) {
  return {{"type", "init"}, {"width", w}, {"height", h}, {"sourceWidth", w}, {"sourceHeight", h}, {"slots", QJsonArray{1, 2, 3}},
          {"platform", "linux"}, {"rendezvous", "r"}, {"theme", "dark"}, {"accent", "green"}, {"lang", "en"},
          {"targetName", "Ofis"}, {"os", "linux"}, {"rules", rules()}};
}

}  // namespace

class ScreenTest : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void layout_viewport_and_menu();
  void pointer_input();
  void scrolls();
  void keys();
  void input_method_text();
  void cursors();

 private:
  void stream(int w = 1280, int h = 1024);
  // Input messages sent after `mark`, which is a value of inputs().size() taken earlier. It copies
  // the list, so a test calls it again to see later arrivals.
  QList<QJsonObject> since(qsizetype mark) const { return desk_->inputs().mid(mark); }
  // Without the moves that hovering sends, but with the one before each press.
  QList<QJsonObject> presses(qsizetype mark) const {
    const auto all = since(mark);
    QList<QJsonObject> out;
    for (qsizetype i = 0; i < all.size(); ++i) {
      // A press here is a click message other than "leftUp". From move, move, leftDown, leftUp
      // this keeps the second move, the down and the up, which is why a plain click counts 3. A
      // move before a release is dropped, so drags are checked with since().
      const bool next_is_press = i + 1 < all.size() && all[i + 1]["type"] == "mouseClick" && all[i + 1]["button"] != "leftUp";
      if (all[i]["type"] != "mouseMoveTo" || next_is_press) out << all[i];
    }
    return out;
  }
  // Looked up by object name on each call, so it needs a loaded root object.
  ScreenInput* screen() const { return view_->rootObject()->findChild<ScreenInput*>("screen"); }

  std::unique_ptr<FakeWindow> window_;
  std::unique_ptr<Desk> desk_;
  std::unique_ptr<QQuickView> view_;
  // Not held by a smart pointer. init() makes a new one for each test and hands it the view as its
  // last argument.
  ViewerApp* app_ = nullptr;
  // Exit codes the viewer asked for. Empty means it never tried to end.
  std::vector<int> exits_;
};

// Qt Test runs this before each test function. The desk comes before the launch arguments because
// its port goes into them, and the test starts only once the viewer has said hello.
void ScreenTest::init() {
  window_ = std::make_unique<FakeWindow>();
  desk_ = std::make_unique<Desk>();
  view_ = std::make_unique<QQuickView>();
  LaunchArgs args;
  args.port = desk_->server.serverPort();
  args.token = "tok";
  args.name = "Ofis";
  args.lang = "en";
  ViewerApp::Options options;
  // Records the exit code instead of ending the process, which would take the rest of the tests
  // with it.
  options.exit_process = [this](int code) { exits_.push_back(code); };
  app_ = new ViewerApp(args, window_->channel, options, view_.get());
  // The types and the "app" property must be in place before setSource(), since the QML is
  // instantiated there and its bindings look them up.
  ch::ExternalTextureItem::register_qml_type();
  register_screen_types();
  view_->rootContext()->setContextProperty("app", app_);
  // The root item follows the view, so the 1000 x 700 set next is the area that the positions in
  // these tests are worked out from.
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  view_->resize(1000, 700);
  view_->setSource(QUrl("qrc:/talvenor/viewer/ViewerScreen.qml"));
  // Null when the QML failed to load. Stopping here gives a clearer failure than a null pointer in
  // a later lookup.
  QVERIFY(view_->rootObject());
  view_->show();
  QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
  app_->boot();
  QTRY_VERIFY(desk_->count("hello") == 1);
}

void ScreenTest::cleanup() {
  // The view goes first, while the desk and the window program that its application talks to still
  // exist.
  view_.reset();
  desk_.reset();
  window_.reset();
  exits_.clear();
}

// Brings the viewer to the streaming state in steps. The frame is sent only after the texture id
// has arrived, and the wait on `streaming` means that input sent next is no longer held back.
void ScreenTest::stream(int w, int h) {
  desk_->send(::init(w, h));
  QTRY_VERIFY(app_->texture_id() == 7);
  desk_->send({{"type", "frame"}, {"slot", 0}, {"seq", 1}});
  QTRY_VERIFY(app_->session().streaming);
}

void ScreenTest::layout_viewport_and_menu() {
  stream();
  // 1280 x 1024 in 1000 x 700: limited by height, the left edge rounded to 63.
  QTRY_COMPARE(screen()->video_rect(), QRectF(63, 0, 875, 700));
  auto* video = view_->rootObject()->findChild<QQuickItem*>("video");
  // The item that shows the picture and the rectangle that input is mapped with must agree, or
  // clicks would land beside what the user sees.
  QCOMPARE(QRectF(video->x(), video->y(), video->width(), video->height()), QRectF(63, 0, 875, 700));
  QTRY_COMPARE(desk_->count("viewport"), 1);
  // A burst of sizes sends one report, for the last one.
  for (int h = 600; h <= 660; h += 20) view_->resize(1000, h);
  QTRY_COMPARE(desk_->count("viewport"), 2);
  // The count has already reached 2, so the wait is there to catch a late extra report.
  QTest::qWait(400);
  QCOMPARE(desk_->count("viewport"), 2);
  QJsonObject last;
  for (const auto& l : desk_->lines)
    if (l["type"] == "viewport") last = l;
  // 660 / 1024 of the 1280 width is 825, so the report carries the size of the picture and not
  // that of the 1000 px wide view.
  QCOMPARE(last["width"].toInt(), 825);
  QCOMPARE(last["height"].toInt(), 660);
  // A size that changes and comes back within the quiet time sends nothing.
  app_->reportViewport(700, 560);
  // 825 x 660 is what was reported last, so after the quiet time there is no difference left to
  // send.
  app_->reportViewport(825, 660);
  QTest::qWait(400);
  QCOMPARE(desk_->count("viewport"), 2);

  // The menu was sent before the rules (fit off) and once more with fit on;
  // layouts that change nothing send nothing.
  QCOMPARE(window_->count("setAppMenu"), 2);
  screen()->set_pinned(true);
  QCOMPARE(window_->count("setAppMenu"), 2);
  // Pinned, the toolbar takes its 45 px from the layout and the picture starts below it. Unpinned,
  // the picture started at 0.
  QCOMPARE(screen()->video_rect().top() >= 45, true);
  // The menu's "fitToHost" asks for the source size plus the pinned toolbar.
  window_->channel->invoke_app("menuAction", QVariantMap{{"id", "fitToHost"}});
  // At least two, because the viewer already asks for a fitting size once when the stream starts.
  QTRY_VERIFY(window_->count("setContentSize") >= 2);
  QCOMPARE(window_->calls.last().second.toMap().value("height").toInt() > 0, true);
  window_->channel->invoke_app("menuAction", QVariantMap{{"id", "disconnect"}});
  QTRY_VERIFY(!exits_.empty());
  QCOMPARE(exits_.front(), 0);
  QTRY_COMPARE(desk_->count("close"), 1);
}

void ScreenTest::pointer_input() {
  // Before the first frame a press takes the focus and sends nothing.
  view_->requestActivate();
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(500, 350));
  QVERIFY(screen()->hasActiveFocus());
  desk_->send(::init(1280, 1024));
  QTRY_VERIFY(app_->texture_id() == 7);
  // That nothing was sent can't be polled for, so the test gives a stray message time to cross the
  // loopback link before it counts.
  QTest::qWait(50);
  QCOMPARE(desk_->inputs().size(), 0);
  desk_->send({{"type", "frame"}, {"slot", 0}, {"seq", 1}});
  QTRY_VERIFY(app_->session().streaming);

  // Marks are taken just before the action, so that messages from earlier steps don't count.
  auto mark = desk_->inputs().size();
  // The picture spans x 63 to 938, and (938 - 63) / 875 is exactly 1. The edge itself still counts
  // as inside.
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(938, 350));  // the right edge
  // Move, down and up. The move goes first so that the host's pointer is in place when the button
  // goes down.
  QTRY_COMPARE(presses(mark).size(), 3);
  auto got = presses(mark);
  QCOMPARE(got[0]["type"].toString(), "mouseMoveTo");
  QCOMPARE(got[0]["x"].toDouble(), 1.0);
  QCOMPARE(got[0]["y"].toDouble(), 0.5);
  QCOMPARE(got[0]["displayId"].toInt(), 0);
  QCOMPARE(got[1]["button"].toString(), "leftDown");
  QCOMPARE(got[1]["clickCount"].toInt(), 1);
  QCOMPARE(got[2]["button"].toString(), "leftUp");
  QCOMPARE(got[2]["clickCount"].toInt(), 1);

  // One pixel outside the picture: nothing, not even the move.
  mark = desk_->inputs().size();
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(939, 350));
  QTest::mouseClick(view_.get(), Qt::RightButton, Qt::ControlModifier, QPoint(100, 100));
  // Two messages for both clicks together: the left click outside adds none, and the right click
  // gives its move and a single "right".
  QTRY_COMPARE(presses(mark).size(), 2);
  got = presses(mark);
  QCOMPARE(got[0]["type"].toString(), "mouseMoveTo");
  QCOMPARE(got[1]["button"].toString(), "right");
  QCOMPARE(got[1]["clickCount"].toInt(), 1);
  QTest::qWait(50);
  QCOMPARE(presses(mark).size(), 2);  // the right release sends nothing

  // A drag: down, moves, up.
  mark = desk_->inputs().size();
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(200, 200));
  QTest::mouseMove(view_.get(), QPoint(300, 250));
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(300, 250));
  // The move before the press, the down, at least one drag move and the up. More moves may come,
  // so the checks below count from the end.
  QTRY_VERIFY(since(mark).size() >= 4);
  got = since(mark);
  QCOMPARE(got.last()["button"].toString(), "leftUp");
  QCOMPARE(got[got.size() - 2]["type"].toString(), "mouseMoveTo");
  QCOMPARE(got[got.size() - 2]["x"].toDouble(), (300 - 63) / 875.0);

  // A drag that leaves the picture: the moves stop at its edge, and the
  // button comes up there, even off the view.
  mark = desk_->inputs().size();
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(200, 200));
  QTest::mouseMove(view_.get(), QPoint(10, 250));
  // Far outside on both axes: x is held at 0 and y at 1, so the host gets a valid position for the
  // release.
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(-40, 2000));
  QTRY_VERIFY(!since(mark).isEmpty() && since(mark).last()["button"] == "leftUp");
  got = since(mark);
  // Counted from the end: the drag's own move, then the move for the release point, then "leftUp".
  QCOMPARE(got[got.size() - 3]["type"].toString(), "mouseMoveTo");
  QCOMPARE(got[got.size() - 3]["x"].toDouble(), 0.0);
  QCOMPARE(got[got.size() - 2]["type"].toString(), "mouseMoveTo");
  QCOMPARE(got[got.size() - 2]["x"].toDouble(), 0.0);
  QCOMPARE(got[got.size() - 2]["y"].toDouble(), 1.0);

  // The shown toolbar is the viewer's own: presses and releases there stay local.
  screen()->set_toolbar_shown(true);
  mark = desk_->inputs().size();
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(500, 20));
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(500, 44));
  QTest::qWait(50);
  QCOMPARE(presses(mark).size(), 0);
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(500, 45));
  QTRY_COMPARE(presses(mark).size(), 3);
  // A drag from the picture that ends on the toolbar still lets go of the host's button.
  mark = desk_->inputs().size();
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(500, 300));
  QTest::mouseMove(view_.get(), QPoint(520, 20));
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(520, 20));
  // Messages arrive in the order sent, so once "leftUp" is last, the rest of the drag is in the
  // list too.
  QTRY_VERIFY(!since(mark).isEmpty() && since(mark).last()["button"] == "leftUp");
  got = since(mark);
  QVERIFY(std::any_of(got.begin(), got.end(), [](const QJsonObject& m) { return m["button"] == "leftDown"; }));
  QCOMPARE(got[got.size() - 2]["type"].toString(), "mouseMoveTo");
  // The release is mapped onto the picture under the toolbar: 20 of 700 rows down.
  QCOMPARE(got[got.size() - 2]["y"].toDouble(), 20 / 700.0);

  // The waiting overlay covers everything.
  app_->session().show_waiting();
  mark = desk_->inputs().size();
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(500, 350));
  QTest::keyClick(view_.get(), Qt::Key_A);
  QTest::qWait(50);
  QCOMPARE(since(mark).size(), 0);
}

void ScreenTest::scrolls() {
  stream();
  auto mark = desk_->inputs().size();
  // Builds the wheel event by hand, to set pixel distance, angle and phase separately, and
  // delivers it synchronously.
  auto wheel = [&](QPoint pos, QPoint pixel, QPoint angle, Qt::ScrollPhase phase = Qt::NoScrollPhase) {
    QWheelEvent e(pos, view_->mapToGlobal(pos), pixel, angle, Qt::NoButton, Qt::NoModifier, phase, false);
    QCoreApplication::sendEvent(view_.get(), &e);
  };
  wheel({500, 350}, {}, {0, -120});   // one notch down
  wheel({500, 350}, {-3, 7}, {0, 0});  // a high-resolution device
  wheel({500, 350}, {0, 9}, {0, 0}, Qt::ScrollUpdate);  // a gesture: the window program reports it
  wheel({10, 350}, {}, {0, -120});     // the letterbox is still the view
  // Four events, three messages. If the gesture were sent here as well, it would scroll twice,
  // since it also arrives through the channel.
  QTRY_COMPARE(since(mark).size(), 3);
  auto got = since(mark);
  // Compares the whole object, so an extra field such as "phase" would fail. The sign turns round:
  // -120 becomes dy 20.
  QCOMPARE(got[0], QJsonObject({{"type", "scroll"}, {"dy", 20}, {"dx", 0}, {"pixel", true}, {"viewer", true}}));
  // Pixel distances keep their size and change sign: (-3, 7) becomes dx 3, dy -7.
  QCOMPARE(got[1]["dy"].toInt(), -7);
  QCOMPARE(got[1]["dx"].toInt(), 3);

  mark = desk_->inputs().size();
  // Scrolls from the window program keep their sign and are rounded to whole pixels: 1.5 becomes 2
  // and -3.6 becomes -4.
  window_->channel->invoke_app("scroll", QVariantMap{{"dx", 1.5}, {"dy", -3.6}, {"phase", 4}, {"x", 500.0}, {"y", 300.0}});
  window_->channel->invoke_app("scroll", QVariantMap{{"dx", 0.0}, {"dy", 2.0}, {"phase", 0}, {"x", 500.0}, {"y", 300.0}});
  screen()->set_toolbar_shown(true);
  window_->channel->invoke_app("scroll", QVariantMap{{"dx", 0.0}, {"dy", 2.0}, {"phase", 2}, {"x", 500.0}, {"y", 10.0}});
  // Two of the three: the last one, at y 10, is over the shown toolbar.
  QTRY_COMPARE(since(mark).size(), 2);
  got = since(mark);
  QCOMPARE(got[0]["dy"].toInt(), -4);
  QCOMPARE(got[0]["dx"].toInt(), 2);
  QCOMPARE(got[0]["phase"].toInt(), 4);
  // Phase 0 is left out of the message instead of being sent as 0.
  QVERIFY(!got[1].contains("phase"));
}

void ScreenTest::keys() {
  QTest::keyClick(view_.get(), Qt::Key_A);  // not streaming yet
  stream();
  // Checked after the stream has started, so it also shows that the early key was not kept and
  // sent later.
  QCOMPARE(desk_->inputs().size(), 0);
  auto mark = desk_->inputs().size();
  // Sends a press and its release with the native key code and state filled in, which
  // QTest::keyClick doesn't offer. The expected "code" values, such as "NumpadEnter" against
  // "Enter", depend on that key code.
  auto key = [&](int qt_key, Qt::KeyboardModifiers mods, quint32 x_keycode, const QString& text, bool repeat = false,
                 quint32 x_state = 0) {
    QKeyEvent e(QEvent::KeyPress, qt_key, mods, x_keycode, 0, x_state, text, repeat);
    QCoreApplication::sendEvent(view_.get(), &e);
    QKeyEvent up(QEvent::KeyRelease, qt_key, mods, x_keycode, 0, x_state, text, repeat);
    QCoreApplication::sendEvent(view_.get(), &up);
  };
  // Shift alone sends nothing. With releases silent too, the twelve calls give eleven messages.
  key(Qt::Key_Shift, Qt::ShiftModifier, 50, {});
  key(Qt::Key_A, Qt::ShiftModifier, 38, "A");
  // With Ctrl held, the event's text is a control character. The message must still name the key
  // "a".
  key(Qt::Key_A, Qt::ControlModifier, 38, QString(QChar(1)));
  key(Qt::Key_A, Qt::MetaModifier, 38, "a");
  key(Qt::Key_Return, {}, 36, "\r");
  key(Qt::Key_Enter, Qt::KeypadModifier, 104, "\r");
  // Auto-repeat is passed on like a first press, so a held letter keeps typing on the host.
  key(Qt::Key_A, {}, 38, "a", true);
  key(Qt::Key_Space, {}, 65, " ", true);
  key(Qt::Key_F5, {}, 71, {});
  // A key with no known name still goes out, as "Unidentified" with an empty code.
  key(Qt::Key_VolumeUp, Qt::ControlModifier, 123, {});
  key(Qt::Key_F, Qt::AltModifier, 41, "f");                     // a menu accelerator of the host
  key(Qt::Key_E, {}, 26, QString::fromUtf8("\u20ac"), false, 0x80);  // AltGr+E composes the euro sign
  QTRY_COMPARE(since(mark).size(), 11);
  QStringList got;
  for (const auto& m : since(mark)) {
    QJsonObject o = m;
    // "capsLock" is taken out before comparing, so this test says nothing about its value.
    o.remove("capsLock");
    got << QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
  }
  const QStringList want{
      R"({"text":"A","type":"typedText"})",
      R"({"alt":false,"code":"KeyA","ctrl":true,"key":"a","meta":false,"shift":false,"type":"keyPress"})",
      R"({"alt":false,"code":"KeyA","ctrl":false,"key":"a","meta":true,"shift":false,"type":"keyPress"})",
      R"({"alt":false,"code":"Enter","ctrl":false,"key":"Enter","meta":false,"shift":false,"type":"keyPress"})",
      R"({"alt":false,"code":"NumpadEnter","ctrl":false,"key":"Enter","meta":false,"shift":false,"type":"keyPress"})",
      R"({"text":"a","type":"typedText"})",
      R"({"text":" ","type":"typedText"})",
      R"({"alt":false,"code":"F5","ctrl":false,"key":"F5","meta":false,"shift":false,"type":"keyPress"})",
      R"({"alt":false,"code":"","ctrl":true,"key":"Unidentified","meta":false,"shift":false,"type":"keyPress"})",
      R"({"alt":true,"code":"KeyF","ctrl":false,"key":"f","meta":false,"shift":false,"type":"keyPress"})",
      R"({"text":"€","type":"typedText"})"};
  // Compares order as well as content. Compact JSON from Qt lists the keys alphabetically, which
  // is why "alt" comes first in the expected lines.
  QCOMPARE(got, want);
}

void ScreenTest::input_method_text() {
  stream();
  auto mark = desk_->inputs().size();
  // One input method step: `preedit` is the text being composed, with the cursor at its end, and
  // `commit` the finished text. An empty preedit ends the composition.
  auto ime = [&](const QString& preedit, const QString& commit) {
    QList<QInputMethodEvent::Attribute> attrs;
    if (!preedit.isEmpty()) attrs << QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, int(preedit.size()), 1);
    QInputMethodEvent e(preedit, attrs);
    if (!commit.isEmpty()) e.setCommitString(commit);
    QCoreApplication::sendEvent(view_->focusObject(), &e);
  };
  // The events above go to the focus object, so the rest of the test only means something if that
  // is the screen item.
  QVERIFY(view_->focusObject() == screen());
  ime("n", {});
  ime("ni", {});
  // Keys while composing belong to the input method.
  QTest::keyClick(view_.get(), Qt::Key_Return);
  ime("nih", {});
  // A message still on its way would be missed here, but it would break the exact count of 3
  // further down.
  QCOMPARE(since(mark).size(), 0);
  ime({}, QString::fromUtf8("日本"));
  // The commit before it ended the composition, so this key is the viewer's again and arrives as
  // typed text.
  QTest::keyClick(view_.get(), Qt::Key_B);
  // A commit with no composition before it must be sent as well.
  ime({}, QString::fromUtf8("é"));
  QTRY_COMPARE(since(mark).size(), 3);
  QCOMPARE(since(mark)[0]["text"].toString(), QString::fromUtf8("日本"));
  QCOMPARE(since(mark)[1]["text"].toString(), "b");
  QCOMPARE(since(mark)[2]["text"].toString(), QString::fromUtf8("é"));
  // The input method's windows go to the bottom-left corner.
  QCOMPARE(screen()->text_sink().caret_box(), QRectF(0, 699, 1, 1));

  // Committed text while waiting is dropped, not kept for later.
  app_->session().show_waiting();
  desk_->send({{"type", "event"}, {"name", "connecting"}});
  mark = desk_->inputs().size();
  // Cleared by hand, so the commit below meets a session that isn't streaming whatever the event
  // just sent has done by then.
  app_->session().streaming = false;
  ime({}, "x");
  QTest::qWait(50);
  QCOMPARE(since(mark).size(), 0);
}

void ScreenTest::cursors() {
  stream();
  view_->requestActivate();
  QTest::mouseMove(view_.get(), QPoint(400, 300));
  // The viewer reports cursor changes as diagnostics: "gizlendi" for hidden, "gorunur" for
  // visible. The tests match the exact text.
  QTRY_VERIFY(desk_->diags().contains("sistem imleci gizlendi"));
  QTRY_VERIFY(window_->count("setCursorHidden") == 1);
  QCOMPARE(window_->calls.last().second.toMap().value("hidden").toBool(), true);
  // The host draws its cursor: no local one.
  auto* cursor = view_->rootObject()->findChild<QQuickItem*>("localCursor");
  QVERIFY(!cursor->isVisible());
  // The host stops drawing its cursor, so the viewer has to show one itself.
  app_->session().toggle_host_cursor();
  QTRY_VERIFY(cursor->isVisible());
  // The built-in arrow: its canvas 2 up and left of the pointer.
  QCOMPARE(QPointF(cursor->x(), cursor->y()), QPointF(398, 298));
  QCOMPARE(QSizeF(cursor->width(), cursor->height()), QSizeF(18, 22));

  // Onto the toolbar and back: one line each way, none for moves within.
  screen()->set_toolbar_shown(true);
  QTest::mouseMove(view_.get(), QPoint(400, 20));
  QTRY_VERIFY(desk_->diags().contains("sistem imleci gorunur"));
  QTRY_VERIFY(!cursor->isVisible());
  QTest::mouseMove(view_.get(), QPoint(400, 300));
  QTest::mouseMove(view_.get(), QPoint(420, 310));
  QTest::mouseMove(view_.get(), QPoint(440, 320));
  // One from the first move onto the picture and one from coming back. Reporting each of the three
  // moves would make it 4.
  QTRY_COMPARE(desk_->diags().count("sistem imleci gizlendi"), 2);
  QTest::qWait(100);
  QCOMPARE(desk_->diags().count("sistem imleci gizlendi"), 2);
  QCOMPARE(desk_->diags().count("sistem imleci gorunur"), 1);
  // The window comes to the front with the pointer outside.
  window_->channel->invoke_app("pointerAt", QVariant());
  QTRY_VERIFY(desk_->diags().contains("pencere one geldi: fare disarida"));
  QTRY_COMPARE(desk_->diags().count("sistem imleci gorunur"), 2);
  QTRY_VERIFY(!cursor->isVisible());
}

QTEST_MAIN(ScreenTest)
#include "screen_test.moc"
