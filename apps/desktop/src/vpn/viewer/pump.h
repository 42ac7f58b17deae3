// The two threads between the tunnel card and the link: the card reader
// sends what the system routes into the card towards the host, the card
// writer puts what the host sends onto the card; both translate addresses.
// The kill switch: while Blocked the reader discards what it reads.
#pragma once

#include "vpn/viewer/addr_map.h"
#include "vpn/viewer/tun.h"

#include "talvenor/rt/channel.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::vpn::viewer::pump {

using Bytes = std::vector<std::uint8_t>;

enum class PumpState : std::uint8_t { Fresh = 0, Flowing = 1, Blocked = 2, Stopped = 3 };

struct PumpCounters {
  std::atomic<std::uint64_t> to_channel{0}, to_card{0}, dropped{0};
};

// Rewritten whole by the session view, read by both pumps.
struct SharedTable {
  mutable std::shared_mutex mutex;
  addr_map::AddressTable table;
  void replace(addr_map::AddressTable t) {
    std::unique_lock lock(mutex);
    table = std::move(t);
  }
};

class PumpHandle {
 public:
  PumpHandle(std::vector<std::thread> threads, std::shared_ptr<std::atomic<std::uint8_t>> state,
             std::shared_ptr<PumpCounters> counters, bool hold_on_loss)
      : threads_(std::move(threads)), state_(std::move(state)), counters_(std::move(counters)), hold_on_loss_(hold_on_loss) {}
  PumpHandle(PumpHandle&&) = default;
  PumpHandle& operator=(PumpHandle&&) = default;
  ~PumpHandle() { stop(); }

  // Ends both threads (at most about 200 ms once they are not held elsewhere) and joins them.
  void stop();
  PumpState state() const { return static_cast<PumpState>(state_->load()); }
  // The kill switch as the client drives it: Flowing -> Blocked on link loss, back on return.
  void block();
  void unblock();
  const PumpCounters& counters() const { return *counters_; }
  bool hold_on_loss() const { return hold_on_loss_; }

 private:
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<std::uint8_t>> state_;
  std::shared_ptr<PumpCounters> counters_;
  bool hold_on_loss_ = false;
};

PumpHandle spawn(std::string label, std::unique_ptr<tun::TunDevice> reader, std::unique_ptr<tun::TunDevice> writer,
                 std::shared_ptr<SharedTable> table, rt::Sender<Bytes> to_link, rt::Receiver<Bytes> from_link,
                 bool hold_on_loss);
// As above, on a queue that outlives the pumps: the tunnel's inbox, read
// straight by the card writer, and by the next pumps once these have stopped.
PumpHandle spawn(std::string label, std::unique_ptr<tun::TunDevice> reader, std::unique_ptr<tun::TunDevice> writer,
                 std::shared_ptr<SharedTable> table, rt::Sender<Bytes> to_link,
                 std::shared_ptr<rt::Receiver<Bytes>> from_link, bool hold_on_loss);

}  // namespace talvenor::vpn::viewer::pump
