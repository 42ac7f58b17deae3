#include "vpn/viewer/pump.h"

#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_desktop::vpn::pump");

namespace talvenor::vpn::viewer::pump {

namespace {

using State = std::atomic<std::uint8_t>;
constexpr std::uint8_t kFresh = 0, kFlowing = 1, kBlocked = 2, kStopped = 3;

// Both pumps and the handle move the state: each move is one exchange, so a
// stop or a block is never overwritten by a move that read the state before it.
bool move_state(State& state, std::uint8_t from, std::uint8_t to) { return state.compare_exchange_strong(from, to); }

bool sampled(std::uint64_t n) { return n < 4 || n % 200 == 0; }
std::string addr(std::uint32_t a) { return ip::to_text(ip::from_u32(a)); }

void card_to_channel(std::string label, std::unique_ptr<tun::TunDevice> reader, std::shared_ptr<SharedTable> table,
                     rt::Sender<Bytes> to_link, std::shared_ptr<State> state, std::shared_ptr<PumpCounters> c,
                     bool hold_on_loss) {
  std::vector<std::uint8_t> buf(1500);
  while (state->load() < kStopped) {
    auto n = reader->read_packet(buf);
    if (!n) {
      if (n.error().transient()) continue;
      LOG_INFO("[VPN] kart okumasi bitti ({}): {}", label, n.error().text);
      break;
    }
    if (*n == 0) continue;
    if (state->load() == kBlocked) {
      const auto d = c->dropped.fetch_add(1) + 1;
      if (sampled(d)) LOG_INFO("[VPN] tunel kopuk, paket engellendi (#{}, {})", d, label);
      continue;
    }
    if ((buf[0] >> 4) != 4) {
      const auto d = c->dropped.fetch_add(1) + 1;
      if (sampled(d)) LOG_INFO("[VPN] IPv4 disi paket dusuruldu (#{}, {})", d, label);
      continue;
    }
    Bytes packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    std::expected<addr_map::Outbound, ip::IpError> out;
    {
      std::shared_lock lock(table->mutex);
      out = table->table.apply_outbound(packet);
    }
    if (!out) {
      c->dropped.fetch_add(1);
      LOG_WARN("[VPN] giden paket cevrilemedi ({}): {}", label, out.error().to_string());
      continue;
    }
    if (out->kind == addr_map::Outbound::Kind::Vacated) {
      const auto d = c->dropped.fetch_add(1) + 1;
      if (sampled(d)) {
        LOG_INFO("[VPN] bosalmis adrese giden paket dusuruldu (#{}, {}): {} (bu cihaza elle baska bir adres atanmis)", d,
                 label, addr(out->vacated));
      }
      continue;
    }
    auto sent = to_link.try_send(std::move(packet));
    if (sent) {
      move_state(*state, kFresh, kFlowing);
      const auto t = c->to_channel.fetch_add(1) + 1;
      if (sampled(t)) LOG_INFO("[VPN] karttan kanala #{} ({})", t, label);
    } else if (sent.error().error == rt::SendError::full) {
      const auto d = c->dropped.fetch_add(1) + 1;
      if (sampled(d)) {
        LOG_WARN("[VPN] kanal yavas, paket dusuruldu (#{}, {}) - karttan {} / kanaldan {}", d, label,
                 c->to_channel.load(), c->to_card.load());
      }
    } else {
      // The link's consumer has gone: keep the card (and its routes) so nothing leaks, or end.
      if (hold_on_loss && state->load() != kFresh) {
        LOG_WARN("[VPN] kanal koptu, koruma etkin - kart tutuluyor ({})", label);
        move_state(*state, kFlowing, kBlocked);
        continue;
      }
      break;
    }
  }
}

// What the card writer takes from the inbox in one go: whatever is queued,
// up to this many, so that a run of one flow's segments is one write.
constexpr std::size_t kWriteBatch = 64;

void channel_to_card(std::string label, std::unique_ptr<tun::TunDevice> writer, std::shared_ptr<SharedTable> table,
                     std::shared_ptr<rt::Receiver<Bytes>> from_link, std::shared_ptr<State> state,
                     std::shared_ptr<PumpCounters> c) {
  std::vector<Bytes> batch;
  while (state->load() < kStopped) {
    auto packet = from_link->blocking_recv(std::chrono::milliseconds(200));
    if (!packet) {
      if (packet.error() == rt::RecvError::closed) {
        LOG_DEBUG("[VPN] gelen paket koprusu bitti ({})", label);
        break;
      }
      continue;
    }
    batch.clear();
    batch.push_back(std::move(*packet));
    while (batch.size() < kWriteBatch) {
      auto more = from_link->try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    {
      std::shared_lock lock(table->mutex);
      std::erase_if(batch, [&](Bytes& p) {
        auto in = table->table.apply_inbound(p);
        if (in) return false;
        c->dropped.fetch_add(1);
        LOG_WARN("[VPN] gelen paket cevrilemedi ({}): {}", label, in.error().to_string());
        return true;
      });
    }
    if (batch.empty()) continue;
    for (const auto& w : writer->write_packets(batch)) {
      if (!w) {
        c->dropped.fetch_add(1);
        LOG_WARN("[VPN] karta yazilamadi ({}): {}", label, w.error().text);
        continue;
      }
      move_state(*state, kFresh, kFlowing);
      const auto t = c->to_card.fetch_add(1) + 1;
      if (sampled(t)) LOG_INFO("[VPN] kanaldan karta #{} ({})", t, label);
    }
  }
}

}  // namespace

void PumpHandle::stop() {
  if (!state_) return;
  state_->store(kStopped);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void PumpHandle::block() {
  move_state(*state_, kFlowing, kBlocked);
}

void PumpHandle::unblock() {
  move_state(*state_, kBlocked, kFlowing);
}

PumpHandle spawn(std::string label, std::unique_ptr<tun::TunDevice> reader, std::unique_ptr<tun::TunDevice> writer,
                 std::shared_ptr<SharedTable> table, rt::Sender<Bytes> to_link, rt::Receiver<Bytes> from_link,
                 bool hold_on_loss) {
  return spawn(std::move(label), std::move(reader), std::move(writer), std::move(table), std::move(to_link),
               std::make_shared<rt::Receiver<Bytes>>(std::move(from_link)), hold_on_loss);
}

PumpHandle spawn(std::string label, std::unique_ptr<tun::TunDevice> reader, std::unique_ptr<tun::TunDevice> writer,
                 std::shared_ptr<SharedTable> table, rt::Sender<Bytes> to_link,
                 std::shared_ptr<rt::Receiver<Bytes>> from_link, bool hold_on_loss) {
  auto state = std::make_shared<State>(kFresh);
  auto counters = std::make_shared<PumpCounters>();
  std::vector<std::thread> threads;
  threads.emplace_back(card_to_channel, label, std::move(reader), table, std::move(to_link), state, counters, hold_on_loss);
  threads.emplace_back(channel_to_card, label, std::move(writer), table, std::move(from_link), state, counters);
  return PumpHandle(std::move(threads), std::move(state), std::move(counters), hold_on_loss);
}

}  // namespace talvenor::vpn::viewer::pump
