#include "viewer_engine/engine.h"

#include "codec/types.h"
#include "viewer_session/control.h"
#include "viewer_session/ui.h"

#include "talvenor/log/log.h"

#include <chrono>
#include <fmt/format.h>

TLOG_TARGET("talvenor_desktop::viewer_engine::handler");

namespace talvenor::viewer_engine {

namespace vs = talvenor::viewer_session;

namespace {

std::string debug_member(const nlohmann::json& msg, const char* name) {
  if (!msg.is_object()) return "None";
  auto it = msg.find(name);
  if (it == msg.end() || !it->is_string()) return "None";
  return fmt::format("Some(\"{}\")", it->get<std::string>());
}

// Line breaks to blanks and a length cap, so a line cannot forge log records.
std::string one_line(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < max_chars;) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    n = std::min(n, text.size() - i);
    if (c == '\r' || c == '\n') out.push_back(' ');
    else out.append(text.substr(i, n));
    i += n;
    ++chars;
  }
  return out;
}

class Handler final : public control::ControlHandler {
 public:
  explicit Handler(std::shared_ptr<ViewerHandle> viewer) : v_(std::move(viewer)) {}

  void on_input(nlohmann::json message) override {
    const auto type = message.is_object() && message.contains("type") && message["type"].is_string()
                          ? message["type"].get<std::string>()
                          : std::string();
    if (type == "viewerDiag") {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const std::uint64_t minute = now.count() > 0 ? static_cast<std::uint64_t>(
                                                         std::chrono::duration_cast<std::chrono::seconds>(now).count()) / 60
                                                   : 0;
      if (v_->diag_minute.exchange(minute) != minute) v_->diag_left.store(v_->diag_budget);
      if (v_->diag_left.fetch_sub(1) > 0) {
        auto it = message.find("line");
        const std::string line = it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
        LOG_INFO("[Izleyici] {}", one_line(line, 300));
      }
      return;
    }
    if (type == "keyPress") {
      if (v_->key_log_left.fetch_sub(1) > 0) {
        LOG_INFO("[ViewerEngine] keyPress key={} code={}", debug_member(message, "key"), debug_member(message, "code"));
      }
    }
    if (type == "startScreenShare") return start_screen_share(message);
    // In the order the viewer sent them: the session's queue keeps it.
    if (v_->sessions) {
      if (auto sent = vs::viewer_control::send(*v_->sessions, v_->target, message.dump()); !sent) {
        LOG_WARN("[ViewerEngine] girdi iletilemedi: {}", sent.error());
      }
    }
  }

  void on_codec(std::string codec) override {
    std::optional<std::string> pref;
    if (codec == "jpeg" || codec == "h264" || codec == "h265" || codec == "hevc") pref = codec;
    {
      std::lock_guard lock(v_->choices.preferred_codec->mutex);
      v_->choices.preferred_codec->value = pref;
    }
    send(v_->choices.message(v_->choices.effective_fps()), "codec secimi iletilemedi: ");
  }

  void on_audio(bool muted) override {
    if (!v_->sessions) return;
    if (auto set = vs::viewer_control::set_audio_muted(*v_->sessions, v_->target, muted); !set) {
      LOG_WARN("[ViewerEngine] ses durumu: {}", set.error());
    }
  }

  void on_heartbeat() override {
    if (v_->sessions) (void)vs::viewer_control::heartbeat(*v_->sessions, v_->target, v_->subscriber_id);
  }

  void on_fullscreen(bool on) override { LOG_DEBUG("[ViewerEngine] tam ekran {}: {}", on, v_->target); }
  void on_pin(bool on) override { pref("toolbarPinned", on); }
  void on_hud(bool on) override { pref("statsHud", on); }

  void on_focus(bool on) override {
    v_->focused.store(on);
    LOG_INFO("[ViewerEngine] odak {}: {}", on ? "alindi" : "birakildi", v_->label);
  }

  void on_viewport(std::uint32_t width, std::uint32_t height) override {
    v_->viewport->store((std::uint64_t(width) << 32) | height);
  }

  void on_stats(std::string line) override { LOG_INFO("[LAT-VW] {}: {}", v_->label, one_line(line, 300)); }

  void on_close_session() override {
    if (auto sessions = v_->sessions) {
      boost::asio::post(v_->executor, [sessions, target = v_->target] { vs::viewer_control::close_session(*sessions, target); });
    }
  }

  void on_close() override { close_viewer(v_, "viewer close"); }

 private:
  void send(const std::string& text, std::string_view warning) {
    if (!v_->sessions) return;
    if (auto sent = vs::viewer_control::send(*v_->sessions, v_->target, text); !sent) {
      LOG_WARN("[ViewerEngine] {}{}", warning, sent.error());
    }
  }

  void pref(std::string_view key, bool on) {
    if (auto set = vs::set_pref(key, on); !set) LOG_WARN("[ViewerEngine] tercih yazilamadi: {}", set.error());
  }

  void start_screen_share(const nlohmann::json& m) {
    auto& c = v_->choices;
    if (auto fps = m.find("fps"); fps != m.end() && fps->is_number_unsigned()) {
      const auto capped = static_cast<std::uint8_t>(std::min<std::uint64_t>(fps->get<std::uint64_t>(), 255));
      if (c.requested_fps->exchange(capped) != capped) c.adapted_fps->store(0);
    }
    if (auto low = m.find("lowLatency"); low != m.end() && low->is_boolean()) c.low_latency->store(low->get<bool>());
    if (auto mode = m.find("qualityMode"); mode != m.end() && mode->is_string()) {
      c.quality_mode->store(static_cast<std::uint8_t>(codec::quality_mode_from_wire(mode->get<std::string>())));
    }
    const nlohmann::json* codec_member = nullptr;
    if (auto top = m.find("preferredCodec"); top != m.end()) codec_member = &*top;
    else if (auto caps = m.find("capabilities"); caps != m.end() && caps->is_object()) {
      if (auto inner = caps->find("preferredCodec"); inner != caps->end()) codec_member = &*inner;
    }
    if (codec_member) {
      std::lock_guard lock(c.preferred_codec->mutex);
      c.preferred_codec->value =
          codec_member->is_string() ? std::optional<std::string>(codec_member->get<std::string>()) : std::nullopt;
    }
    send(c.message(c.effective_fps()), "startScreenShare iletilemedi: ");
  }

  std::shared_ptr<ViewerHandle> v_;
};

}  // namespace

std::unique_ptr<control::ControlHandler> make_handler(std::shared_ptr<ViewerHandle> viewer) {
  return std::make_unique<Handler>(std::move(viewer));
}

}  // namespace talvenor::viewer_engine
