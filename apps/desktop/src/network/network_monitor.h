// The host's network path, watched through rtnetlink: every change of
// availability or of the local IPv4 address reaches the pages, the status,
// the signaling flag and the Wake-on-LAN measurement.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace talvenor::network::network_monitor {

// The path as the system shows it: available when an interface that is up
// and running, and no loopback, carries a default route.
struct Path {
  bool available = false;
  std::string ip;  // "0.0.0.0" when there is none
  bool operator==(const Path&) const = default;
};

enum class Change { none, went_offline, came_online, address_changed };

// What a delivery means after `previous`; an address change from "0.0.0.0"
// to a real address on a path that stays available counts as coming online.
Change classify(const Path& previous, const Path& next);

// What a change sets in motion; any of them may be empty.
struct Reactions {
  std::function<void()> went_offline;
  std::function<void()> came_online;
  std::function<void(const Path&)> changed;  // the "network_changed" event
  std::function<void()> publish_status;
  std::function<void()> refresh_wake;
};

// The reaction to each delivery. The state starts available with no address,
// so the first delivery is always a change.
class Reactor {
 public:
  explicit Reactor(Reactions reactions) : reactions_(std::move(reactions)) {}
  // Returns what the delivery was taken as.
  Change on_path_update(bool available, const std::string& ip);
  bool network_available() const { return available_.load(); }
  std::string last_ip() const;

 private:
  Reactions reactions_;
  std::atomic<bool> available_{true};
  mutable std::mutex ip_mutex_;
  std::string last_ip_;
};

// Reads the path now, in the network namespace of the calling thread.
Path read_path();

// A thread that listens for link, address and route events (in the network
// namespace of the thread that starts it), reads the path after each burst
// and hands it to the reactor; the first reading comes at once. Dropping it
// stops and joins the thread.
class Monitor {
 public:
  // None, with a warning, when the netlink socket cannot be opened.
  static std::unique_ptr<Monitor> start(std::shared_ptr<Reactor> reactor);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  struct Impl;

 private:
  explicit Monitor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::network::network_monitor
