// The viewer window: a Qt Quick view that serves the viewer window channel
// for the interface running inside it.
#pragma once

#include "app_menu.h"
#include "shared_surface_texture.h"

#include "talvenor/channel/method_channel.h"

#include <QQuickView>

#include <memory>
#include <optional>

namespace talvenor::viewer_window {

class MainViewerWindow : public QQuickView {
  Q_OBJECT
 public:
  MainViewerWindow();
  ~MainViewerWindow() override;

  std::int64_t texture_id() const { return texture_id_; }

 protected:
  // Gesture scrolls, with their phases, go to the interface as "scroll".
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::optional<int> scroll_phase(Qt::ScrollPhase phase);
  void handle(const QString& method, const QVariantMap& args, channel::Reply reply);
  void attach(const QVariantMap& args, channel::Reply& reply);
  QSize content_limit() const;

  std::shared_ptr<channel::MethodChannel> channel_;
  std::shared_ptr<SharedSurfaceTexture> texture_;
  std::int64_t texture_id_ = -1;
  bool cursor_hidden_ = false;
  bool was_fullscreen_ = false;
  bool momentum_ = false;
  QVariantList menus_;
  std::unique_ptr<AppMenu> menu_;
};

}  // namespace talvenor::viewer_window
