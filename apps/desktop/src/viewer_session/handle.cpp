#include "viewer_session/handle.h"

#include <algorithm>

#include <fmt/format.h>

namespace talvenor::viewer_session {

std::string debug_text(SubscriberId id) { return fmt::format("SubscriberId({})", id.value); }

ViewerSessionHandle::ViewerSessionHandle(std::string target, std::vector<std::string> kinds, rt::Clock& clock,
                                         bool audio_muted)
    : target_(std::move(target)),
      kinds_(std::move(kinds)),
      clock_(clock),
      audio_(audio::playback::AudioPlayback::create(audio_muted)) {}

ViewerSessionHandle::~ViewerSessionHandle() {
  // The playback thread ends and closes its output stream.
  audio_->release();
  cancel_grace_teardown();
  cancel_no_subscriber_teardown();
}

ViewerSessionHandle::Registered ViewerSessionHandle::add_subscriber(std::optional<std::string> window_label) {
  const SubscriberId id{next_subscriber_id_.fetch_add(1)};
  bool first = false;
  {
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.emplace(id, SubscriberMeta{std::move(window_label), now_unix_ms(clock_)});
    first = subscribers_.size() == 1;
  }
  if (first) watched_.store(true);
  return {id, first};
}

bool ViewerSessionHandle::heartbeat(SubscriberId id) {
  const auto now = now_unix_ms(clock_);
  std::lock_guard lock(subscribers_mutex_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return false;
  it->second.last_heartbeat_ms = now;
  return true;
}

bool ViewerSessionHandle::remove_subscriber(SubscriberId id, bool& now_empty) {
  std::lock_guard lock(subscribers_mutex_);
  const bool existed = subscribers_.erase(id) > 0;
  now_empty = subscribers_.empty();
  return existed;
}

std::vector<SubscriberId> ViewerSessionHandle::remove_window(const std::string& window_label) {
  std::vector<SubscriberId> removed;
  std::lock_guard lock(subscribers_mutex_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (it->second.window_label && *it->second.window_label == window_label) {
      removed.push_back(it->first);
      it = subscribers_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void ViewerSessionHandle::clear_subscribers() {
  {
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.clear();
    lapsed_.clear();
  }
  watched_.store(false);
}

bool ViewerSessionHandle::lapsed(SubscriberId id) const {
  std::lock_guard lock(subscribers_mutex_);
  return std::find(lapsed_.begin(), lapsed_.end(), id) != lapsed_.end();
}

std::vector<SubscriberId> ViewerSessionHandle::expire(std::uint64_t now_ms) {
  std::vector<SubscriberId> removed;
  std::lock_guard lock(subscribers_mutex_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    const auto age = now_ms > it->second.last_heartbeat_ms ? now_ms - it->second.last_heartbeat_ms : 0;
    if (age > kExpiryMs) {
      removed.push_back(it->first);
      lapsed_.push_back(it->first);
      it = subscribers_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

std::size_t ViewerSessionHandle::subscriber_count() const {
  std::lock_guard lock(subscribers_mutex_);
  return subscribers_.size();
}

std::optional<SubscriberMeta> ViewerSessionHandle::subscriber(SubscriberId id) const {
  std::lock_guard lock(subscribers_mutex_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return std::nullopt;
  return it->second;
}

void ViewerSessionHandle::set_host_os(std::string os) {
  std::lock_guard lock(host_os_mutex_);
  host_os_ = std::move(os);
}

std::optional<std::string> ViewerSessionHandle::host_os() const {
  std::lock_guard lock(host_os_mutex_);
  return host_os_;
}

namespace {
void replace(std::mutex& mutex, rt::JoinHandle<void>& slot, rt::JoinHandle<void> task) {
  rt::JoinHandle<void> old;
  {
    std::lock_guard lock(mutex);
    old = std::exchange(slot, std::move(task));
  }
  old.abort();
}
bool pending(std::mutex& mutex, const rt::JoinHandle<void>& slot) {
  std::lock_guard lock(mutex);
  return slot.valid() && !slot.is_finished();
}
}  // namespace

void ViewerSessionHandle::set_grace_teardown(rt::JoinHandle<void> task) {
  replace(timers_mutex_, grace_teardown_, std::move(task));
}
void ViewerSessionHandle::set_no_subscriber_teardown(rt::JoinHandle<void> task) {
  replace(timers_mutex_, no_subscriber_teardown_, std::move(task));
}
void ViewerSessionHandle::cancel_grace_teardown() { replace(timers_mutex_, grace_teardown_, {}); }
void ViewerSessionHandle::cancel_no_subscriber_teardown() { replace(timers_mutex_, no_subscriber_teardown_, {}); }
bool ViewerSessionHandle::grace_pending() const { return pending(timers_mutex_, grace_teardown_); }
bool ViewerSessionHandle::no_subscriber_pending() const { return pending(timers_mutex_, no_subscriber_teardown_); }

void ViewerSessionHandle::set_vpn_client(std::shared_ptr<vpn::viewer::client::VpnClient> client) {
  std::lock_guard lock(vpn_mutex_);
  vpn_client_ = std::move(client);
}

std::shared_ptr<vpn::viewer::client::VpnClient> ViewerSessionHandle::vpn_client() const {
  std::lock_guard lock(vpn_mutex_);
  return vpn_client_;
}

}  // namespace talvenor::viewer_session
