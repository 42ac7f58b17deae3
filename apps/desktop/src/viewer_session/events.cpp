#include "viewer_session/events.h"

#include "viewer_session/state_parts.h"

#include "talvenor/log/log.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

namespace talvenor::viewer_session {

TLOG_TARGET("talvenor_desktop::viewer_events");

std::string_view event_name(ViewerEventKind kind) {
  switch (kind) {
    case ViewerEventKind::Connected: return "viewer:connected";
    case ViewerEventKind::Disconnected: return "viewer:disconnected";
    case ViewerEventKind::Control: return "viewer:control";
    case ViewerEventKind::Status: return "viewer:status";
    case ViewerEventKind::Stats: return "viewer:stats";
    case ViewerEventKind::DeviceInfo: return "viewer:deviceInfo";
    case ViewerEventKind::ConnectStatus: return "signaling:connectStatus";
    case ViewerEventKind::MobileInputForward: return "mobile_input_forward";
    case ViewerEventKind::SettingsChanged: break;
  }
  return "settings_changed";
}

std::string window_label(std::string_view target) { return "viewer-" + std::string(target); }

// One sink's queue: the hub holds the sending side, the delivery thread the
// receiving side; either may go first.
struct ViewerEventHub::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<const ViewerEvent>> events;
  bool sender_gone = false;
  bool receiver_gone = false;

  bool push(std::shared_ptr<const ViewerEvent> event) {
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return false;
      events.push_back(std::move(event));
    }
    ready.notify_one();
    return true;
  }
  void close_sender() {
    {
      std::lock_guard lock(mutex);
      sender_gone = true;
    }
    ready.notify_one();
  }
  // None once the queue is drained and the sender has gone.
  std::shared_ptr<const ViewerEvent> pop() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !events.empty() || sender_gone; });
    if (events.empty()) return nullptr;
    auto event = std::move(events.front());
    events.pop_front();
    return event;
  }
  void close_receiver() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
    events.clear();
  }
};

namespace {

void deliver_loop(std::shared_ptr<ViewerEventHub::Queue> queue, std::shared_ptr<ViewerEventSink> sink, std::string name) {
  while (auto event = queue->pop()) {
    const auto event_text = event_name(event->kind);
    std::expected<void, SinkError> result;
    bool threw = false;
    try {
      result = sink->deliver(*event);
    } catch (...) {
      threw = true;
    }
    if (threw) {
      LOG_ERROR("[ViewerEvents] alici panikledi ({}), olay atlandi: {}", name, event_text);
      continue;
    }
    if (result) continue;
    if (result.error().kind == SinkError::Kind::Closed) {
      LOG_INFO("[ViewerEvents] alici kapandi: {}", name);
      break;
    }
    LOG_WARN("[ViewerEvents] {} iletilemedi ({}): {}", event_text, name, result.error().text);
  }
  queue->close_receiver();
}

}  // namespace

ViewerEventHub::ViewerEventHub() = default;

ViewerEventHub::~ViewerEventHub() { close(); }

void ViewerEventHub::close() {
  std::vector<Entry> removed;
  std::unique_ptr<rt::ThreadSet> threads;
  {
    // Under the lock that add_sink holds: every sink of the old set is taken here.
    std::lock_guard lock(sinks_mutex_);
    removed = std::exchange(sinks_, {});
    threads = std::exchange(threads_, std::make_unique<rt::ThreadSet>());
  }
  for (auto& entry : removed) entry.queue->close_sender();
  threads->join();
}

void ViewerEventHub::add_sink(std::shared_ptr<ViewerEventSink> sink) {
  auto name = sink->name();
  const ViewerEventSink* identity = sink.get();
  auto queue = std::make_shared<Queue>();
  std::lock_guard lock(sinks_mutex_);
  try {
    if (!threads_->spawn("viewer-sink-" + name, [queue, sink = std::move(sink), name]() mutable {
          deliver_loop(std::move(queue), std::move(sink), std::move(name));
        })) {
      return;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("[ViewerEvents] alici thread'i baslatilamadi: {}", e.what());
    return;
  }
  sinks_.push_back(Entry{std::move(queue), std::move(name), identity});
}

void ViewerEventHub::remove_sink(const std::string& name) {
  std::vector<Entry> removed;
  {
    std::lock_guard lock(sinks_mutex_);
    for (auto it = sinks_.begin(); it != sinks_.end();) {
      if (it->name == name) {
        removed.push_back(std::move(*it));
        it = sinks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : removed) entry.queue->close_sender();
}

void ViewerEventHub::remove_sink(const ViewerEventSink* sink) {
  std::shared_ptr<Queue> removed;
  {
    std::lock_guard lock(sinks_mutex_);
    auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const Entry& e) { return e.sink == sink; });
    if (it == sinks_.end()) return;
    removed = std::move(it->queue);
    sinks_.erase(it);
  }
  removed->close_sender();
}

void ViewerEventHub::publish(ViewerEvent event) {
  {
    std::lock_guard lock(reasons_mutex_);
    reasons_.apply(event);
  }
  auto shared = std::make_shared<const ViewerEvent>(std::move(event));
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(sinks_mutex_);
    for (auto it = sinks_.begin(); it != sinks_.end();) {
      if (it->queue->push(shared)) {
        ++it;
      } else {
        dropped.push_back(std::move(it->name));
        it = sinks_.erase(it);
      }
    }
  }
  for (const auto& name : dropped) LOG_INFO("[ViewerEvents] alici listeden dusuruldu: {}", name);
}

std::size_t ViewerEventHub::sink_count() const {
  std::lock_guard lock(sinks_mutex_);
  return sinks_.size();
}

std::shared_ptr<ViewerEventHub> hub() {
  auto parts = state_parts();
  return std::shared_ptr<ViewerEventHub>(parts, &parts->hub);
}

void publish(ViewerEvent event) { state_parts()->hub.publish(std::move(event)); }

}  // namespace talvenor::viewer_session
