// The two ends of one session's tunnel: VpnLink frames and sends, VpnInbox
// decodes what arrives on the "vpn" channel; WireTx is the host's two-lane
// outbound queue.
#pragma once

#include "vpn/devices.h"
#include "vpn/frame.h"
#include "vpn/net_info.h"

#include "talvenor/rt/channel.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace talvenor::webrtc {
class DataChannel;
}

namespace talvenor::vpn::dgram_path {
class DgramPath;
}

namespace talvenor::vpn::link {

using Bytes = std::vector<std::uint8_t>;

// What the link needs of the "vpn" data channel.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::expected<void, std::string> send_binary(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, std::string> close() = 0;
};
std::shared_ptr<Channel> wrap(std::shared_ptr<webrtc::DataChannel> channel);

struct SendError {
  enum class Kind : std::uint8_t { Frame, Channel };
  Kind kind = Kind::Channel;
  frame::FrameError frame;
  std::string text;
  std::string to_string() const;
};

struct Ingest {
  enum class Kind : std::uint8_t {
    Delivered, KeepAlive, Dropped, Invalid, UnexpectedText, NetQuery, NetInfo, BadNetInfo, DeviceQuery, DeviceList,
    BadDeviceList, UnexpectedProbe
  };
  Kind kind = Kind::Delivered;
  frame::FrameError error;                // Invalid
  net_info::Announcement announcement;    // NetInfo
  net_info::DecodeError net_error;        // BadNetInfo
  devices::DeviceList devices;            // DeviceList
  devices::DecodeError device_error;      // BadDeviceList
  std::string debug() const;
};

class VpnInbox {
 public:
  static constexpr std::size_t kQueue = 512;
  static std::pair<std::shared_ptr<VpnInbox>, rt::Receiver<Bytes>> create(std::string label);

  Ingest ingest(std::span<const std::uint8_t> bytes, bool text);
  Ingest deliver_packet(std::span<const std::uint8_t> packet);
  // Ends the consumer's queue (the link is over).
  void close_queue() { tx_.close(); }

  const std::string& label() const { return label_; }
  std::uint64_t delivered() const { return delivered_.load(); }
  std::uint64_t delivered_bytes() const { return delivered_bytes_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }
  std::uint64_t invalid() const { return invalid_.load(); }
  void count_invalid() { invalid_.fetch_add(1); }

  VpnInbox(std::string label, rt::Sender<Bytes> tx) : label_(std::move(label)), tx_(std::move(tx)) {}

 private:
  std::string label_;
  rt::Sender<Bytes> tx_;
  std::atomic<std::uint64_t> delivered_{0}, delivered_bytes_{0}, dropped_{0}, invalid_{0};
};

class VpnLink {
 public:
  VpnLink(std::shared_ptr<Channel> channel, std::shared_ptr<VpnInbox> inbox)
      : channel_(std::move(channel)), inbox_(std::move(inbox)) {}

  boost::asio::awaitable<std::expected<void, SendError>> send_packet(std::span<const std::uint8_t> packet);
  std::expected<void, SendError> send_net_info(std::span<const net_info::SharedNet> nets, bool internet, bool upstream);
  std::expected<void, SendError> send_net_query();
  std::expected<void, SendError> send_device_query();
  std::expected<void, SendError> send_device_list(const devices::DeviceList& list);
  void close();
  bool closed() const { return closed_.load(); }
  void attach_dgram(std::shared_ptr<dgram_path::DgramPath> path);
  bool has_dgram() const;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> dgram_delivery() const;
  // sealed, sealed large, endpoint dropped, opened, opened large
  std::optional<std::array<std::uint64_t, 5>> dgram_diag() const;

  const std::string& label() const { return inbox_->label(); }
  const std::shared_ptr<VpnInbox>& inbox() const { return inbox_; }
  std::uint64_t sent_frames() const { return sent_frames_.load(); }
  std::uint64_t sent_bytes() const { return sent_bytes_.load(); }
  std::uint64_t datagram_frames() const { return datagram_frames_.load(); }

 private:
  std::expected<void, SendError> send_control(std::uint8_t header, std::span<const std::uint8_t> body);
  std::expected<void, SendError> send_channel(std::span<const std::uint8_t> frame);
  std::shared_ptr<dgram_path::DgramPath> path() const;

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<VpnInbox> inbox_;
  std::atomic<std::uint64_t> sent_frames_{0}, sent_bytes_{0}, datagram_frames_{0};
  std::atomic<bool> closed_{false};
  mutable std::shared_mutex path_mutex_;
  std::shared_ptr<dgram_path::DgramPath> path_;
};

// Packets of at most 128 bytes take the small lane, which the consumer reads first.
class WireTx {
 public:
  static constexpr std::size_t kSmall = 128;
  static std::tuple<WireTx, rt::Receiver<Bytes>, rt::Receiver<Bytes>> create(std::size_t capacity);
  // The packet back when the receiving side is gone.
  boost::asio::awaitable<std::expected<void, Bytes>> send(Bytes packet);
  std::expected<void, Bytes> blocking_send(Bytes packet);
  bool closed() const { return small_.is_closed() || bulk_.is_closed(); }
  void close() {
    small_.close();
    bulk_.close();
  }

 private:
  WireTx(rt::Sender<Bytes> small, rt::Sender<Bytes> bulk) : small_(std::move(small)), bulk_(std::move(bulk)) {}
  rt::Sender<Bytes> small_, bulk_;
};

}  // namespace talvenor::vpn::link
