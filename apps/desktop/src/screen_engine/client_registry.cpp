#include "screen_engine/client_registry.h"

#include "codec/descriptor.h"
#include "talvenor/log/log.h"

#include <algorithm>

TLOG_TARGET("talvenor_desktop::screen_engine");

namespace talvenor::screen_engine {

bool ClientRegistry::empty() const {
  std::lock_guard lock(mutex_);
  return clients_.empty();
}

std::size_t ClientRegistry::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

bool ClientRegistry::contains(std::string_view client_id) const {
  std::lock_guard lock(mutex_);
  return clients_.contains(std::string(client_id));
}

bool ClientRegistry::has_cursor_subscriber() const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(clients_, [](const auto& e) { return e.second.caps.cursor_position; });
}

bool ClientRegistry::wait_for_client(std::stop_token stop, bool cursor_subscriber) const {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, stop, [&] {
    if (!cursor_subscriber) return !clients_.empty();
    return std::ranges::any_of(clients_, [](const auto& e) { return e.second.caps.cursor_position; });
  });
}

std::optional<EngineClient> ClientRegistry::find(std::string_view client_id) const {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(std::string(client_id));
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

std::optional<groups::GroupKey> ClientRegistry::group_of(std::string_view client_id) const {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(std::string(client_id));
  return it == clients_.end() ? std::nullopt : it->second.group;
}

std::vector<GroupedSink> ClientRegistry::grouped_sinks(bool take_drops) {
  std::vector<GroupedSink> out;
  std::lock_guard lock(mutex_);
  for (auto& [id, c] : clients_) {
    out.push_back({c.group, c.sink, take_drops ? c.injected_drops : 0});
    if (take_drops) c.injected_drops = 0;
  }
  return out;
}

ClientRegistry::DeadSinks ClientRegistry::send_frames(Frames frames) {
  struct Delivery {
    std::string id;
    std::shared_ptr<transport::FrameSink> sink;
    std::size_t frame;
  };
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : clients_) {
      if (!c.group) continue;
      const auto it = std::ranges::find_if(frames, [&](const auto& f) { return f.first == *c.group; });
      if (it == frames.end()) continue;
      const auto& descriptor = c.sink->descriptor();
      if (!descriptor.accepts_output_from(c.group->family)) {
        LOG_WARN("broadcast skip: client={} sink={} grup codec={}", id, descriptor.wire_name(),
                 codec::wire_name(c.group->family));
        continue;
      }
      deliveries.push_back({id, c.sink, static_cast<std::size_t>(it - frames.begin())});
    }
  }
  std::vector<transport::SharedFrame> shared(frames.size());
  for (const auto& d : deliveries) {
    if (!shared[d.frame]) shared[d.frame] = std::make_shared<const encoder::EncodedFrame>(std::move(frames[d.frame].second));
  }
  DeadSinks dead;
  for (const auto& d : deliveries) {
    if (!d.sink->send_shared(shared[d.frame])) dead.emplace_back(d.id, d.sink);
  }
  return dead;
}

void ClientRegistry::deliver(const std::vector<Outgoing>& outgoing) {
  for (const auto& o : outgoing) o.sink->send_message(o.text);
}

void ClientRegistry::send_all(std::string_view text) {
  std::vector<Outgoing> outgoing;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : clients_) outgoing.push_back({c.sink, std::string(text)});
  }
  deliver(outgoing);
}

void ClientRegistry::send_to_cursor_subscribers(std::string_view text) {
  std::vector<Outgoing> outgoing;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : clients_) {
      if (c.caps.cursor_position) outgoing.push_back({c.sink, std::string(text)});
    }
  }
  deliver(outgoing);
}

void ClientRegistry::send_by_id(std::vector<std::pair<std::string, std::string>> texts) {
  std::vector<Outgoing> outgoing;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, text] : texts) {
      if (const auto it = clients_.find(id); it != clients_.end()) outgoing.push_back({it->second.sink, std::move(text)});
    }
  }
  deliver(outgoing);
}

void ClientRegistry::set_cursor_shape_message(std::string text) {
  std::lock_guard lock(cursor_shape_mutex_);
  cursor_shape_ = std::move(text);
}

std::optional<std::string> ClientRegistry::cursor_shape_message() const {
  std::lock_guard lock(cursor_shape_mutex_);
  return cursor_shape_;
}

}  // namespace talvenor::screen_engine
