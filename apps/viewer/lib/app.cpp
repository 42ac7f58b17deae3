#include "app.h"

#include "talvenor/channel/texture_registry.h"
#include "ui/screen_input.h"

#include <QGuiApplication>
#include <QPalette>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>

#include <cmath>
#include <cstdio>

namespace talvenor::viewer {

namespace {

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string cut(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// Closing the window ends the session and the program.
class CloseWatcher : public QObject {
 public:
  explicit CloseWatcher(ViewerApp* app) : QObject(app), app_(app) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) app_->closeWindow();
    return QObject::eventFilter(watched, event);
  }

 private:
  ViewerApp* app_;
};

}  // namespace

std::int64_t ViewerApp::now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

ViewerApp::ViewerApp(const LaunchArgs& args, std::shared_ptr<channel::MethodChannel> channel, Options options, QObject* parent)
    : QObject(parent), args_(args), options_(std::move(options)), bridge_(std::move(channel)) {
  if (!options_.exit_process) options_.exit_process = [](int code) { QCoreApplication::exit(code); };
  if (!options_.system_dark) options_.system_dark = [] { return true; };
  theme_ = args.theme.value_or("dark");
  accent_ = args.accent.value_or("green");
  tokens_ = ViewerTokens::resolve(accent_, options_.system_dark(), theme_);
  pinned_ = args.pinned;
  hud_ = args.hud;

  SessionState::Sinks sinks;
  sinks.to_host = [this](const Json& m) { send_to_host(m); };
  sinks.to_desktop = [this](const Json& line) { send(line); };
  sinks.now_ms = [] { return now_us() / 1000; };
  session_ = std::make_unique<SessionState>(texts_, std::move(sinks), args.audio, this);
  session_->set_host_name(args.name);
  if (args.lang) texts_.set_lang(*args.lang);
  connect(session_.get(), &SessionState::changed, this, [this] {
    apply_host_cursor();
    emit redraw();
  });
  connect(session_.get(), &SessionState::close_session_requested, this, &ViewerApp::closeSession);
  connect(&texts_, &I18n::changed, this, &ViewerApp::redraw);

  client_ = std::make_unique<ControlClient>(args.port, args.token, this);

  bridge_.on_fullscreen_changed = [this](bool on) {
    fullscreen_ = on;
    emit redraw();
  };
  bridge_.on_window_diag = [this](const std::string& line) { send_to_host(protocol::viewer_diag(line)); };
  // Scroll, pointer and menu callbacks are taken by the screen.

  second_timer_.setInterval(1000);
  connect(&second_timer_, &QTimer::timeout, this, [this] { session_->tick_second(); });
  stats_timer_.setInterval(options_.stats_period_ms);
  connect(&stats_timer_, &QTimer::timeout, this, &ViewerApp::report_stats);
  viewport_timer_.setSingleShot(true);
  viewport_timer_.setInterval(150);
  connect(&viewport_timer_, &QTimer::timeout, this, [this] {
    // Compared when sending: a size that came back to the last one sends nothing.
    if (static_cast<std::uint32_t>(waiting_viewport_.first) == last_viewport_w_ &&
        static_cast<std::uint32_t>(waiting_viewport_.second) == last_viewport_h_)
      return;
    last_viewport_w_ = static_cast<std::uint32_t>(waiting_viewport_.first);
    last_viewport_h_ = static_cast<std::uint32_t>(waiting_viewport_.second);
    send(protocol::viewport(last_viewport_w_, last_viewport_h_));
  });
  toolbar_ = std::make_unique<ToolbarState>(*this);
  toasts_ = std::make_unique<ToastModel>(*session_);
}

ViewerApp::~ViewerApp() {
  *alive_ = false;
  toasts_.reset();
  toolbar_.reset();
  client_->disconnect(this);
  viewport_timer_.stop();
  second_timer_.stop();
  stats_timer_.stop();
  client_->close();
}

void ViewerApp::boot() {
  second_timer_.start();
  stats_timer_.start();
  if (!args_.name.empty()) bridge_.set_title(args_.name);
  bridge_.focus();
  connect(client_.get(), &ControlClient::message, this, &ViewerApp::on_message);
  connect(client_.get(), &ControlClient::read_failed, this, &ViewerApp::uncaught_error);
  connect(client_.get(), &ControlClient::done, this, [this] { closeWindow(); });
  std::weak_ptr<bool> alive = alive_;
  bridge_.cursor_image([this, alive](std::optional<CursorImageData> data) {
    if (alive.expired() || !data) return;
    if (data->width <= 0 || data->height <= 0 || data->rgba.size() < qsizetype(data->width) * data->height * 4) return;
    QImage image(reinterpret_cast<const uchar*>(data->rgba.constData()), data->width, data->height, data->width * 4,
                 QImage::Format_RGBA8888);
    default_cursor_image_ = LocalCursorImage{image.copy(), data->hot_x, data->hot_y, data->scale};
    if (!applied_cursor_shape_) {
      cursor_image_ = default_cursor_image_;
      emit redraw();
    }
  });
  bridge_.is_fullscreen([this, alive](bool on) {
    if (alive.expired()) return;
    if (on) {
      fullscreen_ = true;
      emit redraw();
    }
  });
  client_->connect_to_host(options_.scale, [this, alive](bool ok) {
    if (alive.expired()) return;
    if (!ok) {
      session_->show_error("viewer.error.channel.title", "viewer.error.channel.desc");
      return;
    }
    send(protocol::on_off("focus", !life_cycle_active_ || *life_cycle_active_));
  });
}

void ViewerApp::set_life_cycle_active(bool active) {
  if (life_cycle_active_ == active) return;
  life_cycle_active_ = active;
  send(protocol::on_off("focus", active));
}

void ViewerApp::on_message(const HostMessage& message) {
  if (auto* init = std::get_if<InitMessage>(&message)) return on_init(*init);
  if (auto* frame = std::get_if<FrameMessage>(&message)) return on_frame(*frame);
  if (auto* event = std::get_if<EventMessage>(&message)) {
    if (event->name == "settings_changed") {
      const Json& p = event->payload;
      if (auto it = p.find("language"); it != p.end() && it->is_string()) texts_.set_lang(it->get<std::string>());
      auto text = [&](const char* key, const std::string& fallback) {
        auto it = p.find(key);
        return it != p.end() && it->is_string() ? it->get<std::string>() : fallback;
      };
      take_theme(text("theme", theme_), text("accent", accent_));
      if (auto it = p.find("audioPlayIncoming"); it != p.end() && it->is_boolean()) session_->play_incoming_audio = it->get<bool>();
      return;
    }
    session_->on_event(event->name, event->payload);
    return;
  }
  bridge_.focus();
}

void ViewerApp::take_theme(const std::string& theme, const std::string& accent) {
  theme_ = theme;
  accent_ = accent;
  tokens_ = ViewerTokens::resolve(accent_, options_.system_dark(), theme_);
  emit redraw();
  trace_theme();
}

void ViewerApp::on_init(const InitMessage& init) {
  if (!texture_id_ && !pending_texture_id_) {
    texts_.set_lang(init.lang);
    take_theme(init.theme, init.accent);
  }
  session_->on_init(init.source_width, init.source_height, init.rules, init.target_name);
  std::weak_ptr<bool> alive = alive_;
  const auto source = std::pair(init.source_width, init.source_height);
  const int reserve = pinned_ ? static_cast<int>(round_half_away(session_->rules.height_px)) : 0;
  bridge_.attach(static_cast<int>(init.width), static_cast<int>(init.height), init.slot_ids, init.rendezvous,
                 [this, alive, source, reserve](std::int64_t id) {
    if (alive.expired()) return;
    if (!texture_id_) {
      texture_id_ = id;
      emit redraw();
    } else {
      pending_texture_id_ = id;
    }
    const bool size_changed = last_source_size_ && *last_source_size_ != source;
    last_source_size_ = source;
    if ((fitted_ && !size_changed) || fullscreen_) return;
    fitted_ = true;
    fit_to_host(source.first, source.second, reserve);
  }, [this, alive](const BridgeError&) {
    if (alive.expired()) return;
    session_->show_error("viewer.error.channel.title", "viewer.error.channel.desc");
  });
}

void ViewerApp::on_frame(const FrameMessage& frame) {
  if (pending_texture_id_) {
    texture_id_ = std::exchange(pending_texture_id_, std::nullopt);
    emit redraw();
  }
  if (!texture_id_) return;
  ++received_frames_;
  pending_seq_ = frame.seq;
  pending_arrival_us_ = now_us();
  pending_recv_us_ = frame.recv_us;
  session_->on_frame();
  bridge_.frame(frame.slot);
}

void ViewerApp::frame_ticker() {
  if (pending_seq_ == 0) return;
  const std::int64_t now = now_us();
  const std::int64_t draw = now - pending_arrival_us_;
  arrival_to_draw_sum_us_ += draw;
  arrival_to_draw_max_us_ = std::max(arrival_to_draw_max_us_, draw);
  if (pending_recv_us_ > 0) {
    const std::int64_t age = now - pending_recv_us_;
    age_sum_us_ += age;
    age_max_us_ = std::max(age_max_us_, age);
    ++aged_frames_;
  }
  pending_seq_ = 0;
  ++drawn_frames_;
}

void ViewerApp::report_stats() {
  if (!client_->connected()) return;
  const double received = received_frames_ / 5.0, drawn = drawn_frames_ / 5.0;
  const double draw_mean = drawn_frames_ ? arrival_to_draw_sum_us_ / double(drawn_frames_) / 1000.0 : 0.0;
  const double draw_max = arrival_to_draw_max_us_ / 1000.0;
  const double age_mean = aged_frames_ ? age_sum_us_ / double(aged_frames_) / 1000.0 : 0.0;
  const double age_max = age_max_us_ / 1000.0;
  const std::string line = "alinan=" + one_decimal(received) + "fps cizilen=" + one_decimal(drawn) + "fps sinyal-cizim=" +
                           one_decimal(draw_mean) + "/" + one_decimal(draw_max) + "ms toplam_yas=" + one_decimal(age_mean) +
                           "/" + one_decimal(age_max) + "ms";
  send(protocol::stats(line));
  std::printf("[viewer] %s\n", line.c_str());
  std::fflush(stdout);
  received_frames_ = drawn_frames_ = 0;
  arrival_to_draw_sum_us_ = arrival_to_draw_max_us_ = 0;
  age_sum_us_ = age_max_us_ = aged_frames_ = 0;
}

void ViewerApp::trace_theme() {
  const char* system = options_.system_dark() ? "dark" : "light";
  const std::string line = std::string("tema ayar=") + theme_ + " mediaquery=" + system + " dispatcher=" + system +
                           " koyu=" + (tokens_.dark ? "true" : "false") + " tamekran=" + (fullscreen_ ? "true" : "false");
  if (line == last_theme_trace_) return;
  last_theme_trace_ = line;
  send(protocol::stats(line));
}

void ViewerApp::framework_error(const QString& text, const QString& library, const QString& context) {
  QString flat = text;
  flat.replace('\n', ' ');
  const std::string line = "CERCEVE HATASI: " + flat.toStdString() + " [" + library.toStdString() + "] " + context.toStdString() + " :: ";
  send_to_host(protocol::viewer_diag(cut(line, 800)));
}

void ViewerApp::uncaught_error(const QString& error) {
  send_to_host(protocol::viewer_diag(cut("BOLGE HATASI: " + error.toStdString() + " ", 600)));
}

void ViewerApp::send_to_host(const Json& message) { send(protocol::input(message)); }

void ViewerApp::setFullscreen(bool on) {
  std::weak_ptr<bool> alive = alive_;
  bridge_.set_fullscreen(on, [this, alive, on] {
    if (alive.expired()) return;
    fullscreen_ = on;
    emit redraw();
    send(protocol::on_off("fullscreen", on));
  });
}

void ViewerApp::setPinned(bool on) {
  pinned_ = on;
  send(protocol::on_off("pin", on));
  emit redraw();
}

void ViewerApp::setHudVisible(bool on) {
  hud_ = on;
  send(protocol::on_off("hud", on));
}

void ViewerApp::setAudioMuted(bool muted) { send(protocol::audio(muted)); }
void ViewerApp::changeCodec(const QString& codec) { send(protocol::codec(codec.toStdString())); }
void ViewerApp::closeSession() { send(protocol::simple("closeSession")); }

void ViewerApp::reportViewport(int w, int h) {
  if (w < 1 || h < 1) return;
  if (!viewport_timer_.isActive() && static_cast<std::uint32_t>(w) == last_viewport_w_ &&
      static_cast<std::uint32_t>(h) == last_viewport_h_)
    return;
  waiting_viewport_ = {w, h};
  viewport_timer_.start();  // restarts: 150 ms of quiet
}

void ViewerApp::resizeWindow(int w, int h) {
  if (w > 0 && h > 0) bridge_.set_content_size(w, h, [](int, int) {});
}

void ViewerApp::fit_to_host(std::int64_t sw, std::int64_t sh, int reserve) {
  if (sw <= 0 || sh <= 0) return;
  std::weak_ptr<bool> alive = alive_;
  auto fail = [this, alive](const BridgeError& e) {
    if (!alive.expired()) uncaught_error(e.code + ": " + e.message);
  };
  auto measure = [this, alive, sw, sh, reserve, fail] {
    if (alive.expired()) return;
    bridge_.screen_available([this, alive, sw, sh, reserve, fail](int screen_w, int screen_h) {
      if (alive.expired()) return;
      auto target = fit_target(double(sw), double(sh), screen_w, screen_h, reserve);
      if (!target) return;
      bridge_.set_content_size(target->width, target->height, [this, alive, sw, sh, screen_w, screen_h, reserve, target](int w, int h) {
        if (alive.expired()) return;
        send_to_host(protocol::viewer_diag("sigdirma: kaynak " + std::to_string(sw) + "x" + std::to_string(sh) + " ekran " +
                                           std::to_string(screen_w) + "x" + std::to_string(screen_h) + " istenen " +
                                           target->text() + " oturan " + std::to_string(w) + "x" + std::to_string(h) +
                                           " ek=" + std::to_string(reserve)));
      }, fail);
    }, fail);
  };
  if (fullscreen_) {
    bridge_.set_fullscreen(false, [measure] { QTimer::singleShot(300, measure); }, fail);
  } else {
    measure();
  }
}

void ViewerApp::closeWindow() {
  if (closing_) return;
  closing_ = true;
  client_->close();
  options_.exit_process(0);
}

void ViewerApp::apply_host_cursor() {
  const auto& shape = session_->host_cursor_shape;
  if (!shape || shape == applied_cursor_shape_) return;
  applied_cursor_shape_ = shape;
  QImage image;
  if (!image.loadFromData(shape->png.data(), static_cast<int>(shape->png.size()), "PNG")) return;
  cursor_image_ = LocalCursorImage{image, shape->hot_x, shape->hot_y, shape->scale};
  emit redraw();
}

QString ViewerApp::overlay_title() const {
  switch (session_->overlay) {
    case OverlayKind::Connecting: return t(QString::fromStdString(session_->status_key));
    case OverlayKind::Waiting: return t("viewer.waitingTitle");
    case OverlayKind::Error: return t(QString::fromStdString(session_->title_key.value_or("viewer.error.generic.title")));
    case OverlayKind::None: break;
  }
  return {};
}

QString ViewerApp::overlay_desc() const {
  switch (session_->overlay) {
    case OverlayKind::Connecting: return QString::fromStdString(session_->host_name);
    case OverlayKind::Waiting: return t("viewer.waitingDesc");
    case OverlayKind::Error: return t(QString::fromStdString(session_->desc_key.value_or("viewer.error.generic.desc")));
    default: break;
  }
  return {};
}

ViewerApp* start_viewer(const std::vector<std::string>& args, QQuickView* view) {
  auto channel = channel::MethodChannel::named(kChannelName);
  const LaunchArgs launch = LaunchArgs::parse(args);
  if (!launch.valid()) {
    auto* bridge = new WindowBridge(channel);
    bridge->open_main_app([bridge] {
      delete bridge;
      QCoreApplication::exit(0);
    });
    return nullptr;
  }
  ViewerApp::Options options;
  options.scale = view && view->screen() ? view->screen()->devicePixelRatio() : 1.0;
  options.system_dark = [] { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; };
  auto* app = new ViewerApp(launch, channel, std::move(options), view);
  if (view) {
    channel::ExternalTextureItem::register_qml_type();
    register_screen_types();
    view->installEventFilter(new CloseWatcher(app));
    QObject::connect(view->engine(), &QQmlEngine::warnings, app, [app](const QList<QQmlError>& warnings) {
      for (const auto& w : warnings) app->framework_error(w.description(), "qml", w.url().toString() + ":" + QString::number(w.line()));
    });
    QObject::connect(view, &QQuickWindow::frameSwapped, app, &ViewerApp::frame_ticker, Qt::QueuedConnection);
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, app,
                     [app](Qt::ApplicationState s) { app->set_life_cycle_active(s == Qt::ApplicationActive); });
    view->rootContext()->setContextProperty("app", app);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setSource(QUrl("qrc:/talvenor/viewer/ViewerScreen.qml"));
    app->trace_theme();
    view->show();
  }
  app->boot();
  return app;
}

}  // namespace talvenor::viewer
