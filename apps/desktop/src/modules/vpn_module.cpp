#include "modules/vpn_module.h"

#include "modules/state_parts.h"

#include "app/app.h"
#include "cloud/core.h"
#include "host_session/server_state.h"
#include "modules/runtime.h"
#include "network/net_iface.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

TLOG_TARGET("modules::vpn_module");

namespace talvenor::modules::vpn_module {
namespace {

using views::CellNote;
using views::TableCell;

Tunnel today() {
  Tunnel t;
  t.session = [] { return std::optional<SessionView>(); };
  t.guests = [] { return std::vector<GuestView>(); };
  t.totals = [] { return GuestTotals{}; };
  t.local_interfaces = [] {
    std::vector<SharedNet> out;
    for (const auto& i : network::net_iface::enumerate()) {
      SharedNet n;
      n.net.prefix = network::net_iface::prefix_length(i.netmask);
      for (int b = 0; b < 4; ++b) n.net.address[b] = i.address[b] & i.netmask[b];
      n.iface = i.name;
      n.wireless = i.wifi;
      out.push_back(std::move(n));
    }
    return out;
  };
  t.vendor = [](const Mac&) { return std::optional<std::string>(); };
  t.joined_targets = [] { return std::vector<std::string>(); };
  // No tunnel is joined without the tunnel client, so there is nothing to end.
  t.teardown = [](std::string) -> boost::asio::awaitable<void> { co_return; };
  t.cut = [](std::string device_id) -> boost::asio::awaitable<void> {
    if (auto state = cloud::server_state()) state->cut_vpn_channel(device_id);
    co_return;
  };
  return t;
}


std::uint32_t to_u32(const Ipv4& a) {
  return (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
}
Ipv4 of_u32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
std::uint32_t mask_of(std::uint8_t prefix) { return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix); }

std::string addr_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

struct MenuTexts {
  const char* leave;
  const char* lost;
  const char* cut;
};

MenuTexts texts_for(std::string_view lang) {
  if (lang == "en") return {"Disconnect", "Connection Lost - Leave", "Disconnect"};
  if (lang == "de") return {"Trennen", "Verbindung verloren - Verlassen", "Trennen"};
  if (lang == "es") return {"Desconectar", "Conexión perdida - Salir", "Desconectar"};
  if (lang == "fr") return {"Déconnecter", "Connexion perdue - Quitter", "Déconnecter"};
  return {"Bağlantıyı Kes", "Bağlantı Koptu - Ayrıl", "Kes"};
}

}  // namespace

Tunnel no_tunnel() { return today(); }

void set_tunnel(Tunnel t) {
  Tunnel base = today();
  if (!t.session) t.session = base.session;
  if (!t.guests) t.guests = base.guests;
  if (!t.totals) t.totals = base.totals;
  if (!t.local_interfaces) t.local_interfaces = base.local_interfaces;
  if (!t.vendor) t.vendor = base.vendor;
  if (!t.joined_targets) t.joined_targets = base.joined_targets;
  if (!t.teardown) t.teardown = base.teardown;
  if (!t.cut) t.cut = base.cut;
  auto st = state_parts();
  std::lock_guard lock(st->tunnel_mutex);
  st->tunnel = std::move(t);
}

Tunnel tunnel() {
  auto st = state_parts();
  std::lock_guard lock(st->tunnel_mutex);
  return st->tunnel;
}

std::string mac_text(const Mac& mac) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

std::string net_text(const Net& net) { return addr_text(net.address) + "/" + std::to_string(net.prefix); }

Ipv4 SessionView::local_address(const Device& device) const {
  for (const auto& m : device_mappings) {
    if (m.mac == device.mac) return m.local;
  }
  const auto remote = to_u32(device.address);
  for (const auto& b : blocks) {
    const auto mask = mask_of(b.remote.prefix);
    if ((remote & mask) == (to_u32(b.remote.address) & mask)) {
      return of_u32((to_u32(b.local.address) & mask) | (remote & ~mask));
    }
  }
  return device.address;
}

std::vector<Mac> SessionView::conflicting() const {
  std::vector<Mac> out;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto mine = local_address(devices[i]);
    for (std::size_t j = 0; j < devices.size(); ++j) {
      if (i != j && local_address(devices[j]) == mine) {
        out.push_back(devices[i].mac);
        break;
      }
    }
  }
  return out;
}

ShareChoice share_choice() {
  ShareChoice c;
  auto v = runtime::setting_value("vpn", "shareNetworks");
  if (v && v->is_array()) {
    c.all = false;
    for (const auto& e : *v) {
      if (e.is_string()) c.names.push_back(e.get<std::string>());
    }
  }
  return c;
}

std::pair<std::vector<SharedNet>, std::vector<SharedNet>> shared_split() {
  const auto choice = share_choice();
  std::pair<std::vector<SharedNet>, std::vector<SharedNet>> out;
  for (auto& n : tunnel().local_interfaces()) {
    const bool shared = choice.all || (n.iface && std::ranges::find(choice.names, *n.iface) != choice.names.end());
    (shared ? out.first : out.second).push_back(std::move(n));
  }
  return out;
}

std::string tray_duration(std::uint64_t s) {
  char buf[32];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  }
  return buf;
}

const api::ModuleInstaller* VpnModule::installer() const { return &INSTALLER; }

std::vector<api::SettingDef> VpnModule::settings_schema() const {
  using T = api::SettingKind::Type;
  const auto def = [](T type, nlohmann::json value, std::string key, std::string section) {
    api::SettingDef d;
    d.kind = api::SettingKind::of(type);
    d.default_value = std::move(value);
    d.key = std::move(key);
    d.section = std::move(section);
    return d;
  };
  return {def(T::SwitchList, true, "shareNetworks", "share"), def(T::Switch, true, "allowInternet", "internet"),
          def(T::Switch, false, "requestInternet", "internet"), def(T::Switch, false, "blockOnTunnelLoss", "internet"),
          def(T::Switch, true, "reassignOnConflict", "mapping")};
}

std::vector<views::TabDef> VpnModule::tabs() const {
  return {{"general", {"description", "preconditions", "kunye"}}, {"network", {"map", "table"}}, {"stats", {"stats"}}};
}

std::optional<views::StatsView> VpnModule::stats() const {
  using views::Stat;
  views::StatsView v;
  v.empty_code = "no_stats";
  const auto& t = tunnel();
  if (auto s = t.session()) {
    v.groups.push_back({"joined",
                        {Stat::bytes("received", s->bytes_in), Stat::bytes("sent", s->bytes_out),
                         Stat::rate_of("rate_in", s->rate_in), Stat::rate_of("rate_out", s->rate_out),
                         Stat::duration("uptime", s->uptime_secs), Stat::count("dropped", s->dropped),
                         Stat::count("repairs", s->repairs)}});
  }
  const auto guests = t.guests();
  if (!guests.empty()) {
    const auto totals = t.totals();
    v.groups.push_back({"sharing",
                        {Stat::count("guests", guests.size()), Stat::bytes("sent", totals.sent),
                         Stat::bytes("received", totals.received), Stat::count("flows_open", totals.flows_open),
                         Stat::count("flows_total", totals.flows_total), Stat::count("dropped", totals.dropped)}});
  }
  return v;
}

std::optional<std::vector<views::SettingRow>> VpnModule::setting_rows(std::string_view key,
                                                                      const nlohmann::json& value) const {
  std::vector<views::SettingRow> rows;
  if (key != "shareNetworks") return rows;
  std::optional<std::vector<std::string>> selection;
  if (value.is_array()) {
    selection.emplace();
    for (const auto& e : value) {
      if (e.is_string()) selection->push_back(e.get<std::string>());
    }
  }
  for (const auto& n : tunnel().local_interfaces()) {
    if (!n.iface) continue;
    views::SettingRow r;
    r.id = *n.iface;
    r.label = *n.iface;
    r.detail = net_text(n.net);
    r.kind_code = n.wireless ? "wifi" : "ethernet";
    r.on = !selection || std::ranges::find(*selection, *n.iface) != selection->end();
    rows.push_back(std::move(r));
  }
  return rows;
}

views::TableView build_network_table(const SessionView& s) {
  views::TableView t;
  t.columns = {{"device", {}}, {"remote_addr", {}}, {"local_addr", {}}, {"hardware", {}}};
  if (!s.blocks.empty()) t.columns[2].note = CellNote{"address_mapped", "info"};
  const auto conflicting = s.conflicting();
  for (const auto& d : s.devices) {
    views::TableRow row;
    row.id = mac_text(d.mac);
    auto vendor = tunnel().vendor(d.mac);
    row.cells.push_back(vendor ? TableCell::text(*vendor) : TableCell::code("unknown_vendor"));
    row.cells.push_back(TableCell::mono(addr_text(d.address)));
    const bool conflict = std::ranges::find(conflicting, d.mac) != conflicting.end();
    const SessionView::DeviceMapping* mapping = nullptr;
    for (const auto& m : s.device_mappings) {
      if (m.mac == d.mac) {
        mapping = &m;
        break;
      }
    }
    std::optional<CellNote> note;
    if (conflict) {
      note = CellNote{"address_conflict", "warn"};
    } else if (mapping && !mapping->user_set) {
      note = CellNote{"address_reassigned", "warn"};
    } else if (mapping) {
      note = CellNote{"address_manual", "info"};
    }
    row.cells.push_back(TableCell::mono(addr_text(s.local_address(d)), note));
    row.cells.push_back(TableCell::mono(row.id));
    row.action = conflict ? "resolve_conflict" : (mapping && mapping->user_set) ? "edit_device" : "map_device";
    t.rows.push_back(std::move(row));
  }
  t.row_action = "map_device";
  t.empty_code = s.list_failed ? "list_failed" : s.list_received ? "no_devices" : "devices_loading";
  if (s.list_truncated) t.alert = "device_list_truncated";
  t.loading = s.list_in_flight;
  return t;
}

std::optional<views::TableView> VpnModule::table() const {
  if (auto s = tunnel().session()) return build_network_table(*s);
  views::TableView t;
  t.columns = {{"device", {}}, {"remote_addr", {}}, {"local_addr", {}}, {"hardware", {}}};
  t.empty_code = "not_connected";
  return t;
}

std::optional<views::NetMapView> VpnModule::map() const {
  views::NetMapView v;
  const auto& t = tunnel();
  if (auto s = t.session()) {
    views::MapSession ms;
    ms.peer_label = s->peer;
    ms.in_bps = s->rate_in;
    ms.out_bps = s->rate_out;
    ms.internet_allowed = s->internet_allowed;
    ms.internet_active = s->internet_active;
    ms.link_lost = s->link_lost;
    ms.upstream = s->upstream;
    for (const auto& b : s->blocks) {
      ms.routes.push_back({net_text(b.remote), std::nullopt, net_text(b.remote) + " -> " + net_text(b.local)});
    }
    for (const auto& n : s->routed) {
      const bool mapped_side = std::ranges::any_of(s->blocks, [&](const auto& b) {
        return b.local.address == n.address && b.local.prefix == n.prefix;
      });
      if (!mapped_side) ms.routes.push_back({net_text(n), std::nullopt, net_text(n)});
    }
    v.session = std::move(ms);
  }
  for (const auto& g : t.guests()) {
    v.guests.push_back({g.label, g.internet, g.bps, g.in_bps, g.out_bps, g.internet_active});
  }
  for (const auto& n : shared_split().first) {
    views::MapNet m;
    m.tip = net_text(n.net);
    m.label = n.iface && !n.iface->empty() ? *n.iface + " - " + m.tip : m.tip;
    if (n.iface) m.kind_code = n.wireless ? "wifi" : "ethernet";
    v.shared.push_back(std::move(m));
  }
  return v;
}

std::vector<api::TrayMenuEntry> VpnModule::tray_menu() const {
  const auto texts = texts_for(settings::resolve_language_value(settings::load_settings()->language));
  std::vector<api::TrayMenuEntry> items;
  const auto& t = tunnel();
  if (auto s = t.session()) {
    api::TrayMenuItem item;
    item.id = "disconnect";
    item.label = std::string(s->link_lost ? texts.lost : texts.leave) + " (" + tray_duration(s->uptime_secs) + ")";
    item.color = s->link_lost ? "yellow" : "green";
    items.emplace_back(std::move(item));
  }
  for (const auto& g : t.guests()) {
    api::TrayMenuItem item;
    item.id = "cut:" + g.device_id;
    item.label = g.label + " - " + texts.cut + " (" + tray_duration(g.connected_secs) + ")";
    item.color = "green";
    items.emplace_back(std::move(item));
  }
  if (!items.empty()) items.insert(items.begin(), api::TrayMenuItem{"header", "VPN", std::nullopt, false});
  return items;
}

void VpnModule::on_tray_menu(std::string_view id) const {
  if (!cloud::server_state()) return;
  const auto& t = tunnel();
  if (id == "disconnect") {
    auto s = t.session();
    if (!s) return;
    LOG_INFO("[VPN] tepsi menusunden ayrilma istendi: {}", s->peer);
    app::detach(t.teardown(s->peer));
  } else if (id.starts_with("cut:")) {
    std::string device(id.substr(4));
    LOG_INFO("[VPN] tepsi menusunden konuk kesme istendi: {}", device);
    app::detach(t.cut(std::move(device)));
  }
}

}  // namespace talvenor::modules::vpn_module
