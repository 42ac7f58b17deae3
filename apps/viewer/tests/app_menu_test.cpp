// The window program's menu bar built from the interface's description:
// which items exist, their titles in the user's language, what choosing one
// sends back, replacement, and the interface laid out below the bar.
#include "app_menu.h"

#include "i18n/i18n.h"
#include "native/window_bridge.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using talvenor::viewer_window::AppMenu;
namespace ch = talvenor::channel;

namespace {

QStringList titles(const QList<QAction*>& actions) {
  QStringList out;
  for (const QAction* a : actions) out << (a->isSeparator() ? QString("-") : a->text());
  return out;
}

}  // namespace

class AppMenuTest : public QObject {
  Q_OBJECT
 private slots:
  void builds_the_described_menus_in_the_users_language();
  void item_rules();
  void choosing_sends_the_action_and_a_new_description_replaces_all();
  void content_lies_below_the_bar();
};

void AppMenuTest::builds_the_described_menus_in_the_users_language() {
  talvenor::viewer::I18n texts;
  texts.set_lang("de");
  QQuickView window;
  auto channel = ch::MethodChannel::named("menu-test-language");
  AppMenu menu(&window, channel);
  menu.apply(talvenor::viewer::app_menu_spec(false, texts));
  QVERIFY(menu.bar());
  const auto top = menu.bar()->actions();
  // The untitled application menu takes the program's name.
  QCOMPARE(titles(top), (QStringList{QGuiApplication::applicationDisplayName(), "Darstellung", "Fenster"}));
  auto t = [&](const char* key) { return QString::fromStdString(texts.t(key)); };
  QCOMPARE(titles(top[0]->menu()->actions()),
           (QStringList{t("viewer.menu.hideApp"), t("viewer.menu.hideOthers"), t("viewer.menu.showAll"), "-", t("viewer.disconnect")}));
  QCOMPARE(titles(top[1]->menu()->actions()), (QStringList{t("viewer.fullscreen"), t("viewer.fitToHost")}));
  QCOMPARE(titles(top[2]->menu()->actions()),
           (QStringList{t("viewer.menu.minimize"), t("viewer.menu.zoom"), t("viewer.menu.bringAllToFront")}));
  // Fit is not possible: shown disabled. Nothing has a shortcut.
  QVERIFY(!top[1]->menu()->actions()[1]->isEnabled());
  for (const QAction* m : top)
    for (const QAction* a : m->menu()->actions()) QVERIFY(a->shortcut().isEmpty());
}

void AppMenuTest::item_rules() {
  auto channel = ch::MethodChannel::named("menu-test-items");
  QStringList sent;
  channel->set_app_handler([&](const QString& method, const QVariant& args, ch::Reply reply) {
    sent << method + " " + args.toMap().value("id").toString();
    reply(ch::MethodResult::success());
  });
  AppMenu menu(nullptr, channel);
  QMenu host;
  struct Case {
    const char* name;
    QVariantMap item;
    const char* kind;  // "none", "separator", "role", "action", "disabled"
    const char* data;
  };
  const Case cases[] = {
      {"role wins over action", {{"role", "zoom"}, {"action", "x"}, {"title", "Z"}}, "role", "zoom"},
      {"unknown role drops the item", {{"role", "quit"}, {"action", "disconnect"}, {"title", "Q"}}, "none", ""},
      {"separator", {{"separator", true}, {"title", "ignored"}}, "separator", ""},
      {"separator false is an action", {{"separator", false}, {"title", "D"}, {"action", "disconnect"}}, "action", "disconnect"},
      {"disabled action", {{"action", "fitToHost"}, {"enabled", false}, {"title", "F"}}, "disabled", "fitToHost"},
      {"enabled of the wrong kind counts as absent", {{"action", "fullscreen"}, {"enabled", "no"}}, "action", "fullscreen"},
      {"role of the wrong kind, no action", {{"role", 5}, {"title", "R"}}, "none", ""},
      {"title only", {{"title", "T"}}, "none", ""},
      {"empty map", {}, "none", ""},
  };
  for (const auto& c : cases) {
    QAction* a = menu.build(c.item, &host);
    const QString kind = c.kind;
    if (kind == "none") {
      QVERIFY2(!a, c.name);
      continue;
    }
    QVERIFY2(a, c.name);
    QCOMPARE(a->isSeparator(), kind == "separator");
    if (kind == "separator") continue;
    QCOMPARE(a->data().toString(), QString(c.data));
    QCOMPARE(AppMenu::validate(a), kind != "disabled");
    QCOMPARE(a->isEnabled(), kind != "disabled");
    a->trigger();
  }
  // Only the enabled action items sent anything; the role item ran without a window.
  QCOMPARE(sent, (QStringList{"menuAction disconnect", "menuAction fullscreen"}));
  menu.run_role("minimize");
  menu.run_role("nothing");
}

void AppMenuTest::choosing_sends_the_action_and_a_new_description_replaces_all() {
  auto channel = ch::MethodChannel::named("menu-test-choose");
  QVariantList sent;
  channel->set_app_handler([&](const QString& method, const QVariant& args, ch::Reply reply) {
    if (method == "menuAction") sent << args;
    reply(ch::MethodResult::success());
  });
  QQuickView window;
  AppMenu menu(&window, channel);
  talvenor::viewer::I18n texts;
  texts.set_lang("en");
  menu.apply(talvenor::viewer::app_menu_spec(true, texts));
  QPointer<QAction> disconnect = menu.bar()->actions()[0]->menu()->actions().back();
  disconnect->trigger();
  QCOMPARE(sent, (QVariantList{QVariantMap{{"id", "disconnect"}}}));

  menu.apply({QVariantMap{{"title", "Only"}, {"items", QVariantList{QVariantMap{{"action", "fullscreen"}, {"title", "Full"}}}}}});
  QCOMPARE(titles(menu.bar()->actions()), QStringList{"Only"});
  QTRY_VERIFY(disconnect.isNull());
  menu.apply({});
  QVERIFY(menu.bar()->actions().isEmpty());

  // The channel gone: choosing does nothing.
  menu.apply({QVariantMap{{"title", "M"}, {"items", QVariantList{QVariantMap{{"action", "fullscreen"}, {"title", "Full"}}}}}});
  QAction* full = menu.bar()->actions()[0]->menu()->actions()[0];
  channel.reset();
  AppMenu orphan(&window, {});
  orphan.choose("fullscreen");
  full->trigger();
  QCOMPARE(sent.size(), 1);
}

void AppMenuTest::content_lies_below_the_bar() {
  QQuickView window;
  AppMenu menu(&window, {});
  window.setResizeMode(QQuickView::SizeRootObjectToView);
  QQmlComponent c(window.engine());
  c.setData("import QtQuick\nItem {}", {});
  window.setContent({}, &c, c.create());
  QVERIFY(window.rootObject());
  window.resize(800, 600);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QCOMPARE(menu.height(), 0);
  QCOMPARE(window.rootObject()->height(), 600.0);
  menu.apply({QVariantMap{{"title", "View"}, {"items", QVariantList{}}}});
  const int top = menu.height();
  QVERIFY(top > 0);
  QTRY_COMPARE(window.rootObject()->y(), qreal(top));
  QCOMPARE(window.rootObject()->height(), qreal(600 - top));
  window.resize(700, 500);
  QTRY_COMPARE(window.rootObject()->height(), qreal(500 - top));
  QCOMPARE(menu.bar()->width(), 700);
}

QTEST_MAIN(AppMenuTest)
#include "app_menu_test.moc"
