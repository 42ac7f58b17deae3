// The remote session as the user sees it: the overlay over the video, the
// host's name, displays and codecs, the chosen stream settings, statistics
// and toasts. Every change emits `changed`.
#pragma once

#include "core/host_messages.h"
#include "i18n/i18n.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::viewer {

enum class OverlayKind { None, Connecting, Waiting, Error };

struct HostDisplay {
  std::int64_t id = 0, width = 0, height = 0;
  bool operator==(const HostDisplay&) const = default;
};

struct ViewerToast {
  std::int64_t id = 0;
  std::string kind, title;
  std::optional<std::string> detail;
  int duration_ms = 0;
};

class SessionState : public QObject {
  Q_OBJECT
 public:
  struct Sinks {
    std::function<void(const Json&)> to_host;     // a ClientMessage
    std::function<void(const Json&)> to_desktop;  // a line of the control protocol
    std::function<std::int64_t()> now_ms;         // milliseconds since the Unix epoch
  };
  SessionState(const I18n& texts, Sinks sinks, bool play_incoming_audio, QObject* parent = nullptr);

  // Fed by the application state.
  void on_init(std::int64_t source_w, std::int64_t source_h, const ViewerRules& rules, const std::string& target_name);
  void on_frame();
  void on_event(const std::string& name, const Json& payload);
  void tick_second();

  // Called by the toolbar and the screen.
  void set_fps(int fps);
  void set_quality_mode(const std::string& mode);
  void toggle_low_latency();
  void select_display(std::int64_t id);
  void set_codec(const std::string& codec);
  void toggle_host_cursor();
  void toggle_accurate_colors();
  void toggle_audio();
  void show_waiting();
  void show_error(const std::string& title_key, const std::string& desc_key);
  void toast(const std::string& kind, const std::string& title, std::optional<std::string> detail, int duration_ms);
  void dismiss_toast(std::int64_t id);
  std::optional<std::string> preferred_codec() const;
  void set_host_name(const std::string& name) { host_name = name; }

  OverlayKind overlay = OverlayKind::Connecting;
  std::string status_key = "viewer.connecting";
  std::optional<std::string> title_key, desc_key;
  std::string host_name;
  std::optional<std::string> host_os;
  ViewerRules rules;
  bool streaming = false;
  std::optional<std::string> wanted_codec;
  bool codec_request_pending = false;
  std::int64_t source_width = 0, source_height = 0, display_width = 0, display_height = 0, active_display = 0;
  std::vector<HostDisplay> displays;
  std::vector<std::string> codecs{"h264", "h265"};
  std::string selected_codec = "auto";
  std::optional<std::string> active_codec;
  int fps = 60;
  std::string quality_mode = "balanced";
  bool accurate_colors = false, show_host_cursor = true, low_latency = false;
  std::optional<HostCursorShape> host_cursor_shape;
  bool jpeg_stream = false;
  bool play_incoming_audio = true, host_audio = false, audio_muted = false;
  std::optional<Json> encoder_stats;
  std::int64_t kbps = 0;
  std::optional<std::int64_t> rtt_ms;
  int frame_counter = 0, frames_per_second = 0;
  std::vector<ViewerToast> toasts;
  bool group_notice_active = false;

 signals:
  void changed();
  // The host ended the share and asked for the session to close.
  void close_session_requested();

 private:
  void on_control(const Json& message);
  void send_stream_request();
  void apply_audio();
  void apply_displays(const Json& list, const Json& active);
  void apply_codecs(const Json& value);
  void codec_dropped_check(const std::string& streamed);
  void group_notice(const Json& message);
  void notify() { emit changed(); }

  const I18n& texts_;
  Sinks sinks_;
  bool lost_shown_ = false;  // the error overlay is the connection's loss, which may come back
};

}  // namespace talvenor::viewer
