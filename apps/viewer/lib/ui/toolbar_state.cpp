#include "ui/toolbar_state.h"

#include "app.h"
#include "core/hud_rows.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace talvenor::viewer {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QVariantMap item(const QVariant& value, const QString& label) { return QVariantMap{{"value", value}, {"label", label}}; }

QColor argb(std::uint32_t v) { return QColor::fromRgba(v); }

}  // namespace

ToolbarState::ToolbarState(ViewerApp& app) : app_(app) {
  shown_ = pinned_ = app.pinned();
  stats_shown_ = app.hud();
  lists_ = make_lists();
  hide_timer_.setSingleShot(true);
  connect(&hide_timer_, &QTimer::timeout, this, [this] {
    // The pointer may have moved from the strip onto the band meanwhile.
    if (pinned_ || menu_open_ || hovered() || !shown_) return;
    shown_ = false;
    emit changed();
  });
  connect(&app, &ViewerApp::redraw, this, &ToolbarState::refresh);
  connect(&app.session(), &SessionState::changed, this, &ToolbarState::refresh);
  connect(&app.texts(), &I18n::changed, this, &ToolbarState::refresh);
  std::weak_ptr<bool> alive = alive_;
  app.bridge().on_menu_action = [this, alive](const std::string& id) {
    if (!alive.expired()) menu_action(id);
  };
}

ToolbarState::~ToolbarState() {
  *alive_ = false;
  app_.bridge().on_menu_action = nullptr;
}

void ToolbarState::refresh() {
  // The application state holds the pin; it may change from the screen too.
  pinned_ = app_.pinned();
  if (Lists next = make_lists(); !(next == lists_)) {
    lists_ = std::move(next);
    emit listsChanged();
  }
  if (blocked() && menu_open_) {
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, this, [this, alive] {
      if (alive.expired() || !menu_open_ || !blocked()) return;
      menu_open_ = false;
      emit closeMenus();
      emit changed();
    });
  }
  if (screen_built_) sync_app_menu();
  emit changed();
}

void ToolbarState::sync_app_menu() {
  const QVariantList menus = app_menu_spec(fit_enabled(), app_.texts());
  const QString text = QString::fromUtf8(QJsonDocument::fromVariant(menus).toJson(QJsonDocument::Compact));
  if (text == last_menu_text_) return;
  last_menu_text_ = text;
  app_.set_app_menu(menus);
}

void ToolbarState::menu_action(const std::string& id) {
  const auto action = app_menu_action_from_id(id);
  if (!action) return;
  switch (*action) {
    case AppMenuAction::Disconnect: return closeViewer();
    case AppMenuAction::Fullscreen: return toggleFullscreen();
    case AppMenuAction::FitToHost:
      if (!blocked() && fit_available()) fitToHost();
      return;
  }
}

bool ToolbarState::rules_loaded() const { return app_.session().rules.loaded(); }

bool ToolbarState::blocked() const {
  const auto overlay = app_.session().overlay;
  return !rules_loaded() || overlay == OverlayKind::Connecting || overlay == OverlayKind::Error;
}

QString ToolbarState::overlay() const {
  switch (app_.session().overlay) {
    case OverlayKind::Connecting: return "connecting";
    case OverlayKind::Waiting: return "waiting";
    case OverlayKind::Error: return "error";
    case OverlayKind::None: break;
  }
  return "none";
}

bool ToolbarState::fullscreen() const { return app_.fullscreen(); }

bool ToolbarState::fit_available() const {
  const auto& s = app_.session();
  const auto w = s.source_width < 1 ? s.display_width : s.source_width;
  const auto h = s.source_height < 1 ? s.display_height : s.source_height;
  return w >= 1 && h >= 1;
}

qreal ToolbarState::height() const { return rules_loaded() ? app_.session().rules.height_px : 0.0; }
qreal ToolbarState::trigger_height() const { return app_.session().rules.trigger_px; }
qreal ToolbarState::toast_top() const { return height() + app_.session().rules.toast_gap_px; }

QString ToolbarState::host_name() const { return q(app_.session().host_name); }

QString ToolbarState::os_icon() const {
  const auto& os = app_.session().host_os;
  if (!os) return {};
  if (*os == "macos" || *os == "ios") return "apple";
  if (*os == "windows") return "windows";
  if (*os == "android") return "android";
  return "computer";
}

QStringList ToolbarState::chips() const {
  const auto& s = app_.session();
  QStringList out{QString::number(s.frames_per_second) + " fps", QString::number(s.kbps) + " kbps"};
  if (s.source_width > 0) out << QString::number(s.source_width) + QStringLiteral("×") + QString::number(s.source_height);
  if (s.rtt_ms) out << QString::number(*s.rtt_ms) + "ms";
  return out;
}

static QVariantList make_display_items(ViewerApp& app) {
  QVariantList out;
  const auto& displays = app.session().displays;
  if (displays.size() < 2) return out;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    out << item(QVariant::fromValue<qlonglong>(d.id), QStringLiteral("🖥 ") + QString::number(i + 1) + " (" +
                                                          QString::number(d.width) + QStringLiteral("×") +
                                                          QString::number(d.height) + ")");
  }
  return out;
}

QVariant ToolbarState::active_display() const { return QVariant::fromValue<qlonglong>(app_.session().active_display); }

static QVariantList make_fps_items(ViewerApp& app) {
  QVariantList out;
  for (auto f : app.session().rules.fps_options) out << item(static_cast<int>(f), QString::number(f));
  return out;
}

int ToolbarState::fps() const { return app_.session().fps; }

static QVariantList make_quality_items(ViewerApp& app) {
  return {item("maxQuality", app.t("viewer.qualityMax")), item("balanced", app.t("viewer.qualityBalanced")),
          item("minLatency", app.t("viewer.qualityMin"))};
}

QString ToolbarState::quality_mode() const { return q(app_.session().quality_mode); }

static QVariantList make_codec_items(ViewerApp& app) {
  QVariantList out{item("auto", app.t("viewer.codecAuto"))};
  for (const auto& c : app.session().codecs) out << item(q(c), q(c).toUpper());
  return out;
}

QString ToolbarState::codec() const { return q(app_.session().selected_codec); }
bool ToolbarState::jpeg_stream() const { return app_.session().jpeg_stream; }
bool ToolbarState::accurate_colors() const { return app_.session().accurate_colors; }
bool ToolbarState::host_cursor() const { return app_.session().show_host_cursor; }
bool ToolbarState::low_latency() const { return app_.session().low_latency; }
bool ToolbarState::host_audio() const { return app_.session().host_audio; }
bool ToolbarState::audio_playing() const { return !app_.session().audio_muted; }

bool ToolbarState::hud_present() const { return stats_shown_ && app_.session().encoder_stats.has_value(); }

static QVariantList make_hud_rows(ViewerApp& app) {
  const auto& s = app.session();
  if (!s.encoder_stats) return {};
  HudContext context{s.active_codec.value_or(""), s.host_audio, s.audio_muted, app.texts().t("viewer.audioMutedShort")};
  QVariantList out;
  for (const auto& [label, value] : render_hud_rows(s.rules.hud_rows, *s.encoder_stats, context))
    out << QVariantMap{{"label", q(label)}, {"value", q(value)}};
  return out;
}

ToolbarState::Lists ToolbarState::make_lists() const {
  return {make_display_items(app_), make_fps_items(app_), make_quality_items(app_), make_codec_items(app_), make_hud_rows(app_)};
}

QVariantMap ToolbarState::colors() const {
  const auto& k = app_.tokens();
  return {{"accent", argb(k.accent)},         {"background", argb(k.background)}, {"panel", argb(k.panel)},
          {"panelBorder", argb(k.panel_border)}, {"textPrimary", argb(k.text_primary)},
          {"textSecondary", argb(k.text_secondary)}, {"textMuted", argb(k.text_muted)}, {"hover", argb(k.hover)},
          {"active", argb(k.active)},         {"border", argb(k.border)},         {"hudBackground", argb(k.hud_background)},
          {"dark", k.dark}};
}

QString ToolbarState::t(const QString& key) const { return app_.t(key); }

void ToolbarState::setViewSize(qreal width, qreal height) {
  view_w_ = width;
  view_h_ = height;
  if (!screen_built_) {
    screen_built_ = true;
    sync_app_menu();
  }
}

void ToolbarState::pointerInStrip(bool inside) {
  in_strip_ = inside;
  inside ? showToolbar() : hideToolbarLater();
}

void ToolbarState::pointerInToolbar(bool inside) {
  in_toolbar_ = inside;
  inside ? showToolbar() : hideToolbarLater();
}

void ToolbarState::setMenuOpen(bool open) {
  if (open == menu_open_) {
    if (!open) hideToolbarLater();
    return;
  }
  menu_open_ = open;
  open ? showToolbar() : hideToolbarLater();
  emit changed();
}

void ToolbarState::showToolbar() {
  hide_timer_.stop();
  if (shown_) return;
  shown_ = true;
  emit changed();
}

void ToolbarState::hideToolbarLater() {
  if (pinned_ || menu_open_) return;
  hide_timer_.start(static_cast<int>(std::max<std::int64_t>(0, app_.session().rules.hide_ms)));
}

void ToolbarState::selectDisplay(const QVariant& id) { app_.session().select_display(id.toLongLong()); }
void ToolbarState::setFps(const QVariant& fps) { app_.session().set_fps(fps.toInt()); }
void ToolbarState::setQualityMode(const QVariant& mode) { app_.session().set_quality_mode(mode.toString().toStdString()); }
void ToolbarState::setCodec(const QVariant& codec) { app_.session().set_codec(codec.toString().toStdString()); }
void ToolbarState::toggleAccurateColors() { app_.session().toggle_accurate_colors(); }
void ToolbarState::toggleHostCursor() { app_.session().toggle_host_cursor(); }
void ToolbarState::toggleLowLatency() { app_.session().toggle_low_latency(); }
void ToolbarState::toggleAudio() { app_.session().toggle_audio(); }

void ToolbarState::toggleStats() {
  stats_shown_ = !stats_shown_;
  app_.setHudVisible(stats_shown_);
  emit changed();
}

void ToolbarState::togglePin() {
  pinned_ = !pinned_;
  if (pinned_) showToolbar();
  app_.setPinned(pinned_);
  if (!pinned_) hideToolbarLater();
  // The picture keeps its size; the pinned band is added above it.
  if (!app_.fullscreen() && view_w_ > 0 && view_h_ > 0) {
    const qreal band = height();
    app_.resizeWindow(static_cast<int>(std::lround(view_w_)), static_cast<int>(std::lround(view_h_ + (pinned_ ? band : -band))));
  }
  emit changed();
}

void ToolbarState::fitToHost() {
  const auto& s = app_.session();
  const auto w = s.source_width < 1 ? s.display_width : s.source_width;
  const auto h = s.source_height < 1 ? s.display_height : s.source_height;
  if (w < 1 || h < 1) return;
  app_.fit_to_host(w, h, pinned_ ? static_cast<int>(round_half_away(height())) : 0);
}

void ToolbarState::toggleFullscreen() { app_.setFullscreen(!app_.fullscreen()); }
void ToolbarState::closeViewer() { app_.closeWindow(); }

}  // namespace talvenor::viewer
