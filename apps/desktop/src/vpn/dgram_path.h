// The datagram path: tunnel packets as sealed datagrams straight on the ICE
// transport beside the "vpn" channel, with NACK-driven resends.
#pragma once

#include "vpn/dgram.h"
#include "vpn/frame.h"
#include "vpn/link.h"

#include "talvenor/rt/clock.h"
#include "talvenor/rt/task.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::webrtc {
class PeerConnection;
}

namespace talvenor::vpn::dgram_path {

using Bytes = std::vector<std::uint8_t>;

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual std::expected<void, std::string> send(std::span<const std::uint8_t> datagram) = 0;
  struct RecvFail {
    bool cancelled = false;  // the wait was cut short, the endpoint still works
    std::string text;
  };
  virtual boost::asio::awaitable<std::expected<Bytes, RecvFail>> receive() = 0;
  // A datagram already queued, without waiting.
  virtual std::optional<Bytes> try_receive() { return std::nullopt; }
  // Hands every later datagram to `handler` on the transport's own thread as
  // it arrives; receive() then ends only at close. False: not offered, the
  // datagrams keep coming through receive().
  virtual bool set_receiver(std::function<void(std::span<const std::uint8_t>)> /*handler*/) { return false; }
  virtual void close() = 0;
  virtual std::uint64_t dropped() const = 0;
};

// What the path needs of the peer connection.
class Transport {
 public:
  virtual ~Transport() = default;
  // The DTLS keying material; an error before the handshake is done.
  virtual std::expected<Bytes, std::string> export_material(std::string_view label, std::size_t length) = 0;
  // None: the ICE transport is not ready.
  virtual std::expected<std::shared_ptr<Endpoint>, std::string> open_endpoint(std::uint8_t first_byte) = 0;
  // True once per DTLS connection: the keys carry no context, so a second
  // path on the same connection would repeat the first one's nonces.
  virtual bool claim() = 0;
};
std::shared_ptr<Transport> wrap(const std::shared_ptr<webrtc::PeerConnection>& pc);

struct Timing {
  int key_attempts = 10;
  std::chrono::milliseconds key_wait{300};
  int probes = 4;
  std::chrono::milliseconds probe_wait{1500};
  std::chrono::milliseconds retry_after{150};
  std::chrono::seconds liveness{30};
};

class ResendRing {
 public:
  static constexpr std::size_t kEntries = 2048, kBytes = 4 * 1024 * 1024;
  void push(std::uint64_t counter, std::shared_ptr<const Bytes> datagram, std::size_t length);
  std::shared_ptr<const Bytes> find(std::uint64_t counter) const;
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::uint64_t counter;
    std::shared_ptr<const Bytes> datagram;
    std::size_t length;
  };
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
};

class NackRetryQueue {
 public:
  static constexpr std::size_t kEntries = 512;
  // False when full.
  bool push(std::uint64_t counter, rt::TimePoint deadline);
  // Pops every entry due by `now`; keeps those the opener still misses.
  std::vector<std::uint64_t> due(rt::TimePoint now, const dgram::Opener& opener);
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<std::pair<std::uint64_t, rt::TimePoint>> entries_;
};

std::vector<frame::NackRange> compress_ranges(std::span<const std::uint64_t> counters);

class DgramPath {
 public:
  DgramPath(std::string label, dgram::DgramKeys keys, std::shared_ptr<Endpoint> endpoint)
      : label_(std::move(label)), keys_(std::move(keys)), endpoint_(std::move(endpoint)) {}

  std::expected<void, link::SendError> send_frame(std::span<const std::uint8_t> frame);
  void close() { endpoint_->close(); }

  const dgram::Sealer& sealer() const { return *keys_.sealer; }
  const dgram::Opener& opener() const { return *keys_.opener; }
  std::uint64_t endpoint_dropped() const { return endpoint_->dropped(); }
  std::uint64_t bad_datagrams() const { return bad_.load(); }
  std::uint64_t requested() const { return requested_.load(); }
  std::uint64_t requests() const { return requests_.load(); }
  std::uint64_t resent() const { return resent_.load(); }
  const std::string& label() const { return label_; }

  // The read loop; ends when the endpoint fails or a liveness tick finds the link gone.
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<DgramPath> self, std::shared_ptr<link::VpnInbox> inbox,
                                                std::weak_ptr<link::VpnLink> link, Timing timing, rt::Clock* clock);

  std::atomic<std::uint64_t> token{0};
  std::atomic<bool> answered{false};

 private:
  // One received datagram, from whichever thread delivers it.
  void take(std::span<const std::uint8_t> datagram, link::VpnInbox& inbox, rt::TimePoint now, rt::Duration retry_after);
  void on_packet(rt::TimePoint now, rt::Duration retry_after);
  void on_nack(const std::vector<frame::NackRange>& ranges);
  std::uint64_t bad();

  std::string label_;
  dgram::DgramKeys keys_;
  std::shared_ptr<Endpoint> endpoint_;
  std::atomic<std::uint64_t> bad_{0}, requested_{0}, requests_{0}, resent_{0};
  mutable std::mutex ring_mutex_;
  ResendRing ring_;
  std::mutex retry_mutex_;
  NackRetryQueue retry_;
  std::mutex take_mutex_;        // a datagram at a time: the queue's and the transport thread's
  std::uint64_t scan_mark_ = 0;  // under take_mutex_
};

// Starts the path task; it ends by itself.
void spawn(rt::Executor executor, std::string label, std::shared_ptr<Transport> transport, bool client,
           const std::shared_ptr<link::VpnLink>& link, Timing timing = {}, rt::Clock* clock = nullptr);

}  // namespace talvenor::vpn::dgram_path
