/*
 * Carries tunnel packets as sealed datagrams over the ICE transport and recovers lost ones through
 * NACKs. spawn starts run_path, which derives keys, claims the connection, opens an endpoint,
 * starts read_loop and then probes; the path is attached to the link only once a probe has been
 * answered. Outgoing frames pass through send_frame, which seals them and keeps packets for
 * resending. Incoming datagrams, from the read loop or the transport's thread, meet in take, which
 * handles them one at a time. The long-running tasks hold the link weakly, and a periodic check
 * closes the endpoint once the link is gone.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/dgram_path.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/timer.h"

#include <talvenor/webrtc/endpoint.h>
#include <talvenor/webrtc/peer_connection.h>

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <map>

TLOG_TARGET("talvenor_desktop::vpn::dgram_path");

namespace talvenor::vpn::dgram_path {
namespace {

constexpr std::uint64_t kFixedToken = 0x5456504E50524F42ULL;
// A counter is called missing only when it lies at least 16 behind the highest, which leaves room
// for reordering. 528 - 16 bounds one scan to 512 counters, as many as NackRetryQueue holds. With
// highest 600 and nothing scanned yet, on_packet looks at 73..584; the packet with counter 601
// then adds just 585.
constexpr std::uint64_t kGapBehind = 16, kScanSpan = 528;
constexpr std::size_t kMaxResend = 512;

// For running totals that start at 1, this logs the 1st to 3rd event and then every 200th, so a
// lossy link cannot flood the log.
bool sampled(std::uint64_t n) { return n < 4 || n % 200 == 0; }

class MuxAdapter final : public Endpoint {
 public:
  explicit MuxAdapter(std::shared_ptr<webrtc::MuxEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  std::expected<void, std::string> send(std::span<const std::uint8_t> datagram) override {
    auto sent = endpoint_->send(datagram);
    if (!sent) return std::unexpected(sent.error().to_string());
    return {};
  }
  boost::asio::awaitable<std::expected<Bytes, RecvFail>> receive() override {
    auto got = co_await endpoint_->receive();
    if (got) co_return std::move(*got);
    // An endpoint that is still open means only this wait was cut short; read_loop relies on the
    // flag to choose between waiting again and ending.
    co_return std::unexpected(RecvFail{!endpoint_->is_closed(), got.error().to_string()});
  }
  std::optional<Bytes> try_receive() override { return endpoint_->try_receive(); }
  bool set_receiver(std::function<void(std::span<const std::uint8_t>)> handler) override {
    endpoint_->set_handler(std::move(handler));
    return true;
  }
  void close() override { endpoint_->close(); }
  std::uint64_t dropped() const override { return endpoint_->dropped(); }

 private:
  std::shared_ptr<webrtc::MuxEndpoint> endpoint_;
};

class PcTransport final : public Transport {
 public:
  // Held weakly so the path never keeps a peer connection alive; each method locks it just for its
  // own call and reports failure once it is gone.
  explicit PcTransport(const std::shared_ptr<webrtc::PeerConnection>& pc) : pc_(pc) {}
  std::expected<Bytes, std::string> export_material(std::string_view label, std::size_t length) override {
    auto pc = pc_.lock();
    if (!pc) return std::unexpected(std::string("baglanti yok"));
    auto material = pc->export_keying_material(label, std::nullopt, length);
    if (!material) return std::unexpected(material.error().to_string());
    return std::move(*material);
  }
  std::expected<std::shared_ptr<Endpoint>, std::string> open_endpoint(std::uint8_t first_byte) override {
    auto pc = pc_.lock();
    if (!pc) return std::unexpected(std::string("ICE tasiyicisi hazir degil"));
    auto endpoint = pc->create_endpoint(first_byte);
    if (!endpoint) return std::unexpected(std::string("ICE tasiyicisi hazir degil"));
    return std::make_shared<MuxAdapter>(std::move(*endpoint));
  }
  bool claim() override {
    auto pc = pc_.lock();
    if (!pc) return false;
    static std::mutex mutex;
    static std::map<const void*, std::weak_ptr<webrtc::PeerConnection>> claimed;
    std::lock_guard lock(mutex);
    // Expired entries go first because a new connection can be allocated at the address of a
    // destroyed one, and the stale key would make emplace refuse it.
    std::erase_if(claimed, [](const auto& e) { return e.second.expired(); });
    return claimed.emplace(pc.get(), pc).second;
  }

 private:
  std::weak_ptr<webrtc::PeerConnection> pc_;
};

std::uint64_t fresh_token() {
  if (sodium_init() < 0) return kFixedToken;
  std::uint8_t bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  const auto t = frame::read_u64(bytes);
  // Zero is reserved: take reads a zero token as no probe sent yet, so a random zero becomes 1.
  return t == 0 ? 1 : t;
}

boost::asio::awaitable<void> run_path(std::string label, std::shared_ptr<Transport> transport, bool client,
                                      std::weak_ptr<link::VpnLink> weak, Timing timing, rt::Clock* clock) {
  auto& clk = clock ? *clock : rt::default_clock();
  std::string failure;
  Bytes material;
  // The export fails until the DTLS handshake is done, so it is retried; the default 10 attempts
  // with 300 ms waits allow about three seconds.
  for (int attempt = 0; attempt < timing.key_attempts; ++attempt) {
    auto got = transport->export_material(dgram::kExporterLabel, 64);
    if (got) {
      material = std::move(*got);
      break;
    }
    co_await rt::sleep_for(timing.key_wait, clk);
  }
  std::shared_ptr<Endpoint> endpoint;
  std::optional<dgram::DgramKeys> keys;
  // The order matters: the claim is made only after the keys could be built, so unusable material
  // does not use it up, and before the endpoint is opened, so a second path on the same connection
  // stops here.
  if (material.empty()) {
    failure = "anahtar malzemesi turetilemedi";
  } else if (auto made = dgram::DgramKeys::make(material, client); !made) {
    failure = made.error().to_string();
  } else if (!transport->claim()) {
    failure = "bu baglantida datagram yolu zaten var";
  } else if (auto opened = transport->open_endpoint(dgram::kMarker); !opened) {
    failure = opened.error();
  } else {
    keys = std::move(*made);
    endpoint = std::move(*opened);
  }
  // The sealer and opener hold their own key arrays by now, so the raw material is wiped on
  // success and failure alike, before any return. A plain fill of a buffer that is not read again
  // could be optimised away.
  sodium_memzero(material.data(), material.size());
  if (!endpoint) {
    LOG_INFO("[VPN] datagram yolu kurulamadi ({}): {} - veri kanali kullanilir", label, failure);
    co_return;
  }
  auto path = std::make_shared<DgramPath>(label, std::move(*keys), endpoint);
  LOG_INFO("[VPN] datagram ucu acildi ({}), sinama basliyor", label);
  auto link = weak.lock();
  if (!link) {
    // No read loop exists yet whose liveness check would close the endpoint, so it is closed here.
    endpoint->close();
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // Reading has to start before the first probe, since the reply reaches this task only through
  // take setting `answered`.
  rt::spawn(executor, DgramPath::read_loop(path, link->inbox(), weak, timing, clock)).detach();
  // Without this reset the coroutine frame would keep the link alive through all the probe waits,
  // and the expiry check below could not fire.
  link.reset();

  path->token.store(fresh_token());
  // Every probe carries the same token, so a late reply to the first still counts during a later
  // wait. The flag is looked at only after each full wait: by default a reply after 100 ms is
  // noticed at 1.5 s, and silence ends the probing after 6 s.
  for (int attempt = 1; attempt <= timing.probes; ++attempt) {
    if (weak.expired()) co_return;
    if (auto sent = path->send_frame(frame::encode_token(frame::kProbe, path->token.load())); !sent) {
      LOG_INFO("[VPN] datagram sinamasi yazilamadi ({}): {}", label, sent.error().to_string());
      co_return;
    }
    co_await rt::sleep_for(timing.probe_wait, clk);
    if (path->answered.load()) {
      // The link may have gone or been closed during the wait, so it is locked and checked again
      // before the path is attached.
      if (auto l = weak.lock(); l && !l->closed()) {
        l->attach_dgram(path);
        LOG_INFO(
            "[VPN] datagram yolu ACILDI ({}), {}. denemede - paketler artik veri kanalini kullanmiyor (buyuk paketler "
            "haric)",
            label, attempt);
      }
      co_return;
    }
  }
  // The path is not attached, but read_loop still owns it and keeps handling what arrives, so the
  // peer can use its own direction even if this side does not.
  LOG_INFO(
      "[VPN] datagram yolu acilmadi ({}): karsi uc cevap vermedi - giden paketler veri kanalindan gidiyor (gelen yon "
      "karsi ucun kararina bagli)",
      label);
}

}  // namespace

std::shared_ptr<Transport> wrap(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  return std::make_shared<PcTransport>(pc);
}

void ResendRing::push(std::uint64_t counter, std::shared_ptr<const Bytes> datagram, std::size_t length) {
  entries_.push_back({counter, std::move(datagram), length});
  bytes_ += length;
  // Evicts the oldest entries until both limits hold. A single datagram above the byte limit would
  // evict itself too, which brings the total back to zero and ends the loop.
  while (entries_.size() > kEntries || bytes_ > kBytes) {
    bytes_ -= entries_.front().length;
    entries_.pop_front();
  }
}

std::shared_ptr<const Bytes> ResendRing::find(std::uint64_t counter) const {
  // The binary search needs entries in ascending counter order. Gaps are fine: probes and NACKs
  // use up counters without being stored, and asking for one of those yields null.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), counter,
                             [](const Entry& e, std::uint64_t c) { return e.counter < c; });
  if (it == entries_.end() || it->counter != counter) return nullptr;
  return it->datagram;
}

// Deadlines must be pushed in non-decreasing order, because due stops at the first entry that is
// not yet due.
bool NackRetryQueue::push(std::uint64_t counter, rt::TimePoint deadline) {
  if (entries_.size() >= kEntries) return false;
  entries_.emplace_back(counter, deadline);
  return true;
}

std::vector<std::uint64_t> NackRetryQueue::due(rt::TimePoint now, const dgram::Opener& opener) {
  std::vector<std::uint64_t> out;
  while (!entries_.empty() && entries_.front().second <= now) {
    // An entry leaves the queue whether or not it is still missing, and on_packet does not put it
    // back, so a counter gets one retry at most.
    if (opener.still_missing(entries_.front().first)) out.push_back(entries_.front().first);
    entries_.pop_front();
  }
  return out;
}

// Expects ascending counters: 5, 6, 7, 10 become {5, 3} and {10, 1}. At most 32 ranges come out;
// the counter that would open a 33rd ends the work, and it and all later ones are left out. Empty
// input gives an empty list.
std::vector<frame::NackRange> compress_ranges(std::span<const std::uint64_t> counters) {
  std::vector<frame::NackRange> out;
  for (auto c : counters) {
    if (!out.empty() && c == out.back().first + out.back().count && out.back().count < 65535) {
      ++out.back().count;
      continue;
    }
    if (out.size() == 32) break;
    out.push_back({c, 1});
  }
  return out;
}

std::expected<void, link::SendError> DgramPath::send_frame(std::span<const std::uint8_t> frame_bytes) {
  auto sealed = keys_.sealer->seal(frame_bytes);
  if (!sealed) return std::unexpected(link::SendError{link::SendError::Kind::Channel, {}, sealed.error().to_string()});
  auto datagram = std::make_shared<const Bytes>(std::move(sealed->second));
  // Only packets are worth resending. They are stored before the send, so a NACK that comes back
  // quickly finds them, and a packet whose send failed can still go out when the peer asks for its
  // counter.
  if (!frame_bytes.empty() && frame_bytes[0] == frame::kPacket) {
    std::lock_guard lock(ring_mutex_);
    ring_.push(sealed->first, datagram, datagram->size());
  }
  if (auto sent = endpoint_->send(*datagram); !sent) {
    return std::unexpected(link::SendError{link::SendError::Kind::Channel, {}, sent.error()});
  }
  return {};
}

// Returns the total including this call, so concurrent callers each get a distinct number for
// sampling.
std::uint64_t DgramPath::bad() { return bad_.fetch_add(1) + 1; }

// Runs under take_mutex_, which guards scan_mark_. It first repeats requests whose deadline has
// passed, then scans for new gaps. No timer drives the retries: a due one waits until the next
// packet arrives.
void DgramPath::on_packet(rt::TimePoint now, rt::Duration retry_after) {
  std::vector<std::uint64_t> retry;
  {
    // The lock covers just the queue access and is released before the NACK is sealed and sent.
    std::lock_guard lock(retry_mutex_);
    retry = retry_.due(now, *keys_.opener);
  }
  if (!retry.empty()) {
    requested_.fetch_add(retry.size());
    if (auto nack = frame::encode_dgram_nack(compress_ranges(retry))) (void)send_frame(*nack);
  }
  const auto highest = keys_.opener->highest();
  // Clamped at zero because the subtraction is unsigned; up to highest 16 there is nothing to
  // scan.
  const std::uint64_t to = highest > kGapBehind ? highest - kGapBehind : 0;
  const std::uint64_t from = std::max(scan_mark_, highest > kScanSpan ? highest - kScanSpan : 0);
  std::vector<std::uint64_t> missing;
  if (from < to) {
    missing = keys_.opener->missing_in(from, to);
    // Moving the mark means a counter is found missing by one scan only; from then on the retry
    // queue is what can ask for it again.
    scan_mark_ = to;
  }
  if (missing.empty()) return;
  {
    std::lock_guard lock(retry_mutex_);
    for (auto c : missing) {
      // When the queue is full the remaining counters lose their retry, but they are still part of
      // the first request below.
      if (!retry_.push(c, now + retry_after)) break;
    }
  }
  requested_.fetch_add(missing.size());
  const auto n = requests_.fetch_add(1) + 1;
  if (sampled(n)) LOG_INFO("[VPN] telafi istendi (#{}, {}): {} eksik sayac", n, label_, missing.size());
  if (auto nack = frame::encode_dgram_nack(compress_ranges(missing))) (void)send_frame(*nack);
}

void DgramPath::on_nack(const std::vector<frame::NackRange>& ranges) {
  std::size_t now_resent = 0;
  for (const auto& r : ranges) {
    // The end of the range saturates instead of wrapping, so a range near the top of the counter
    // space cannot turn into an end below its start.
    const std::uint64_t end =
        r.first > std::numeric_limits<std::uint64_t>::max() - r.count ? std::numeric_limits<std::uint64_t>::max()
                                                                        : r.first + r.count;
    for (std::uint64_t c = r.first; c < end; ++c) {
      // The cap counts successful sends across all ranges of one NACK; the goto leaves both loops
      // at once.
      if (now_resent >= kMaxResend) goto done;
      std::shared_ptr<const Bytes> stored;
      {
        // The lock is held for the lookup only. The shared pointer keeps the bytes valid during
        // the send even if a concurrent push evicts the entry.
        std::lock_guard lock(ring_mutex_);
        stored = ring_.find(c);
      }
      // The stored bytes go out as first sealed, with the same counter. Sealing again would take a
      // new counter and leave the peer's gap open.
      if (stored && endpoint_->send(*stored)) ++now_resent;
    }
  }
done:
  if (now_resent > 0) {
    const auto total = resent_.fetch_add(now_resent) + now_resent;
    if (sampled(total)) LOG_INFO("[VPN] telafi gonderildi ({}): {} datagram (toplam {})", label_, now_resent, total);
  }
}

void DgramPath::take(std::span<const std::uint8_t> datagram, link::VpnInbox& inbox, rt::TimePoint now,
                     rt::Duration retry_after) {
  std::lock_guard lock(take_mutex_);
  const auto& label = label_;
  auto opened = keys_.opener->open(datagram);
  if (!opened) {
    inbox.count_invalid();
    const auto n = bad();
    if (sampled(n)) LOG_WARN("[VPN] datagram cozulemedi (#{}, {}): {}", n, label, opened.error().to_string());
    return;
  }
  auto decoded = frame::decode(*opened);
  if (!decoded) {
    inbox.count_invalid();
    const auto n = bad();
    if (sampled(n)) LOG_WARN("[VPN] datagram cercevesi cozulemedi (#{}, {}): {}", n, label, decoded.error().to_string());
    return;
  }
  bool unexpected = false;
  if (auto* p = std::get_if<frame::Packet>(&*decoded)) {
    (void)inbox.deliver_packet(p->body);
    on_packet(now, retry_after);
  } else if (auto* probe = std::get_if<frame::Probe>(&*decoded)) {
    // The token is echoed whether or not this side's own probing succeeded, so each end decides
    // for itself about its sending direction.
    if (auto sent = send_frame(frame::encode_token(frame::kProbeReply, probe->token)); !sent) {
      LOG_WARN("[VPN] datagram sinamasi cevaplanamadi ({}): {}", label, sent.error().to_string());
    }
  } else if (auto* reply = std::get_if<frame::ProbeReply>(&*decoded)) {
    const auto t = token.load();
    // A reply counts only if it matches the token this side sent; before the first probe the token
    // is 0 and every reply is unexpected.
    if (t != 0 && t == reply->token) {
      answered.store(true);
    } else {
      unexpected = true;
    }
  } else if (auto* nack = std::get_if<frame::Nack>(&*decoded)) {
    // Delivery reports are accepted below without any action; the other frame kinds not handled
    // here count as invalid.
    on_nack(nack->ranges);
  } else if (!std::holds_alternative<frame::DeliveryReport>(*decoded)) {
    unexpected = true;
  }
  if (unexpected) {
    inbox.count_invalid();
    const auto n = bad();
    if (sampled(n)) LOG_WARN("[VPN] datagram cercevesi bu yolda beklenmiyor (#{}, {})", n, label);
  }
}

boost::asio::awaitable<void> DgramPath::read_loop(std::shared_ptr<DgramPath> self, std::shared_ptr<link::VpnInbox> inbox,
                                                  std::weak_ptr<link::VpnLink> link, Timing timing, rt::Clock* clock) {
  auto& clk = clock ? *clock : rt::default_clock();
  const auto& label = self->label_;
  // The liveness check runs beside the receives rather than as a time limit
  // on each of them: arming and cancelling a timer per datagram cost more
  // than the datagram itself. Closing the endpoint ends the receive below.
  rt::spawn(co_await boost::asio::this_coro::executor,
            [](std::weak_ptr<DgramPath> weak, std::weak_ptr<link::VpnLink> link, rt::Duration every,
               rt::Clock& clk) -> boost::asio::awaitable<void> {
              while (true) {
                co_await rt::sleep_for(every, clk);
                // The strong pointer lives for one pass and is gone before the next sleep, so this
                // task does not prolong the path's life. The pointers come in as parameters
                // because those are kept in the coroutine frame, while captures would die with the
                // temporary lambda.
                auto self = weak.lock();
                if (!self) co_return;
                if (link.expired()) {
                  self->endpoint_->close();
                  co_return;
                }
              }
            }(self, link, std::chrono::duration_cast<rt::Duration>(timing.liveness), clk))
      .detach();
  const auto retry_after = std::chrono::duration_cast<rt::Duration>(timing.retry_after);
  // Where the transport offers it, each datagram is handled on its own
  // thread as it arrives: no hand-over to this task per datagram.
  const bool pushed = self->endpoint_->set_receiver(
      [weak = std::weak_ptr<DgramPath>(self), inbox, &clk, retry_after](std::span<const std::uint8_t> datagram) {
        // The path owns the endpoint that receives this handler; a strong pointer here could form
        // a cycle and keep both alive.
        if (auto path = weak.lock()) path->take(datagram, *inbox, clk.now(), retry_after);
      });
  std::uint64_t taken = 0;
  while (true) {
    // What is already queued is taken without suspending; every 64th goes
    // through the receive, which also lets other tasks run. Once the
    // transport hands datagrams over itself, only close ends the receive.
    Bytes datagram;
    std::optional<Bytes> ready;
    if (!pushed && ++taken % 64 != 0) ready = self->endpoint_->try_receive();
    if (ready) {
      datagram = std::move(*ready);
    } else {
      auto got = co_await self->endpoint_->receive();
      if (!got) {
        // A wait that was merely cut short is resumed while the link exists; a closed endpoint or
        // a vanished link ends the loop and releases its hold on the path.
        if (got.error().cancelled && !link.expired()) continue;
        break;
      }
      datagram = std::move(*got);
    }
    self->take(datagram, *inbox, clk.now(), retry_after);
  }
  LOG_INFO("[VPN] datagram okuma dongusu bitti ({})", label);
}

void spawn(rt::Executor executor, std::string label, std::shared_ptr<Transport> transport, bool client,
           const std::shared_ptr<link::VpnLink>& link, Timing timing, rt::Clock* clock) {
  // The link becomes a weak pointer in the task's arguments, so a running path task does not
  // extend its life.
  rt::spawn(executor, run_path(std::move(label), std::move(transport), client, link, timing, clock)).detach();
}

}  // namespace talvenor::vpn::dgram_path
