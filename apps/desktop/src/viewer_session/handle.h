// The shared record of one viewer session that everything outside the WebRTC
// session reaches it through: the frame bus, the frame subscribers with their
// heartbeats, the host's reported system and the two teardown timers.
#pragma once

#include "viewer_session/frame_bus.h"

#include "audio/playback.h"

#include "talvenor/rt/task.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::vpn::viewer::client {
class VpnClient;
}

namespace talvenor::viewer_session {

struct SubscriberId {
  std::uint64_t value = 0;
  auto operator<=>(const SubscriberId&) const = default;
};
std::string debug_text(SubscriberId id);  // "SubscriberId(7)"

struct SubscriberMeta {
  std::optional<std::string> window_label;
  std::uint64_t last_heartbeat_ms = 0;
};

class ViewerSessionHandle {
 public:
  // A heartbeat older than this (strictly) removes the subscriber.
  static constexpr std::uint64_t kExpiryMs = 5000;

  // The host's audio starts muted when `audio_muted` is set.
  ViewerSessionHandle(std::string target, std::vector<std::string> kinds, rt::Clock& clock = rt::default_clock(),
                      bool audio_muted = false);
  ~ViewerSessionHandle();
  ViewerSessionHandle(const ViewerSessionHandle&) = delete;
  ViewerSessionHandle& operator=(const ViewerSessionHandle&) = delete;

  const std::string& target() const { return target_; }
  const std::vector<std::string>& kinds() const { return kinds_; }
  FrameBus& frame_bus() { return frame_bus_; }
  audio::playback::AudioPlayback& audio() const { return *audio_; }
  rt::Clock& clock() const { return clock_; }

  std::atomic<std::uint64_t> session_id{0};

  struct Registered {
    SubscriberId id;
    bool first = false;  // the map went from empty to one entry
  };
  // The caller cancels the pending timers when `first` is set.
  Registered add_subscriber(std::optional<std::string> window_label);
  // False for an unknown id.
  bool heartbeat(SubscriberId id);
  // True when the entry existed; `now_empty` tells whether none remains.
  bool remove_subscriber(SubscriberId id, bool& now_empty);
  // Removes the subscribers of `window_label` (labelled ones only).
  std::vector<SubscriberId> remove_window(const std::string& window_label);
  // Every subscriber goes, as when the session is torn down.
  void clear_subscribers();
  // Removes subscribers whose heartbeat is more than kExpiryMs old at `now_ms`.
  std::vector<SubscriberId> expire(std::uint64_t now_ms);
  // Whether the subscriber's entry went because its heartbeat lapsed (not by
  // an unsubscribe or its window's close): its frames keep coming.
  bool lapsed(SubscriberId id) const;
  std::size_t subscriber_count() const;
  std::optional<SubscriberMeta> subscriber(SubscriberId id) const;
  bool watched() const { return watched_.load(); }
  // Set once the session was torn down; holders of the handle stop using it.
  void mark_ended() { ended_.store(true); }
  bool ended() const { return ended_.load(); }
  // Clears `watched` and says whether it was set.
  bool unwatch() { return watched_.exchange(false); }

  // The tunnel client of this session's "vpn" channel, once it started.
  void set_vpn_client(std::shared_ptr<vpn::viewer::client::VpnClient> client);
  std::shared_ptr<vpn::viewer::client::VpnClient> vpn_client() const;

  void set_host_os(std::string os);
  std::optional<std::string> host_os() const;

  // The two pending teardowns; setting one aborts what it replaces.
  void set_grace_teardown(rt::JoinHandle<void> task);
  void set_no_subscriber_teardown(rt::JoinHandle<void> task);
  void cancel_grace_teardown();
  void cancel_no_subscriber_teardown();
  bool grace_pending() const;
  bool no_subscriber_pending() const;

 private:
  std::string target_;
  std::vector<std::string> kinds_;
  rt::Clock& clock_;
  FrameBus frame_bus_;
  std::shared_ptr<audio::playback::AudioPlayback> audio_;
  std::atomic<std::uint64_t> next_subscriber_id_{0};
  std::atomic<bool> watched_{false};
  std::atomic<bool> ended_{false};

  mutable std::mutex subscribers_mutex_;
  std::map<SubscriberId, SubscriberMeta> subscribers_;
  std::vector<SubscriberId> lapsed_;

  mutable std::mutex vpn_mutex_;
  std::shared_ptr<vpn::viewer::client::VpnClient> vpn_client_;

  mutable std::mutex host_os_mutex_;
  std::optional<std::string> host_os_;

  mutable std::mutex timers_mutex_;
  rt::JoinHandle<void> grace_teardown_;
  rt::JoinHandle<void> no_subscriber_teardown_;
};

}  // namespace talvenor::viewer_session
