/*
 * Holds the viewer's tunnel client as the rest of the program drives it: start hands the set-up to
 * a task and returns at once, and later events reach the client as method calls. Client and task
 * share two mutex-guarded slots, one for the pumps and one for the latest announcement, so the
 * client works with an empty pump slot too. Losing the link either blocks the pumps or ends the
 * session. Device lists go through device_pass, whose result is saved to the mappings and applied
 * to the session.
 */
#include "vpn/viewer/client.h"
#include "vpn/viewer/client_internal.h"

#include "network/net_iface.h"
#include "vpn/ip.h"
#include "vpn/viewer/mappings.h"

#include "talvenor/log/log.h"

#include <algorithm>

TLOG_TARGET("talvenor_desktop::vpn::client");

namespace talvenor::vpn::viewer::client {

using namespace detail;

// env_ is declared before installed_, so it is built first and outlives the installation that is
// given it.
Environment::Environment(Env env) : env_(std::move(env)), installed_(env_) {}

Environment::~Environment() = default;

namespace detail {

// Returns a copy. With no Environment alive it is a default Env: no executors, no settings, and
// the interfaces as the source of local networks.
Env env() {
  const Env* e = base::Installed<const Env>::current();
  return e ? *e : Env{};
}

std::vector<Net> local_nets() {
  auto e = env();
  return e.local_nets ? e.local_nets() : system_local_nets();
}

bool setting_true(std::string_view key) {
  auto e = env();
  if (!e.setting) return false;
  auto v = e.setting(key);
  return v && v->is_boolean() && v->get<bool>();
}
bool setting_or(std::string_view key, bool otherwise) {
  auto e = env();
  if (!e.setting) return otherwise;
  auto v = e.setting(key);
  if (!v || !v->is_boolean()) return otherwise;
  return v->get<bool>();
}

std::string addr(std::uint32_t a) { return ip::to_text(ip::from_u32(a)); }

}  // namespace detail

std::vector<Net> system_local_nets() {
  std::vector<net_info::LocalIface> ifaces;
  for (const auto& i : network::net_iface::enumerate()) {
    net_info::LocalIface l;
    l.name = i.name;
    l.addr = ip::to_u32(i.address);
    l.netmask = ip::to_u32(i.netmask);
    l.wifi = i.wifi;
    ifaces.push_back(std::move(l));
  }
  std::vector<Net> out;
  for (const auto& n : net_info::local_networks(ifaces)) out.push_back(n.net);
  return out;
}

std::string ClientError::text() const {
  switch (kind) {
    case Kind::NetInfoTimeout: return "karsi uc paylastigi aglari bildirmedi";
    case Kind::NoNetworks: return "karsi uc hicbir ag paylasmiyor";
    case Kind::NoFreeBlock: return detail + " icin bos yerel blok bulunamadi";
    case Kind::NoTunnelBlock: return "tunel icin bos onek bulunamadi";
    case Kind::PeerOutdated:
      return "karsi ucun VPN protokol surumu " + std::to_string(protocol) + " - en az " + std::to_string(kMinProtocol) +
             " gerekiyor";
    case Kind::HelperFailed: return "yardimci bilesen: " + detail;
    case Kind::CardFailed: return "sanal ag karti: " + detail;
  }
  return {};
}

const char* ClientError::code() const {
  switch (kind) {
    case Kind::NetInfoTimeout: return "vpn_net_info_timeout";
    case Kind::NoNetworks: return "vpn_no_networks";
    case Kind::NoFreeBlock: return "vpn_no_free_block";
    case Kind::NoTunnelBlock: return "vpn_no_tunnel_block";
    case Kind::PeerOutdated: return "vpn_peer_outdated";
    case Kind::HelperFailed: return "vpn_helper_failed";
    case Kind::CardFailed: return "vpn_card_failed";
  }
  return "";
}

std::shared_ptr<VpnClient> start(std::string peer_id, std::shared_ptr<link::VpnLink> link, rt::Receiver<Bytes> inbox,
                                 std::optional<std::uint32_t> peer_addr) {
  // Room for one announcement is enough: the set-up task takes its first from this channel, and
  // the newest is kept in the announcement slot.
  auto [net_tx, net_rx] = rt::bounded<net_info::Announcement>(1);
  auto pumps = std::make_shared<PumpSlot>();
  auto announcement = std::make_shared<AnnouncementSlot>();
  // The client copies peer_id before parts moves it away, and shares both slots with the task, so
  // pumps the task puts there later are seen by has_pumps and shutdown.
  auto client = std::make_shared<VpnClient>(peer_id, std::move(net_tx), pumps, announcement);
  auto e = env();
  StartParts parts{std::move(peer_id), std::move(link), std::move(inbox), std::move(net_rx), pumps, announcement, peer_addr};
  if (e.executor) {
    rt::spawn(*e.executor, start_task(std::move(parts))).detach();
  } else {
    LOG_WARN("[VPN] tunel istemcisi calisma ortami olmadan baslatilamadi ({})", parts.peer_id);
    // With no executor the task never runs, so the link is closed here; the caller still gets a
    // client, one without pumps.
    parts.link->close();
  }
  return client;
}

void VpnClient::on_net_info(const net_info::Announcement& a) {
  session::set_internet_allowed(peer_id_, a.internet, a.upstream);
  {
    // Stored before the send, so whoever is woken by the channel finds a value in the slot. A
    // failed send loses nothing, as the slot already has the announcement.
    std::lock_guard lock(announcement_->mutex);
    announcement_->value = a;
  }
  if (!net_tx_.try_send(a)) LOG_DEBUG("[VPN] ilk bildirim zaten islenmis ({})", peer_id_);
}

bool VpnClient::has_pumps() const {
  std::lock_guard lock(pumps_->mutex);
  return pumps_->handle.has_value();
}

// Holds traffic when the pumps ask for it and are Flowing, or are Blocked already, so a second
// loss keeps the block. Fresh pumps are stopped even with hold_on_loss set. An empty slot or
// another state gives false and ends the session.
bool VpnClient::on_link_lost() {
  bool held = false;
  {
    std::lock_guard lock(pumps_->mutex);
    if (auto& h = pumps_->handle) {
      const auto state = h->state();
      if (!h->hold_on_loss() || state == pump::PumpState::Fresh) {
        h->stop();
      } else if (state == pump::PumpState::Flowing) {
        h->block();
        held = true;
      } else if (state == pump::PumpState::Blocked) {
        held = true;
      }
    }
  }
  if (held) {
    LOG_WARN("[VPN] tunel koptu, koruma etkin ({}) - trafik engelleniyor, ayrilinca normale doner", peer_id_);
    session::set_link_lost(peer_id_, true);
  } else {
    // Called after the lock is released, since shutdown takes the same non-recursive mutex.
    shutdown();
  }
  return held;
}

void VpnClient::on_link_restored() {
  bool restored = false;
  {
    std::lock_guard lock(pumps_->mutex);
    if (auto& h = pumps_->handle; h && h->state() == pump::PumpState::Blocked) {
      h->unblock();
      restored = true;
    }
  }
  if (restored) LOG_INFO("[VPN] baglanti geri geldi ({}) - trafik akmaya devam ediyor", peer_id_);
  session::set_link_lost(peer_id_, false);
}

// Can run more than once, as the destructor calls it too: the swap empties the slot under the
// lock, so a later call finds no handle and returns before the log line and the sweep. The handle
// itself is destroyed outside the lock.
void VpnClient::shutdown() {
  session::end(peer_id_);
  std::optional<pump::PumpHandle> handle;
  {
    std::lock_guard lock(pumps_->mutex);
    handle.swap(pumps_->handle);
    if (handle) handle->stop();
  }
  if (!handle) return;
  const auto& c = handle->counters();
  LOG_INFO("[VPN] istemci oturumu sokuldu ({}) - giden {}, gelen {}, dusen {}", peer_id_, c.to_channel.load(),
           c.to_card.load(), c.dropped.load());
  sweep_helper_pins("oturum sokuldu");
}

void VpnClient::on_device_list(const devices::DeviceList& list) {
  LOG_INFO("[VPN] karsi uc {} cihaz bildirdi ({}){}", list.devices.size(), peer_id_, list.truncated ? " - liste kesildi" : "");
  session::set_devices(peer_id_, list);
  auto view = session::current();
  // The current session may belong to another peer; its addresses must not be changed by this
  // list.
  if (!view || view->host != peer_id_) return;
  const bool reassign = setting_or("reassignOnConflict", true);
  auto pass = device_pass(*view, reassign);
  // Saved entries are cleared before new ones are set, so a device in both lists ends with its new
  // address.
  for (const auto& mac : pass.released) {
    LOG_INFO("[VPN] cakisma bitti, cihaz turetilmis adresine donuyor ({}): {}", peer_id_, mac.to_text());
    mappings::clear_device(peer_id_, mac);
  }
  if (!reassign) {
    if (auto moves = session::devices_to_move(*view); !moves.empty()) {
      LOG_WARN("[VPN] {} cihazin adresi cakisiyor ({}) - otomatik degistirme kapali, arayuzde bildirildi", moves.size(), peer_id_);
    }
  }
  for (const auto& [mac, a] : pass.moved) {
    // 0 marks a device for which device_pass found no free address; nothing is saved for it.
    if (a == 0) {
      LOG_WARN("[VPN] {} icin bos adres bulunamadi ({})", mac.to_text(), peer_id_);
      continue;
    }
    LOG_WARN("[VPN] adres cakismasi giderildi ({}): {} -> {} (talep edilen adres sahibinde kaldi)", peer_id_, mac.to_text(), addr(a));
    mappings::set_device(peer_id_, mac, a, false);
  }
  if (pass.changed) session::apply_overrides(peer_id_, std::move(pass.overrides));
}

// Works out the changes on a copy of the overrides and leaves the view alone; the caller saves and
// applies them. First, automatic overrides are released when no other device holds the derived
// address. Then, if reassign is set, colliding devices get a free address in their route. Manual
// entries are never released in the first step.
DevicePass device_pass(const session::SessionView& view, bool reassign) {
  DevicePass out;
  out.overrides = view.overrides;
  auto find_device = [&](const devices::MacAddr& mac) {
    return std::find_if(view.devices.begin(), view.devices.end(), [&](const auto& d) { return d.mac == mac; });
  };
  for (const auto& o : view.overrides) {
    if (o.manual) continue;
    auto it = find_device(o.mac);
    if (it == view.devices.end()) continue;
    const auto derived = view.derived(it->ip);
    bool taken = false;
    for (const auto& d : view.devices) {
      if (d.mac != o.mac && view.local_of(d) == derived) taken = true;
    }
    // The search keeps a MAC with several overrides from being released twice.
    if (!taken && std::find(out.released.begin(), out.released.end(), o.mac) == out.released.end()) {
      out.released.push_back(o.mac);
    }
  }
  for (const auto& mac : out.released) {
    std::erase_if(out.overrides, [&](const auto& o) { return o.mac == mac; });
  }
  out.changed = !out.released.empty();
  if (!reassign) return out;
  // Addresses handed out in this pass are taken: two devices moved within one
  // route must not land on the same one.
  std::vector<std::uint32_t> handed_out;
  for (const auto& mac : session::devices_to_move(view)) {
    auto it = find_device(mac);
    if (it == view.devices.end()) continue;
    const auto derived = view.derived(it->ip);
    auto route = std::find_if(view.routes.begin(), view.routes.end(), [&](const Net& r) { return r.contains(derived); });
    if (route == view.routes.end()) continue;
    std::vector<std::uint32_t> in_use;
    for (const auto& d : view.devices) {
      // The device's own address is left out; those of the others count as they stand in the view,
      // before this pass.
      if (d.mac != mac) in_use.push_back(view.local_of(d));
    }
    in_use.insert(in_use.end(), handed_out.begin(), handed_out.end());
    auto found = addr_alloc::suggest_host_addresses(*route, in_use, 1);
    if (found.empty()) {
      out.moved.emplace_back(mac, 0);
      continue;
    }
    // Old entries go first, so the MAC keeps one override. It is marked automatic, which lets a
    // later pass release it.
    std::erase_if(out.overrides, [&](const auto& o) { return o.mac == mac; });
    out.overrides.push_back({mac, found.front(), false});
    out.moved.emplace_back(mac, found.front());
    handed_out.push_back(found.front());
    out.changed = true;
  }
  return out;
}

// Holding matters when internet traffic goes through the tunnel; it is on unless the setting is
// false.
bool hold_on_loss_for(bool internet) { return internet && setting_or("blockOnTunnelLoss", true); }

// The sweep blocks, so it goes to the blocking pool; without one it runs on the caller's thread
// before this returns.
void sweep_helper_pins(std::string reason) {
  const auto e = env();
  auto sweep = [reason = std::move(reason)] { helper_client::sweep_helper_pins_blocking(reason); };
  if (e.blocking) {
    boost::asio::post(*e.blocking, std::move(sweep));
  } else {
    sweep();
  }
}

}  // namespace talvenor::vpn::viewer::client
