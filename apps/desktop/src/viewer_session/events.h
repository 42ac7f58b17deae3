// The one viewer event hub: session events fanned out to every registered
// sink, each with its own unbounded queue and delivery thread, so a slow or
// failing window never holds up the tasks that publish.
#pragma once

#include "viewer_session/end_reason.h"
#include "talvenor/rt/thread_set.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::viewer_session {

enum class ViewerEventKind : std::uint8_t {
  Connected = 0,
  Disconnected = 1,
  Control = 2,
  Status = 3,
  Stats = 4,
  DeviceInfo = 5,
  ConnectStatus = 6,
  MobileInputForward = 7,
  SettingsChanged = 8,
};

// "viewer:connected", ..., "settings_changed".
std::string_view event_name(ViewerEventKind kind);

struct ViewerEvent {
  std::optional<std::string> window;  // none: every window
  nlohmann::json payload;
  ViewerEventKind kind = ViewerEventKind::Status;

  static ViewerEvent all(ViewerEventKind kind, nlohmann::json payload) { return {std::nullopt, std::move(payload), kind}; }
  static ViewerEvent to_window(ViewerEventKind kind, std::string_view label, nlohmann::json payload) {
    return {std::string(label), std::move(payload), kind};
  }
};

struct SinkError {
  enum class Kind { Closed, Failed };
  Kind kind = Kind::Failed;
  std::string text;

  static SinkError closed() { return {Kind::Closed, {}}; }
  static SinkError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

class ViewerEventSink {
 public:
  virtual ~ViewerEventSink() = default;
  virtual std::string name() const = 0;
  virtual std::expected<void, SinkError> deliver(const ViewerEvent& event) = 0;
};

class ViewerEventHub {
 public:
  ViewerEventHub();
  ~ViewerEventHub();
  ViewerEventHub(const ViewerEventHub&) = delete;
  ViewerEventHub& operator=(const ViewerEventHub&) = delete;

  void add_sink(std::shared_ptr<ViewerEventSink> sink);
  // Every entry of that name; their threads deliver what is queued, then end.
  void remove_sink(const std::string& name);
  // That one sink, whatever its name (a reopened viewer's sink has the name
  // of the one it replaces).
  void remove_sink(const ViewerEventSink* sink);
  void publish(ViewerEvent event);
  std::size_t sink_count() const;
  // Every sink delivers what is queued and its thread is joined; a sink
  // added later starts afresh. The program's end calls it; the destructor too.
  void close();

  struct Queue;

 private:
  struct Entry {
    std::shared_ptr<Queue> queue;
    std::string name;
    const ViewerEventSink* sink = nullptr;
  };

  std::mutex reasons_mutex_;
  EndReasons reasons_;
  mutable std::mutex sinks_mutex_;
  std::vector<Entry> sinks_;
  std::unique_ptr<rt::ThreadSet> threads_ = std::make_unique<rt::ThreadSet>();  // one delivery thread per sink
};

// The hub of the State in use; without one a fresh hub that keeps no sink.
std::shared_ptr<ViewerEventHub> hub();
// Publishes on hub(); never fails towards the caller.
void publish(ViewerEvent event);

// The viewer window label of a target: "viewer-" and the target id.
std::string window_label(std::string_view target);

}  // namespace talvenor::viewer_session
