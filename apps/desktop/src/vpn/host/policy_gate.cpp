#include "vpn/host/policy_gate.h"
#include "vpn/host/policy_state.h"

#include "base/owner.h"
#include "devices/ledger.h"
#include "identity/recent_connections.h"
#include "network/net_iface.h"
#include "settings/settings.h"
#include "vpn/ip.h"
#include "vpn/route_query.h"

#include "talvenor/rt/clock.h"

#include <mutex>

namespace talvenor::vpn::host::policy {

struct Parts : std::enable_shared_from_this<Parts> {
  std::mutex mutex;
  ModuleSetting setting;
};

namespace {

std::optional<nlohmann::json> module_setting(std::string_view key) {
  ModuleSetting reader;
  {
    const auto held = base::installed_or_fresh<State::Parts>();
    std::lock_guard lock(held->mutex);
    reader = held->setting;
  }
  return reader ? reader(key) : std::nullopt;
}

std::optional<std::vector<std::string>> share_choice() {
  auto value = module_setting("shareNetworks");
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *value) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<net_info::SharedNet> local_networks() {
  std::vector<net_info::LocalIface> ifaces;
  for (const auto& i : network::net_iface::enumerate()) {
    ifaces.push_back({i.name, ip::to_u32(i.address), ip::to_u32(i.netmask), i.wifi});
  }
  return net_info::local_networks(ifaces);
}

bool paired_active(const std::string& device_id) { return ::talvenor::devices::ledger()->is_paired_active(device_id); }

Permission::Kind from(talvenor::devices::accept_policy::KindPermission p) {
  switch (p) {
    case talvenor::devices::accept_policy::KindPermission::Allow: return Permission::Kind::Allow;
    case talvenor::devices::accept_policy::KindPermission::Deny: return Permission::Kind::Deny;
    default: return Permission::Kind::Ask;
  }
}

}  // namespace

void set_module_setting(ModuleSetting reader) {
  const auto held = base::installed_or_fresh<State::Parts>();
  std::lock_guard lock(held->mutex);
  held->setting = std::move(reader);
}

std::pair<std::vector<net_info::SharedNet>, std::vector<net_info::SharedNet>> shared_split(
    const std::vector<net_info::SharedNet>& local, const std::optional<std::vector<std::string>>& choice) {
  std::vector<net_info::SharedNet> shared, other;
  for (const auto& n : local) {
    const bool chosen = n.iface && (!choice || std::find(choice->begin(), choice->end(), n.iface->name) != choice->end());
    (chosen ? shared : other).push_back(n);
  }
  return {shared, other};
}

std::vector<net_info::Net> shared_networks() {
  std::vector<net_info::Net> out;
  for (const auto& n : shared_split(local_networks(), share_choice()).first) {
    if (std::find(out.begin(), out.end(), n.net) == out.end()) out.push_back(n.net);
  }
  return out;
}

bool have_upstream() {
  static std::mutex mutex;
  static std::optional<std::pair<rt::TimePoint, bool>> cache;
  std::lock_guard lock(mutex);
  const auto now = rt::default_clock().now();
  if (cache && now - cache->first < std::chrono::seconds(10)) return cache->second;
  const auto path = route_query::route_iface(ip::to_u32({8, 8, 8, 8}));
  cache.emplace(now, path && path->interface.has_value());
  return cache->second;
}

bool internet_allowed(const std::string& device_id, const std::string& product_id) {
  // Egress through the host is opt-in: a module that never said yes says no.
  auto allow = module_setting("allowInternet");
  if (!allow || !allow->is_boolean() || !allow->get<bool>()) return false;
  if (paired_active(device_id)) return settings::device_vpn_internet_allowed(device_id);
  return identity::recent_connections::permissions(product_id).vpn_internet;
}

bridge::Gate decide(const std::vector<net_info::SharedNet>& local, const std::optional<std::vector<std::string>>& choice,
                    bool internet, bool upstream, Permission permission, bool user_accepted) {
  auto [shared, other] = shared_split(local, choice);
  bridge::Gate g;
  for (const auto& n : shared) g.shared.push_back(n.net);
  for (const auto& n : other) g.blocked.push_back(n.net);
  g.nets = shared;
  g.internet = internet;
  g.upstream = upstream;
  g.denied = permission.kind == Permission::Kind::Deny || (permission.kind == Permission::Kind::Ask && !user_accepted);
  return g;
}

bridge::Gate gate_for(const std::string& device_id, const std::string& product_id, bool user_accepted) {
  const auto permission = paired_active(device_id) ? from(settings::device_vpn_permission(device_id))
                                                    : from(identity::recent_connections::permissions(product_id).vpn);
  return decide(local_networks(), share_choice(), internet_allowed(device_id, product_id), have_upstream(),
                Permission{permission}, user_accepted);
}

}  // namespace talvenor::vpn::host::policy

template class talvenor::base::Owner<talvenor::vpn::host::policy::Parts>;
