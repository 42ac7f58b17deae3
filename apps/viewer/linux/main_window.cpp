#include "main_window.h"

#include "cursor_image.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>

#include <unistd.h>

#include <cmath>

namespace talvenor::viewer_window {

namespace {

bool is_num(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::Float:
      return true;
    default:
      return false;
  }
}
double number(const QVariantMap& m, const char* key, double fallback) {
  const QVariant v = m.value(key);
  return is_num(v) ? v.toDouble() : fallback;
}
bool boolean(const QVariantMap& m, const char* key, bool fallback) {
  const QVariant v = m.value(key);
  return v.typeId() == QMetaType::Bool ? v.toBool() : fallback;
}

}  // namespace

MainViewerWindow::MainViewerWindow() : channel_(channel::MethodChannel::named("talvenor/viewer")) {
  setTitle("Talvenor");
  setColor(Qt::black);
  resize(1280, 800);
  menu_ = std::make_unique<AppMenu>(this, channel_);
  QPointer<MainViewerWindow> self(this);
  channel_->set_window_handler([self](const QString& method, const QVariant& arguments, channel::Reply reply) {
    if (!self) return;  // the window is gone: no reply
    self->handle(method, arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap() : QVariantMap(), std::move(reply));
  });
  connect(this, &QWindow::visibilityChanged, this, [this](QWindow::Visibility v) {
    const bool on = v == QWindow::FullScreen;
    if (on == was_fullscreen_) return;
    was_fullscreen_ = on;
    channel_->invoke_app("fullscreenChanged", QVariantMap{{"on", on}});
  });
  installEventFilter(this);
  connect(this, &QWindow::activeChanged, this, [this] {
    if (!isActive()) return;
    // In the interface's coordinates, below the menu bar.
    const QPointF p = mapFromGlobal(QCursor::pos()) - QPointF(0, menu_->height());
    const bool inside = p.x() >= 0 && p.y() >= 0 && p.x() < width() && p.y() < height() - menu_->height();
    channel_->invoke_app("pointerAt", inside ? QVariant(QVariantMap{{"x", p.x()}, {"y", p.y()}}) : QVariant());
  });
}

bool MainViewerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == this && event->type() == QEvent::Wheel) {
    const auto* e = static_cast<QWheelEvent*>(event);
    if (auto phase = scroll_phase(e->phase())) {
      const QPointF d = !e->pixelDelta().isNull() ? QPointF(e->pixelDelta()) : QPointF(e->angleDelta()) / 6.0;
      channel_->invoke_app("scroll", QVariantMap{{"dx", -d.x()}, {"dy", -d.y()}, {"phase", *phase},
                                                 {"x", e->position().x()}, {"y", e->position().y() - menu_->height()}});
    }
  }
  return QQuickView::eventFilter(watched, event);  // the view gets every wheel event too
}

std::optional<int> MainViewerWindow::scroll_phase(Qt::ScrollPhase phase) {
  switch (phase) {
    case Qt::NoScrollPhase: return std::nullopt;
    case Qt::ScrollBegin: momentum_ = false; return 1;
    case Qt::ScrollUpdate: return 2;
    case Qt::ScrollMomentum:
      if (!momentum_) {
        momentum_ = true;
        return 4;
      }
      return 5;
    case Qt::ScrollEnd:
      if (momentum_) {
        momentum_ = false;
        return 6;
      }
      return 3;
  }
  return std::nullopt;
}

MainViewerWindow::~MainViewerWindow() {
  channel_->set_window_handler({});
  if (texture_id_ >= 0) channel::TextureRegistry::instance().unregister_texture(texture_id_);
}

QSize MainViewerWindow::content_limit() const {
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return {};
  const QMargins frame = frameMargins();
  const QRect area = s->availableGeometry();
  return {area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom() - menu_->height()};
}

void MainViewerWindow::attach(const QVariantMap& args, channel::Reply& reply) {
  const QVariant name = args.value("rendezvous");
  if (name.typeId() != QMetaType::QString) return reply(channel::MethodResult::error("attach", "rendezvous adi yok"));
  auto socket = rendezvous_client::look_up(name.toString().toStdString());
  if (!socket) return reply(channel::MethodResult::error("attach", "rendezvous bulunamadi"));
  auto surfaces = rendezvous_client::fetch_surfaces(*socket);
  ::close(*socket);
  auto texture = SharedSurfaceTexture::create(std::move(surfaces));
  if (!texture) return reply(channel::MethodResult::error("attach", "IOSurface acilamadi"));
  auto previous = std::exchange(texture_, texture);
  const std::int64_t previous_id = texture_id_;
  texture_id_ = channel::TextureRegistry::instance().register_texture(texture);
  reply(channel::MethodResult::success(QVariant::fromValue<qlonglong>(texture_id_)));
  if (previous_id >= 0) {
    // The old surfaces stay mapped while the scene may still draw them.
    QTimer::singleShot(500, this, [previous, previous_id] { channel::TextureRegistry::instance().unregister_texture(previous_id); });
  }
}

void MainViewerWindow::handle(const QString& method, const QVariantMap& args, channel::Reply reply) {
  auto done = [&reply](QVariant v = {}) { reply(channel::MethodResult::success(std::move(v))); };
  if (method == "attach") {
    attach(args, reply);
  } else if (method == "frame") {
    if (texture_) texture_->set_slot(static_cast<long>(std::trunc(number(args, "slot", 0))));
    if (texture_ && texture_id_ >= 0) channel::TextureRegistry::instance().mark_frame_available(texture_id_);
    done();
  } else if (method == "focus") {
    show();
    raise();
    requestActivate();
    done();
  } else if (method == "setTitle") {
    const QVariant t = args.value("title");
    setTitle(t.typeId() == QMetaType::QString ? t.toString() : QStringLiteral("Talvenor"));
    done();
  } else if (method == "setFullscreen") {
    const bool on = boolean(args, "on", false);
    done();
    if (on != (visibility() == QWindow::FullScreen)) on ? showFullScreen() : showNormal();
  } else if (method == "isFullscreen") {
    done(visibility() == QWindow::FullScreen);
  } else if (method == "setContentSize") {
    const int w = static_cast<int>(std::lround(number(args, "width", 0)));
    const int h = static_cast<int>(std::lround(number(args, "height", 0)));
    QPointer<MainViewerWindow> self(this);
    // Carried out on the event loop, in the order the calls came.
    QTimer::singleShot(0, this, [self, w, h, reply = std::move(reply)] {
      if (!self) return;
      if (w > 0 && h > 0) {
        // The size is kept even when larger than the screen; the top-left
        // corner stays, then the frame is pulled back into the usable area.
        const QSize outer = QSize(w, h) + QSize(0, self->menu_->height());
        self->resize(outer);
        if (QScreen* s = self->screen() ? self->screen() : QGuiApplication::primaryScreen()) {
          const QRect area = s->availableGeometry();
          QRect frame(self->framePosition(), outer.grownBy(self->frameMargins()));
          if (area.right() < frame.right()) frame.moveRight(area.right());
          if (frame.left() < area.left()) frame.moveLeft(area.left());
          if (area.bottom() < frame.bottom()) frame.moveBottom(area.bottom());
          if (frame.top() < area.top()) frame.moveTop(area.top());
          self->setFramePosition(frame.topLeft());
        }
      }
      reply(channel::MethodResult::success(QVariantMap{{"width", double(self->width())}, {"height", double(self->height() - self->menu_->height())}}));
    });
  } else if (method == "screenAvailable") {
    const QSize limit = content_limit();
    done(QVariantMap{{"width", limit.width()}, {"height", limit.height()}});
  } else if (method == "cursorImage") {
    done(arrow_cursor_image(devicePixelRatio()));
  } else if (method == "setCursorHidden") {
    const bool hidden = boolean(args, "hidden", false);
    if (hidden != cursor_hidden_) {
      cursor_hidden_ = hidden;
      hidden ? setCursor(Qt::BlankCursor) : unsetCursor();
    }
    done();
  } else if (method == "setAppMenu") {
    const QVariant menus = args.value("menus");
    menus_ = menus.typeId() == QMetaType::QVariantList ? menus.toList() : QVariantList();
    menu_->apply(menus_);
    done();
  } else if (method == "openMainApp") {
    // The desktop program lies beside this one.
    const QString desktop = QCoreApplication::applicationDirPath() + "/talvenor";
    if (QFileInfo(desktop).isExecutable()) QProcess::startDetached(desktop, {});
    done();
  } else {
    reply(channel::MethodResult::not_implemented());
  }
}

}  // namespace talvenor::viewer_window
