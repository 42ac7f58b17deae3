#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/host/tunnel_host.h"

#include "vpn/bridge.h"
#include "vpn/dgram_path.h"
#include "vpn/guests.h"
#include "vpn/host/policy_gate.h"
#include "vpn/link.h"
#include "vpn/neighbors.h"

#include "talvenor/log/log.h"

#include <boost/asio/post.hpp>

#include <mutex>
#include <thread>

TLOG_TARGET("talvenor_desktop::vpn::host");

namespace talvenor::vpn::host {
namespace {

class HostTunnel final : public peer_session::TunnelChannelHandler {
 public:
  HostTunnel(HostTunnelConfig config, peer_session::TunnelPeer peer) : config_(std::move(config)), peer_(std::move(peer)) {}

  void on_tunnel_peer(const std::shared_ptr<webrtc::PeerConnection>& pc) override {
    std::lock_guard lock(mutex_);
    pc_ = pc;
  }

  void on_tunnel_open(const std::string& key, const std::shared_ptr<webrtc::DataChannel>& channel) override {
    auto [inbox, packets] = link::VpnInbox::create(key);
    auto tunnel = std::make_shared<link::VpnLink>(link::wrap(channel), inbox);
    std::shared_ptr<webrtc::PeerConnection> pc;
    {
      std::lock_guard lock(mutex_);
      link_ = tunnel;
      pc = pc_.lock();
    }
    guests::join(peer_.device_id, peer_.product_id, tunnel);
    const auto device = peer_.device_id, product = peer_.product_id;
    const bool accepted = peer_.user_accepted;
    auto cut = config_.cut;
    auto executor = config_.executor;
    const bool started = bridge::spawn(
        config_.executor, threads_, device, tunnel, std::move(packets),
        [device, product, accepted] { return policy::gate_for(device, product, accepted); },
        [cut, device, executor] {
          if (cut) boost::asio::post(executor, [cut, device] { cut(device); });
        },
        config_.bridge);
    if (!started) return;
    if (pc) dgram_path::spawn(config_.executor, key, dgram_path::wrap(pc), false, tunnel);
  }

  void on_tunnel_message(const std::string& key, const webrtc::DataChannelMessage& message) override {
    std::shared_ptr<link::VpnLink> tunnel;
    {
      std::lock_guard lock(mutex_);
      tunnel = link_;
    }
    if (!tunnel) return;
    auto outcome = tunnel->inbox()->ingest(message.data, !message.binary);
    switch (outcome.kind) {
      case link::Ingest::Kind::Delivered:
      case link::Ingest::Kind::KeepAlive: return;
      case link::Ingest::Kind::NetQuery: {
        const auto gate = policy::gate_for(peer_.device_id, peer_.product_id, peer_.user_accepted);
        // A viewer without the right learns nothing of the host's networks.
        if (gate.denied) return;
        guests::note_announcement(peer_.device_id, gate.nets, gate.internet);
        if (auto sent = tunnel->send_net_info(gate.nets, gate.internet, gate.upstream); !sent) {
          LOG_WARN("[VPN] ag bilgisi gonderilemedi ({}): {}", key, sent.error().to_string());
        }
        return;
      }
      case link::Ingest::Kind::DeviceQuery: {
        if (policy::gate_for(peer_.device_id, peer_.product_id, peer_.user_accepted).denied) return;
        std::weak_ptr<link::VpnLink> weak = tunnel;
        threads_.spawn("vpn-devices", [weak, key] {
          const auto nets = policy::shared_networks();
          auto list = neighbors::collect_throttled(nets);
          if (auto l = weak.lock()) {
            if (auto sent = l->send_device_list(list); !sent) {
              LOG_WARN("[VPN] cihaz listesi gonderilemedi ({}): {}", key, sent.error().to_string());
            }
          }
        });
        return;
      }
      case link::Ingest::Kind::Invalid:
        if (outcome.error.kind == frame::FrameError::Kind::UnsupportedVersion) {
          LOG_WARN("[VPN] karsi ucun surumu uyusmuyor ({}): {} - kanal kapatiliyor", key, outcome.error.to_string());
          tunnel->close();
          return;
        }
        break;
      default: break;
    }
    const auto n = unhandled_.fetch_add(1) + 1;
    if (n < 4 || n % 200 == 0) LOG_WARN("[VPN] kanal mesaji islenemedi (#{}): {}", n, outcome.debug());
  }

  void on_tunnel_close(const std::string& /*key*/) override {
    guests::leave(peer_.device_id);
    std::shared_ptr<link::VpnLink> tunnel;
    {
      std::lock_guard lock(mutex_);
      tunnel = std::move(link_);
    }
    if (tunnel) tunnel->close();
  }

 private:
  HostTunnelConfig config_;
  peer_session::TunnelPeer peer_;
  std::mutex mutex_;
  std::weak_ptr<webrtc::PeerConnection> pc_;
  std::shared_ptr<link::VpnLink> link_;
  std::atomic<std::uint64_t> unhandled_{0};
  rt::ThreadSet threads_;  // the bridge's probes and device queries: joined with the session
};

}  // namespace

peer_session::TunnelHandlerFactory handler_factory(HostTunnelConfig config) {
  return [config](const peer_session::TunnelPeer& peer) -> std::shared_ptr<peer_session::TunnelChannelHandler> {
    return std::make_shared<HostTunnel>(config, peer);
  };
}

}  // namespace talvenor::vpn::host
