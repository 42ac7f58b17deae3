// The viewer rendezvous service: a Unix socket in the abstract namespace,
// named per viewer, through which the viewer program collects the
// descriptors of the shared frame ring. Only the viewer program itself (same
// user, the pid it was started with) is answered.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace talvenor::viewer_engine {

inline constexpr std::string_view kBundleId = "app.talvenor.desktop";

// One surface as the rendezvous describes it to the viewer program.
struct SlotRecord {
  std::uint64_t id = 0;
  std::uint32_t width = 0, height = 0, stride = 0;
};

// <bundle id>.viewer.<pid>.<target>.<n>, n from a process-wide counter.
std::string service_name(std::string_view target);

class RendezvousServer {
 public:
  // `allowed_pid`: the only process answered (none: any process of this user).
  static std::expected<std::shared_ptr<RendezvousServer>, std::string> start(std::string name,
                                                                            std::optional<pid_t> allowed_pid);
  ~RendezvousServer();
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  const std::string& name() const { return name_; }
  // Replaces what is handed out; the descriptors are duplicated.
  void set_ports(const std::vector<SlotRecord>& records, const std::vector<int>& fds);
  // How many replies were sent (for tests and logs).
  std::uint64_t replies() const;

  struct State;

 private:
  RendezvousServer() = default;
  std::string name_;
  std::shared_ptr<State> state_;
  std::jthread thread_;  // serves until the destructor wakes it
};

}  // namespace talvenor::viewer_engine
