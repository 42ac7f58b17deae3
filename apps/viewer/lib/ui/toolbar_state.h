// What the screen's toolbar, statistics overlay and application menu show
// and do: the screen's toolbar flags (shown, pinned, statistics, menu open)
// with the show-and-hide rules, the values and items of every control, the
// rows of the statistics overlay, and the menu bar description sent to the
// window program together with the actions it sends back.
#pragma once

#include <QColor>
#include <QObject>
#include <QTimer>
#include <QVariant>

#include <cstdint>
#include <memory>

namespace talvenor::viewer {

class ViewerApp;

class ToolbarState : public QObject {
  Q_OBJECT
  // Screen flags and layout.
  Q_PROPERTY(bool blocked READ blocked NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool visible READ visible NOTIFY changed)
  Q_PROPERTY(bool pinned READ pinned NOTIFY changed)
  Q_PROPERTY(bool statsShown READ stats_shown NOTIFY changed)
  Q_PROPERTY(bool menuOpen READ menu_open NOTIFY changed)
  Q_PROPERTY(bool fullscreen READ fullscreen NOTIFY changed)
  Q_PROPERTY(bool fitAvailable READ fit_available NOTIFY changed)
  Q_PROPERTY(bool fitEnabled READ fit_enabled NOTIFY changed)
  Q_PROPERTY(bool rulesLoaded READ rules_loaded NOTIFY changed)
  // The status overlay: "connecting", "waiting", "error" or "none".
  Q_PROPERTY(QString overlay READ overlay NOTIFY changed)
  Q_PROPERTY(qreal height READ height NOTIFY changed)
  Q_PROPERTY(qreal triggerHeight READ trigger_height NOTIFY changed)
  Q_PROPERTY(qreal videoTop READ video_top NOTIFY changed)
  Q_PROPERTY(qreal toastTop READ toast_top NOTIFY changed)
  // Values on the left.
  Q_PROPERTY(QString hostName READ host_name NOTIFY changed)
  Q_PROPERTY(QString osIcon READ os_icon NOTIFY changed)
  Q_PROPERTY(QStringList chips READ chips NOTIFY changed)
  // Controls.
  Q_PROPERTY(QVariantList displayItems READ display_items NOTIFY listsChanged)
  Q_PROPERTY(QVariant activeDisplay READ active_display NOTIFY changed)
  Q_PROPERTY(QVariantList fpsItems READ fps_items NOTIFY listsChanged)
  Q_PROPERTY(int fps READ fps NOTIFY changed)
  Q_PROPERTY(QVariantList qualityItems READ quality_items NOTIFY listsChanged)
  Q_PROPERTY(QString qualityMode READ quality_mode NOTIFY changed)
  Q_PROPERTY(QVariantList codecItems READ codec_items NOTIFY listsChanged)
  Q_PROPERTY(QString codec READ codec NOTIFY changed)
  Q_PROPERTY(bool jpegStream READ jpeg_stream NOTIFY changed)
  Q_PROPERTY(bool accurateColors READ accurate_colors NOTIFY changed)
  Q_PROPERTY(bool hostCursor READ host_cursor NOTIFY changed)
  Q_PROPERTY(bool lowLatency READ low_latency NOTIFY changed)
  Q_PROPERTY(bool hostAudio READ host_audio NOTIFY changed)
  Q_PROPERTY(bool audioPlaying READ audio_playing NOTIFY changed)
  // Statistics overlay.
  Q_PROPERTY(bool hudPresent READ hud_present NOTIFY changed)
  Q_PROPERTY(QVariantList hudRows READ hud_rows NOTIFY listsChanged)
  // Theme tokens the toolbar, overlay and toasts draw with.
  Q_PROPERTY(QVariantMap colors READ colors NOTIFY changed)

 public:
  explicit ToolbarState(ViewerApp& app);
  ~ToolbarState() override;

  bool blocked() const;
  bool shown() const { return shown_; }
  bool visible() const { return shown_ && !blocked(); }
  bool pinned() const { return pinned_; }
  bool stats_shown() const { return stats_shown_; }
  bool menu_open() const { return menu_open_; }
  bool fullscreen() const;
  bool fit_available() const;
  bool fit_enabled() const { return fit_available() && !blocked(); }
  bool rules_loaded() const;
  QString overlay() const;
  qreal height() const;
  qreal trigger_height() const;
  qreal video_top() const { return pinned_ ? height() : 0.0; }
  qreal toast_top() const;
  QString host_name() const;
  QString os_icon() const;
  QStringList chips() const;
  QVariantList display_items() const { return lists_.display; }
  QVariant active_display() const;
  QVariantList fps_items() const { return lists_.fps; }
  int fps() const;
  QVariantList quality_items() const { return lists_.quality; }
  QString quality_mode() const;
  QVariantList codec_items() const { return lists_.codec; }
  QString codec() const;
  bool jpeg_stream() const;
  bool accurate_colors() const;
  bool host_cursor() const;
  bool low_latency() const;
  bool host_audio() const;
  bool audio_playing() const;
  bool hud_present() const;
  QVariantList hud_rows() const { return lists_.hud; }
  QVariantMap colors() const;

  // The view's size from the screen's layout; the first call marks the
  // screen as built, after which the application menu is kept in sync.
  Q_INVOKABLE void setViewSize(qreal width, qreal height);
  // Pointer over the reveal strip or over the toolbar band.
  Q_INVOKABLE void pointerInStrip(bool inside);
  Q_INVOKABLE void pointerInToolbar(bool inside);
  Q_INVOKABLE void setMenuOpen(bool open);
  Q_INVOKABLE void showToolbar();
  Q_INVOKABLE void hideToolbarLater();

  Q_INVOKABLE void selectDisplay(const QVariant& id);
  Q_INVOKABLE void setFps(const QVariant& fps);
  Q_INVOKABLE void setQualityMode(const QVariant& mode);
  Q_INVOKABLE void setCodec(const QVariant& codec);
  Q_INVOKABLE void toggleAccurateColors();
  Q_INVOKABLE void toggleHostCursor();
  Q_INVOKABLE void toggleLowLatency();
  Q_INVOKABLE void toggleAudio();
  Q_INVOKABLE void toggleStats();
  Q_INVOKABLE void togglePin();
  Q_INVOKABLE void fitToHost();
  Q_INVOKABLE void toggleFullscreen();
  Q_INVOKABLE void closeViewer();
  Q_INVOKABLE QString t(const QString& key) const;

  // A choice from the window program's menu bar.
  void menu_action(const std::string& id);

 signals:
  void changed();
  // The selectors' items and the overlay's rows; only when they differ, so
  // an open menu is not rebuilt under the pointer.
  void listsChanged();
  // An open selection menu must close (the toolbar became blocked).
  void closeMenus();

 private:
  void refresh();
  struct Lists {
    QVariantList display, fps, quality, codec, hud;
    bool operator==(const Lists&) const = default;
  };
  Lists make_lists() const;
  Lists lists_;
  void sync_app_menu();
  bool hovered() const { return in_strip_ || in_toolbar_; }

  ViewerApp& app_;
  bool shown_ = false, pinned_ = false, stats_shown_ = false, menu_open_ = false;
  bool in_strip_ = false, in_toolbar_ = false;
  bool screen_built_ = false;
  qreal view_w_ = 0, view_h_ = 0;
  QString last_menu_text_;
  QTimer hide_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvenor::viewer
