#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/bridge.h"

#include "vpn/chanstat.h"
#include "vpn/dns_steer.h"
#include "vpn/guests.h"
#include "vpn/policy.h"
#include "vpn/probe.h"
#include "vpn/tcp_host.h"
#include "vpn/udp_host.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/select.h"
#include "talvenor/rt/timer.h"

#include <fmt/format.h>

#include <map>
#include <thread>

TLOG_TARGET("talvenor_desktop::vpn::bridge");

namespace talvenor::vpn::bridge {
namespace asio = boost::asio;

namespace {

bool sampled(std::uint64_t n) { return n <= 3 || n % 200 == 0; }
std::string addr(std::uint32_t a) { return ip::to_text(ip::from_u32(a)); }
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

bool in_any(const std::vector<net_info::Net>& nets, std::uint32_t a) {
  return std::any_of(nets.begin(), nets.end(), [a](const net_info::Net& n) { return n.contains(a); });
}

struct ProbeJob {
  std::vector<std::uint8_t> packet;
  std::uint32_t target = 0, source = 0;
  std::uint16_t id = 0, seq = 0;
};

struct OwnerKey {
  std::uint16_t id, seq;
  std::uint32_t target;
  auto operator<=>(const OwnerKey&) const = default;
};
struct Owner {
  std::uint32_t source;
  std::chrono::steady_clock::time_point at;
};
struct Owners {
  std::mutex mutex;
  std::map<OwnerKey, Owner> table;
};

void prune_owners(Owners& owners) {
  std::lock_guard lock(owners.mutex);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(owners.table, [&](const auto& e) { return now - e.second.at >= std::chrono::seconds(5); });
}

void probe_sender(std::string label, probe::LinuxProbe socket, rt::Receiver<ProbeJob> jobs, std::shared_ptr<Owners> owners,
                  const std::stop_token& stop) {
  std::uint64_t sent = 0;
  while (!stop.stop_requested()) {
    // The time-out is how a stop reaches a sender with nothing to send.
    auto job = jobs.blocking_recv(std::chrono::milliseconds(250), rt::real_clock());
    if (!job) {
      if (job.error() == rt::RecvError::timed_out) continue;
      break;
    }
    // Filed before the send: the receiving thread may read the reply before the send returns.
    const OwnerKey key{job->id, job->seq, job->target};
    bool filed = false;
    {
      std::lock_guard lock(owners->mutex);
      filed = owners->table.insert_or_assign(key, Owner{job->source, std::chrono::steady_clock::now()}).second;
    }
    if (auto ok = socket.send(job->packet, job->target, job->id, job->seq); !ok) {
      if (filed) {
        std::lock_guard lock(owners->mutex);
        owners->table.erase(key);
      }
      LOG_WARN("[VPN] kopru yoklama gonderilemedi ({}): {}", label, ok.error().to_string());
      continue;
    }
    ++sent;
    if (sampled(sent)) LOG_INFO("[VPN] kopru yoklama #{} ({}): {} -> {}", sent, label, addr(job->source), addr(job->target));
  }
  LOG_INFO("[VPN] kopru yoklama gonderimi bitti ({}): {} yoklama", label, sent);
}

void probe_receiver(std::string label, probe::LinuxProbe socket, link::WireTx wire, std::shared_ptr<Owners> owners,
                    std::shared_ptr<std::atomic<bool>> inbound_ended, const std::stop_token& stop) {
  std::uint64_t delivered = 0;
  while (!stop.stop_requested()) {
    auto reply = socket.recv();  // bounded by the socket's receive time-out
    if (!reply) {
      if (wire.closed() || inbound_ended->load()) break;
    } else {
      std::optional<Owner> owner;
      {
        std::lock_guard lock(owners->mutex);
        if (auto it = owners->table.find({reply->id, reply->seq, reply->from}); it != owners->table.end()) {
          owner = it->second;
          owners->table.erase(it);
        }
      }
      if (owner) {
        auto packet = probe::build_reply_packet(reply->from, owner->source, reply->payload);
        if (!packet.empty()) {
          ++delivered;
          if (!wire.blocking_send(std::move(packet))) break;
          if (sampled(delivered)) {
            LOG_INFO("[VPN] kopru cevabi #{} ({}): {} -> {}", delivered, label, addr(reply->from), addr(owner->source));
          }
        }
      }
    }
    socket.prune();
    prune_owners(*owners);
  }
  LOG_INFO("[VPN] kopru yoklama alimi bitti ({}): {} cevap", label, delivered);
}

struct Counters {
  std::uint64_t rejected = 0, unsupported = 0, not_unicast = 0, tcp_packets = 0, internet_packets = 0, fragments = 0;
};

asio::awaitable<void> inbound(std::string label, std::shared_ptr<GateCell> cell, rt::Receiver<link::Bytes> inbox,
                              std::optional<rt::Sender<ProbeJob>> probes, link::WireTx wire,
                              std::shared_ptr<dns_steer::DnsSteer> steer, Options options,
                              std::shared_ptr<std::atomic<bool>> ended, rt::Sender<link::Bytes> tcp) {
  auto& clock = options.clock ? *options.clock : rt::default_clock();
  udp_host::UdpRouter router(label, 128, options.udp_idle, wire, steer);
  Counters c;
  std::uint64_t refused_pings = 0;
  rt::Interval tick(clock.now() + std::chrono::seconds(5), std::chrono::seconds(5), rt::MissedTicks::delay, clock);
  while (true) {
    auto ready = co_await rt::select(inbox, tick);
    if (ready.index() == 1) {
      router.prune(clock.now());
      if (auto extras = guests::extras_of(label)) {
        extras->udp_flows.store(router.size());
        extras->raise_opened(router.opened());
        extras->internet_packets.fetch_add(c.internet_packets);
        c.internet_packets = 0;
      }
      continue;
    }
    auto packet = std::get<0>(std::move(ready));
    if (!packet) break;
    GateSnapshot snap;
    bool denied = false;
    {
      std::shared_lock lock(cell->mutex);
      snap = GateSnapshot{cell->gate.shared, cell->gate.blocked, cell->gate.internet};
      denied = cell->gate.denied;
    }
    // A viewer whose permission was withdrawn passes nothing, not even until the cut.
    if (denied) {
      ++c.rejected;
      continue;
    }
    auto v = classify(*packet, snap);
    // DNS for a resolver the gate does not reach goes to the host's own resolver.
    if (v.kind == Verdict::Kind::TargetNotAllowed && packet->size() >= 28 && ((*packet)[9] == 17 || (*packet)[9] == 6)) {
      if (auto ports = ip::transport_ports(*packet); ports && *ports && (*ports)->second == 53 && steer->resolver()) {
        v.kind = Verdict::Kind::Stream;
        v.proto = (*packet)[9];
        v.source = ip::to_u32({(*packet)[12], (*packet)[13], (*packet)[14], (*packet)[15]});
        v.source_port = (*ports)->first;
        v.target_port = 53;
      }
    }
    if ((v.kind == Verdict::Kind::Probe || v.kind == Verdict::Kind::Stream) && !in_any(snap.shared, v.target)) {
      ++c.internet_packets;
    }
    switch (v.kind) {
      case Verdict::Kind::Probe: {
        if (!probes) {
          // No ping socket: the viewer's ping is told so rather than left waiting.
          ++refused_pings;
          auto answer = probe::build_prohibited(v.target, *packet);
          if (!answer.empty()) (void)co_await wire.send(std::move(answer));
          break;
        }
        const auto [hl, total] = *ip::check_total(*packet);
        ProbeJob job{std::vector<std::uint8_t>(packet->begin() + static_cast<std::ptrdiff_t>(hl),
                                               packet->begin() + static_cast<std::ptrdiff_t>(total)),
                     v.target, v.source, v.id, v.seq};
        (void)probes->try_send(std::move(job));
        break;
      }
      case Verdict::Kind::Stream:
        if (v.proto == 6) {
          ++c.tcp_packets;
          // Waits for room: a busy TCP host slows the viewer rather than losing its segments.
          auto sent = co_await tcp.send(std::move(*packet));
          if (!sent) {
            if (sampled(c.tcp_packets)) LOG_WARN("[VPN] TCP yonlendirici yok, paket dusuruldu (#{}, {})", c.tcp_packets, label);
          }
        } else {
          const auto [hl, total] = *ip::check_total(*packet);
          if (total - hl < 8) break;
          flow::FlowKey key{v.source, v.target, v.source_port, v.target_port, 17};
          co_await router.forward(clock.now(), std::span(*packet).subspan(hl + 8, total - hl - 8), key);
        }
        break;
      case Verdict::Kind::TargetNotAllowed:
      case Verdict::Kind::NotEchoRequest:
      case Verdict::Kind::Invalid:
      case Verdict::Kind::NotIpv4:
        ++c.rejected;
        if (sampled(c.rejected)) LOG_WARN("[VPN] kopru paketi gecirmedi (#{}, {}): {}", c.rejected, label, v.debug());
        break;
      case Verdict::Kind::NotUnicast:
        ++c.not_unicast;
        if (sampled(c.not_unicast)) {
          LOG_INFO("[VPN] tek cihaza gitmeyen hedef atlandi (#{}, {}): {}", c.not_unicast, label, addr(v.target));
        }
        break;
      case Verdict::Kind::Fragment:
        ++c.fragments;
        if (sampled(c.fragments)) LOG_INFO("[VPN] parcali IP paketi dusuruldu (#{}, {}): {}", c.fragments, label, addr(v.target));
        break;
      case Verdict::Kind::UnsupportedProto:
        ++c.unsupported;
        if (sampled(c.unsupported)) LOG_INFO("[VPN] tasinmayan protokol dusuruldu (#{}, {}): {}", c.unsupported, label, v.proto);
        break;
    }
  }
  router.shutdown();
  LOG_INFO("[VPN] siniflandirici bitti ({}): {} UDP akisi, {} reddedilen, {} TCP paketi, {} gecirilmedi, {} tasinmayan "
           "protokol",
           label, router.opened(), router.refused(), c.tcp_packets, c.rejected, c.unsupported);
  if (c.fragments > 0) LOG_INFO("[VPN] siniflandirici ({}): {} parcali paket dusuruldu", label, c.fragments);
  ended->store(true);
}

asio::awaitable<void> refresher(std::string label, std::weak_ptr<GateCell> weak, GateFn gate_fn,
                                std::function<void()> revoke, std::shared_ptr<link::VpnLink> link_strong, Options options) {
  std::weak_ptr<link::VpnLink> link = link_strong;
  link_strong.reset();
  auto& clock = options.clock ? *options.clock : rt::default_clock();
  auto gen = policy::PERMISSION_GEN.load();
  auto at = clock.now();
  rt::Interval tick(options.refresh_tick, rt::MissedTicks::delay, clock);
  while (true) {
    co_await tick.tick();
    auto cell = weak.lock();
    if (!cell) co_return;
    const auto now_gen = policy::PERMISSION_GEN.load();
    if (now_gen == gen && clock.now() - at < options.stale_after) continue;
    gen = now_gen;
    at = clock.now();
    const bool changed = refresh_gate(*cell, gate_fn);
    Gate gate;
    {
      std::shared_lock lock(cell->mutex);
      gate = cell->gate;
    }
    if (gate.denied) {
      LOG_INFO("[VPN] hak/izin geri alindi ({}) - oturum kapatiliyor", label);
      if (revoke) revoke();
      co_return;
    }
    if (!changed) continue;
    guests::note_announcement(label, gate.nets, gate.internet);
    LOG_INFO("[VPN] hedef kapisi degisti ({}): {} ag, internet {}, dis hat {}", label, gate.shared.size(),
             gate.internet ? "acik" : "kapali", gate.upstream ? "var" : "yok");
    if (auto l = link.lock()) {
      if (auto sent = l->send_net_info(gate.nets, gate.internet, gate.upstream); !sent) {
        LOG_WARN("[VPN] degisiklik bildirilemedi ({}): {}", label, sent.error().to_string());
      }
    }
  }
}

asio::awaitable<void> writer(std::string label, std::shared_ptr<link::VpnLink> link, rt::Receiver<link::Bytes> small,
                             rt::Receiver<link::Bytes> bulk, Options options) {
  auto& clock = options.clock ? *options.clock : rt::default_clock();
  chanstat::ChannelStat stat(clock.now());
  while (true) {
    std::optional<link::Bytes> packet;
    if (auto s = small.try_recv()) {
      packet = std::move(*s);
    } else if (auto b = bulk.try_recv()) {
      packet = std::move(*b);
    } else {
      auto ready = co_await rt::select(small, bulk);
      packet = ready.index() == 0 ? std::get<0>(std::move(ready)) : std::get<1>(std::move(ready));
      if (!packet) {
        // One lane ended: drain the other until it ends too.
        auto& other = ready.index() == 0 ? bulk : small;
        packet = co_await other.recv();
        if (!packet) break;
      }
    }
    const auto start = clock.now();
    auto sent = co_await link->send_packet(*packet);
    if (!sent) {
      LOG_WARN("[VPN] kopru cevabi yazilamadi ({}): {}", label, sent.error().to_string());
      // Later senders fail, which stops the forwarders' writes.
      small.close();
      bulk.close();
      break;
    }
    stat.packets += 1;
    stat.busy += clock.now() - start;
    const auto now = clock.now();
    if (stat.due(now) && log::enabled(log::Level::Info, TLOG_CURRENT_TARGET)) {
      chanstat::Sample sample;
      if (auto d = link->dgram_delivery()) sample.delivery = chanstat::Delivery{d->first, d->second};
      if (auto g = link->dgram_diag()) sample.diag = chanstat::Diag{(*g)[0], (*g)[1], (*g)[2], (*g)[3], (*g)[4]};
      sample.datagram_frames = link->datagram_frames();
      sample.sent_frames = link->sent_frames();
      sample.inbox_dropped = link->inbox()->dropped();
      LOG_INFO("{}", stat.render(label, now, sample));
    }
  }
}

std::atomic<bool> g_ping_refusal_logged{false};

}  // namespace

std::string Verdict::debug() const {
  switch (kind) {
    case Kind::Probe:
      return fmt::format("Probe {{ target: {}, source: {}, id: {}, seq: {} }}", addr(target), addr(source), id, seq);
    case Kind::Stream:
      return fmt::format("Stream {{ proto: {}, target: {}, source: {}, target_port: {}, source_port: {} }}", proto,
                         addr(target), addr(source), target_port, source_port);
    case Kind::TargetNotAllowed: return fmt::format("TargetNotAllowed({})", addr(target));
    case Kind::NotUnicast: return fmt::format("NotUnicast({})", addr(target));
    case Kind::UnsupportedProto: return fmt::format("UnsupportedProto({})", proto);
    case Kind::NotEchoRequest: return fmt::format("NotEchoRequest({})", icmp_type);
    case Kind::Invalid: return fmt::format("Invalid({})", error.debug());
    case Kind::NotIpv4: return "NotIpv4";
    case Kind::Fragment: return fmt::format("Fragment({})", addr(target));
  }
  return {};
}

Verdict classify(std::span<const std::uint8_t> p, const GateSnapshot& gate) {
  Verdict v;
  if (p.empty() || (p[0] >> 4) != 4) return v;
  auto t = ip::check_total(p);
  if (!t) {
    v.kind = Verdict::Kind::Invalid;
    v.error = t.error();
    return v;
  }
  const auto [hl, total] = *t;
  const std::uint32_t dst = ip::to_u32({p[16], p[17], p[18], p[19]});
  const std::uint32_t src = ip::to_u32({p[12], p[13], p[14], p[15]});
  v.target = dst;
  v.source = src;
  // A fragment is no whole datagram: its payload past the first would be
  // read as a transport header. Nothing on the host reassembles them.
  const bool more_fragments = (p[6] & 0x20) != 0;
  const std::uint16_t offset = static_cast<std::uint16_t>(((p[6] & 0x1F) << 8) | p[7]);
  if (more_fragments || offset != 0) {
    v.kind = Verdict::Kind::Fragment;
    return v;
  }
  if ((dst >> 28) == 0xE || dst == 0 || dst == 0xFFFFFFFFU) {
    v.kind = Verdict::Kind::NotUnicast;
    return v;
  }
  for (const auto& n : gate.shared) {
    if (n.contains(dst) && dst == n.broadcast()) {
      v.kind = Verdict::Kind::NotUnicast;
      return v;
    }
  }
  if (!in_any(gate.shared, dst)) {
    if ((dst >> 24) == 127 || !gate.internet || (dst >> 16) == 0xA9FE || in_any(gate.blocked, dst)) {
      v.kind = Verdict::Kind::TargetNotAllowed;
      return v;
    }
  }
  switch (p[9]) {
    case 1:
      if (total - hl < 8) {
        v.kind = Verdict::Kind::Invalid;
        v.error = ip::IpError{ip::IpError::Kind::TooShort};
        return v;
      }
      if (p[hl] != 8) {
        v.kind = Verdict::Kind::NotEchoRequest;
        v.icmp_type = p[hl];
        return v;
      }
      v.kind = Verdict::Kind::Probe;
      v.id = get16(p.data() + hl + 4);
      v.seq = get16(p.data() + hl + 6);
      return v;
    case 6:
    case 17: {
      auto ports = ip::transport_ports(p);
      if (!ports) {
        v.kind = Verdict::Kind::Invalid;
        v.error = ports.error();
        return v;
      }
      v.kind = Verdict::Kind::Stream;
      v.proto = p[9];
      v.source_port = (*ports)->first;
      v.target_port = (*ports)->second;
      return v;
    }
    default:
      v.kind = Verdict::Kind::UnsupportedProto;
      v.proto = p[9];
      return v;
  }
}

bool refresh_gate(GateCell& cell, const GateFn& gate_fn) {
  auto fresh = gate_fn();
  std::unique_lock lock(cell.mutex);
  if (fresh == cell.gate) return false;
  cell.gate = std::move(fresh);
  return true;
}

bool spawn(rt::Executor executor, rt::ThreadSet& threads, std::string label, std::shared_ptr<link::VpnLink> link,
           rt::Receiver<link::Bytes> inbox, GateFn gate_fn, std::function<void()> revoke, Options options) {
  auto [probe_tx, probe_rx] = rt::unbounded<ProbeJob>();
  auto [wire, small_rx, bulk_rx] = link::WireTx::create(64);
  auto cell = std::make_shared<GateCell>();
  cell->gate = gate_fn();
  if (cell->gate.denied) {
    LOG_INFO("[VPN] hak/izin geri alindi ({}) - oturum kapatiliyor", label);
    if (revoke) revoke();
    return false;
  }
  const auto shared_count = cell->gate.shared.size();
  const bool internet = cell->gate.internet;
  rt::spawn(executor, refresher(label, cell, gate_fn, revoke, link, options)).detach();
  std::weak_ptr<GateCell> weak = cell;
  auto steer = std::make_shared<dns_steer::DnsSteer>(
      [weak](std::uint32_t a) {
        auto c = weak.lock();
        if (!c) return false;
        std::shared_lock lock(c->mutex);
        return in_any(c->gate.shared, a);
      },
      [weak] {
        auto c = weak.lock();
        if (!c) return false;
        std::shared_lock lock(c->mutex);
        return c->gate.internet;
      },
      options.resolv_conf, options.clock);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto socket = probe::LinuxProbe::open();
  std::optional<rt::Sender<ProbeJob>> probes;
  if (!socket) {
    LOG_WARN("[VPN] kopru yoklama soketi acilamadi ({}): {}", label, socket.error().to_string());
    if (!g_ping_refusal_logged.exchange(true)) {
      LOG_WARN("[VPN] ping yonlendirilemiyor: kullanici ping_group_range icinde degil (net.ipv4.ping_group_range) - "
               "yoklamalar izleyiciye 'yonetimsel olarak engelli' diye donuyor");
    }
  } else {
    probes = probe_tx;
    LOG_INFO("[VPN] kopru basladi ({}), izinli ag sayisi: {}, internet erisimi: {}", label, shared_count,
             internet ? "acik" : "kapali");
    auto owners = std::make_shared<Owners>();
    threads.spawn("vpn-probe-send", [label, sender = socket->share(), rx = std::move(probe_rx),
                                     owners](std::stop_token stop) mutable {
      probe_sender(label, std::move(sender), std::move(rx), owners, stop);
    });
    threads.spawn("vpn-probe-recv", [label, receiver = std::move(*socket), wire, owners,
                                     ended](std::stop_token stop) mutable {
      probe_receiver(label, std::move(receiver), wire, owners, ended, stop);
    });
  }

  auto tcp = tcp_host::spawn(executor, label, wire, steer, tcp_host::Options{.stats = options.tcp_stats});
  rt::spawn(executor, inbound(label, cell, std::move(inbox), std::move(probes), wire, steer, options, ended, std::move(tcp)))
      .detach();
  rt::spawn(executor, writer(label, link, std::move(small_rx), std::move(bulk_rx), options)).detach();
  return true;
}

}  // namespace talvenor::vpn::bridge
