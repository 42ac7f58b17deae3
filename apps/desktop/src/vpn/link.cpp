#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/link.h"

#include "vpn/dgram_path.h"

#include "talvenor/log/log.h"

#include <talvenor/webrtc/data_channel.h>

#include <fmt/format.h>

TLOG_TARGET("talvenor_desktop::vpn::link");

namespace talvenor::vpn::link {
namespace {

// Frames of 1376 bytes or more stay on the channel, so a datagram fits 1400 bytes.
constexpr std::size_t kDgramFrameLimit = 1376;

class DataChannelAdapter final : public Channel {
 public:
  explicit DataChannelAdapter(std::shared_ptr<webrtc::DataChannel> channel) : channel_(std::move(channel)) {}
  std::expected<void, std::string> send_binary(std::span<const std::uint8_t> bytes) override {
    auto sent = channel_->send(bytes, true);
    if (!sent) return std::unexpected(sent.error().to_string());
    return {};
  }
  std::expected<void, std::string> close() override {
    channel_->close();
    return {};
  }

 private:
  std::shared_ptr<webrtc::DataChannel> channel_;
};

SendError frame_error(frame::FrameError::Kind kind, std::size_t value = 0) {
  return SendError{SendError::Kind::Frame, frame::FrameError{kind, value}, {}};
}

Ingest of(Ingest::Kind kind) {
  Ingest i;
  i.kind = kind;
  return i;
}

SendError channel_error(std::string text) { return SendError{SendError::Kind::Channel, {}, std::move(text)}; }

}  // namespace

std::shared_ptr<Channel> wrap(std::shared_ptr<webrtc::DataChannel> channel) {
  return std::make_shared<DataChannelAdapter>(std::move(channel));
}

std::string SendError::to_string() const {
  if (kind == Kind::Frame) return fmt::format("cerceveleme hatasi: {}", frame.to_string());
  return fmt::format("kanal gonderim hatasi: {}", text);
}

std::string Ingest::debug() const {
  switch (kind) {
    case Kind::Delivered: return "Delivered";
    case Kind::KeepAlive: return "KeepAlive";
    case Kind::Dropped: return "Dropped";
    case Kind::Invalid: return fmt::format("Invalid({})", error.debug());
    case Kind::UnexpectedText: return "UnexpectedText";
    case Kind::NetQuery: return "NetQuery";
    case Kind::NetInfo: return fmt::format("NetInfo({} ag)", announcement.nets.size());
    case Kind::BadNetInfo: return fmt::format("BadNetInfo({})", net_error.debug());
    case Kind::DeviceQuery: return "DeviceQuery";
    case Kind::DeviceList: return fmt::format("DeviceList({} cihaz)", devices.devices.size());
    case Kind::BadDeviceList: return fmt::format("BadDeviceList({})", device_error.debug());
    case Kind::UnexpectedProbe: return "UnexpectedProbe";
  }
  return {};
}

std::pair<std::shared_ptr<VpnInbox>, rt::Receiver<Bytes>> VpnInbox::create(std::string label) {
  auto [tx, rx] = rt::bounded<Bytes>(kQueue);
  return {std::make_shared<VpnInbox>(std::move(label), std::move(tx)), std::move(rx)};
}

Ingest VpnInbox::deliver_packet(std::span<const std::uint8_t> packet) {
  if (tx_.try_send(Bytes(packet.begin(), packet.end()))) {
    delivered_.fetch_add(1);
    delivered_bytes_.fetch_add(packet.size());
    return of(Ingest::Kind::Delivered);
  }
  dropped_.fetch_add(1);
  return of(Ingest::Kind::Dropped);
}

Ingest VpnInbox::ingest(std::span<const std::uint8_t> bytes, bool text) {
  Ingest out;
  if (text) {
    invalid_.fetch_add(1);
    out.kind = Ingest::Kind::UnexpectedText;
    return out;
  }
  auto decoded = frame::decode(bytes);
  if (!decoded) {
    invalid_.fetch_add(1);
    out.kind = Ingest::Kind::Invalid;
    out.error = decoded.error();
    return out;
  }
  if (auto* p = std::get_if<frame::Packet>(&*decoded)) return deliver_packet(p->body);
  if (std::holds_alternative<frame::KeepAlive>(*decoded)) return of(Ingest::Kind::KeepAlive);
  if (std::holds_alternative<frame::NetQuery>(*decoded)) return of(Ingest::Kind::NetQuery);
  if (std::holds_alternative<frame::DeviceQuery>(*decoded)) return of(Ingest::Kind::DeviceQuery);
  if (auto* n = std::get_if<frame::NetInfo>(&*decoded)) {
    auto a = net_info::decode(n->body);
    if (!a) {
      invalid_.fetch_add(1);
      out.kind = Ingest::Kind::BadNetInfo;
      out.net_error = a.error();
      return out;
    }
    out.kind = Ingest::Kind::NetInfo;
    out.announcement = std::move(*a);
    return out;
  }
  if (auto* d = std::get_if<frame::DeviceList>(&*decoded)) {
    auto list = devices::decode(d->body);
    if (!list) {
      invalid_.fetch_add(1);
      out.kind = Ingest::Kind::BadDeviceList;
      out.device_error = list.error();
      return out;
    }
    out.kind = Ingest::Kind::DeviceList;
    out.devices = std::move(*list);
    return out;
  }
  invalid_.fetch_add(1);
  out.kind = Ingest::Kind::UnexpectedProbe;
  return out;
}

std::shared_ptr<dgram_path::DgramPath> VpnLink::path() const {
  std::shared_lock lock(path_mutex_);
  return path_;
}

std::expected<void, SendError> VpnLink::send_channel(std::span<const std::uint8_t> frame) {
  if (closed_.load()) return std::unexpected(channel_error("kanal kapali"));
  auto sent = channel_->send_binary(frame);
  if (!sent) return std::unexpected(channel_error(sent.error()));
  return {};
}

boost::asio::awaitable<std::expected<void, SendError>> VpnLink::send_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) co_return std::unexpected(frame_error(frame::FrameError::Kind::EmptyPacket));
  if (packet.size() > frame::kMaxBody) {
    co_return std::unexpected(frame_error(frame::FrameError::Kind::TooLarge, packet.size()));
  }
  Bytes frame_bytes;
  frame_bytes.reserve(packet.size() + 1);
  frame_bytes.push_back(frame::kPacket);
  frame_bytes.insert(frame_bytes.end(), packet.begin(), packet.end());
  if (auto dgram = path(); dgram && frame_bytes.size() < kDgramFrameLimit && !closed_.load()) {
    auto sent = dgram->send_frame(frame_bytes);
    if (sent) {
      sent_frames_.fetch_add(1);
      sent_bytes_.fetch_add(frame_bytes.size());
      datagram_frames_.fetch_add(1);
      co_return std::expected<void, SendError>{};
    }
    bool dropped = false;
    {
      std::unique_lock lock(path_mutex_);
      if (path_ == dgram) {
        path_.reset();
        dropped = true;
      }
    }
    if (dropped) {
      LOG_WARN("[VPN] datagram yolu birakildi ({}): {} - paketler veri kanalina dondu", label(),
               sent.error().to_string());
    }
  }
  auto sent = send_channel(frame_bytes);
  if (!sent) co_return std::unexpected(sent.error());
  sent_frames_.fetch_add(1);
  sent_bytes_.fetch_add(frame_bytes.size());
  co_return std::expected<void, SendError>{};
}

std::expected<void, SendError> VpnLink::send_control(std::uint8_t header, std::span<const std::uint8_t> body) {
  if (body.size() > frame::kMaxBody) return std::unexpected(frame_error(frame::FrameError::Kind::TooLarge, body.size()));
  Bytes frame_bytes;
  frame_bytes.reserve(body.size() + 1);
  frame_bytes.push_back(header);
  frame_bytes.insert(frame_bytes.end(), body.begin(), body.end());
  return send_channel(frame_bytes);
}

std::expected<void, SendError> VpnLink::send_net_info(std::span<const net_info::SharedNet> nets, bool internet,
                                                      bool upstream) {
  return send_control(frame::kNetInfo, net_info::encode(nets, internet, upstream));
}

std::expected<void, SendError> VpnLink::send_net_query() { return send_control(frame::kNetQuery, {}); }
std::expected<void, SendError> VpnLink::send_device_query() { return send_control(frame::kDeviceQuery, {}); }

std::expected<void, SendError> VpnLink::send_device_list(const devices::DeviceList& list) {
  return send_control(frame::kDeviceList, devices::encode(list));
}

void VpnLink::close() {
  std::shared_ptr<dgram_path::DgramPath> dgram;
  {
    std::unique_lock lock(path_mutex_);
    dgram = std::move(path_);
    path_.reset();
  }
  if (dgram) dgram->close();
  if (closed_.exchange(true)) return;
  inbox_->close_queue();
  if (auto closed = channel_->close(); !closed) LOG_WARN("[VPN] kanal kapatilamadi ({}): {}", label(), closed.error());
}

void VpnLink::attach_dgram(std::shared_ptr<dgram_path::DgramPath> path) {
  if (closed_.load()) return;
  std::unique_lock lock(path_mutex_);
  path_ = std::move(path);
}

bool VpnLink::has_dgram() const { return path() != nullptr; }

std::optional<std::pair<std::uint64_t, std::uint64_t>> VpnLink::dgram_delivery() const {
  auto p = path();
  if (!p) return std::nullopt;
  return std::pair{p->opener().opened(), p->opener().highest()};
}

std::optional<std::array<std::uint64_t, 5>> VpnLink::dgram_diag() const {
  auto p = path();
  if (!p) return std::nullopt;
  return std::array<std::uint64_t, 5>{p->sealer().sealed(), p->sealer().sealed_large(), p->endpoint_dropped(),
                                      p->opener().opened(), p->opener().opened_large()};
}

std::tuple<WireTx, rt::Receiver<Bytes>, rt::Receiver<Bytes>> WireTx::create(std::size_t capacity) {
  auto [stx, srx] = rt::bounded<Bytes>(std::max<std::size_t>(capacity, 1));
  auto [btx, brx] = rt::bounded<Bytes>(std::max<std::size_t>(capacity, 1));
  return {WireTx(std::move(stx), std::move(btx)), std::move(srx), std::move(brx)};
}

boost::asio::awaitable<std::expected<void, Bytes>> WireTx::send(Bytes packet) {
  auto& lane = packet.size() <= kSmall ? small_ : bulk_;
  auto sent = co_await lane.send(std::move(packet));
  if (!sent) co_return std::unexpected(std::move(sent.error().value));
  co_return std::expected<void, Bytes>{};
}

std::expected<void, Bytes> WireTx::blocking_send(Bytes packet) {
  auto& lane = packet.size() <= kSmall ? small_ : bulk_;
  auto sent = lane.blocking_send(std::move(packet));
  if (!sent) return std::unexpected(std::move(sent.error().value));
  return {};
}

}  // namespace talvenor::vpn::link
