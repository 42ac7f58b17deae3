// The viewer screen's C++ half: the picture's geometry, the input over it
// (pointer, wheel, keys, input-method text), the system pointer rule, the
// local cursor's place, the viewport reports and the application menu.
#pragma once

#include "core/protocol.h"
#include "core/screen_rules.h"

#include <QPointer>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>

namespace talvenor::viewer {

class ViewerApp;

// The typed-text connection to Qt's input methods. Plain key text lands in
// the same field, so keys and input-method commits take one path.
class TextSink {
 public:
  explicit TextSink(std::function<void(const std::string&)> commit) : commit_(std::move(commit)) {}
  void attach();
  void detach();
  void reattach() {
    detach();
    attach();
  }
  bool attached() const { return attached_; }
  bool composing() const { return value_.composing(); }
  // The caret box sits in the view's bottom-left corner, where the input
  // method places its windows; true when it moved.
  bool set_view_size(double width, double height);
  QRectF caret_box() const { return caret_; }
  const EditingValue& value() const { return value_; }
  void update_editing_value(const EditingValue& value);
  // Key text falling through to text input, as the platform would insert it.
  void insert(const QString& text);
  // An input-method event: commit text and the current preedit.
  void input_method(const QString& commit, const QString& preedit);
  void connection_closed() { detach(); }
  // Tells the platform the field changed; true when it was emptied.
  std::function<void(bool)> platform_update;

 private:
  std::function<void(const std::string&)> commit_;
  bool attached_ = false;
  EditingValue value_;
  std::u16string sent_prefix_;
  QRectF caret_{0, 0, 1, 1};
};

class ScreenInput : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(QObject* viewer READ viewer WRITE set_viewer NOTIFY viewerChanged)
  Q_PROPERTY(QRectF videoRect READ video_rect NOTIFY layoutChanged)
  Q_PROPERTY(bool pinned READ pinned WRITE set_pinned NOTIFY layoutChanged)
  Q_PROPERTY(bool toolbarShown READ toolbar_shown WRITE set_toolbar_shown NOTIFY layoutChanged)
  Q_PROPERTY(bool toolbarBlocked READ toolbar_blocked NOTIFY layoutChanged)
  Q_PROPERTY(qreal toolbarHeight READ toolbar_height NOTIFY layoutChanged)
  Q_PROPERTY(qreal toastTop READ toast_top NOTIFY layoutChanged)
  Q_PROPERTY(bool fitEnabled READ fit_enabled NOTIFY layoutChanged)
  // Items of the viewer's own interface whose rectangles block input (the
  // statistics panel, the toast column).
  Q_PROPERTY(QList<QQuickItem*> uiItems READ ui_items WRITE set_ui_items NOTIFY layoutChanged)
  Q_PROPERTY(bool localCursorVisible READ local_cursor_visible NOTIFY cursorChanged)
  Q_PROPERTY(QPointF localCursorPos READ local_cursor_pos NOTIFY cursorChanged)
  Q_PROPERTY(bool systemCursorHidden READ system_cursor_hidden NOTIFY cursorChanged)
 public:
  explicit ScreenInput(QQuickItem* parent = nullptr);
  ~ScreenInput() override;

  QObject* viewer() const;
  void set_viewer(QObject* viewer);
  QRectF video_rect() const;
  bool pinned() const;
  void set_pinned(bool on);
  bool toolbar_shown() const { return toolbar_shown_; }
  void set_toolbar_shown(bool on);
  bool toolbar_blocked() const;
  qreal toolbar_height() const;
  qreal toast_top() const;
  bool fit_enabled() const;
  QList<QQuickItem*> ui_items() const { return ui_items_; }
  void set_ui_items(const QList<QQuickItem*>& items);
  bool local_cursor_visible() const;
  QPointF local_cursor_pos() const;
  bool system_cursor_hidden() const { return system_cursor_hidden_; }
  TextSink& text_sink() { return sink_; }

  Q_INVOKABLE bool overUi(qreal x, qreal y) const;

 signals:
  void viewerChanged();
  void layoutChanged();
  void cursorChanged();

 protected:
  void geometryChange(const QRectF& now, const QRectF& old) override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseUngrabEvent() override;
  void hoverEnterEvent(QHoverEvent* e) override;
  void hoverMoveEvent(QHoverEvent* e) override;
  void hoverLeaveEvent(QHoverEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 private:
  void relayout();
  void pointer_at(std::optional<QPointF> p);
  void moved(QPointF p);
  // The point of the picture nearest to `p`, as fractions of its size.
  std::optional<std::pair<double, double>> clamped_to_picture(QPointF p) const;
  void release_left(std::optional<QPointF> at);
  bool blocked(QPointF p) const;
  void send(const protocol::Json& message);
  void diag(const std::string& line);
  void apply_cursor_invariant();
  void on_text_commit(const std::string& text);
  void on_life_cycle(Qt::ApplicationState state);
  protocol::Modifiers modifiers(Qt::KeyboardModifiers m) const;
  double dpr() const;
  ViewerLayout layout() const;

  QPointer<ViewerApp> app_;
  quint32 last_native_modifiers_ = 0;
  ClickCounter clicks_;
  TextSink sink_;
  std::optional<QPointF> pointer_;
  QList<QQuickItem*> ui_items_;
  bool toolbar_shown_ = false, system_cursor_hidden_ = false;
  // A "leftDown" went to the host and its "leftUp" is still owed.
  bool left_held_ = false;
  std::optional<Qt::ApplicationState> life_cycle_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The local cursor: the host's shape (or the local system arrow) when the
// application has one, else the built-in arrow.
class LocalCursorItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QObject* viewer READ viewer WRITE set_viewer NOTIFY hotspotChanged)
  Q_PROPERTY(QPointF hotspot READ hotspot NOTIFY hotspotChanged)
 public:
  explicit LocalCursorItem(QQuickItem* parent = nullptr);
  QObject* viewer() const;
  void set_viewer(QObject* viewer);
  QPointF hotspot() const;
  void paint(QPainter* painter) override;
  // The built-in arrow at this device pixel ratio.
  static QImage arrow(double dpr);

 signals:
  void hotspotChanged();

 private:
  void refresh();
  QPointer<ViewerApp> app_;
};

// Caps Lock as the keyboard reports it now; without an X display (a Wayland
// window), as the last key event's modifier state held it.
bool caps_lock_on(quint32 last_native_modifiers);
// Whether a key event's X modifier state holds AltGr (the level-three shift).
bool alt_gr_in(quint32 native_modifiers);

void register_screen_types();

}  // namespace talvenor::viewer
