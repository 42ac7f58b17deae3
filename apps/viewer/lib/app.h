// The root of one viewer process: owns the control client, the session
// state, the window bridge and the texts; dispatches the desktop program's
// messages, attaches the frame ring, counts frames, reports statistics and
// ends the process when the desktop program goes away.
#pragma once

#include "core/control_client.h"
#include "core/fit.h"
#include "core/launch_args.h"
#include "core/session_state.h"
#include "i18n/i18n.h"
#include "native/window_bridge.h"
#include "ui/theme.h"
#include "ui/toast_model.h"
#include "ui/toolbar_state.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QQuickView;

namespace talvenor::viewer {

struct LocalCursorImage {
  QImage image;
  double hot_x = 0, hot_y = 0, scale = 1;
};

class ViewerApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(qint64 textureId READ texture_id NOTIFY redraw)
  Q_PROPERTY(bool overlayVisible READ overlay_visible NOTIFY redraw)
  Q_PROPERTY(QString overlayTitle READ overlay_title NOTIFY redraw)
  Q_PROPERTY(QString overlayDesc READ overlay_desc NOTIFY redraw)
  Q_PROPERTY(bool overlayIsError READ overlay_is_error NOTIFY redraw)
  Q_PROPERTY(QString closeText READ close_text NOTIFY redraw)
  Q_PROPERTY(QColor backgroundColor READ background_color NOTIFY redraw)
  Q_PROPERTY(QColor textColor READ text_color NOTIFY redraw)
  Q_PROPERTY(QColor mutedColor READ muted_color NOTIFY redraw)
  Q_PROPERTY(QColor accentColor READ accent_color NOTIFY redraw)
  Q_PROPERTY(int sourceWidth READ source_width NOTIFY redraw)
  Q_PROPERTY(int sourceHeight READ source_height NOTIFY redraw)
  Q_PROPERTY(QObject* toolbar READ toolbar CONSTANT)
  Q_PROPERTY(QObject* toasts READ toasts CONSTANT)
 public:
  struct Options {
    // Ends the process; tests replace it.
    std::function<void(int)> exit_process;
    // The system's appearance: true for dark.
    std::function<bool()> system_dark;
    double scale = 1.0;
    // The statistics period; tests stretch it to report by hand.
    int stats_period_ms = 5000;
  };
  ViewerApp(const LaunchArgs& args, std::shared_ptr<channel::MethodChannel> channel, Options options, QObject* parent = nullptr);
  ~ViewerApp() override;

  // Boot: title, focus, connect, first "focus" line.
  void boot();

  // Operations for the screen and the toolbar.
  Q_INVOKABLE void setFullscreen(bool on);
  Q_INVOKABLE void setPinned(bool on);
  Q_INVOKABLE void setHudVisible(bool on);
  Q_INVOKABLE void setAudioMuted(bool muted);
  Q_INVOKABLE void changeCodec(const QString& codec);
  Q_INVOKABLE void closeSession();
  Q_INVOKABLE void reportViewport(int width, int height);
  Q_INVOKABLE void resizeWindow(int width, int height);
  Q_INVOKABLE void closeWindow();
  Q_INVOKABLE QString t(const QString& key) const { return QString::fromStdString(texts_.t(key.toStdString())); }
  void send_to_host(const Json& message);
  void fit_to_host(std::int64_t source_w, std::int64_t source_h, int reserve);
  void set_app_menu(const QVariantList& menus) { bridge_.set_app_menu(menus); }
  void set_cursor_hidden(bool hidden) { bridge_.set_cursor_hidden(hidden); }
  // Called once per displayed frame of the window.
  void frame_ticker();
  // The 5-second statistics line; sent only while connected.
  void report_stats();
  // The theme trace, sent when it changed.
  void trace_theme();
  // A framework error (QML warnings and the like).
  void framework_error(const QString& text, const QString& library, const QString& context);
  // An error that escaped a handler, such as a failed read of a host message.
  void uncaught_error(const QString& error);
  void set_life_cycle_active(bool active);

  SessionState& session() { return *session_; }
  ControlClient& client() { return *client_; }
  I18n& texts() { return texts_; }
  WindowBridge& bridge() { return bridge_; }
  const ViewerTokens& tokens() const { return tokens_; }
  const std::string& theme() const { return theme_; }
  const std::string& accent() const { return accent_; }
  bool fullscreen() const { return fullscreen_; }
  bool fitted() const { return fitted_; }
  bool pinned() const { return pinned_; }
  bool hud() const { return hud_; }
  const std::optional<LocalCursorImage>& cursor_image() const { return cursor_image_; }

  qint64 texture_id() const { return texture_id_.value_or(-1); }
  std::optional<std::int64_t> pending_texture_id() const { return pending_texture_id_; }
  bool overlay_visible() const { return session_->overlay != OverlayKind::None; }
  bool overlay_is_error() const { return session_->overlay == OverlayKind::Error; }
  QString overlay_title() const;
  QString overlay_desc() const;
  QString close_text() const { return t("viewer.close"); }
  QColor background_color() const { return QColor::fromRgba(tokens_.background); }
  QColor text_color() const { return QColor::fromRgba(tokens_.text_primary); }
  QColor muted_color() const { return QColor::fromRgba(tokens_.text_muted); }
  QColor accent_color() const { return QColor::fromRgba(tokens_.accent); }
  int source_width() const { return static_cast<int>(session_->source_width); }
  int source_height() const { return static_cast<int>(session_->source_height); }
  ToolbarState* toolbar() const { return toolbar_.get(); }
  ToastModel* toasts() const { return toasts_.get(); }

 signals:
  void redraw();

 private:
  void on_message(const HostMessage& message);
  void on_init(const InitMessage& init);
  void on_frame(const FrameMessage& frame);
  void take_theme(const std::string& theme, const std::string& accent);
  void send(const Json& line) { client_->send(line); }
  void apply_host_cursor();
  static std::int64_t now_us();

  LaunchArgs args_;
  Options options_;
  WindowBridge bridge_;
  I18n texts_;
  std::unique_ptr<SessionState> session_;
  std::unique_ptr<ControlClient> client_;
  bool fullscreen_ = false;
  std::optional<LocalCursorImage> cursor_image_, default_cursor_image_;
  std::optional<HostCursorShape> applied_cursor_shape_;
  std::optional<std::int64_t> texture_id_, pending_texture_id_;
  std::string theme_, accent_;
  ViewerTokens tokens_;
  bool pinned_ = false, hud_ = false;
  std::int64_t received_frames_ = 0, drawn_frames_ = 0;
  std::int64_t pending_seq_ = 0, pending_arrival_us_ = 0, pending_recv_us_ = 0;
  std::int64_t arrival_to_draw_sum_us_ = 0, arrival_to_draw_max_us_ = 0;
  std::int64_t age_sum_us_ = 0, age_max_us_ = 0, aged_frames_ = 0;
  bool fitted_ = false;
  // Closing the connection reports it done, which would close again.
  bool closing_ = false;
  std::optional<std::pair<std::int64_t, std::int64_t>> last_source_size_;
  std::string last_theme_trace_;
  std::uint32_t last_viewport_w_ = 0, last_viewport_h_ = 0;
  std::pair<int, int> waiting_viewport_{0, 0};
  std::optional<bool> life_cycle_active_;
  QTimer viewport_timer_, second_timer_, stats_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Made last and dropped first: they read everything above.
  std::unique_ptr<ToolbarState> toolbar_;
  std::unique_ptr<ToastModel> toasts_;
};

// The entry point: a viewer start builds the application into `view` and
// returns it; any other start asks the window program to open the desktop
// program and ends the process with exit code 0.
ViewerApp* start_viewer(const std::vector<std::string>& args, QQuickView* view);

}  // namespace talvenor::viewer
