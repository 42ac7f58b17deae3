// The tunnel feature as a module: its settings, statistics, device table,
// network map and status-bar entries, read from the tunnel layer through
// `Tunnel`; and its installer, which installs and checks the privileged
// helper as a systemd socket service.
#pragma once

#include "helper_client/helper_client.h"
#include "installer_linux/installer.h"
#include "modules/api.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::modules::vpn_module {

using Ipv4 = std::array<std::uint8_t, 4>;
using Mac = std::array<std::uint8_t, 6>;

struct Net {
  Ipv4 address{};
  std::uint8_t prefix = 0;
};

struct SessionView {
  std::string peer;
  std::uint64_t bytes_in = 0, bytes_out = 0;
  double rate_in = 0, rate_out = 0;
  std::uint64_t uptime_secs = 0;
  std::uint64_t dropped = 0, repairs = 0;
  bool internet_allowed = false, internet_active = false, link_lost = false;
  std::optional<bool> upstream;
  struct BlockMapping {
    Net remote, local;
  };
  std::vector<BlockMapping> blocks;
  struct DeviceMapping {
    Mac mac{};
    Ipv4 local{};
    bool user_set = false;
  };
  std::vector<DeviceMapping> device_mappings;
  std::vector<Net> routed;
  struct Device {
    Ipv4 address{};
    Mac mac{};
  };
  std::vector<Device> devices;
  bool list_truncated = false, list_in_flight = false, list_received = false, list_failed = false;

  // The local address a device of the list is reached at.
  Ipv4 local_address(const Device& device) const;
  // MAC addresses whose local address another device of the list also has.
  std::vector<Mac> conflicting() const;
};

struct GuestView {
  std::string device_id;
  std::string label;
  std::uint64_t connected_secs = 0;
  double bps = 0, in_bps = 0, out_bps = 0;
  bool internet = false, internet_active = false;
};

struct GuestTotals {
  std::uint64_t sent = 0, received = 0, dropped = 0, flows_open = 0, flows_total = 0;
};

struct SharedNet {
  Net net;
  std::optional<std::string> iface;
  bool wireless = false;
};

// What the module reads of the tunnel layer and asks of it. The tunnel data
// path installs its own with `set_tunnel`; until then there is no joined
// session and no guest, the local networks are this machine's, and a guest's
// cut goes to the LAN server state.
struct Tunnel {
  std::function<std::optional<SessionView>()> session;
  std::function<std::vector<GuestView>()> guests;
  std::function<GuestTotals()> totals;
  std::function<std::vector<SharedNet>()> local_interfaces;
  std::function<std::optional<std::string>(const Mac&)> vendor;
  // The hosts whose tunnel this device has joined as a viewer.
  std::function<std::vector<std::string>()> joined_targets;
  // Ends this device's viewer session with `target` and the tunnel joined through it.
  std::function<boost::asio::awaitable<void>(std::string target)> teardown;
  // Closes a guest's tunnel channel on this host.
  std::function<boost::asio::awaitable<void>(std::string device_id)> cut;
};
void set_tunnel(Tunnel tunnel);
Tunnel tunnel();
// What a program without a tunnel client has: no session, no guests.
Tunnel no_tunnel();

std::string mac_text(const Mac& mac);
std::string net_text(const Net& net);

struct ShareChoice {
  bool all = true;
  std::vector<std::string> names;
};
ShareChoice share_choice();
// The networks this host shares, then the others.
std::pair<std::vector<SharedNet>, std::vector<SharedNet>> shared_split();

// "05:07" below an hour, "1:02:03" from an hour on.
std::string tray_duration(std::uint64_t seconds);

// ---- Installer ----

// Where the installer looks and what it runs; the program uses `system()`,
// tests a temporary root, their own administrator runner and helper.
struct InstallerEnv {
  installer_linux::Layout layout;
  std::function<std::expected<std::filesystem::path, std::string>()> source_path;
  std::function<std::optional<std::string>()> digest;
  std::function<std::expected<void, installer_linux::AdminRunError>(const std::string& script)> run_admin;
  std::function<std::expected<helper_client::HelperConn, helper_client::HelperError>()> connect;
  std::uint32_t uid = 0;
  static InstallerEnv system();
};
void set_installer_env(InstallerEnv env);

class VpnInstaller final : public api::ModuleInstaller {
 public:
  api::Detection detect() const override;
  api::Result<> install() const override;
  api::Result<> repair() const override;
  api::Result<> remove() const override;
  bool reinstallable() const override { return true; }
  api::RemovalReadiness removal_readiness() const override;
  api::Result<> prepare_removal() const override;
};

class VpnModule final : public api::AppModule {
 public:
  std::string key() const override { return "vpn"; }
  std::vector<views::ModuleOs> platforms() const override { return {views::ModuleOs::Linux}; }
  const api::ModuleInstaller* installer() const override;
  std::vector<views::PreconditionCheck> health() const override;
  std::vector<api::SettingDef> settings_schema() const override;
  std::optional<views::StatsView> stats() const override;
  std::optional<std::vector<views::SettingRow>> setting_rows(std::string_view key,
                                                             const nlohmann::json& value) const override;
  std::optional<views::TableView> table() const override;
  std::optional<views::NetMapView> map() const override;
  std::vector<views::TabDef> tabs() const override;
  std::vector<api::TrayMenuEntry> tray_menu() const override;
  void on_tray_menu(std::string_view id) const override;
};

inline const VpnModule VPN{};
inline const VpnInstaller INSTALLER{};

views::TableView build_network_table(const SessionView& session);

// Empties the 2-second health cache.
void invalidate_health();
// None when this device may use a host's tunnel now, else the reason code.
std::optional<std::string> local_reason();

}  // namespace talvenor::modules::vpn_module
