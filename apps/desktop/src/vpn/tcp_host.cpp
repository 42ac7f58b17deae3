#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/tcp_host.h"

#include "vpn/ip.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/notify.h"
#include "talvenor/rt/select.h"
#include "talvenor/usertcp/stack.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
  int fd = -1;  // the real connection, non-blocking, in the host's readiness set
  bool connecting = true;
  bool room_watched = false;  // the readiness set reports room to write
  Bytes held;  // taken from the stack socket, not yet written to the destination
  std::size_t held_at = 0;
  bool to_server = true;   // the destination still takes bytes
  bool blocked = false;    // the destination took less than offered; waits for room
  bool read_done = false;  // end of file or an error: no more reads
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

// One task owns the stack, the flows and their real connections. The real
// connections are plain non-blocking sockets in one readiness set of the
// host's, which every pass reads without waiting: a connect that completes,
// or a reply that arrives, while the host is busy is handled in the same
// pass. Only a host with nothing to do waits, on the set as a whole. So a
// connection costs no tasks, queues or timers of its own, and no hand-over
// between threads beyond the host's own wake-ups.
class Host : public std::enable_shared_from_this<Host> {
  using Clock = std::chrono::steady_clock;
  using Map = std::unordered_map<FlowKey, Flow, flow::FlowKeyHash>;

 public:
  Host(std::string label, link::WireTx wire, std::shared_ptr<dns_steer::DnsSteer> steer, Options options)
      : label_(std::move(label)),
        wire_(std::move(wire)),
        steer_(std::move(steer)),
        options_(std::move(options)),
        stats_(options_.stats ? options_.stats : std::make_shared<Stats>()),
        stack_(make_config()),
        scratch_(new std::uint8_t[kReadChunk]) {}
  ~Host() {
    for (auto& [key, f] : flows_) close_fd(f);
  }

  asio::awaitable<void> run(rt::Receiver<Bytes> packets) {
    strand_ = co_await asio::this_coro::executor;
    timer_.emplace(strand_);
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
      LOG_WARN("[VPN] TCP yonlendirici baslatilamadi ({}): {}", label_, std::strerror(errno));
      co_return;
    }
    ready_set_.emplace(strand_, epfd);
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
        arm_ready_set();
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
      take_readiness();

      const auto now = Clock::now();
      expire_connects(now);
      pace(now - last);
      last = now;

      // One pass: the viewer's packets into the stack, bytes both ways, then
      // what that gave (data, FINs, window updates) out in the same pass.
      stack_.poll(stack_now(), rx_, dev_);
      flow_pass();
      stack_.poll(stack_now(), rx_, dev_);
      // Out before the flows that ended are closed: a close costs the
      // destination's FIN exchange, which the viewer need not wait for.
      if (!co_await send_to_wire()) {
        summary = false;
        break;
      }
      sweep();
      if (dev_.budget.gate_closed != logged_gate && now - last_rate_log >= std::chrono::seconds(5)) {
        log_pacing();
        last_rate_log = now;
        logged_gate = dev_.budget.gate_closed;
      }
      stats_->flows.store(flows_.size());
    }
    for (auto& [key, f] : flows_) release(f);
    flows_.clear();
    by_id_.clear();
    connecting_.clear();
    timer_->cancel();
    boost::system::error_code ignored;
    ready_set_->close(ignored);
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

  // Waits on the readiness set only while the host sleeps; awake, every pass
  // reads the set itself.
  void arm_ready_set() {
    if (set_armed_) return;
    set_armed_ = true;
    ready_set_->async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                             self->set_armed_ = false;
                             if (!ec) self->wake_.notify_one();
                           });
  }

  void take_readiness() {
    std::array<epoll_event, 64> evs;
    while (true) {
      const int n = ::epoll_wait(ready_set_->native_handle(), evs.data(), static_cast<int>(evs.size()), 0);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        const auto id = evs[static_cast<std::size_t>(i)].data.u64;
        const auto events = evs[static_cast<std::size_t>(i)].events;
        auto k = by_id_.find(id);
        if (k == by_id_.end()) continue;
        const FlowKey key = k->second;
        auto it = flows_.find(key);
        if (it == flows_.end()) continue;
        Flow& f = it->second;
        if (f.connecting) {
          if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) || !settle(it)) continue;
        }
        if ((events & EPOLLOUT) && f.blocked) {
          f.blocked = false;
          watch(f, false);
        }
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_dest(f);
      }
      if (static_cast<std::size_t>(n) < evs.size()) return;
    }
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
    bool done = false;
    f.fd = open_connection(*dest, f.id, done);
    if (f.fd < 0) {
      unreachable(key, std::move(*f.syn));
      return;
    }
    f.room_watched = !done;
    connecting_.push_back({Clock::now() + options_.connect_timeout, key, f.id});
    by_id_.emplace(f.id, key);
    auto it = flows_.emplace(key, std::move(f)).first;
    if (done) settle(it);
  }

  // Readiness the flow wants: input always, room only while the destination
  // is connecting or has refused bytes, since every report wakes the runtime.
  void watch(Flow& f, bool room) {
    if (f.room_watched == room) return;
    f.room_watched = room;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (room ? EPOLLOUT : 0u);
    ev.data.u64 = f.id;
    if (::epoll_ctl(ready_set_->native_handle(), EPOLL_CTL_MOD, f.fd, &ev) != 0) dest_failed(f);
  }

  // A non-blocking connect, joined to the readiness set; -1 when it failed at
  // once. `done`: it already has its outcome (a nearby destination answers
  // within the connect call), so no readiness report is needed for it.
  int open_connection(const tcp::endpoint& dest, std::uint64_t id, bool& done) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dest.port());
    to.sin_addr.s_addr = htonl(dest.address().to_v4().to_uint());
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS && errno != EALREADY) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    done = rc == 0 || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (done ? 0u : EPOLLOUT);
    ev.data.u64 = id;
    // Joined after the connect, so that a socket not yet connecting reports nothing.
    if (::epoll_ctl(ready_set_->native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The connect's outcome; false when the flow is gone.
  bool settle(Map::iterator it) {
    Flow& f = it->second;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      connect_failed(it);
      return false;
    }
    watch(f, false);
    return connected(it);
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

  void connect_failed(Map::iterator it) {
    const FlowKey key = it->first;
    auto syn = std::move(*it->second.syn);
    remove(it);
    unreachable(key, std::move(syn));
  }

  // The real connection stands: the held SYN now meets a listener. False
  // when the flow had to go.
  bool connected(Map::iterator it) {
    const FlowKey key = it->first;
    Flow& f = it->second;
    f.connecting = false;
    usertcp::Socket s(kSocketBuffer, kSocketBuffer);
    if (key.dst_port == 0 || !s.listen({key.dst, key.dst_port}, usertcp::Endpoint{key.src, key.src_port})) {
      remove(it);
      return false;
    }
    f.socket = stack_.add(std::move(s));
    rx_.push_back(std::move(*f.syn));
    f.syn.reset();
    const auto n = stats_->connected.fetch_add(1) + 1;
    if (sampled(n)) {
      LOG_INFO("[VPN] TCP baglantisi kuruldu (#{}, {}): {} -> {}:{}", n, label_, addr(key.src), addr(key.dst),
               key.dst_port);
    }
    return true;
  }

  void expire_connects(Clock::time_point now) {
    while (!connecting_.empty()) {
      const auto& c = connecting_.front();
      auto it = flows_.find(c.key);
      if (it != flows_.end() && it->second.id == c.id && it->second.connecting) {
        if (c.deadline > now) break;
        connect_failed(it);
      }
      connecting_.pop_front();
    }
  }

  // Reads what the destination has, up to the flow's cap; above it the
  // reading pauses until the viewer's socket has taken enough.
  void read_dest(Flow& f) {
    const int fd = f.fd;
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
      if (!would_block(errno)) dest_failed(f);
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

  // Viewer to destination, straight from the stack socket. Bytes stay in the
  // socket (its window closes) while the destination takes nothing more; at
  // most one read's worth taken out waits beside it.
  void forward_to_server(Flow& f, usertcp::Socket& s) {
    const int fd = f.fd;
    while (f.to_server && !f.blocked) {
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
        f.blocked = true;  // until the set reports room
        watch(f, true);
        return;
      }
    }
  }

  void flow_pass() {
    for (auto& [key, f] : flows_) {
      if (!f.socket) continue;
      auto& s = stack_.socket(*f.socket);
      forward_to_server(f, s);
      // The viewer's FIN, once everything before it has gone on, ends the
      // destination's input (a flow ending in this pass closes it instead).
      const auto st = s.state();
      if (f.to_server && s.recv_queue() == 0 && f.held.empty() &&
          (st == usertcp::State::CloseWait || st == usertcp::State::LastAck || st == usertcp::State::Closing ||
           (st == usertcp::State::TimeWait && !f.pending.empty()))) {
        ::shutdown(f.fd, SHUT_WR);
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
      if (was_full && f.pending_bytes < options_.pending_cap) read_dest(f);
      // The socket's FIN follows the last byte handed to it, so it may go
      // with that byte rather than a round trip later.
      if (f.server_closed && f.pending.empty()) s.close();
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

  Map::iterator remove(Map::iterator it) {
    release(it->second);
    by_id_.erase(it->second.id);
    return flows_.erase(it);
  }
  // Closing sends the destination a FIN after what the viewer sent (a reset
  // when bytes from it were left unread), as a shutdown first would.
  void release(Flow& f) {
    if (f.socket) stack_.remove(*f.socket);
    f.socket.reset();
    close_fd(f);
  }
  static void close_fd(Flow& f) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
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
  std::unordered_map<std::uint64_t, FlowKey> by_id_;  // the readiness set names flows by id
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
  std::optional<asio::posix::stream_descriptor> ready_set_;
  bool set_armed_ = false;
  rt::Notify wake_;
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
