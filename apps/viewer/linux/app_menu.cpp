#include "app_menu.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QQuickItem>
#include <QQuickView>
#include <QWindow>

#include <functional>
#include <map>

namespace talvenor::viewer_window {

namespace {

QString text_or_empty(const QVariantMap& m, const char* key) {
  const QVariant v = m.value(key);
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

bool has_text(const QVariantMap& m, const char* key) { return m.value(key).typeId() == QMetaType::QString; }

// The roles the window program carries out itself. X has no notion of hiding
// an application, so hiding means minimizing this program's windows; hiding
// or showing other programs is not offered by the window manager protocol.
const std::map<QString, std::function<void(QQuickView*)>>& roles() {
  static const std::map<QString, std::function<void(QQuickView*)>> table = {
      {"hideApp", [](QQuickView*) {
         for (QWindow* w : QGuiApplication::topLevelWindows())
           if (w->isVisible() && w->type() != Qt::Popup) w->showMinimized();
       }},
      {"hideOthers", [](QQuickView*) {}},
      {"showAll", [](QQuickView*) {
         for (QWindow* w : QGuiApplication::topLevelWindows())
           if (w->windowState() & Qt::WindowMinimized) w->showNormal();
       }},
      {"minimize", [](QQuickView* main) {
         if (main) main->showMinimized();
       }},
      {"zoom", [](QQuickView* main) {
         if (!main) return;
         main->windowState() & Qt::WindowMaximized ? main->showNormal() : main->showMaximized();
       }},
      {"bringAllToFront", [](QQuickView*) {
         for (QWindow* w : QGuiApplication::topLevelWindows())
           if (w->isVisible()) w->raise();
       }},
  };
  return table;
}

}  // namespace

AppMenu::AppMenu(QQuickView* window, std::weak_ptr<channel::MethodChannel> channel)
    : window_(window), channel_(std::move(channel)) {
  if (!window_) return;
  connect(window_, &QWindow::widthChanged, this, &AppMenu::layout);
  connect(window_, &QWindow::heightChanged, this, &AppMenu::layout);
  connect(window_, &QWindow::visibilityChanged, this, &AppMenu::layout);
  connect(window_, &QQuickView::statusChanged, this, &AppMenu::layout);
}

AppMenu::~AppMenu() = default;

void AppMenu::apply(const QVariantList& menus) {
  // Widgets need QApplication; a program without it shows no menu bar.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  if (!bar_) {
    bar_ = std::make_unique<QMenuBar>();
    bar_->setNativeMenuBar(false);
    bar_->setObjectName("appMenuBar");
    // Keys stay with the picture: the bar never takes the keyboard focus.
    bar_->setFocusPolicy(Qt::NoFocus);
    bar_->setAttribute(Qt::WA_ShowWithoutActivating);
    bar_->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    bar_->winId();
    if (window_) bar_->windowHandle()->setParent(window_);
  }
  bar_->clear();
  for (const QMenu* old : bar_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) delete old;
  bool first = true;
  for (const QVariant& entry : menus) {
    const QVariantMap m = entry.typeId() == QMetaType::QVariantMap ? entry.toMap() : QVariantMap();
    QString title = text_or_empty(m, "title");
    // The first menu is the application menu; an untitled one takes the program's name.
    if (first && title.isEmpty()) title = QGuiApplication::applicationDisplayName();
    first = false;
    auto* menu = new QMenu(title, bar_.get());
    connect(menu, &QMenu::aboutToHide, this, [this] {
      if (window_) window_->requestActivate();
    });
    const QVariant items = m.value("items");
    if (items.typeId() == QMetaType::QVariantList)
      for (const QVariant& it : items.toList())
        if (QAction* a = build(it.typeId() == QMetaType::QVariantMap ? it.toMap() : QVariantMap(), menu)) menu->addAction(a);
    bar_->addMenu(menu);
  }
  layout();
}

QAction* AppMenu::build(const QVariantMap& item, QMenu* menu) {
  const QVariant separator = item.value("separator");
  if (separator.typeId() == QMetaType::Bool && separator.toBool()) {
    auto* a = new QAction(menu);
    a->setSeparator(true);
    return a;
  }
  if (item.isEmpty()) return nullptr;
  const QString title = text_or_empty(item, "title");
  if (has_text(item, "role")) {
    const QString role = item.value("role").toString();
    if (!roles().contains(role)) return nullptr;
    auto* a = new QAction(title, menu);
    a->setData(role);
    a->setProperty("tag", 1);
    connect(a, &QAction::triggered, this, [this, a] { run_role(a->data().toString()); });
    return a;
  }
  if (has_text(item, "action")) {
    const QVariant enabled = item.value("enabled");
    auto* a = new QAction(title, menu);
    a->setData(item.value("action").toString());
    a->setProperty("tag", enabled.typeId() == QMetaType::Bool && !enabled.toBool() ? 0 : 1);
    a->setEnabled(validate(a));
    connect(a, &QAction::triggered, this, [this, a] {
      if (validate(a)) choose(a->data().toString());
    });
    return a;
  }
  return nullptr;
}

void AppMenu::run_role(const QString& role) {
  auto it = roles().find(role);
  if (it != roles().end()) it->second(window_.data());
}

void AppMenu::choose(const QString& action) {
  if (auto channel = channel_.lock()) channel->invoke_app("menuAction", QVariantMap{{"id", action}});
}

bool AppMenu::validate(const QAction* item) { return item && item->property("tag").toInt() == 1; }

int AppMenu::height() const {
  if (!bar_ || !window_ || window_->visibility() == QWindow::FullScreen) return 0;
  return bar_->sizeHint().height();
}

void AppMenu::layout() {
  if (laying_out_ || !window_) return;
  laying_out_ = true;
  const int top = height();
  if (bar_) {
    bar_->setVisible(top > 0);
    if (top > 0) bar_->setGeometry(0, 0, window_->width(), top);
  }
  // The interface's content lies below the bar.
  if (QQuickItem* root = window_->rootObject()) {
    // The view sizes its root to the whole window on every resize.
    connect(root, &QQuickItem::heightChanged, this, &AppMenu::layout, Qt::UniqueConnection);
    root->setY(top);
    root->setHeight(window_->height() - top);
  }
  laying_out_ = false;
}

}  // namespace talvenor::viewer_window
