#include "vpn/guests.h"

#include "vpn/state_parts.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace talvenor::vpn::guests {
namespace {

using detail::Guest;
using detail::Registry;

// The registry in use, held for the call.
struct Held {
  std::shared_ptr<State::Parts> parts = state_parts();
  Registry& r = parts->guests;
};

void changed(Registry& r) {
  std::function<void()> hook;
  {
    std::lock_guard lock(r.mutex);
    hook = r.on_change;
  }
  if (hook) hook();
}

std::array<std::uint64_t, 9> counters(const Guest& g) {
  std::array<std::uint64_t, 9> c{};
  if (auto l = g.link.lock()) {
    c[0] = l->sent_bytes();
    c[1] = l->sent_frames();
    c[2] = l->inbox()->delivered_bytes();
    c[3] = l->inbox()->delivered();
    c[4] = l->inbox()->dropped();
    c[5] = l->inbox()->invalid();
  }
  c[6] = g.extras->udp_flows.load();
  c[7] = g.extras->udp_opened.load();
  c[8] = g.extras->internet_packets.load();
  return c;
}

}  // namespace

std::shared_ptr<Extras> join(const std::string& device_id, const std::string& label, std::weak_ptr<link::VpnLink> link) {
  auto extras = std::make_shared<Extras>();
  Held held;
  auto& r = held.r;
  {
    std::lock_guard lock(r.mutex);
    Guest g;
    g.label = label;
    g.joined = g.sampled = rt::default_clock().now();
    g.link = std::move(link);
    g.extras = extras;
    r.guests.insert_or_assign(device_id, std::move(g));
  }
  changed(r);
  return extras;
}

void leave(const std::string& device_id) {
  Held held;
  auto& r = held.r;
  bool removed = false;
  {
    std::lock_guard lock(r.mutex);
    removed = r.guests.erase(device_id) > 0;
  }
  if (removed) changed(r);
}

void note_announcement(const std::string& device_id, const std::vector<net_info::SharedNet>& nets, bool internet) {
  Held held;
  auto& r = held.r;
  bool stored = false;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.guests.find(device_id);
    if (it != r.guests.end() && (it->second.nets != nets || it->second.internet != internet)) {
      it->second.nets = nets;
      it->second.internet = internet;
      stored = true;
    }
  }
  if (stored) changed(r);
}

std::shared_ptr<Extras> extras_of(const std::string& device_id) {
  Held held;
  auto& r = held.r;
  std::lock_guard lock(r.mutex);
  auto it = r.guests.find(device_id);
  return it == r.guests.end() ? nullptr : it->second.extras;
}

std::vector<GuestView> list() {
  Held held;
  auto& r = held.r;
  std::vector<GuestView> out;
  std::lock_guard lock(r.mutex);
  const auto now = rt::default_clock().now();
  for (auto& [id, g] : r.guests) {
    const auto c = counters(g);
    const auto elapsed = std::chrono::duration<double>(now - g.sampled).count();
    if (now - g.sampled >= std::chrono::seconds(1) && elapsed > 0) {
      auto rate = [&](std::size_t i) { return c[i] > g.sample[i] ? static_cast<double>(c[i] - g.sample[i]) / elapsed : 0.0; };
      g.out_rate += 0.4 * (rate(0) - g.out_rate);
      g.in_rate += 0.4 * (rate(2) - g.in_rate);
      g.out_peak = std::max(g.out_peak, g.out_rate);
      g.in_peak = std::max(g.in_peak, g.in_rate);
      g.sample = c;
      g.sampled = now;
    }
    bool active = false;
    if (c[8] > g.internet_total) {
      g.internet_total = c[8];
      g.internet_seen = now;
      active = true;
    } else {
      active = g.internet_seen && now - *g.internet_seen < std::chrono::seconds(9);
    }
    GuestView v;
    v.id = id;
    v.label = g.label;
    v.nets = g.nets;
    v.connected_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - g.joined).count());
    v.sent_bytes = c[0];
    v.sent_packets = c[1];
    v.inbox_bytes = c[2];
    v.inbox_packets = c[3];
    v.inbox_dropped = c[4];
    v.inbox_invalid = c[5];
    v.udp_flows = c[6];
    v.udp_opened = c[7];
    v.internet_packets = c[8];
    v.out_bps = g.out_rate;
    v.in_bps = g.in_rate;
    v.bps = g.out_rate + g.in_rate;
    v.internet = g.internet;
    v.internet_active = active;
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(), [](const GuestView& a, const GuestView& b) {
    if (a.connected_secs != b.connected_secs) return a.connected_secs > b.connected_secs;
    return a.id < b.id;
  });
  return out;
}

Totals totals() {
  Totals t;
  Held held;
  auto& r = held.r;
  std::lock_guard lock(r.mutex);
  for (auto& [id, g] : r.guests) {
    const auto c = counters(g);
    t.sent_bytes += c[0];
    t.sent_packets += c[1];
    t.inbox_bytes += c[2];
    t.inbox_packets += c[3];
    t.inbox_dropped += c[4];
    t.inbox_invalid += c[5];
    t.udp_flows += c[6];
    t.udp_opened += c[7];
  }
  return t;
}

void set_on_change(std::function<void()> hook) {
  Held held;
  std::lock_guard lock(held.r.mutex);
  held.r.on_change = std::move(hook);
}

}  // namespace talvenor::vpn::guests
