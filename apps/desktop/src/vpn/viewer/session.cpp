#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/viewer/session.h"

#include "vpn/ip.h"
#include "vpn/viewer/state_parts.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/timer.h"

#include <algorithm>
#include <map>
#include <mutex>

TLOG_TARGET("talvenor_desktop::vpn::session");

namespace talvenor::vpn::viewer::session {
namespace {

using detail::Active;
using detail::Store;

Hooks hooks(Store& st) {
  std::lock_guard lock(st.mutex);
  return st.hooks;
}
void changed(Store& st) {
  if (auto h = hooks(st); h.changed) h.changed();
}
void status(Store& st) {
  if (auto h = hooks(st); h.status) h.status();
}

bool matches(const Store& s, const std::string& host) { return s.active && s.active->view.host == host; }

void rebuild(Active& a) {
  if (a.table) a.table->replace(addr_map::AddressTable(table_rules(a.view)));
}


}  // namespace

std::uint32_t SessionView::derived(std::uint32_t remote) const {
  for (const auto& b : blocks) {
    if (b.remote.contains(remote)) return (remote & ~b.remote.mask()) | b.local.addr;
  }
  return remote;
}

std::uint32_t SessionView::local_of(const devices::Device& device) const {
  for (const auto& o : overrides) {
    if (o.mac == device.mac) return o.local;
  }
  return derived(device.ip);
}

std::vector<devices::MacAddr> SessionView::conflicting() const {
  std::vector<devices::MacAddr> out;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto mine = local_of(devices[i]);
    for (std::size_t j = 0; j < devices.size(); ++j) {
      if (i != j && local_of(devices[j]) == mine) {
        out.push_back(devices[i].mac);
        break;
      }
    }
  }
  return out;
}

std::vector<addr_map::Rule> table_rules(const SessionView& view) {
  std::vector<addr_map::Rule> rules;
  for (const auto& b : view.blocks) {
    if (b.remote.len != b.local.len) {
      LOG_WARN("[VPN] blok satiri yeniden kurulamadi: {} -> {}", b.remote.to_string(), b.local.to_string());
      continue;
    }
    rules.emplace_back(addr_map::Block{b.local, b.remote});
  }
  for (const auto& o : view.overrides) {
    auto it = std::find_if(view.devices.begin(), view.devices.end(), [&](const auto& d) { return d.mac == o.mac; });
    if (it != view.devices.end()) {
      rules.emplace_back(addr_map::Host{o.local, it->ip});
    } else {
      rules.emplace_back(addr_map::Reserved{o.local});
    }
  }
  return rules;
}

void set_hooks(Hooks h) {
  auto held = state_parts();
  auto& st = held->session;
  std::lock_guard lock(st.mutex);
  st.hooks = std::move(h);
}

void begin(const std::string& host, std::vector<addr_alloc::Pair> blocks, std::vector<net_info::Net> routes,
           std::shared_ptr<pump::SharedTable> table, std::shared_ptr<link::VpnLink> link,
           std::vector<Override> overrides) {
  auto held = state_parts();
  auto& st = held->session;
  {
    std::lock_guard lock(st.mutex);
    Active a;
    a.view.host = host;
    a.view.blocks = std::move(blocks);
    a.view.routes = std::move(routes);
    a.view.overrides = std::move(overrides);
    a.started = rt::default_clock().now();
    a.sample_at = a.started;
    a.table = std::move(table);
    a.link = std::move(link);
    a.extras = std::make_shared<Extras>();
    st.active = std::move(a);
  }
  changed(st);
  // The pages learn the joined host from the status's tunnel targets.
  status(st);
}

void end(const std::string& host) {
  auto held = state_parts();
  auto& st = held->session;
  {
    std::lock_guard lock(st.mutex);
    if (!matches(st, host)) return;
    st.active.reset();
  }
  changed(st);
  status(st);
}

std::optional<SessionView> current() {
  auto held = state_parts();
  auto& s = held->session;
  std::lock_guard lock(s.mutex);
  if (!s.active) return std::nullopt;
  auto& a = *s.active;
  const auto now = rt::default_clock().now();
  std::uint64_t in = 0, out = 0;
  if (a.link) {
    in = a.link->inbox()->delivered_bytes();
    out = a.link->sent_bytes();
  }
  const double secs = std::chrono::duration<double>(now - a.sample_at).count();
  if (secs >= 1.0) {
    const double rin = static_cast<double>(in - std::min(in, a.sample_in)) / secs;
    const double rout = static_cast<double>(out - std::min(out, a.sample_out)) / secs;
    a.view.rate_in += 0.4 * (rin - a.view.rate_in);
    a.view.rate_out += 0.4 * (rout - a.view.rate_out);
    a.peak_in = std::max(a.peak_in, a.view.rate_in);
    a.peak_out = std::max(a.peak_out, a.view.rate_out);
    a.sample_in = in;
    a.sample_out = out;
    a.sample_at = now;
  }
  SessionView v = a.view;
  v.received = in;
  v.sent = out;
  v.dropped = a.extras->dropped.load();
  if (a.link) {
    v.dropped += a.link->inbox()->dropped();
    v.sent_frames = a.link->sent_frames();
    v.delivered = a.link->inbox()->delivered();
    v.invalid = a.link->inbox()->invalid();
    v.datagram_frames = a.link->datagram_frames();
  }
  v.repairs = a.extras->repairs.load();
  v.rebuilds = a.extras->rebuilds.load();
  v.uptime = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - a.started).count());
  return v;
}

std::shared_ptr<Extras> extras() {
  auto held = state_parts();
  auto& st = held->session;
  std::lock_guard lock(st.mutex);
  return st.active ? st.active->extras : nullptr;
}

void update_networks(const std::string& host, std::vector<addr_alloc::Pair> blocks, std::vector<net_info::Net> routes) {
  auto held = state_parts();
  auto& st = held->session;
  {
    std::lock_guard lock(st.mutex);
    if (!matches(st, host)) return;
    auto& a = *st.active;
    a.view.blocks = std::move(blocks);
    a.view.routes = std::move(routes);
    rebuild(a);
  }
  changed(st);
}

void set_devices(const std::string& host, const devices::DeviceList& list) {
  auto held = state_parts();
  auto& st = held->session;
  bool emit = false;
  {
    std::lock_guard lock(st.mutex);
    if (!matches(st, host)) return;
    auto& a = *st.active;
    auto& v = a.view;
    const bool same = v.listed && v.devices == list.devices && v.truncated == list.truncated;
    const bool was_waiting = v.loading || v.failed;
    v.loading = false;
    v.failed = false;
    v.listed = true;
    v.list_seq += 1;
    if (!same) {
      v.devices = list.devices;
      v.truncated = list.truncated;
      rebuild(a);
      emit = true;
    } else {
      emit = was_waiting;
    }
  }
  if (emit) changed(st);
}

bool apply_overrides(const std::string& host, std::vector<Override> overrides) {
  auto held = state_parts();
  auto& st = held->session;
  {
    std::lock_guard lock(st.mutex);
    if (!matches(st, host)) return false;
    auto& a = *st.active;
    a.view.overrides = std::move(overrides);
    rebuild(a);
  }
  changed(st);
  return true;
}

std::vector<devices::MacAddr> devices_to_move(const SessionView& view) {
  std::map<std::uint32_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < view.devices.size(); ++i) groups[view.local_of(view.devices[i])].push_back(i);
  std::vector<devices::MacAddr> out;
  for (const auto& [address, members] : groups) {
    if (members.size() < 2) continue;
    std::size_t keeper = members.front();
    for (auto i : members) {
      const auto& mac = view.devices[i].mac;
      if (std::any_of(view.overrides.begin(), view.overrides.end(), [&](const auto& o) { return o.mac == mac && o.manual; })) {
        keeper = i;
        break;
      }
    }
    for (auto i : members) {
      if (i != keeper) out.push_back(view.devices[i].mac);
    }
  }
  return out;
}

void set_internet_allowed(const std::string& host, bool allowed, std::optional<bool> upstream) {
  auto held = state_parts();
  auto& st = held->session;
  {
    std::lock_guard lock(st.mutex);
    if (!matches(st, host)) return;
    auto& v = st.active->view;
    if (v.internet_allowed == allowed && v.upstream == upstream) return;
    v.internet_allowed = allowed;
    v.upstream = upstream;
  }
  LOG_INFO("[VPN] karsi uc internet erisimi iznini bildirdi ({}): {}", host, allowed ? "var" : "yok");
  changed(st);
}

void set_internet_active(const std::string& host, bool active) {
  auto held = state_parts();
  auto& st = held->session;
  {
    std::lock_guard lock(st.mutex);
    if (!matches(st, host)) return;
    auto& v = st.active->view;
    if (v.internet_active == active) return;
    v.internet_active = active;
  }
  changed(st);
  status(st);
}

void set_link_lost(const std::string& host, bool lost) {
  auto held = state_parts();
  auto& st = held->session;
  {
    std::lock_guard lock(st.mutex);
    if (!matches(st, host)) return;
    auto& v = st.active->view;
    if (v.link_lost == lost) return;
    v.link_lost = lost;
  }
  changed(st);
  status(st);
}

namespace {

std::pair<bool, std::uint64_t> answer_seq(Store& st, const std::string& host) {
  std::lock_guard lock(st.mutex);
  if (!matches(st, host)) return {false, 0};
  return {true, st.active->view.list_seq};
}

void mark_failed(Store& st, const std::string& host) {
  {
    std::lock_guard lock(st.mutex);
    if (!matches(st, host)) return;
    auto& v = st.active->view;
    if (!v.loading) return;
    v.loading = false;
    v.failed = true;
  }
  changed(st);
}

}  // namespace

std::pair<bool, std::uint64_t> answer_seq(const std::string& host) { return answer_seq(state_parts()->session, host); }

void mark_failed(const std::string& host) { mark_failed(state_parts()->session, host); }

namespace {

// Parameters by value: the task outlives the caller. It answers to the
// record it was started for, and ends with it.
boost::asio::awaitable<void> device_query(std::weak_ptr<State::Parts> parts, std::string host,
                                          std::shared_ptr<link::VpnLink> link, std::uint64_t seq,
                                          std::chrono::milliseconds wait) {
  for (int sent = 1; sent <= 6; ++sent) {
    if (link) {
      if (auto r = link->send_device_query(); !r) {
        LOG_WARN("[VPN] cihaz sorusu yazilamadi ({}): {}", host, r.error().to_string());
      }
    }
    co_await rt::sleep_for(wait);
    auto held = parts.lock();
    if (!held) co_return;
    const auto [still, now] = answer_seq(held->session, host);
    if (!still || now != seq) co_return;
  }
  LOG_WARN("[VPN] cihaz listesi alinamadi ({}): karsi uc cevap vermedi", host);
  if (auto held = parts.lock()) mark_failed(held->session, host);
}

}  // namespace

bool request_devices() {
  auto held = state_parts();
  auto& st = held->session;
  std::string host;
  std::shared_ptr<link::VpnLink> link;
  std::uint64_t seq = 0;
  Hooks h;
  {
    std::lock_guard lock(st.mutex);
    if (!st.active) return false;
    host = st.active->view.host;
    link = st.active->link;
    h = st.hooks;
  }
  {
    std::lock_guard lock(st.mutex);
    if (matches(st, host)) {
      auto& v = st.active->view;
      v.loading = true;
      v.failed = false;
      seq = v.list_seq;
    }
  }
  changed(st);
  if (h.executor) rt::spawn(*h.executor, device_query(held, host, link, seq, h.query_wait)).detach();
  return true;
}

}  // namespace talvenor::vpn::viewer::session
