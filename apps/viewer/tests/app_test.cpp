// The application state against a real loopback server playing the desktop
// program and a window handler on the channel playing the window program.
#include "app.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace talvenor::viewer;
namespace ch = talvenor::channel;

namespace {

// The desktop program's side: one accepted connection, its lines.
class Desk : public QObject {
 public:
  // Port 0 lets the system choose; the tests then read it back with serverPort().
  QTcpServer server;
  // Null until a viewer connects, so a test waits for a line from the viewer before it calls
  // write().
  QTcpSocket* peer = nullptr;
  QStringList lines;
  // Bytes after the last newline. A read may stop in the middle of a line, and the rest comes with
  // a later one.
  QByteArray pending;

  bool listen(quint16 port = 0) {
    if (!server.listen(QHostAddress::LocalHost, port)) return false;
    connect(&server, &QTcpServer::newConnection, this, [this] {
      peer = server.nextPendingConnection();
      connect(peer, &QTcpSocket::readyRead, this, [this] {
        pending += peer->readAll();
        // One read may hold several lines or none: "a\nb\nc" adds a and b to lines and leaves c in
        // pending.
        for (auto lf = pending.indexOf('\n'); lf >= 0; lf = pending.indexOf('\n')) {
          lines << QString::fromUtf8(pending.left(lf));
          pending.remove(0, lf + 1);
        }
      });
    });
    return true;
  }
  void write(const QByteArray& bytes) {
    peer->write(bytes);
    peer->flush();
  }
  // Counts over the whole test, since lines is not cleared. The prefix lets a test match a message
  // type without its other fields.
  int count(const QString& prefix) const {
    int n = 0;
    for (const auto& l : lines) n += l.startsWith(prefix) ? 1 : 0;
    return n;
  }
};

// A window program that answers the way the real one does.
struct FakeWindow {
  std::shared_ptr<ch::MethodChannel> channel = ch::MethodChannel::named("talvenor/viewer");
  QStringList calls;
  // Texture ids start at 10, so the first attach answers 10 and the second 11; the tests compare
  // against these numbers.
  qint64 next_id = 10;
  bool fullscreen = false;
  bool refuse_attach = false;
  FakeWindow() {
    channel->set_window_handler([this](const QString& method, const QVariant& args, ch::Reply reply) {
      // A frame is recorded with its slot, as "frame 2", so that the tests can tell which slot was
      // drawn. Other methods are recorded by name alone.
      calls << method + (method == "frame" ? " " + args.toMap().value("slot").toString() : QString());
      if (method == "attach") {
        if (refuse_attach) return reply(ch::MethodResult::error("attach", "rendezvous bulunamadi"));
        return reply(ch::MethodResult::success(next_id++));
      }
      if (method == "isFullscreen") return reply(ch::MethodResult::success(fullscreen));
      // This size comes back as "ekran 1920x1055" in the diagnostic line that the first test
      // expects.
      if (method == "screenAvailable") return reply(ch::MethodResult::success(QVariantMap{{"width", 1920}, {"height", 1055}}));
      if (method == "setContentSize") return reply(ch::MethodResult::success(args));
      if (method == "cursorImage") return reply(ch::MethodResult::success(QVariant()));
      // The branches above return, so each call gets one reply.
      reply(ch::MethodResult::success());
    });
  }
  // The handler captures this, so it must leave the channel before the object goes.
  ~FakeWindow() { channel->set_window_handler({}); }
  // Matches the whole entry, unlike Desk::count: "frame" alone finds no frame call.
  int count(const QString& name) const { return static_cast<int>(calls.count(name)); }
};

// The token must come back in the hello line. The name and language hold until an init replaces
// them.
LaunchArgs args_for(int port) {
  LaunchArgs a;
  a.port = port;
  a.token = "tok-123";
  a.name = "Ofis";
  a.lang = "en";
  return a;
}

}  // namespace

class AppTest : public QObject {
  Q_OBJECT
 private slots:
  void connects_late_renders_and_exits_when_the_desktop_goes();
  void gives_up_after_forty_attempts();
  void statistics_line();
  void invalid_utf8_ends_the_connection();
  void closing_the_window_ends_the_program_once();
};

void AppTest::connects_late_renders_and_exits_when_the_desktop_goes() {
  // Reserve a port, then free it so the first attempts are refused.
  quint16 port = 0;
  {
    // The probe closes at the end of this block, and the port number outlives it.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    port = probe.serverPort();
  }
  // The window and the exit list are declared before the app, so they are destroyed after it and
  // its callbacks never meet a dead object.
  FakeWindow window;
  std::vector<int> exits;
  ViewerApp::Options options;
  // Stands in for ending the process, so that the test goes on and can count the exits.
  options.exit_process = [&](int code) { exits.push_back(code); };
  options.scale = 2.0;
  ViewerApp app(args_for(port), window.channel, options);
  app.boot();
  // Three attempts with nobody listening prove that the client retries after a refusal.
  QTRY_VERIFY(app.client().attempts_made() >= 3);
  Desk desk;
  QVERIFY(desk.listen(port));
  QTRY_VERIFY_WITH_TIMEOUT(desk.count("{\"type\":\"focus\"") == 1, 30000);
  // The hello must be the first line of all. The scale is written as 2.0, with its decimal.
  QCOMPARE(desk.lines.first(), QString("{\"type\":\"hello\",\"token\":\"tok-123\",\"scale\":2.0}"));
  QCOMPARE(desk.count("{\"type\":\"hello\""), 1);
  QVERIFY(window.calls.contains("setTitle") && window.calls.contains("focus") && window.calls.contains("isFullscreen"));
  QTRY_VERIFY_WITH_TIMEOUT(desk.count("{\"type\":\"heartbeat\"}") >= 1, 30000);

  // A frame before any init is ignored; lines split on a lone CR; a bad init reaches the error hook.
  desk.write("{\"type\":\"frame\",\"slot\":1,\"seq\":1}\r{\"type\":\"event\",\"name\":\"viewer:connected\",\"payload\":{}}\r"
             "[1]\n \n{\"type\":\"init\",\"width\":5}\n");
  // Lines are handled in order, so this error report shows that the earlier ones were dealt with.
  // Only then do the two checks below, that nothing changed, mean anything.
  QTRY_VERIFY(desk.count("{\"type\":\"input\",\"msg\":{\"type\":\"viewerDiag\",\"line\":\"BOLGE HATASI") == 1);
  QCOMPARE(app.session().overlay, OverlayKind::Waiting);
  QCOMPARE(window.count("frame 1"), 0);

  // Two inits of one size: two attaches, one fit; the second texture shows with the next frame.
  const QByteArray init = R"({"type":"init","width":320,"height":180,"sourceWidth":160,"sourceHeight":90,"slots":[1,2,3],)"
                          R"("platform":"linux","rendezvous":"r","theme":"light","accent":"blue","lang":"de","targetName":"Buero",)"
                          R"("os":"linux","rules":{"fpsOptions":[30,60],"toolbar":{"heightPx":45}}})"
                          "\n";
  desk.write(init);
  // No texture was shown before, so the first one is current at once, without waiting for a frame.
  QTRY_COMPARE(app.texture_id(), 10);
  QCOMPARE(app.texts().lang(), std::string("de"));
  QVERIFY(!app.tokens().dark);
  // The init's targetName replaces "Ofis" from the launch arguments.
  QCOMPARE(app.session().host_name, std::string("Buero"));
  const QString fit_line =
      "{\"type\":\"input\",\"msg\":{\"type\":\"viewerDiag\",\"line\":\"sigdirma: kaynak 160x90 ekran 1920x1055 "
      "istenen 160x90 oturan 160x90 ek=0\"}}";
  // The source is 160x90, well inside the 1920x1055 screen, so the size asked for is also the size
  // that results.
  QTRY_VERIFY(desk.count(fit_line) == 1);
  desk.write(R"({"type":"frame","slot":2,"seq":5,"recvUs":0})" "\n");
  QTRY_COMPARE(window.count("frame 2"), 1);
  QCOMPARE(app.session().overlay, OverlayKind::None);
  desk.write(init);
  // The second attach answered 11. Until a frame comes for it, the picture with id 10 stays up.
  QTRY_VERIFY(app.pending_texture_id() == 11);
  QCOMPARE(app.texture_id(), 10);
  QCOMPARE(app.texts().lang(), std::string("de"));
  desk.write(R"({"type":"frame","slot":0,"seq":6})" "\n");
  QTRY_COMPARE(app.texture_id(), 11);
  QCOMPARE(window.count("attach"), 2);
  QCOMPARE(window.count("setContentSize"), 1);

  // settings_changed: palette and texts; a non-boolean audio preference changes nothing.
  desk.write(R"({"type":"event","name":"settings_changed","payload":{"theme":"dark","language":"fr","audioPlayIncoming":"yes"}})" "\n");
  // The language shows that the event was handled, so the two checks after it need no waiting.
  QTRY_COMPARE(app.texts().lang(), std::string("fr"));
  QVERIFY(app.tokens().dark);
  // The string "yes" is no boolean, so the value stays true.
  QVERIFY(app.session().play_incoming_audio);
  desk.write(R"({"type":"focus"})" "\n");
  // One focus call came at the start; this line adds the second.
  QTRY_COMPARE(window.count("focus"), 2);

  // The viewport is reported once after 150 ms of quiet.
  app.reportViewport(100, 50);
  app.reportViewport(1280, 720);
  // The 100x50 report was replaced within the quiet time, so the one line sent carries the later
  // size.
  QTRY_VERIFY(desk.count("{\"type\":\"viewport\"") == 1);
  QCOMPARE(desk.count("{\"type\":\"viewport\",\"width\":1280,\"height\":720}"), 1);
  // The same size again and a zero width add no report; the count at the end of the test is still
  // one.
  app.reportViewport(1280, 720);
  app.reportViewport(0, 720);

  // The desktop program goes away: the process ends once, nothing more is written.
  QSignalSpy done(&app.client(), &ControlClient::done);
  desk.peer->close();
  QTRY_COMPARE(exits.size(), std::size_t(1));
  QCOMPARE(exits.front(), 0);
  QCOMPARE(done.count(), 1);
  QVERIFY(!app.client().connected());
  // Closing a connection that has already ended must not signal done again.
  app.client().close();
  QCOMPARE(done.count(), 1);
  QCOMPARE(desk.count("{\"type\":\"viewport\""), 1);
}

void AppTest::gives_up_after_forty_attempts() {
  quint16 port = 0;
  {
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    port = probe.serverPort();
  }
  FakeWindow window;
  ViewerApp::Options options;
  // Giving up leaves the error on screen; an exit here would take it away before the user could
  // read it.
  options.exit_process = [](int) { QFAIL("no exit without a connection"); };
  ViewerApp app(args_for(port), window.channel, options);
  QElapsedTimer clock;
  clock.start();
  app.boot();
  QTRY_VERIFY_WITH_TIMEOUT(app.session().overlay == OverlayKind::Error, 120000);
  // Forty attempts have 39 pauses of 250 ms between them, so at least 9750 ms must pass.
  QVERIFY(clock.elapsed() >= 39 * 250);
  QCOMPARE(app.client().attempts_made(), 40);
  QCOMPARE(*app.session().title_key, std::string("viewer.error.channel.title"));
  // Running out of attempts does not count as the end of a connection, which is what ends the
  // program in the other tests.
  QVERIFY(!app.client().finished());
}

void AppTest::statistics_line() {
  Desk desk;
  QVERIFY(desk.listen());
  FakeWindow window;
  ViewerApp::Options options;
  options.exit_process = [](int) {};
  // One hour, so the timer does not report during the test and report_stats() below sees all the
  // frames.
  options.stats_period_ms = 3'600'000;
  ViewerApp app(args_for(desk.server.serverPort()), window.channel, options);
  app.boot();
  QTRY_VERIFY(desk.count("{\"type\":\"focus\"") == 1);
  desk.write(R"({"type":"init","width":64,"height":32,"rendezvous":"r"})" "\n");
  QTRY_VERIFY(app.texture_id() >= 0);
  // 300 frames announced, 298 of them drawn; only those with a receive time count in the ages.
  for (int i = 1; i <= 300; ++i) {
    // Odd frames carry a receive time, which makes 150 of the 300. The clock gives milliseconds
    // and the field takes microseconds, hence the factor of 1000.
    const QByteArray recv = i % 2 ? QByteArray(",\"recvUs\":") + QByteArray::number(QDateTime::currentMSecsSinceEpoch() * 1000) : "";
    desk.write("{\"type\":\"frame\",\"slot\":0,\"seq\":" + QByteArray::number(i) + recv + "}\n");
    // Each frame must be drawn before the next is sent, so that two never merge into one. The 30 s
    // apply to each frame.
    QDeadlineTimer deadline(30000);
    while (window.count("frame 0") < i && !deadline.hasExpired()) QTest::qWait(1);
    QCOMPARE(window.count("frame 0"), i);
    // Frames 1 and 2 are left out, which gives the 298 drawn.
    if (i > 2) app.frame_ticker();  // once per drawn picture
  }
  // The expected rates are the counts divided by five: 300 gives 60.0 and 298 gives 59.6.
  app.report_stats();
  QTRY_VERIFY(desk.count("{\"type\":\"stats\",\"line\":\"alinan=60.0fps cizilen=59.6fps sinyal-cizim=") == 1);
}

void AppTest::invalid_utf8_ends_the_connection() {
  Desk desk;
  QVERIFY(desk.listen());
  FakeWindow window;
  int exits = 0;
  ViewerApp::Options options;
  options.exit_process = [&](int) { ++exits; };
  ViewerApp app(args_for(desk.server.serverPort()), window.channel, options);
  QSignalSpy messages(&app.client(), &ControlClient::message);
  app.boot();
  QTRY_VERIFY(desk.count("{\"type\":\"focus\"") == 1);
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 is a plain "(" and cannot continue it. All
  // three lines go in one write, so the last is already on its way when the bad one is read.
  desk.write("{\"type\":\"focus\"}\n{\"type\":\"event\",\"name\":\"\xc3\x28\"}\n{\"type\":\"focus\"}\n");
  QTRY_COMPARE(exits, 1);
  QCOMPARE(messages.count(), 1);  // read up to the bad line, nothing after it
  QVERIFY(!app.client().connected());
}

// Closing the connection reports it done; that must not end the program a second time.
void AppTest::closing_the_window_ends_the_program_once() {
  Desk desk;
  QVERIFY(desk.listen());
  FakeWindow window;
  int exits = 0;
  ViewerApp::Options options;
  options.exit_process = [&](int) { ++exits; };
  ViewerApp app(args_for(desk.server.serverPort()), window.channel, options);
  app.boot();
  QTRY_VERIFY(desk.count("{\"type\":\"focus\"") == 1);
  app.closeWindow();
  // The exit callback runs inside closeWindow(), so no waiting is needed.
  QCOMPARE(exits, 1);
  QVERIFY(!app.client().connected());
  // The close line reaches the desktop program although the client is already disconnected: it has
  // to be written before the socket closes.
  QTRY_COMPARE(desk.count("{\"type\":\"close\""), 1);
  app.closeWindow();
  QCOMPARE(exits, 1);
}

QTEST_MAIN(AppTest)
#include "app_test.moc"
