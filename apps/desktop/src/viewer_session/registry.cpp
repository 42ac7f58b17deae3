#include "viewer_session/registry.h"
#include "viewer_session/state_parts.h"

#include "vpn/viewer/client.h"

#include <algorithm>

#include "settings/settings.h"
#include "viewer_session/session.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/timer.h"

#include <boost/asio/post.hpp>

TLOG_TARGET("talvenor_desktop::viewer_session");

namespace talvenor::viewer_session {

std::shared_ptr<ViewerSessions> ViewerSessions::create(rt::Executor executor, rt::Clock& clock, Lifecycle lifecycle) {
  return std::shared_ptr<ViewerSessions>(new ViewerSessions(std::move(executor), clock, lifecycle));
}

ViewerSessions::ViewerSessions(rt::Executor executor, rt::Clock& clock, Lifecycle lifecycle)
    : executor_(std::move(executor)), clock_(clock), lifecycle_(lifecycle) {}

ViewerSessions::~ViewerSessions() {
  reaper_.abort();
  std::map<std::string, Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (auto& [target, entry] : entries) {
    if (entry.session) entry.session->close();
  }
}

std::shared_ptr<ViewerSessionHandle> ViewerSessions::open(const std::string& target, std::vector<std::string> kinds) {
  const bool muted = !settings::load_settings()->audio_play_incoming;
  auto handle = std::make_shared<ViewerSessionHandle>(target, std::move(kinds), clock_, muted);
  std::optional<Entry> replaced;
  {
    // One step: two opens of the same target must not drop an entry unclosed.
    std::lock_guard lock(mutex_);
    auto& slot = entries_[target];
    if (slot.handle) replaced = std::move(slot);
    slot = Entry{handle, nullptr};
  }
  opened_->notify_one();
  // The target's newer session is on its way: the host is not to be told
  // to let go.
  if (replaced) finish_teardown(target, std::move(*replaced), TeardownBy::signaling);
  return handle;
}

std::shared_ptr<ViewerSessionHandle> ViewerSessions::find(const std::string& target) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(target);
  return it == entries_.end() ? nullptr : it->second.handle;
}

std::vector<std::string> ViewerSessions::targets() const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& [target, entry] : entries_) out.push_back(target);
  return out;
}

std::shared_ptr<ViewerSession> ViewerSessions::session(const std::string& target) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(target);
  return it == entries_.end() ? nullptr : it->second.session;
}

bool ViewerSessions::attach(const std::string& target, std::shared_ptr<ViewerSession> session,
                            const ViewerSessionHandle* only) {
  std::shared_ptr<ViewerSession> replaced;
  std::shared_ptr<ViewerSessionHandle> handle;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target);
    if (it == entries_.end() || (only && it->second.handle.get() != only)) {
      close_detached(std::move(session));
      return false;
    }
    replaced = std::exchange(it->second.session, session);
    handle = it->second.handle;
  }
  handle->session_id.store(session->sid());
  if (replaced && replaced != session) close_detached(std::move(replaced));
  // A session opened only for the tunnel has no window to watch it.
  const auto& kinds = handle->kinds();
  const bool tunnel_only = !kinds.empty() && std::find(kinds.begin(), kinds.end(), "general") == kinds.end();
  if (handle->subscriber_count() == 0 && !tunnel_only) arm_no_subscriber_timeout(handle);
  return true;
}

void ViewerSessions::close_detached(std::shared_ptr<ViewerSession> session) {
  // The close may run handlers of the connection; never from under our lock.
  boost::asio::post(executor_, [session = std::move(session)] { session->close(); });
}

void ViewerSessions::teardown(const std::string& target, const ViewerSessionHandle* only, TeardownBy by) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return;
    if (only && it->second.handle.get() != only) return;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  finish_teardown(target, std::move(entry), by);
}

void ViewerSessions::finish_teardown(const std::string& target, Entry entry, TeardownBy by) {
  LOG_INFO("[Viewer] oturum sokuldu: {}", target);
  entry.handle->cancel_grace_teardown();
  entry.handle->cancel_no_subscriber_teardown();
  // Its pumps stop even while someone still holds the handle.
  entry.handle->mark_ended();
  entry.handle->clear_subscribers();
  // A tunnel held by its kill switch ends with the session.
  if (auto client = entry.handle->vpn_client()) {
    entry.handle->set_vpn_client(nullptr);
    client->shutdown();
  }
  if (entry.session) close_detached(std::move(entry.session));
  TeardownHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = teardown_hook_;
  }
  if (hook) hook(target, by);
}

void ViewerSessions::set_command_sender(std::optional<ViewerCommandSender> sender) {
  std::lock_guard lock(mutex_);
  command_sender_ = std::move(sender);
}

std::optional<ViewerCommandSender> ViewerSessions::command_sender() const {
  std::lock_guard lock(mutex_);
  return command_sender_;
}

void ViewerSessions::on_teardown(TeardownHook hook) {
  std::lock_guard lock(mutex_);
  teardown_hook_ = std::move(hook);
}

std::expected<SubscriberId, std::string> ViewerSessions::register_subscriber(const std::string& target,
                                                                             std::optional<std::string> window_label) {
  auto handle = find(target);
  if (!handle) return std::unexpected(std::string("session_not_found"));
  const auto registered = handle->add_subscriber(std::move(window_label));
  if (registered.first) {
    handle->cancel_no_subscriber_teardown();
    handle->cancel_grace_teardown();
  }
  LOG_INFO("[Viewer] subscribe: target={} subscriber_id={} (toplam={})", target, registered.id.value,
           handle->subscriber_count());
  return registered.id;
}

std::expected<void, std::string> ViewerSessions::heartbeat(const std::string& target, SubscriberId id) {
  auto handle = find(target);
  if (!handle) return std::unexpected(std::string("session_not_found"));
  (void)handle->heartbeat(id);
  return {};
}

std::expected<void, std::string> ViewerSessions::unsubscribe(const std::string& target, SubscriberId id) {
  auto handle = find(target);
  if (!handle) return std::unexpected(std::string("session_not_found"));
  bool now_empty = false;
  if (handle->remove_subscriber(id, now_empty) && now_empty) {
    handle->unwatch();
    start_grace_teardown(handle);
  }
  return {};
}

std::vector<SubscriberId> ViewerSessions::window_closed(const std::string& target, const std::string& window_label) {
  auto handle = find(target);
  if (!handle) return {};
  auto removed = handle->remove_window(window_label);
  for (auto id : removed) {
    LOG_INFO("[Viewer] pencere kapandi, subscriber kaldirildi: {} {}", window_label, id.value);
  }
  if (handle->subscriber_count() == 0) {
    handle->unwatch();
    start_grace_teardown(handle);
  }
  return removed;
}

void ViewerSessions::reap() {
  const auto now = now_unix_ms(clock_);
  std::vector<std::shared_ptr<ViewerSessionHandle>> handles;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [target, entry] : entries_) handles.push_back(entry.handle);
  }
  for (const auto& handle : handles) {
    const auto removed = handle->expire(now);
    for (auto id : removed) LOG_INFO("[Viewer] bayat subscriber kaldirildi: {} {}", handle->target(), id.value);
    if (!removed.empty() && handle->subscriber_count() == 0 && handle->unwatch()) start_grace_teardown(handle);
  }
}

void ViewerSessions::start_reaper() {
  std::weak_ptr<ViewerSessions> weak = weak_from_this();
  auto& clock = clock_;
  const auto period = lifecycle_.reaper_period;
  reaper_ = rt::spawn(executor_, [weak, &clock, period, opened = opened_]() -> boost::asio::awaitable<void> {
    for (;;) {
      // Without a session there is no subscriber to expire: no pass until one opens.
      bool none = false;
      {
        auto self = weak.lock();
        if (!self) co_return;
        std::lock_guard lock(self->mutex_);
        none = self->entries_.empty();
      }
      if (none) {
        co_await opened->notified();
        continue;
      }
      co_await rt::sleep_for(period, clock);
      auto self = weak.lock();
      if (!self) co_return;
      self->reap();
    }
  });
}

void ViewerSessions::start_grace_teardown(const std::shared_ptr<ViewerSessionHandle>& handle) {
  std::weak_ptr<ViewerSessions> weak = weak_from_this();
  std::weak_ptr<ViewerSessionHandle> weak_handle = handle;
  auto& clock = clock_;
  const auto delay = lifecycle_.grace;
  handle->set_grace_teardown(rt::spawn(executor_, [weak, weak_handle, &clock, delay]() -> boost::asio::awaitable<void> {
    co_await rt::sleep_for(delay, clock);
    auto self = weak.lock();
    auto h = weak_handle.lock();
    if (!self || !h || h->subscriber_count() != 0) co_return;
    LOG_INFO("[Viewer] izleyici kalmadi, oturum kapatiliyor: {}", h->target());
    self->teardown(h->target(), h.get());
  }));
}

void ViewerSessions::arm_no_subscriber_timeout(const std::shared_ptr<ViewerSessionHandle>& handle) {
  std::weak_ptr<ViewerSessions> weak = weak_from_this();
  std::weak_ptr<ViewerSessionHandle> weak_handle = handle;
  auto& clock = clock_;
  const auto delay = lifecycle_.no_subscriber;
  handle->set_no_subscriber_teardown(
      rt::spawn(executor_, [weak, weak_handle, &clock, delay]() -> boost::asio::awaitable<void> {
        co_await rt::sleep_for(delay, clock);
        auto self = weak.lock();
        auto h = weak_handle.lock();
        if (!self || !h || h->subscriber_count() != 0) co_return;
        LOG_INFO("[Viewer] hic izleyici baglanmadi, oturum kapatiliyor: {}", h->target());
        self->teardown(h->target(), h.get());
      }));
}

void install_sessions(std::shared_ptr<ViewerSessions> sessions) {
  auto parts = state_parts();
  std::shared_ptr<ViewerSessions> old;  // released outside the lock
  std::lock_guard lock(parts->sessions_mutex);
  old = std::exchange(parts->sessions, std::move(sessions));
}

std::shared_ptr<ViewerSessions> installed_sessions() {
  auto parts = state_parts();
  std::lock_guard lock(parts->sessions_mutex);
  return parts->sessions;
}

}  // namespace talvenor::viewer_session
