// The event sink of one native viewer: the viewer events of its window and
// target written as "event" lines, the host's codec reports noted for the
// decoder, and the stream request re-sent after the session (re)connects.
#pragma once

#include "viewer_engine/control.h"
#include "viewer_engine/pipeline.h"

#include "viewer_session/events.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace talvenor::viewer_engine {

class SocketSink final : public viewer_session::ViewerEventSink {
 public:
  // `dead` is set when a write fails; `on_dead` then runs once, so the
  // viewer's close does its work (the closing flag itself stays the close's).
  SocketSink(std::string label, std::string target, std::shared_ptr<control::ControlWriter> writer,
             std::shared_ptr<std::atomic<bool>> closing, std::shared_ptr<pipeline::HostCodecCell> host_codec,
             std::function<void()> on_connected, std::function<void()> on_dead = {});

  std::string name() const override { return name_; }
  std::expected<void, viewer_session::SinkError> deliver(const viewer_session::ViewerEvent& event) override;

 private:
  std::string name_, label_, target_;
  std::shared_ptr<control::ControlWriter> writer_;
  std::shared_ptr<std::atomic<bool>> closing_;
  std::shared_ptr<pipeline::HostCodecCell> host_codec_;
  std::function<void()> on_connected_;
  std::function<void()> on_dead_;
  std::atomic<bool> dead_{false};
};

}  // namespace talvenor::viewer_engine
