#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/tcp_host.h"

#include "vpn/ip.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/notify.h"
#include "talvenor/rt/select.h"
#include "talvenor/usertcp/stack.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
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

struct Flow {
  std::uint64_t id = 0;
  std::deque<Bytes> pending;
  std::size_t front_taken = 0;
  std::size_t pending_bytes = 0;  // read from the destination, not yet taken by the socket
  std::optional<Bytes> syn;
  std::optional<usertcp::Handle> socket;
  std::optional<std::uint32_t> acked;
  // The real connection. All its waits complete on the host's strand, so
  // the flow is only ever touched from there.
  std::unique_ptr<tcp::socket> dest;
  Bytes held;  // taken from the stack socket, not yet written to the destination
  std::size_t held_at = 0;
  bool to_server = true;  // the destination still takes bytes
  bool reading = false, writing = false;  // a readiness wait is armed
  bool read_done = false;                 // end of file or an error: no more reads
  bool server_closed = false;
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

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// One task owns the stack, the flows and their real connections. The
// connections' readiness waits complete on that task's strand and do their
// part there (a read, a connect's outcome), so a connection costs no tasks,
// queues or timers of its own, and no hand-over to another thread beyond
// the wake-up each readiness needs.
class Host : public std::enable_shared_from_this<Host> {
  using Clock = std::chrono::steady_clock;

 public:
  Host(std::string label, link::WireTx wire, std::shared_ptr<dns_steer::DnsSteer> steer, Options options)
      : label_(std::move(label)),
        wire_(std::move(wire)),
        steer_(std::move(steer)),
        options_(std::move(options)),
        stats_(options_.stats ? options_.stats : std::make_shared<Stats>()),
        stack_(make_config()),
        scratch_(new std::uint8_t[kReadChunk]) {}

  asio::awaitable<void> run(rt::Receiver<Bytes> packets) {
    strand_ = co_await asio::this_coro::executor;
    timer_.emplace(strand_);
    start_ = Clock::now();
    const std::size_t ceiling = rx_batch();
    auto last = Clock::now();
    auto last_rate_log = Clock::now();
    std::uint64_t logged_gate = 0;
    bool summary = true;
    while (true) {
      std::vector<Bytes> batch;
      const auto due = next_wake(Clock::now());
      if (due <= Clock::now()) {
        // Work is due now; still let the connections' completions in first.
        co_await asio::post(strand_, asio::use_awaitable);
      } else {
        arm(due);
        auto ready = co_await rt::select(packets, wake_);
        if (ready.index() == 0) {
          auto packet = std::get<0>(std::move(ready));
          if (!packet) break;
          batch = drain_ready(std::move(*packet), packets, ceiling);
        }
      }
      while (batch.size() < ceiling) {
        auto next = packets.try_recv();
        if (!next) break;
        batch.push_back(std::move(*next));
      }
      for (auto& p : batch) take_packet(std::move(p));

      const auto now = Clock::now();
      expire_connects(now);
      pace(now - last);
      last = now;

      // One pass: the viewer's packets into the stack, bytes both ways, then
      // what that gave (data, FINs, window updates) out in the same pass.
      stack_.poll(stack_now(), rx_, dev_);
      flow_pass();
      stack_.poll(stack_now(), rx_, dev_);
      sweep();
      if (!co_await send_to_wire()) {
        summary = false;
        break;
      }
      if (dev_.budget.gate_closed != logged_gate && now - last_rate_log >= std::chrono::seconds(5)) {
        log_pacing();
        last_rate_log = now;
        logged_gate = dev_.budget.gate_closed;
      }
      stats_->flows.store(flows_.size());
    }
    ended_ = true;
    for (auto& [key, f] : flows_) release(f);
    flows_.clear();
    connecting_.clear();
    timer_->cancel();
    stats_->flows.store(0);
    if (summary) {
      LOG_INFO("[VPN] TCP yonlendirici bitti ({}): {} deneme, {} baglandi, {} ulasilamadi, {} tavandan reddedildi",
               label_, stats_->attempts.load(), stats_->connected.load(), stats_->unreachable.load(),
               stats_->rejected.load());
    }
  }

 private:
  usertcp::Millis stack_now() const {
    return static_cast<usertcp::Millis>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }

  Clock::time_point next_wake(Clock::time_point now) const {
    rt::Duration d = std::chrono::milliseconds(200);
    if (auto pd = stack_.poll_delay(stack_now())) d = std::chrono::milliseconds(*pd);
    // With the gate closed, data the stack wants to send now has to wait for tokens anyway.
    if (auto nd = dev_.budget.next_delay()) d = d == rt::Duration::zero() ? *nd : std::min(d, *nd);
    auto due = now + d;
    if (!connecting_.empty()) due = std::min(due, connecting_.front().deadline);
    return due;
  }

  // One timer for the host, moved only when something is due sooner: a
  // timer armed and cancelled on every pass costs a wake-up each time.
  void arm(Clock::time_point due) {
    if (armed_ && *armed_ <= due) return;
    armed_ = due;
    const auto gen = ++timer_gen_;
    timer_->expires_at(due);
    timer_->async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || gen != self->timer_gen_) return;
      self->armed_.reset();
      self->wake_.notify_one();
    });
  }

  // The bytes the peers acknowledged since the last pass set the pace the
  // stack's output may go at until the next one.
  void pace(rt::Duration dt) {
    std::uint64_t delivered = 0;
    notes_.clear();
    for (auto& [key, f] : flows_) {
      if (!f.socket) continue;
      auto& s = stack_.socket(*f.socket);
      if (auto a = s.last_ack()) {
        if (f.acked && static_cast<std::int32_t>(*a - *f.acked) >= 1) delivered += *a - *f.acked;
        f.acked = a;
      }
      if (s.send_queue() > 0) notes_.push_back({s.cwnd(), s.srtt()});
    }
    meter_.bytes += delivered;
    meter_.tick(dt);
    refill(dev_.budget, pace_rate(meter_, notes_), std::chrono::duration<double>(dt).count());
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
    std::optional<tcp::endpoint> dest = tcp::endpoint(asio::ip::address_v4(key.dst), key.dst_port);
    if (steer_) {
      const auto d = steer_->redirect(key);
      if (d.kind == dns_steer::Decision::Kind::Redirect) {
        dest = tcp::endpoint(asio::ip::address_v4(d.target.addr), d.target.port);
      } else if (d.kind == dns_steer::Decision::Kind::Drop) {
        dest.reset();
      }
    }
    stats_->attempts.fetch_add(1);
    if (!dest) {
      unreachable(key, std::move(p));
      return;
    }
    Flow f;
    f.id = ++next_id_;
    f.syn = std::move(p);
    f.dest = std::make_unique<tcp::socket>(strand_);
    f.dest->async_connect(*dest, [self = shared_from_this(), key, id = f.id](const boost::system::error_code& ec) {
      self->on_connect(key, id, ec);
    });
    connecting_.push_back({Clock::now() + options_.connect_timeout, key, f.id});
    flows_.emplace(key, std::move(f));
  }

  Flow* find(const FlowKey& key, std::uint64_t id) {
    if (ended_) return nullptr;
    auto it = flows_.find(key);
    return it != flows_.end() && it->second.id == id ? &it->second : nullptr;
  }

  // The SYN goes into the stack without a listener, which answers it with a reset.
  void unreachable(const FlowKey& key, Bytes syn) {
    rx_.push_back(std::move(syn));
    const auto n = stats_->unreachable.fetch_add(1) + 1;
    if (sampled(n)) {
      LOG_INFO("[VPN] TCP hedefine ulasilamadi (#{}, {}): {}:{} (istemciye reddedildi bildirildi)", n, label_,
               addr(key.dst), key.dst_port);
    }
  }

  void on_connect(const FlowKey& key, std::uint64_t id, const boost::system::error_code& ec) {
    Flow* f = find(key, id);
    if (!f || f->socket || !f->syn) return;  // timed out or gone meanwhile
    wake_.notify_one();
    auto it = flows_.find(key);
    if (ec) {
      auto syn = std::move(*f->syn);
      remove(it);
      unreachable(key, std::move(syn));
      return;
    }
    boost::system::error_code ignored;
    f->dest->set_option(tcp::no_delay(true), ignored);
    usertcp::Socket s(kSocketBuffer, kSocketBuffer);
    if (key.dst_port == 0 || !s.listen({key.dst, key.dst_port}, usertcp::Endpoint{key.src, key.src_port})) {
      remove(it);
      return;
    }
    f->socket = stack_.add(std::move(s));
    rx_.push_back(std::move(*f->syn));
    f->syn.reset();
    const auto n = stats_->connected.fetch_add(1) + 1;
    if (sampled(n)) {
      LOG_INFO("[VPN] TCP baglantisi kuruldu (#{}, {}): {} -> {}:{}", n, label_, addr(key.src), addr(key.dst),
               key.dst_port);
    }
    wait_readable(key, *f);
  }

  void expire_connects(Clock::time_point now) {
    while (!connecting_.empty()) {
      const auto& c = connecting_.front();
      Flow* f = find(c.key, c.id);
      if (f && !f->socket && f->syn) {
        if (c.deadline > now) break;
        auto syn = std::move(*f->syn);
        const FlowKey key = c.key;
        remove(flows_.find(key));
        unreachable(key, std::move(syn));
      }
      connecting_.pop_front();
    }
  }

  void wait_readable(const FlowKey& key, Flow& f) {
    if (f.reading || f.read_done) return;
    f.reading = true;
    f.dest->async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), key, id = f.id](const boost::system::error_code& ec) {
                         Flow* f = self->find(key, id);
                         if (!f) return;
                         f->reading = false;
                         if (ec) {
                           self->dest_failed(*f);
                         } else {
                           self->read_dest(key, *f);
                         }
                         self->wake_.notify_one();
                       });
  }

  // Reads what the destination has, up to the flow's cap; above it the
  // reading pauses until the viewer's socket has taken enough.
  void read_dest(const FlowKey& key, Flow& f) {
    const int fd = f.dest->native_handle();
    while (!f.read_done && f.pending_bytes < options_.pending_cap) {
      const auto n = ::recv(fd, scratch_.get(), kReadChunk, MSG_DONTWAIT);
      if (n > 0) {
        f.pending.emplace_back(scratch_.get(), scratch_.get() + n);
        f.pending_bytes += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        f.read_done = true;
        f.server_closed = true;
        return;
      }
      if (errno == EINTR) continue;
      if (would_block(errno)) {
        wait_readable(key, f);
      } else {
        dest_failed(f);
      }
      return;
    }
  }

  // A read or write on the real connection failed: the viewer gets a reset.
  void dest_failed(Flow& f) {
    f.read_done = true;
    f.to_server = false;
    f.server_closed = true;
    if (f.socket) stack_.socket(*f.socket).abort();
  }

  void wait_writable(const FlowKey& key, Flow& f) {
    f.writing = true;
    f.dest->async_wait(tcp::socket::wait_write,
                       [self = shared_from_this(), key, id = f.id](const boost::system::error_code& ec) {
                         Flow* f = self->find(key, id);
                         if (!f) return;
                         f->writing = false;
                         if (ec) self->dest_failed(*f);
                         self->wake_.notify_one();
                       });
  }

  // Viewer to destination, straight from the stack socket. Bytes stay in the
  // socket (its window closes) while the destination takes nothing more; at
  // most one read's worth taken out waits beside it.
  void forward_to_server(const FlowKey& key, Flow& f, usertcp::Socket& s) {
    const int fd = f.dest->native_handle();
    while (f.to_server && !f.writing) {
      const std::uint8_t* data;
      std::size_t len;
      const bool from_held = f.held_at < f.held.size();
      if (from_held) {
        data = f.held.data() + f.held_at;
        len = f.held.size() - f.held_at;
      } else {
        if (s.recv_queue() == 0) break;
        len = s.recv(std::span(scratch_.get(), kReadChunk));
        if (len == 0) break;
        data = scratch_.get();
      }
      const auto n = ::send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        if (!from_held) {
          f.held.assign(data, data + len);
          f.held_at = 0;
        }
        continue;
      }
      if (n < 0 && !would_block(errno)) {
        dest_failed(f);
        return;
      }
      const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (from_held) {
        f.held_at += sent;
        if (f.held_at == f.held.size()) {
          f.held.clear();
          f.held_at = 0;
        }
      } else if (sent < len) {
        f.held.assign(data + sent, data + len);
        f.held_at = 0;
      }
      if (sent < len) {
        wait_writable(key, f);
        return;
      }
    }
  }

  void flow_pass() {
    for (auto& [key, f] : flows_) {
      if (!f.socket) continue;
      auto& s = stack_.socket(*f.socket);
      forward_to_server(key, f, s);
      // The viewer's FIN, once everything before it has gone on, ends the destination's input.
      const auto st = s.state();
      if (f.to_server && s.recv_queue() == 0 && f.held.empty() &&
          (st == usertcp::State::CloseWait || st == usertcp::State::LastAck || st == usertcp::State::Closing ||
           st == usertcp::State::TimeWait)) {
        boost::system::error_code ignored;
        f.dest->shutdown(tcp::socket::shutdown_send, ignored);
        f.to_server = false;
      }
      // Destination to viewer.
      const bool was_full = f.pending_bytes >= options_.pending_cap;
      while (!f.pending.empty() && s.may_send() && s.send_queue() < s.send_capacity()) {
        auto& front = f.pending.front();
        const auto n = s.send(std::span(front).subspan(f.front_taken));
        if (n == 0) break;
        f.pending_bytes -= n;
        f.front_taken += n;
        if (f.front_taken == front.size()) {
          f.pending.pop_front();
          f.front_taken = 0;
        }
      }
      if (was_full && f.pending_bytes < options_.pending_cap && !f.reading) read_dest(key, f);
      if (f.server_closed && f.pending.empty() && s.send_queue() == 0) s.close();
    }
  }

  // After the pass's last poll, so that a reset or FIN it owed has gone out.
  void sweep() {
    for (auto it = flows_.begin(); it != flows_.end();) {
      Flow& f = it->second;
      if (f.socket) {
        const auto st = stack_.socket(*f.socket).state();
        // An aborted flow's pending bytes can never be delivered: drop them with the flow.
        if (st == usertcp::State::Closed || (st == usertcp::State::TimeWait && f.pending.empty())) {
          it = remove(it);
          continue;
        }
      }
      ++it;
    }
  }

  using Map = std::unordered_map<FlowKey, Flow, flow::FlowKeyHash>;
  Map::iterator remove(Map::iterator it) {
    release(it->second);
    return flows_.erase(it);
  }
  // The destination sees a FIN for what the viewer sent, then the socket closes.
  void release(Flow& f) {
    if (f.socket) stack_.remove(*f.socket);
    f.socket.reset();
    if (f.dest) {
      boost::system::error_code ignored;
      if (f.to_server) f.dest->shutdown(tcp::socket::shutdown_send, ignored);
      f.dest->close(ignored);
    }
  }

  struct Connecting {
    Clock::time_point deadline;
    FlowKey key;
    std::uint64_t id;
  };

  std::string label_;
  link::WireTx wire_;
  std::shared_ptr<dns_steer::DnsSteer> steer_;
  Options options_;
  std::shared_ptr<Stats> stats_;
  usertcp::Stack stack_;
  TunDev dev_;
  std::deque<usertcp::Packet> rx_;
  Map flows_;
  // Connection attempts in the order they began; all share one time limit.
  std::deque<Connecting> connecting_;
  std::uint64_t next_id_ = 0;
  DeliveryMeter meter_;
  std::vector<SocketNote> notes_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  rt::Executor strand_;
  Clock::time_point start_{};
  std::optional<asio::steady_timer> timer_;
  std::optional<Clock::time_point> armed_;
  std::uint64_t timer_gen_ = 0;
  rt::Notify wake_;
  bool ended_ = false;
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
  rt::spawn(executor, [host, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    co_await host->run(std::move(rx));
  }).detach();
  return std::move(tx);
}

}  // namespace talvenor::vpn::tcp_host
