#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/tcp_host.h"

#include "vpn/ip.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/notify.h"
#include "talvenor/rt/select.h"
#include "talvenor/rt/timer.h"
#include "talvenor/usertcp/stack.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

TLOG_TARGET("talvenor_desktop::vpn::tcp_host");

namespace talvenor::vpn::tcp_host {
namespace asio = boost::asio;
using asio::ip::tcp;
using flow::FlowKey;
using link::Bytes;

namespace {

bool sampled(std::uint64_t n) { return n <= 3 || n % 200 == 0; }
std::string addr(std::uint32_t a) { return ip::to_text(ip::from_u32(a)); }

enum class EventKind : std::uint8_t { Connected, Data, Closed, Failed };
struct Event {
  FlowKey key;
  EventKind kind = EventKind::Failed;
  Bytes data;
};

// Shared between the host and one flow's tasks: how much waits for the
// viewer, and the reader to stop when the flow goes.
struct Gauge {
  std::atomic<std::size_t> pending{0};
  rt::Notify room;
  std::mutex mutex;
  bool removed = false;
  rt::JoinHandle<void> reader;

  void adopt(rt::JoinHandle<void> r) {
    std::lock_guard lock(mutex);
    if (removed) {
      r.abort();
      return;
    }
    reader = std::move(r);
  }
  void remove() {
    std::lock_guard lock(mutex);
    removed = true;
    if (reader.valid()) reader.abort();
    room.notify_one();
  }
};

struct Flow {
  std::deque<Bytes> pending;
  std::size_t front_taken = 0;
  std::optional<Bytes> syn;
  std::optional<usertcp::Handle> socket;
  std::optional<std::uint32_t> acked;
  std::optional<rt::Sender<Bytes>> to_server;
  std::optional<Bytes> held;
  bool server_closed = false;
  std::shared_ptr<Gauge> gauge;
};

struct TunDev : usertcp::Device {
  PaceBudget budget;
  std::deque<Bytes> tx;
  bool may_send(std::size_t) override {
    if (budget.active && budget.tokens <= 0) {
      budget.gate = true;
      ++budget.gate_closed;
      return false;
    }
    return true;
  }
  void emit(usertcp::Packet packet, bool charged) override {
    if (charged && budget.active) budget.tokens -= static_cast<double>(packet.size());
    tx.push_back(std::move(packet));
  }
};

bool well_formed_tcp(std::span<const std::uint8_t> p, std::size_t tcp_bytes) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  const std::size_t hl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  const std::size_t total = static_cast<std::size_t>((p[2] << 8) | p[3]);
  if (hl < 20 || hl > p.size() || total < hl || total > p.size() || p[9] != 6) return false;
  return total - hl >= tcp_bytes;
}

FlowKey key_of(std::span<const std::uint8_t> p) {
  const std::size_t hl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  FlowKey k;
  k.src = ip::to_u32({p[12], p[13], p[14], p[15]});
  k.dst = ip::to_u32({p[16], p[17], p[18], p[19]});
  k.src_port = static_cast<std::uint16_t>((p[hl] << 8) | p[hl + 1]);
  k.dst_port = static_cast<std::uint16_t>((p[hl + 2] << 8) | p[hl + 3]);
  k.proto = 6;
  return k;
}

// The event is built in a named variable: GCC 12 can destroy a temporary
// inside a co_await expression twice.
asio::awaitable<bool> send_event(rt::Sender<Event>& events, FlowKey key, EventKind kind) {
  Event ev{key, kind, {}};
  auto sent = co_await events.send(std::move(ev));
  co_return sent.has_value();
}

asio::awaitable<void> server_reader(tcp::socket sock, rt::Sender<Event> events, FlowKey key,
                                    std::shared_ptr<Gauge> gauge, std::size_t cap) {
  // Left uninitialised: only what a read fills is copied out.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReadChunk]);
  while (true) {
    while (gauge->pending.load() >= cap) {
      co_await gauge->room.notified();
      if (gauge->removed) co_return;
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.get(), kReadChunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      (void)co_await send_event(events, key, EventKind::Closed);
      co_return;
    }
    if (ec) {
      (void)co_await send_event(events, key, EventKind::Failed);
      co_return;
    }
    // Counted before it is queued, so the cap holds across the event queue too.
    gauge->pending.fetch_add(n);
    Event ev{key, EventKind::Data, Bytes(buf.get(), buf.get() + n)};
    auto sent = co_await events.send(std::move(ev));
    if (!sent) co_return;
  }
}

// The connect races the time limit as a select: a cancelled timed wait
// would cost an exception for every connection.
asio::awaitable<bool> connect_within(tcp::socket& sock, tcp::endpoint dest, rt::Duration limit) {
  auto [tx, rx] = rt::oneshot<boost::system::error_code>();
  sock.async_connect(dest, [tx = std::make_shared<rt::OneshotSender<boost::system::error_code>>(std::move(tx))](
                               const boost::system::error_code& ec) mutable { (void)tx->send(ec); });
  rt::Sleep limit_timer(limit);
  auto ready = co_await rt::select(rx, limit_timer);
  if (ready.index() == 0) {
    const auto& done = std::get<0>(ready);
    co_return done.has_value() && !*done;
  }
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return false;
}

asio::awaitable<void> connect_task(std::optional<tcp::endpoint> dest, rt::Sender<Event> events, FlowKey key,
                                   rt::Receiver<Bytes> to_server, std::shared_ptr<Gauge> gauge, Options options) {
  auto ex = co_await asio::this_coro::executor;
  if (!dest) {
    (void)co_await send_event(events, key, EventKind::Failed);
    co_return;
  }
  auto sock = std::make_shared<tcp::socket>(ex);
  if (!co_await connect_within(*sock, *dest, options.connect_timeout)) {
    (void)co_await send_event(events, key, EventKind::Failed);
    co_return;
  }
  boost::system::error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);
  if (!co_await send_event(events, key, EventKind::Connected)) co_return;
  // The reader gets a descriptor of its own, so the two halves never share a socket object.
  const int rfd = ::dup(sock->native_handle());
  if (rfd < 0) {
    (void)co_await send_event(events, key, EventKind::Failed);
    co_return;
  }
  tcp::socket reading(ex, tcp::v4(), rfd);
  gauge->adopt(rt::spawn(ex, server_reader(std::move(reading), events, key, gauge, options.pending_cap)));
  while (auto chunk = co_await to_server.recv()) {
    auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(*chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      (void)co_await send_event(events, key, EventKind::Failed);
      gauge->remove();
      break;
    }
  }
  // Either the viewer closed its side (the reader carries on) or the flow is gone.
  sock->shutdown(tcp::socket::shutdown_send, ignored);
}

class Host {
 public:
  Host(std::string label, link::WireTx wire, std::shared_ptr<dns_steer::DnsSteer> steer, Options options)
      : label_(std::move(label)),
        wire_(std::move(wire)),
        steer_(std::move(steer)),
        options_(std::move(options)),
        stats_(options_.stats ? options_.stats : std::make_shared<Stats>()),
        stack_(make_config()) {
    auto [tx, rx] = rt::bounded<Event>(kEventQueue);
    events_tx_ = std::move(tx);
    events_rx_.emplace(std::move(rx));
  }

  asio::awaitable<void> run(rt::Receiver<Bytes> packets) {
    auto& clock = rt::default_clock();
    const auto start = clock.now();
    const std::size_t ceiling = rx_batch();
    auto last = clock.now();
    auto last_rate_log = clock.now();
    std::uint64_t logged_gate = 0;
    bool summary = true;
    const auto stack_now = [&] {
      return static_cast<usertcp::Millis>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
    };
    while (true) {
      rt::Duration d = std::chrono::milliseconds(200);
      if (auto pd = stack_.poll_delay(stack_now())) d = std::chrono::milliseconds(*pd);
      // With the gate closed, data the stack wants to send now has to wait for tokens anyway.
      if (auto nd = dev_.budget.next_delay()) d = d == rt::Duration::zero() ? *nd : std::min(d, *nd);
      std::vector<Bytes> batch;
      {
        rt::Sleep timer(d, clock);
        auto ready = co_await rt::select(packets, *events_rx_, timer);
        if (ready.index() == 0) {
          auto packet = std::get<0>(std::move(ready));
          if (!packet) break;
          batch = drain_ready(std::move(*packet), packets, ceiling);
        } else if (ready.index() == 1) {
          if (auto ev = std::get<1>(std::move(ready))) handle(std::move(*ev));
        }
      }
      // Whatever else is ready joins this pass: one pass (poll, wire, flows)
      // per wake-up rather than one per event.
      for (std::size_t i = 0; i < ceiling; ++i) {
        auto ev = events_rx_->try_recv();
        if (!ev) break;
        handle(std::move(*ev));
      }
      while (batch.size() < ceiling) {
        auto next = packets.try_recv();
        if (!next) break;
        batch.push_back(std::move(*next));
      }
      for (auto& p : batch) take_packet(std::move(p));

      const auto now = clock.now();
      pace(now - last);
      last = now;

      stack_.poll(stack_now(), rx_, dev_);
      if (!co_await send_to_wire()) {
        summary = false;
        break;
      }
      if (dev_.budget.gate_closed != logged_gate && now - last_rate_log >= std::chrono::seconds(5)) {
        log_pacing();
        last_rate_log = now;
        logged_gate = dev_.budget.gate_closed;
      }
      flow_pass();
      stats_->flows.store(flows_.size());
    }
    for (auto& [key, f] : flows_) release(f);
    flows_.clear();
    stats_->flows.store(0);
    if (summary) {
      LOG_INFO("[VPN] TCP yonlendirici bitti ({}): {} deneme, {} baglandi, {} ulasilamadi, {} tavandan reddedildi",
               label_, stats_->attempts.load(), stats_->connected.load(), stats_->unreachable.load(),
               stats_->rejected.load());
    }
    events_rx_->close();
  }

 private:
  // The bytes the peers acknowledged since the last pass set the pace the
  // stack's output may go at until the next one.
  void pace(rt::Duration dt) {
    std::uint64_t delivered = 0;
    std::vector<SocketNote> notes;
    for (auto& [key, f] : flows_) {
      if (!f.socket) continue;
      auto& s = stack_.socket(*f.socket);
      if (auto a = s.last_ack()) {
        if (f.acked && static_cast<std::int32_t>(*a - *f.acked) >= 1) delivered += *a - *f.acked;
        f.acked = a;
      }
      if (s.send_queue() > 0) notes.push_back({s.cwnd(), s.srtt()});
    }
    meter_.bytes += delivered;
    meter_.tick(dt);
    refill(dev_.budget, pace_rate(meter_, notes), std::chrono::duration<double>(dt).count());
    dev_.budget.gate = false;
  }

  // What the stack put out goes over the tunnel; false once it is gone.
  asio::awaitable<bool> send_to_wire() {
    while (!dev_.tx.empty()) {
      auto p = std::move(dev_.tx.front());
      dev_.tx.pop_front();
      auto sent = co_await wire_.send(std::move(p));
      if (!sent) co_return false;
    }
    co_return true;
  }

  void log_pacing() {
    if (!dev_.budget.active) return;
    const double best = meter_.max_sample();
    LOG_INFO("[VPN] yigin cikisi yayiliyor ({}): {:.1f} Mbit (teslim {}), kapi {} kez kapandi", label_,
             dev_.budget.rate * 8 / 1e6, best > 0 ? fmt::format("{:.1f} Mbit", best * 8 / 1e6) : "olculmedi",
             dev_.budget.gate_closed);
  }

  static usertcp::Config make_config() {
    usertcp::Config c;
    c.mtu = kMtu;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    c.seed = ns > 0 ? static_cast<std::uint64_t>(ns) : 0x5EED;
    return c;
  }

  void take_packet(Bytes p) {
    if (!well_formed_tcp(p, 4)) return;
    const FlowKey key = key_of(p);
    if (auto it = flows_.find(key); it != flows_.end()) {
      if (it->second.socket) rx_.push_back(std::move(p));
      return;  // still connecting: a resent SYN changes nothing
    }
    const bool request = well_formed_tcp(p, 14) && [&] {
      const std::size_t hl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
      const std::uint8_t flags = p[hl + 13];
      return (flags & 0x02) && !(flags & 0x10);
    }();
    if (!request) {
      rx_.push_back(std::move(p));  // the stack answers with a reset
      return;
    }
    if (flows_.size() >= kMaxFlows) {
      LOG_WARN("[VPN] TCP akis tavani dolu ({}), yeni baglanti reddedildi", label_);
      stats_->rejected.fetch_add(1);
      rx_.push_back(std::move(p));
      return;
    }
    auto [tx, rx] = rt::bounded<Bytes>(kToServerChunks);
    std::optional<tcp::endpoint> dest = tcp::endpoint(asio::ip::address_v4(key.dst), key.dst_port);
    if (steer_) {
      const auto d = steer_->redirect(key);
      if (d.kind == dns_steer::Decision::Kind::Redirect) {
        dest = tcp::endpoint(asio::ip::address_v4(d.target.addr), d.target.port);
      } else if (d.kind == dns_steer::Decision::Kind::Drop) {
        dest.reset();
      }
    }
    Flow f;
    f.syn = std::move(p);
    f.to_server = std::move(tx);
    f.gauge = std::make_shared<Gauge>();
    rt::spawn(executor_, connect_task(dest, *events_tx_, key, std::move(rx), f.gauge, options_)).detach();
    flows_.emplace(key, std::move(f));
    stats_->attempts.fetch_add(1);
  }

  void handle(Event ev) {
    auto it = flows_.find(ev.key);
    if (it == flows_.end()) return;
    Flow& f = it->second;
    const FlowKey& key = ev.key;
    switch (ev.kind) {
      case EventKind::Connected: {
        if (!f.syn || key.dst_port == 0) {
          remove(it);
          return;
        }
        usertcp::Socket s(kSocketBuffer, kSocketBuffer);
        if (!s.listen({key.dst, key.dst_port}, usertcp::Endpoint{key.src, key.src_port})) {
          remove(it);
          return;
        }
        f.socket = stack_.add(std::move(s));
        rx_.push_back(std::move(*f.syn));
        f.syn.reset();
        const auto n = stats_->connected.fetch_add(1) + 1;
        if (sampled(n)) {
          LOG_INFO("[VPN] TCP baglantisi kuruldu (#{}, {}): {} -> {}:{}", n, label_, addr(key.src), addr(key.dst),
                   key.dst_port);
        }
        break;
      }
      case EventKind::Data:
        f.pending.push_back(std::move(ev.data));
        break;
      case EventKind::Closed: f.server_closed = true; break;
      case EventKind::Failed:
        if (f.socket) {
          stack_.socket(*f.socket).abort();
          f.server_closed = true;
        } else {
          if (f.syn) rx_.push_back(std::move(*f.syn));
          remove(it);
          const auto n = stats_->unreachable.fetch_add(1) + 1;
          if (sampled(n)) {
            LOG_INFO("[VPN] TCP hedefine ulasilamadi (#{}, {}): {}:{} (istemciye reddedildi bildirildi)", n, label_,
                     addr(key.dst), key.dst_port);
          }
        }
        break;
    }
  }

  void flow_pass() {
    for (auto it = flows_.begin(); it != flows_.end();) {
      Flow& f = it->second;
      if (!f.socket) {
        ++it;
        continue;
      }
      auto& s = stack_.socket(*f.socket);
      forward_to_server(f, s);
      // The viewer's FIN, once everything before it has gone on, ends the destination's input.
      const auto st = s.state();
      if (f.to_server && s.recv_queue() == 0 && !f.held &&
          (st == usertcp::State::CloseWait || st == usertcp::State::LastAck || st == usertcp::State::Closing ||
           st == usertcp::State::TimeWait)) {
        f.to_server.reset();
      }
      // Destination to viewer.
      std::size_t handed = 0;
      while (!f.pending.empty() && s.may_send() && s.send_queue() < s.send_capacity()) {
        auto& front = f.pending.front();
        const auto n = s.send(std::span(front).subspan(f.front_taken));
        if (n == 0) break;
        handed += n;
        f.front_taken += n;
        if (f.front_taken == front.size()) {
          f.pending.pop_front();
          f.front_taken = 0;
        }
      }
      if (handed > 0) {
        const auto before = f.gauge->pending.fetch_sub(handed);
        if (before >= options_.pending_cap && before - handed < options_.pending_cap) f.gauge->room.notify_one();
      }
      if (f.server_closed && f.pending.empty() && s.send_queue() == 0) s.close();
      if (s.state() == usertcp::State::Closed || (s.state() == usertcp::State::TimeWait && f.pending.empty())) {
        // An aborted flow's pending bytes can never be delivered: drop them with the flow.
        it = remove(it);
        continue;
      }
      ++it;
    }
  }

  void forward_to_server(Flow& f, usertcp::Socket& s) {
    // Bytes stay in the socket (its window closes) while the queue is full;
    // at most one chunk taken out waits beside it.
    while (f.to_server) {
      if (!f.held) {
        if (s.recv_queue() == 0) break;
        Bytes chunk(std::min(kChunk, s.recv_queue()));
        chunk.resize(s.recv(chunk));
        if (chunk.empty()) break;
        f.held = std::move(chunk);
      }
      auto sent = f.to_server->try_send(std::move(*f.held));
      if (sent) {
        f.held.reset();
        continue;
      }
      if (sent.error().error == rt::SendError::full) {
        f.held = std::move(sent.error().value);
      } else {
        f.held.reset();
        f.to_server.reset();
      }
      break;
    }
  }

  using Map = std::unordered_map<FlowKey, Flow, flow::FlowKeyHash>;
  Map::iterator remove(Map::iterator it) {
    release(it->second);
    return flows_.erase(it);
  }
  void release(Flow& f) {
    if (f.socket) stack_.remove(*f.socket);
    f.socket.reset();
    f.to_server.reset();
    if (f.gauge) f.gauge->remove();
  }

 public:
  rt::Executor executor_;

 private:
  std::string label_;
  link::WireTx wire_;
  std::shared_ptr<dns_steer::DnsSteer> steer_;
  Options options_;
  std::shared_ptr<Stats> stats_;
  usertcp::Stack stack_;
  TunDev dev_;
  std::deque<usertcp::Packet> rx_;
  Map flows_;
  std::optional<rt::Sender<Event>> events_tx_;
  std::optional<rt::Receiver<Event>> events_rx_;
  DeliveryMeter meter_;
};

}  // namespace

std::optional<rt::Duration> PaceBudget::next_delay() const {
  if (!active || !gate) return std::nullopt;
  const double burst = std::max(rate * 5 / 1000, 2680.0);
  const double wait = std::max(0.0, burst / 2 - tokens) / rate;
  const double clamped = std::clamp(wait, 0.001, 0.1);
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(clamped));
}

void DeliveryMeter::tick(rt::Duration dt) {
  elapsed += dt;
  if (elapsed < std::chrono::milliseconds(250)) return;
  const double sample = static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count();
  samples[next] = sample;
  next = (next + 1) % samples.size();
  bytes = 0;
  elapsed = {};
  if (startup) {
    if (sample > 0) {
      if (sample >= 1.25 * peak) {
        peak = sample;
        stalls = 0;
      } else if (++stalls > 2) {
        startup = false;
      }
    }
  } else if (std::all_of(samples.begin(), samples.end(), [](double s) { return s == 0; })) {
    startup = true;
    peak = 0;
    stalls = 0;
  }
}

double DeliveryMeter::max_sample() const { return std::max(0.0, *std::max_element(samples.begin(), samples.end())); }

std::optional<double> pace_rate(const DeliveryMeter& meter, const std::vector<SocketNote>& notes) {
  double x = 0;
  bool measured = false;
  for (const auto& n : notes) {
    if (!n.srtt_ms) continue;
    measured = true;
    x += 2.0 * n.cwnd / (static_cast<double>(std::max<std::uint64_t>(*n.srtt_ms, 1)) / 1000.0);
  }
  const double w = meter.max_sample();
  const double u = w * (meter.startup ? 2.885 : 1.25);
  if (w > 0) return measured && !std::isnan(x) ? std::min(u, x) : u;
  if (measured) return x;
  return std::nullopt;
}

void refill(PaceBudget& b, std::optional<double> rate, double dt) {
  if (!rate) {
    b.active = false;
    return;
  }
  const double r = std::max(*rate, 625000.0);
  const double burst = std::max(5 * r / 1000, 2680.0);
  if (!b.active) b.tokens = burst;
  b.active = true;
  b.rate = r;
  b.tokens = std::min(burst, b.tokens + dt * r);
}

std::size_t rx_batch() {
  const char* v = std::getenv("TALVENOR_VPN_RXBATCH");
  if (!v) return 32;
  std::string_view s(v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::size_t n = 0;
  const bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool parsed = false;
  if (digits) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    parsed = ec == std::errc{} && p == s.data() + s.size();
  }
  const std::size_t ceiling = parsed && n >= 1 && n <= 4096 ? n : 32;
  LOG_WARN("[VPN] toplu bosaltma tavani TANI ANAHTARIYLA secildi: {}", ceiling);
  return ceiling;
}

std::vector<Bytes> drain_ready(Bytes first, rt::Receiver<Bytes>& rx, std::size_t ceiling) {
  std::vector<Bytes> out;
  out.push_back(std::move(first));
  while (out.size() < ceiling) {
    auto next = rx.try_recv();
    if (!next) break;
    out.push_back(std::move(*next));
  }
  return out;
}

rt::Sender<Bytes> spawn(rt::Executor executor, std::string label, link::WireTx wire,
                        std::shared_ptr<dns_steer::DnsSteer> steer, Options options) {
  auto [tx, rx] = rt::bounded<Bytes>(kPacketQueue);
  auto host = std::make_shared<Host>(std::move(label), std::move(wire), std::move(steer), std::move(options));
  host->executor_ = executor;
  rt::spawn(executor, [host, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    co_await host->run(std::move(rx));
  }).detach();
  return std::move(tx);
}

}  // namespace talvenor::vpn::tcp_host
