// The host's text messages on "control" and the viewer's messages to it.
#include "viewer_session/events.h"
#include "viewer_session/host_messages.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"

#include "identity/recent_connections.h"

#include "talvenor/log/log.h"

#include <array>

TLOG_TARGET("talvenor_desktop::viewer_session");

namespace talvenor::viewer_session {

namespace {

constexpr std::array<std::string_view, 12> kControlTypes = {
    "hello",           "cursorShape",     "codecChanged",       "encoderStats",          "monitorSelected",
    "displaysChanged", "screenShareStarted", "screenShareStopped", "encodeGroupChanged", "accurateColorsChanged",
    "availableCodecsUpdate", "showHostCursorChanged"};

// Shared by every session of the process.
std::atomic<int> g_pong_failure_budget{3};

std::string field_text(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  return it == message.end() ? std::string("yok") : it->dump();
}

std::optional<std::string> text_field(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void ViewerSession::record_outgoing(const nlohmann::json& message) {
  auto hint = recent_hint();
  if (hint && hint->empty()) hint.reset();
  identity::recent_connections::upsert(target_, text_field(message, "deviceName").value_or(target_),
                                       text_field(message, "deviceType").value_or("desktop"), text_field(message, "os"),
                                       hint, true, identity::recent_connections::Direction::Outgoing);
  identity::recent_connections::emit_changed();
}

bool routes_to_control(std::string_view type) {
  for (auto t : kControlTypes) {
    if (t == type) return true;
  }
  return false;
}

void ViewerSession::handle_dc_text(const std::shared_ptr<webrtc::DataChannel>& channel, std::string_view text) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded()) return;
  std::string type;
  if (message.is_object()) {
    if (auto it = message.find("type"); it != message.end() && it->is_string()) type = it->get<std::string>();
  }
  auto sessions = sessions_.lock();
  auto handle = [&] { return sessions ? sessions->find(target_) : nullptr; };

  // The host's owner decides the clipboard's own-devices gate.
  if (type == "hello") clipboard::viewer::on_host_message(message, target_, *clipboard_link_);
  if (routes_to_control(type)) {
    if (auto os = message.find("os"); os != message.end() && os->is_string()) {
      if (auto h = handle()) h->set_host_os(os->get<std::string>());
    }
    if (type == "displaysChanged" || type == "screenShareStarted") {
      LOG_INFO("[ViewerSession] {} alindi ({}): activeDisplay={}", type, target_, field_text(message, "activeDisplay"));
    }
    if (type == "screenShareStarted") record_outgoing(message);
    if (type == "encoderStats") {
      if (auto h = handle()) message["audioBufferMs"] = h->audio().stats().buffered_ms;
    }
    publish(ViewerEvent::to_window(ViewerEventKind::Control, label_, std::move(message)));
    return;
  }
  if (type == "ping") {
    auto ts = message.find("ts");
    if (ts == message.end()) return;
    nlohmann::ordered_json pong{{"type", "pong"}, {"ts", *ts}, {"vts", now_unix_ms(clock_)}};
    if (auto sent = channel->send(pong.dump()); !sent) {
      if (g_pong_failure_budget.fetch_sub(1) > 0) {
        LOG_WARN("[ViewerSession] pong gonderilemedi: {}", sent.error().to_string());
      }
    }
    return;
  }
  if (type == "hostState") {
    auto seq = message.find("seq");
    if (seq != message.end() && (seq->is_number_unsigned() || (seq->is_number_integer() && seq->get<std::int64_t>() >= 0))) {
      nlohmann::ordered_json ack{{"type", "hostStateAck"}, {"seq", seq->get<std::uint64_t>()}};
      if (auto sent = channel->send(ack.dump()); !sent) {
        LOG_WARN("[ViewerSession] hostStateAck gonderilemedi: {}", sent.error().to_string());
      }
    }
    LOG_INFO("[ViewerSession] host durumu ({}): {}", target_, field_text(message, "state"));
    publish(ViewerEvent::to_window(ViewerEventKind::Control, label_, std::move(message)));
    return;
  }
  if (type == "clipboardChanged" || type == "clipboardContent" || type == "clipboardError") {
    // The viewer's clipboard exchange takes these; they never reach a window.
    if (auto request = clipboard::viewer::on_host_message(message, target_, *clipboard_link_)) {
      if (auto sent = channel->send(*request); !sent) {
        LOG_WARN("[ViewerSession] pano istegi gonderilemedi: {}", sent.error().to_string());
      }
    }
    return;
  }
  publish(ViewerEvent::to_window(ViewerEventKind::Status, label_, std::move(message)));
}

std::expected<void, std::string> ViewerSession::send_input(std::string_view text) {
  std::lock_guard lock(control_mutex_);
  if (!control_) {
    LOG_WARN("[ViewerSession] send_input: control DC henuz yok ({})", target_);
    return std::unexpected(std::string("DataChannel henuz acilmadi"));
  }
  if (auto sent = control_->send(text); !sent) {
    LOG_WARN("[ViewerSession] send_input gonderim hatasi ({}): {}", target_, sent.error().to_string());
    return std::unexpected(sent.error().to_string());
  }
  if (!first_sent_.exchange(true)) LOG_INFO("[ViewerSession] ilk girdi/kontrol mesaji gonderildi ({})", target_);
  const auto n = sent_count_.fetch_add(1) + 1;
  if (n % 300 == 0) LOG_INFO("[ViewerSession] girdi/kontrol gonderimi surdu: {} mesaj ({})", n, target_);
  return {};
}

}  // namespace talvenor::viewer_session
