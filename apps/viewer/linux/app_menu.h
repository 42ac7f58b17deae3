// The window's menu bar, built from the description the interface sends
// with "setAppMenu": role items are carried out here, action items are
// sent back as "menuAction". The bar sits along the top of the window as a
// child window of its own, and the interface's content is laid out below it.
#pragma once

#include "talvenor/channel/method_channel.h"

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <memory>

class QAction;
class QMenu;
class QMenuBar;
class QQuickView;

namespace talvenor::viewer_window {

class AppMenu : public QObject {
  Q_OBJECT
 public:
  AppMenu(QQuickView* window, std::weak_ptr<channel::MethodChannel> channel);
  ~AppMenu() override;

  // Replaces the whole menu bar; an empty list leaves an empty bar.
  void apply(const QVariantList& menus);
  // One item of `menu`, or none for a map that gives no item.
  QAction* build(const QVariantMap& item, QMenu* menu);
  void run_role(const QString& role);
  void choose(const QString& action);
  static bool validate(const QAction* item);

  // Height the bar takes above the interface's content (0 when not shown).
  int height() const;
  QMenuBar* bar() const { return bar_.get(); }

 private:
  void layout();

  QPointer<QQuickView> window_;
  std::weak_ptr<channel::MethodChannel> channel_;
  std::unique_ptr<QMenuBar> bar_;
  bool laying_out_ = false;
};

}  // namespace talvenor::viewer_window
