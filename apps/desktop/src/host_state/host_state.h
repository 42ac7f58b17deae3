// The host's power state as everyone connected to it hears of it: awake,
// going to sleep or quitting. Each change gets a new sequence number and is
// published to the subscribers (the signaling connection, viewer sessions
// that understand host-state messages); sleep and exit wait, with a
// deadline, until every subscriber has acknowledged the newest one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "power/power.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/watch.h"

namespace talvenor::host_state {

// The values are part of the protocol's meaning; the wire carries the names.
enum class PowerState : std::uint8_t { awake = 0, sleeping = 1, shutting_down = 2, restarting = 3, quit = 4 };

std::string_view wire_name(PowerState state);
// Exit states are final: no transition leaves them.
bool is_exit_state(PowerState state);

enum class ExitReason : std::uint8_t { quit = 0, shutdown = 1, restart = 2 };

struct Announce {
  std::uint64_t seq = 1;
  PowerState state = PowerState::awake;
  bool operator==(const Announce&) const = default;
};

struct WaitStats {
  std::uint64_t subscribers = 0;
  std::uint64_t acked = 0;     // of them, those at the awaited seq or later
  std::uint64_t unclosed = 0;  // close-before-sleep subscribers left (sleep waits)
  std::uint64_t waited_ms = 0;
  bool operator==(const WaitStats&) const = default;
};

class Core;

// A subscriber's hold on the coordinator; dropping it unsubscribes.
class Subscription {
 public:
  Subscription(std::string name, std::shared_ptr<Core> core, rt::WatchReceiver<Announce> receiver);
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  const std::string& name() const { return name_; }
  // The latest announcement, marked as seen.
  Announce current();
  // Fires (as a select source, or through changed()) on the next announcement
  // not yet seen; quick changes fold into one.
  rt::WatchReceiver<Announce>& changes() { return receiver_; }

 private:
  void release();

  std::string name_;
  std::shared_ptr<Core> core_;
  rt::WatchReceiver<Announce> receiver_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  static std::shared_ptr<Core> create();

  // Renews `name`: its old acknowledgement is forgotten, and the current
  // announcement counts as seen by the new receiver.
  Subscription subscribe_as(const std::string& name, bool close_before_sleep);
  Announce current() const;
  // Raises the name's acknowledgement to `seq`; unknown names are ignored.
  void ack(const std::string& name, std::uint64_t seq);
  // The same for every session of the viewer device.
  void ack_client(std::string_view device_id, std::uint64_t seq);

  Announce on_will_sleep();
  Announce on_did_wake();
  Announce on_activity(bool slept);
  Announce apply_query(power::Awake fully_awake, bool slept);
  Announce on_exit(ExitReason reason);

  // Blocks until every subscriber acknowledged `seq` (and, in sleep mode, no
  // close-before-sleep subscriber remains) or `timeout` passed.
  WaitStats wait(std::uint64_t seq, std::chrono::milliseconds timeout, bool sleep_mode);

 private:
  friend class Subscription;
  Core();
  void unsubscribe(const std::string& name);
  // With the mutex held: publishes a change, or nothing when `to` is the
  // current state.
  void change_locked(PowerState to);
  bool satisfied_locked(std::uint64_t seq, bool sleep_mode) const;
  Announce current_locked() const { return Announce{seq_, state_}; }

  rt::WatchSender<Announce> announcements_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Inner:
  std::uint64_t seq_ = 1;
  PowerState state_ = PowerState::awake;
  std::set<std::string> subscribers_;
  std::set<std::string> close_before_sleep_;
  std::map<std::string, std::uint64_t> acks_;
  bool sleep_pending_ = false;
};

// The process-wide coordinator, created on first use.
const std::shared_ptr<Core>& core();

// "session:" + device id + ":" + a process-wide counter.
std::string session_id(std::string_view device_id);
void ack_client(std::string_view device_id, std::uint64_t seq);
void ack_signaling(std::uint64_t seq);

// Marks the sleep clocks, then announces sleep.
Announce begin_sleep();
WaitStats wait_sleep_until(const Announce& announce, rt::TimePoint deadline);
WaitStats wait_acks_until(const Announce& announce, rt::TimePoint deadline, std::string_view label);
// The work before a system sleep: sleep announced to every subscriber, the
// screen shares stopped with "host_sleep" (none: nothing to stop), then the
// wait for the acknowledgements until 1.5 s after the start.
void on_system_will_sleep(const std::function<void(std::string_view reason)>& stop_streams);
// The user (or remote input) was active just now.
Announce on_activity();
void on_did_wake();
Announce refresh_from_system();

// The host-state message to a viewer, compact JSON.
std::string message_with(const Announce& announce, bool initial);
// The message to the signaling service, with the wake description.
std::string message_for_signaling(const Announce& announce);

}  // namespace talvenor::host_state
