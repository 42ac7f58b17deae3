#include "viewer_engine/sink.h"

#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_desktop::viewer_engine::sink");

namespace talvenor::viewer_engine {

namespace vs = talvenor::viewer_session;

SocketSink::SocketSink(std::string label, std::string target, std::shared_ptr<control::ControlWriter> writer,
                       std::shared_ptr<std::atomic<bool>> closing, std::shared_ptr<pipeline::HostCodecCell> host_codec,
                       std::function<void()> on_connected, std::function<void()> on_dead)
    : name_("socket:" + label),
      label_(std::move(label)),
      target_(std::move(target)),
      writer_(std::move(writer)),
      closing_(std::move(closing)),
      host_codec_(std::move(host_codec)),
      on_connected_(std::move(on_connected)),
      on_dead_(std::move(on_dead)) {}

std::expected<void, vs::SinkError> SocketSink::deliver(const vs::ViewerEvent& event) {
  if (closing_->load() || dead_.load()) return std::unexpected(vs::SinkError::closed());
  if (event.window) {
    if (*event.window != label_) return {};
  } else if (event.payload.is_object()) {
    auto it = event.payload.find("targetId");
    if (it != event.payload.end() && it->is_string() && it->get<std::string>() != target_) return {};
  }
  if (event.kind == vs::ViewerEventKind::Control && event.payload.is_object()) {
    auto type = event.payload.find("type");
    auto codec_it = event.payload.find("codec");
    if (type != event.payload.end() && type->is_string() && codec_it != event.payload.end() && codec_it->is_string() &&
        (*type == "codecChanged" || *type == "screenShareStarted")) {
      if (auto family = codec::family_from_wire(codec_it->get<std::string>())) {
        std::lock_guard lock(host_codec_->mutex);
        if (host_codec_->value != family) {
          LOG_INFO("[ViewerEngine] host codec bildirdi: {} ({})", codec::wire_name(*family), label_);
          host_codec_->value = family;
        }
      }
    }
  }
  auto sent = writer_->send(protocol::h2v::Event{std::string(vs::event_name(event.kind)), event.payload});
  if (!sent) {
    LOG_INFO("[ViewerEngine] soket alicisi kapandi ({}): {}", label_, sent.error());
    if (!dead_.exchange(true) && on_dead_) on_dead_();
    return std::unexpected(vs::SinkError::closed());
  }
  if (event.kind == vs::ViewerEventKind::Connected && on_connected_) on_connected_();
  return {};
}

}  // namespace talvenor::viewer_engine
