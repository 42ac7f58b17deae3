// The viewing side of one session's tunnel: asks the host what it shares,
// plans local blocks, has the helper bring a configured card up, runs the
// pumps and the two bridges, and keeps the tunnel in step with the host's
// networks, this machine's networks and the chosen mode until it ends.
#pragma once

#include "base/installed.h"
#include "helper_client/helper_client.h"
#include "vpn/devices.h"
#include "vpn/link.h"
#include "vpn/net_info.h"
#include "vpn/viewer/pump.h"
#include "vpn/viewer/session.h"
#include "vpn/viewer/tun.h"

#include "talvenor/rt/channel.h"
#include "talvenor/rt/task.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::vpn::viewer::client {

using Bytes = std::vector<std::uint8_t>;

struct ClientError {
  enum class Kind : std::uint8_t { NetInfoTimeout, NoNetworks, NoFreeBlock, NoTunnelBlock, PeerOutdated, HelperFailed, CardFailed };
  Kind kind = Kind::NetInfoTimeout;
  std::string detail;        // the network, the helper's or the card's text
  std::uint8_t protocol = 0;  // PeerOutdated
  std::string text() const;
  const char* code() const;
};

inline constexpr std::uint8_t kMinProtocol = 1;
inline constexpr std::uint16_t kMtu = 1340;
inline constexpr std::size_t kMaxKeepOut = 4;

// The interfaces the table would use for the route check's probes (IPv4
// 8.8.8.8, IPv6 2001:4860:4860::8888); none where it has no route.
struct ProbeRoutes {
  std::optional<std::string> v4, v6;
};
// Asks the calling thread's table.
ProbeRoutes probe_routes();

// What the client reads of the program around it; tests give their own.
struct Env {
  std::optional<rt::Executor> executor;
  std::optional<rt::BlockingExecutor> blocking;
  // A setting of the tunnel module ("requestInternet", ...), none when unset.
  std::function<std::optional<nlohmann::json>(std::string_view)> setting;
  std::function<std::optional<std::string>()> signaling_url;
  // This machine's own networks; the default reads the interfaces.
  std::function<std::vector<net_info::Net>()> local_nets;
  // The route check's answers; the default is `probe_routes` on the blocking pool's thread.
  std::function<ProbeRoutes()> probe_routes;
  std::chrono::milliseconds query_interval{700};
  std::chrono::milliseconds tick{1000};
};
// The program's environment for the client, the one in use while it lives
// (see base::Installed); without one a client has no runtime and reads no
// settings.
class Environment {
 public:
  explicit Environment(Env env);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  const Env env_;
  base::Installed<const Env> installed_;
};
// This machine's wired and wireless IPv4 networks, as the calling thread sees them.
std::vector<net_info::Net> system_local_nets();

struct PumpSlot {
  std::mutex mutex;
  std::optional<pump::PumpHandle> handle;
};
struct AnnouncementSlot {
  std::mutex mutex;
  std::optional<net_info::Announcement> value;
};

class VpnClient {
 public:
  VpnClient(std::string peer_id, rt::Sender<net_info::Announcement> net_tx, std::shared_ptr<PumpSlot> pumps,
            std::shared_ptr<AnnouncementSlot> announcement)
      : peer_id_(std::move(peer_id)), net_tx_(std::move(net_tx)), pumps_(std::move(pumps)), announcement_(std::move(announcement)) {}
  ~VpnClient() { shutdown(); }
  VpnClient(const VpnClient&) = delete;
  VpnClient& operator=(const VpnClient&) = delete;

  void on_net_info(const net_info::Announcement& announcement);
  void on_device_list(const devices::DeviceList& list);
  // True when the card is kept and traffic held (the kill switch).
  bool on_link_lost();
  void on_link_restored();
  void shutdown();

  const std::string& peer_id() const { return peer_id_; }
  bool has_pumps() const;

 private:
  std::string peer_id_;
  rt::Sender<net_info::Announcement> net_tx_;
  std::shared_ptr<PumpSlot> pumps_;
  std::shared_ptr<AnnouncementSlot> announcement_;
};

std::shared_ptr<VpnClient> start(std::string peer_id, std::shared_ptr<link::VpnLink> link, rt::Receiver<Bytes> inbox,
                                 std::optional<std::uint32_t> peer_addr);

struct CardPair {
  std::unique_ptr<tun::TunDevice> reader, writer;
  std::string name;
};
// Takes the descriptor over; on failure nothing of the card stays open.
std::expected<CardPair, ClientError> open_card_pair(int fd);

std::optional<std::string> signaling_host(std::string_view url);
std::vector<std::uint32_t> signaling_addrs();
bool hold_on_loss_for(bool internet);
// The peer address, then the signaling server's, without repeats, at most four.
std::vector<std::uint32_t> keep_out_list(std::optional<std::uint32_t> peer, const std::vector<std::uint32_t>& resolved);
void sweep_helper_pins(std::string reason);

enum class RouteState : std::uint8_t { OnCard = 0, OffCard = 1, Unknown = 2 };
RouteState route_state(const std::string& card, const std::optional<std::string>& v4, const std::optional<std::string>& v6);

// What a device list changes in a view: automatic entries given back, colliding devices moved.
struct DevicePass {
  std::vector<session::Override> overrides;
  std::vector<devices::MacAddr> released;
  std::vector<std::pair<devices::MacAddr, std::uint32_t>> moved;
  bool changed = false;
};

DevicePass device_pass(const session::SessionView& view, bool reassign);

}  // namespace talvenor::vpn::viewer::client
