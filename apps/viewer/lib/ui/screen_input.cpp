#include "ui/screen_input.h"

#include "app.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QPainter>
#include <QPainterPath>
#include <QPointingDevice>
#include <QQuickWindow>
#include <QtQml/qqml.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace talvenor::viewer {

namespace {

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool printable(const QString& text) {
  if (text.isEmpty()) return false;
  for (QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
  return true;
}

}  // namespace

// ---- TextSink ----

void TextSink::attach() {
  if (attached_) return;
  value_ = {};
  sent_prefix_.clear();
  attached_ = true;
  if (platform_update) platform_update(true);
}

void TextSink::detach() {
  const bool was = attached_;
  attached_ = false;
  value_ = {};
  sent_prefix_.clear();
  if (was && platform_update) platform_update(true);
}

bool TextSink::set_view_size(double, double height) {
  const QRectF box(0, height > 1 ? height - 1 : 0, 1, 1);
  if (box == caret_) return false;
  caret_ = box;
  if (attached_ && platform_update) platform_update(false);
  return true;
}

void TextSink::update_editing_value(const EditingValue& value) {
  value_ = value;
  auto step = text_sink::commit_step(sent_prefix_, value_);
  sent_prefix_ = std::move(step.prefix);
  if (!step.commit.empty() && commit_) commit_(QString::fromStdU16String(step.commit).toStdString());
  if (text_sink::should_reset_field(sent_prefix_, value_)) {
    value_ = {};
    sent_prefix_.clear();
    if (platform_update) platform_update(true);
  }
}

void TextSink::insert(const QString& text) {
  EditingValue next;
  next.text = value_.text + text.toStdU16String();
  update_editing_value(next);
}

void TextSink::input_method(const QString& commit, const QString& preedit) {
  std::u16string base = value_.text;
  if (value_.composing()) {
    const auto start = std::min<std::size_t>(std::size_t(value_.composing_start), base.size());
    const auto end = std::min<std::size_t>(std::size_t(value_.composing_end), base.size());
    base = base.substr(0, std::min(start, end)) + base.substr(std::max(start, end));
  }
  EditingValue next;
  next.text = base + commit.toStdU16String();
  if (!preedit.isEmpty()) {
    next.composing_start = int(next.text.size());
    next.text += preedit.toStdU16String();
    next.composing_end = int(next.text.size());
  }
  update_editing_value(next);
}

// ---- ScreenInput ----

ScreenInput::ScreenInput(QQuickItem* parent)
    : QQuickItem(parent), sink_([this](const std::string& text) { on_text_commit(text); }) {
  setAcceptedMouseButtons(Qt::AllButtons);
  setAcceptHoverEvents(true);
  setFlag(ItemAcceptsInputMethod, true);
  setFlag(ItemIsFocusScope, false);
  setActiveFocusOnTab(false);
  // The picture shows the host's pointer or the local cursor, never the system's.
  setCursor(Qt::BlankCursor);
  sink_.platform_update = [this](bool reset) {
    if (!hasActiveFocus()) return;
    if (reset) QGuiApplication::inputMethod()->reset();
    QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
  };
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &ScreenInput::on_life_cycle);
}

ScreenInput::~ScreenInput() {
  *alive_ = false;
  sink_.detach();
  if (app_) {
    app_->bridge().on_scroll = nullptr;
    app_->bridge().on_pointer = nullptr;
  }
}

QObject* ScreenInput::viewer() const { return app_.data(); }

void ScreenInput::set_viewer(QObject* viewer) {
  auto* app = qobject_cast<ViewerApp*>(viewer);
  if (app == app_) return;
  app_ = app;
  if (app_) {
    toolbar_shown_ = app_->pinned();
    std::weak_ptr<bool> alive = alive_;
    app_->bridge().on_scroll = [this, alive](const ScrollEvent& e) {
      if (alive.expired() || blocked({e.x, e.y})) return;
      send(protocol::scroll(round_half_away(e.dy), round_half_away(e.dx), e.phase));
    };
    app_->bridge().on_pointer = [this, alive](std::optional<std::pair<double, double>> p) {
      if (alive.expired()) return;
      if (!p) diag("pencere one geldi: fare disarida");
      pointer_at(p ? std::optional(QPointF(p->first, p->second)) : std::nullopt);
    };
    connect(app_, &ViewerApp::redraw, this, &ScreenInput::relayout);
    setFocus(true);
    forceActiveFocus();
    sink_.attach();
    relayout();
  }
  emit viewerChanged();
}

double ScreenInput::dpr() const {
  const double r = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  return r > 0 ? r : 1.0;
}

ViewerLayout ScreenInput::layout() const {
  if (!app_) return {};
  const auto& rules = app_->session().rules;
  return ViewerLayout::compute(pinned(), rules.toast_gap_px, rules.height_px, rules.trigger_px);
}

QRectF ScreenInput::video_rect() const {
  if (!app_) return {0, 0, width(), height()};
  const auto l = layout();
  const auto& s = app_->session();
  auto v = VideoRect::fit(s.source_width, s.source_height, dpr(), width(), height() - l.video_top);
  return {v.left, v.top + l.video_top, v.width, v.height};
}

bool ScreenInput::pinned() const { return app_ && app_->pinned(); }

void ScreenInput::set_pinned(bool on) {
  // The application state holds the flag and redraws on its change.
  if (app_ && app_->pinned() != on) app_->setPinned(on);
}

void ScreenInput::set_toolbar_shown(bool on) {
  if (on == toolbar_shown_) return;
  toolbar_shown_ = on;
  relayout();
}

bool ScreenInput::toolbar_blocked() const {
  if (!app_) return true;
  const auto& s = app_->session();
  const bool loaded = s.rules.height_px > 0 && !s.rules.fps_options.empty();
  return !loaded || s.overlay == OverlayKind::Connecting || s.overlay == OverlayKind::Error;
}

qreal ScreenInput::toolbar_height() const { return layout().toolbar_height; }
qreal ScreenInput::toast_top() const { return layout().toast_top; }

bool ScreenInput::fit_enabled() const {
  if (!app_) return false;
  const auto& s = app_->session();
  const auto w = s.source_width < 1 ? s.display_width : s.source_width;
  const auto h = s.source_height < 1 ? s.display_height : s.source_height;
  return w >= 1 && h >= 1 && !toolbar_blocked();
}

void ScreenInput::set_ui_items(const QList<QQuickItem*>& items) {
  ui_items_ = items;
  emit layoutChanged();
}

bool ScreenInput::overUi(qreal x, qreal y) const {
  if (!app_) return true;
  std::vector<UiRect> rects;
  if (toolbar_shown_ && !toolbar_blocked()) rects.push_back({0, 0, width(), toolbar_height()});
  for (QQuickItem* item : ui_items_) {
    if (!item || !item->isVisible() || item->width() <= 0 || item->height() <= 0) continue;
    const QRectF r = item->mapRectToItem(this, QRectF(0, 0, item->width(), item->height()));
    rects.push_back({r.left(), r.top(), r.right(), r.bottom()});
  }
  return pointer_over_ui(app_->session().overlay != OverlayKind::None, rects, x, y);
}

bool ScreenInput::blocked(QPointF p) const {
  return !app_ || !app_->session().streaming || overUi(p.x(), p.y());
}

bool ScreenInput::local_cursor_visible() const {
  if (!app_ || !pointer_) return false;
  const auto& s = app_->session();
  return !s.show_host_cursor && s.streaming && s.overlay == OverlayKind::None && !overUi(pointer_->x(), pointer_->y());
}

QPointF ScreenInput::local_cursor_pos() const { return pointer_.value_or(QPointF()); }

void ScreenInput::send(const protocol::Json& message) {
  if (app_) app_->send_to_host(message);
}

void ScreenInput::diag(const std::string& line) { send(protocol::viewer_diag(line)); }

protocol::Modifiers ScreenInput::modifiers(Qt::KeyboardModifiers m) const {
  return {m.testFlag(Qt::ControlModifier), m.testFlag(Qt::AltModifier), m.testFlag(Qt::ShiftModifier),
          m.testFlag(Qt::MetaModifier)};
}

void ScreenInput::relayout() {
  if (!app_) return;
  if (!sink_.attached()) sink_.attach();
  sink_.set_view_size(width(), height());
  const auto& s = app_->session();
  if (s.source_width > 0) {
    const QRectF v = video_rect();
    app_->reportViewport(int(round_half_away(v.width() * dpr())), int(round_half_away(v.height() * dpr())));
  }
  emit layoutChanged();
  emit cursorChanged();
}

void ScreenInput::geometryChange(const QRectF& now, const QRectF& old) {
  QQuickItem::geometryChange(now, old);
  relayout();
}

void ScreenInput::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickItem::itemChange(change, data);
  if (change == ItemSceneChange && data.window) {
    connect(data.window, &QQuickWindow::frameSwapped, this, &ScreenInput::apply_cursor_invariant, Qt::QueuedConnection);
    connect(data.window, &QWindow::screenChanged, this, &ScreenInput::relayout);
  }
}

void ScreenInput::apply_cursor_invariant() {
  const bool hidden = pointer_ && width() > 0 && height() > 0 && !overUi(pointer_->x(), pointer_->y());
  if (hidden == system_cursor_hidden_) return;
  system_cursor_hidden_ = hidden;
  diag(std::string("sistem imleci ") + (hidden ? "gizlendi" : "gorunur"));
  if (app_) app_->set_cursor_hidden(hidden);
  emit cursorChanged();
}

void ScreenInput::pointer_at(std::optional<QPointF> p) {
  pointer_ = p;
  emit cursorChanged();
  apply_cursor_invariant();
}

std::optional<std::pair<double, double>> ScreenInput::clamped_to_picture(QPointF p) const {
  const QRectF r = video_rect();
  if (r.width() <= 0 || r.height() <= 0) return std::nullopt;
  return map_to_picture({r.x(), r.y(), r.width(), r.height()}, std::clamp(p.x(), r.left(), r.left() + r.width()),
                        std::clamp(p.y(), r.top(), r.top() + r.height()));
}

void ScreenInput::moved(QPointF p) {
  pointer_at(p);
  // A drag that began on the picture follows the pointer to the picture's
  // edge, over the toolbar and off the window too.
  if (left_held_) {
    if (!app_ || !app_->session().streaming) return;
    if (auto m = clamped_to_picture(p)) send(protocol::mouse_move_to(m->first, m->second, app_->session().active_display));
    return;
  }
  if (blocked(p)) return;
  if (auto m = map_to_picture(VideoRect{video_rect().x(), video_rect().y(), video_rect().width(), video_rect().height()},
                              p.x(), p.y()))
    send(protocol::mouse_move_to(m->first, m->second, app_->session().active_display));
}

void ScreenInput::mousePressEvent(QMouseEvent* e) {
  forceActiveFocus(Qt::MouseFocusReason);
  e->accept();
  const QPointF p = e->position();
  if (blocked(p)) return;
  const QRectF r = video_rect();
  auto m = map_to_picture({r.x(), r.y(), r.width(), r.height()}, p.x(), p.y());
  if (!m) return;
  send(protocol::mouse_move_to(m->first, m->second, app_->session().active_display));
  const auto mods = modifiers(QGuiApplication::queryKeyboardModifiers());
  if (e->buttons() & Qt::LeftButton) {
    const int count = clicks_.on_down(wall_ms(), p.x(), p.y());
    send(protocol::mouse_click("leftDown", mods, count));
    left_held_ = true;
  } else if (e->buttons() & Qt::RightButton) {
    send(protocol::mouse_click("right", mods, 1));
  }
}

// The host's button never stays held: once its "leftDown" went out, the
// "leftUp" follows wherever the button comes up, at the last point of the
// picture under the pointer.
void ScreenInput::release_left(std::optional<QPointF> at) {
  left_held_ = false;
  if (at) {
    const QRectF r = video_rect();
    if (blocked(*at) || !map_to_picture({r.x(), r.y(), r.width(), r.height()}, at->x(), at->y())) {
      if (auto m = clamped_to_picture(*at); m && app_)
        send(protocol::mouse_move_to(m->first, m->second, app_->session().active_display));
    }
  }
  send(protocol::mouse_click("leftUp", modifiers(QGuiApplication::queryKeyboardModifiers()),
                             clicks_.count() > 0 ? clicks_.count() : 1));
}

void ScreenInput::mouseUngrabEvent() {
  if (left_held_) release_left(std::nullopt);
}

void ScreenInput::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  if (left_held_ && e->button() == Qt::LeftButton) return release_left(e->position());
  const auto type = e->pointingDevice() ? e->pointingDevice()->type() : QInputDevice::DeviceType::Mouse;
  if (type != QInputDevice::DeviceType::Mouse && type != QInputDevice::DeviceType::TouchPad) return;
  const QPointF p = e->position();
  if (blocked(p)) return;
  const QRectF r = video_rect();
  if (!map_to_picture({r.x(), r.y(), r.width(), r.height()}, p.x(), p.y())) return;
  if (e->button() != Qt::LeftButton) return;
  send(protocol::mouse_click("leftUp", modifiers(QGuiApplication::queryKeyboardModifiers()),
                             clicks_.count() > 0 ? clicks_.count() : 1));
}

void ScreenInput::mouseMoveEvent(QMouseEvent* e) {
  e->accept();
  moved(e->position());
}

void ScreenInput::hoverEnterEvent(QHoverEvent* e) { moved(e->position()); }
void ScreenInput::hoverMoveEvent(QHoverEvent* e) {
  // The scene's own per-frame hover, sent when items under a still pointer
  // move, is no move: it neither brings back a pointer the window program
  // reported outside nor repeats a position to the host.
  if (e->position() == e->oldPosF()) return;
  moved(e->position());
}

void ScreenInput::hoverLeaveEvent(QHoverEvent*) { pointer_at(std::nullopt); }

void ScreenInput::wheelEvent(QWheelEvent* e) {
  e->accept();
  // Gesture scrolls come with their phases through the window program.
  if (e->phase() != Qt::NoScrollPhase) return;
  if (blocked(e->position())) return;
  // A wheel notch (120) counts as 20 pixels, one wheel click on the host.
  const QPointF d = !e->pixelDelta().isNull() ? QPointF(e->pixelDelta()) : QPointF(e->angleDelta()) / 6.0;
  // Positive deltas scroll down and right, as a page's wheel events do.
  send(protocol::scroll(round_half_away(-d.y()), round_half_away(-d.x())));
}

void ScreenInput::keyPressEvent(QKeyEvent* e) {
  if (!app_ || !app_->session().streaming || is_modifier_key(e->key()) || sink_.composing()) return e->ignore();
  last_native_modifiers_ = e->nativeModifiers();
  const std::string text = e->text().toStdString();
  const std::string name = key_name(e->key(), text);
  const auto mods = modifiers(e->modifiers());
  const KeyRuleInput key{name, mods.ctrl, mods.alt, mods.meta, alt_gr_in(e->nativeModifiers()), kViewerOs};
  if (sends_key_press(key, app_->session().rules.special_keys)) {
    // X key codes are the kernel's plus 8.
    const quint32 native = e->nativeScanCode();
    send(protocol::key_press(name, native >= 8 ? code_for_evdev(native - 8) : std::string(), mods,
                             caps_lock_on(last_native_modifiers_)));
    return e->accept();
  }
  if (e->isAutoRepeat() && repeat_as_text(text)) {
    on_text_commit(text);
    return e->accept();
  }
  if (!sink_.attached()) sink_.attach();
  // No input method took the key, so its text is what gets typed.
  if (printable(e->text())) sink_.insert(e->text());
  e->ignore();
}

void ScreenInput::keyReleaseEvent(QKeyEvent* e) { e->ignore(); }

void ScreenInput::inputMethodEvent(QInputMethodEvent* e) {
  if (!sink_.attached()) sink_.attach();
  sink_.input_method(e->commitString(), e->preeditString());
  e->accept();
}

QVariant ScreenInput::inputMethodQuery(Qt::InputMethodQuery query) const {
  const QString text = QString::fromStdU16String(sink_.value().text);
  switch (query) {
    case Qt::ImEnabled: return sink_.attached();
    case Qt::ImCursorRectangle: return sink_.caret_box();
    case Qt::ImHints: return int(Qt::ImhMultiLine | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    case Qt::ImSurroundingText: return text;
    case Qt::ImCursorPosition: case Qt::ImAnchorPosition: return int(text.size());
    case Qt::ImEnterKeyType: return int(Qt::EnterKeyReturn);
    default: return QQuickItem::inputMethodQuery(query);
  }
}

void ScreenInput::on_text_commit(const std::string& text) {
  if (!app_ || !app_->session().streaming) return;
  send(protocol::typed_text(text, caps_lock_on(last_native_modifiers_)));
}

void ScreenInput::on_life_cycle(Qt::ApplicationState state) {
  const auto previous = std::exchange(life_cycle_, state);
  if (previous == state) return;
  if (previous == Qt::ApplicationHidden) diag("yasam dongusu: gorunur");
  switch (state) {
    case Qt::ApplicationActive:
      diag("yasam dongusu: one geldi");
      sink_.reattach();
      break;
    case Qt::ApplicationInactive: diag("yasam dongusu: arka plana gecti"); break;
    case Qt::ApplicationHidden: diag("yasam dongusu: gizlendi"); break;
    default: break;
  }
}

// ---- LocalCursorItem ----

LocalCursorItem::LocalCursorItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAcceptedMouseButtons(Qt::NoButton);
  setAcceptHoverEvents(false);
  setAntialiasing(true);
  setSize({18, 22});
}

QObject* LocalCursorItem::viewer() const { return app_.data(); }

void LocalCursorItem::set_viewer(QObject* viewer) {
  app_ = qobject_cast<ViewerApp*>(viewer);
  if (app_) connect(app_, &ViewerApp::redraw, this, &LocalCursorItem::refresh);
  refresh();
}

QPointF LocalCursorItem::hotspot() const {
  if (app_ && app_->cursor_image()) {
    const auto& c = *app_->cursor_image();
    const double s = c.scale > 0 ? c.scale : 1;
    return {c.hot_x / s, c.hot_y / s};
  }
  return {2, 2};
}

void LocalCursorItem::refresh() {
  if (app_ && app_->cursor_image()) {
    const auto& c = *app_->cursor_image();
    const double s = c.scale > 0 ? c.scale : 1;
    setSize({c.image.width() / s, c.image.height() / s});
  } else {
    setSize({18, 22});
  }
  emit hotspotChanged();
  update();
}

QImage LocalCursorItem::arrow(double dpr) {
  if (!(dpr > 0)) dpr = 1;
  QPainterPath outline;
  outline.moveTo(1, 1);
  for (auto [x, y] : {std::pair{1.0, 18.5}, {5.5, 14.0}, {10.5, 21.0}, {13.0, 19.5}, {8.0, 13.0}, {14.0, 13.0}}) outline.lineTo(x, y);
  outline.closeSubpath();
  QImage image(QSize(int(std::ceil(18 * dpr)), int(std::ceil(22 * dpr))), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);

  // The shadow: the outline one pixel down and right, blurred with sigma 1.2.
  QImage shadow(image.size(), QImage::Format_ARGB32_Premultiplied);
  shadow.fill(Qt::transparent);
  {
    QPainter p(&shadow);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(dpr, dpr);
    p.fillPath(outline.translated(1, 1), QColor::fromRgba(0x66000000));
  }
  const double sigma = 1.2 * dpr;
  const int radius = int(std::ceil(sigma * 3));
  std::vector<double> kernel(std::size_t(2 * radius + 1));
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) sum += kernel[std::size_t(i + radius)] = std::exp(-(i * i) / (2 * sigma * sigma));
  for (auto& k : kernel) k /= sum;
  const int w = shadow.width(), h = shadow.height();
  std::vector<double> alpha(std::size_t(w) * h), tmp(alpha.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) alpha[std::size_t(y) * w + x] = qAlpha(shadow.pixel(x, y));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double a = 0;
      for (int i = -radius; i <= radius; ++i) a += kernel[std::size_t(i + radius)] * alpha[std::size_t(y) * w + std::clamp(x + i, 0, w - 1)];
      tmp[std::size_t(y) * w + x] = a;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double a = 0;
      for (int i = -radius; i <= radius; ++i) a += kernel[std::size_t(i + radius)] * tmp[std::size_t(std::clamp(y + i, 0, h - 1)) * w + x];
      image.setPixel(x, y, qRgba(0, 0, 0, std::clamp(int(std::lround(a)), 0, 255)));
    }

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(outline, Qt::white);
  p.setPen(QPen(Qt::black, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(outline);
  return image;
}

void LocalCursorItem::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  if (app_ && app_->cursor_image()) {
    painter->drawImage(boundingRect(), app_->cursor_image()->image);
    return;
  }
  const double dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  painter->drawImage(QRectF(0, 0, 18, 22), arrow(dpr));
}

void register_screen_types() {
  qmlRegisterType<ScreenInput>("Talvenor.Viewer", 1, 0, "ScreenInput");
  qmlRegisterType<LocalCursorItem>("Talvenor.Viewer", 1, 0, "LocalCursor");
}

}  // namespace talvenor::viewer
