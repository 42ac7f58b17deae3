// The screen's window-free rules: fitting, mapping, click series, key names
// and codes, and the text sink's commit steps.
#include "core/screen_rules.h"
#include "talvenor/built_path.h"
#include "ui/screen_input.h"

#include <linux/input-event-codes.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace talvenor::viewer;

class ScreenRulesTest : public QObject {
  Q_OBJECT
 private slots:
  void video_rect_data();
  void video_rect();
  void mapping_edges();
  void click_series();
  void key_names_and_codes();
  void key_rule_shared_with_the_page();
  void repeats();
  void commit_steps();
  void sink_resets_a_long_field();
};

void ScreenRulesTest::video_rect_data() {
  QTest::addColumn<int>("sw");
  QTest::addColumn<int>("sh");
  QTest::addColumn<double>("ratio");
  QTest::addColumn<double>("avail_w");
  QTest::addColumn<double>("avail_h");
  QTest::addColumn<QRectF>("want");
  QTest::newRow("width-limited at 2") << 1920 << 1080 << 2.0 << 1600.0 << 1000.0 << QRectF(0, 50, 1600, 900);
  QTest::newRow("pinned area at 2") << 1920 << 1080 << 2.0 << 1600.0 << 955.0 << QRectF(0, 27.5, 1600, 900);
  QTest::newRow("height-limited, half rounds away") << 1280 << 1024 << 1.0 << 1000.0 << 700.0 << QRectF(63, 0, 875, 700);
  QTest::newRow("no source") << 0 << 0 << 1.0 << 800.0 << 600.0 << QRectF(0, 0, 800, 600);
  QTest::newRow("ratio 0 counts as 1") << 100 << 100 << 0.0 << 301.0 << 200.0 << QRectF(51, 0, 200, 200);
  QTest::newRow("snapped at 1.5") << 1000 << 333 << 1.5 << 500.0 << 500.0 << QRectF(0, 166.666666666667, 500, 166.666666666667);
}

void ScreenRulesTest::video_rect() {
  QFETCH(int, sw);
  QFETCH(int, sh);
  QFETCH(double, ratio);
  QFETCH(double, avail_w);
  QFETCH(double, avail_h);
  QFETCH(QRectF, want);
  const auto r = VideoRect::fit(sw, sh, ratio, avail_w, avail_h);
  QCOMPARE(QRectF(r.left, r.top, r.width, r.height), want);
}

void ScreenRulesTest::mapping_edges() {
  const VideoRect v{63, 0, 875, 700};
  QCOMPARE(map_to_picture(v, 938, 700), std::optional(std::pair(1.0, 1.0)));
  QCOMPARE(map_to_picture(v, 63, 0), std::optional(std::pair(0.0, 0.0)));
  QVERIFY(!map_to_picture(v, 939, 10));
  QVERIFY(!map_to_picture(v, 62, 10));
  QVERIFY(!map_to_picture(v, 100, 701));
  QVERIFY(!map_to_picture({0, 0, 0, 10}, 0, 0));
  // Rectangles include their left and top edges, not their right and bottom.
  QVERIFY(pointer_over_ui(false, {{0, 0, 100, 45}}, 0, 44.9));
  QVERIFY(!pointer_over_ui(false, {{0, 0, 100, 45}}, 0, 45));
  QVERIFY(pointer_over_ui(true, {}, 500, 500));
}

void ScreenRulesTest::click_series() {
  struct Press { std::int64_t t; double x, y; int want; };
  const std::vector<Press> presses{
      {1000, 10, 10, 1}, {1500, 10, 10, 2},    // 500 ms apart continue the series
      {2001, 10, 10, 1},                         // 501 ms do not
      {2100, 14, 10, 2}, {2200, 18.5, 10, 1},  // 4 px apart continue, 4.5 do not
      {2300, 18.5, 14, 2}, {2400, 18.5, 14, 3}, {2500, 18, 13, 4}};
  ClickCounter c;
  QCOMPARE(c.count(), 0);
  for (const auto& p : presses) QCOMPARE(c.on_down(p.t, p.x, p.y), p.want);
}

void ScreenRulesTest::key_names_and_codes() {
  QCOMPARE(key_name(Qt::Key_Return, "\r"), "Enter");
  QCOMPARE(key_name(Qt::Key_Enter, "\r"), "Enter");
  QCOMPARE(key_name(Qt::Key_Space, " "), " ");
  QCOMPARE(key_name(Qt::Key_Menu, {}), "ContextMenu");
  QCOMPARE(key_name(Qt::Key_F20, {}), "F20");
  QCOMPARE(key_name(Qt::Key_Print, {}), "PrintScreen");
  QCOMPARE(key_name(Qt::Key_A, "\x01"), "a");  // Control+A: the label, lower case
  QCOMPARE(key_name(Qt::Key_Eacute, "\xc3\xa9"), "\xc3\xa9");
  QCOMPARE(key_name(Qt::Key_VolumeUp, {}), "Unidentified");
  QVERIFY(is_modifier_key(Qt::Key_Shift) && is_modifier_key(Qt::Key_AltGr) && !is_modifier_key(Qt::Key_CapsLock));
  QCOMPARE(code_for_evdev(KEY_A), "KeyA");
  QCOMPARE(code_for_evdev(KEY_Z), "KeyZ");
  QCOMPARE(code_for_evdev(KEY_0), "Digit0");
  QCOMPARE(code_for_evdev(KEY_9), "Digit9");
  QCOMPARE(code_for_evdev(KEY_KPENTER), "NumpadEnter");
  QCOMPARE(code_for_evdev(KEY_F13), "F13");
  QCOMPARE(code_for_evdev(KEY_102ND), "IntlBackslash");
  QCOMPARE(code_for_evdev(KEY_RIGHTMETA), "MetaRight");
  QCOMPARE(code_for_evdev(KEY_MUTE), "");
}

// The web viewer page's tests run the same table.
static QJsonObject shared_key_cases() {
  QFile file(TALVENOR_KEY_RULE_CASES);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

void ScreenRulesTest::key_rule_shared_with_the_page() {
  const QJsonObject table = shared_key_cases();
  std::vector<std::string> special;
  for (const auto& k : table["specialKeys"].toArray()) special.push_back(k.toString().toStdString());
  QVERIFY(!special.empty());
  const QJsonArray cases = table["sendsAsKey"].toArray();
  QVERIFY(cases.size() >= 10);
  for (const auto& c : cases) {
    const QJsonObject k = c.toObject()["key"].toObject();
    const KeyRuleInput key{k["name"].toString().toStdString(), k["ctrl"].toBool(), k["alt"].toBool(), k["meta"].toBool(),
                           k["altGr"].toBool(), k["viewerOs"].toString().toStdString()};
    QVERIFY2(sends_key_press(key, special) == c.toObject()["asKey"].toBool(),
             QJsonDocument(k).toJson(QJsonDocument::Compact).constData());
  }
  const QJsonArray repeats = table["repeatedText"].toArray();
  QVERIFY(!repeats.isEmpty());
  for (const auto& r : repeats) {
    const QString ch = r.toArray()[0].toString();
    QVERIFY2(repeat_as_text(ch.toStdString()) == !r.toArray()[1].isNull(), ch.toUtf8().constData());
  }
  // Mod5, where every common keyboard map puts AltGr, without a display to ask.
  QVERIFY(alt_gr_in(0x80) && !alt_gr_in(0x08) && !alt_gr_in(0));
}

void ScreenRulesTest::repeats() {
  QVERIFY(repeat_as_text("a"));
  QVERIFY(repeat_as_text("\xf0\x9f\x98\x80"));  // one code point, two UTF-16 units
  QVERIFY(!repeat_as_text(" "));
  QVERIFY(!repeat_as_text("\x7f"));
  QVERIFY(!repeat_as_text("ab"));
  QVERIFY(!repeat_as_text(""));
}

void ScreenRulesTest::commit_steps() {
  using text_sink::commit_step;
  auto value = [](const char16_t* t, int s = -1, int e = -1) { return EditingValue{t, s, e}; };
  QVERIFY(commit_step(u"", value(u"a")).commit == u"a");
  auto step = commit_step(u"a", value(u"ab"));
  QVERIFY(step.commit == u"b" && step.prefix == u"ab");
  // Composing: only the stable part before the marked text counts.
  step = commit_step(u"ab", value(u"abni", 2, 4));
  QVERIFY(step.commit.empty() && step.prefix == u"ab");
  QVERIFY(commit_step(u"ab", value(u"ab\u65e5\u672c")).commit == u"\u65e5\u672c");
  // A field that is no longer an addition: nothing sent, the new text kept.
  step = commit_step(u"teh", value(u"the"));
  QVERIFY(step.commit.empty() && step.prefix == u"the");
  QVERIFY(!value(u"x", 1, 1).composing());
}

void ScreenRulesTest::sink_resets_a_long_field() {
  QStringList sent;
  TextSink sink([&](const std::string& t) { sent << QString::fromStdString(t); });
  sink.attach();
  for (int i = 0; i < 256; ++i) sink.insert("x");
  QCOMPARE(sent.size(), 256);
  QVERIFY(sink.value().text.empty());  // 256 units: the field was emptied
  sink.insert("y");
  QCOMPARE(sent.last(), "y");
  QCOMPARE(sink.value().text.size(), std::size_t(1));
  // Never while composing.
  for (int i = 0; i < 300; ++i) sink.insert("z");
  sink.input_method({}, "ka");
  QVERIFY(sink.composing());
  QVERIFY(sink.set_view_size(800, 800));
  QCOMPARE(sink.caret_box(), QRectF(0, 799, 1, 1));
  QVERIFY(!sink.set_view_size(800, 800));
  sink.set_view_size(800, 1);
  QCOMPARE(sink.caret_box(), QRectF(0, 0, 1, 1));
}

QTEST_APPLESS_MAIN(ScreenRulesTest)
#include "screen_rules_test.moc"
