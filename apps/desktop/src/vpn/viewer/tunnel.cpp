/*
 * Brings up the viewer's side of a VPN tunnel and keeps it in step with the peer's networks, the
 * internet setting and the system's routes. start_task runs setup, which asks the peer for its
 * networks, plans local addresses, has the helper open the card and starts the pumps. Two detached
 * coroutines then stay behind: outbound_bridge carries packets from the card to the link, and
 * supervise looks for changes once per tick. Packets from the peer skip both, since the card
 * writer reads the shared inbox itself. Replacing the card goes through rebuild_tunnel, and a
 * failure there ends in abandon, which closes the link too.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "vpn/viewer/client_internal.h"

#include "vpn/chanstat.h"
#include "vpn/ip.h"
#include "vpn/policy.h"
#include "vpn/route_query.h"
#include "vpn/viewer/mappings.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/select.h"
#include "talvenor/rt/timer.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

TLOG_TARGET("talvenor_desktop::vpn::client");

namespace talvenor::vpn::viewer::client {

using namespace detail;

namespace {

std::string nets_text(const std::vector<Net>& nets) {
  std::string out;
  for (const auto& n : nets) {
    if (!out.empty()) out += ", ";
    out += n.to_string();
  }
  return out;
}
std::string addrs_text(const std::vector<std::uint32_t>& list) {
  std::string out;
  for (auto a : list) {
    if (!out.empty()) out += ", ";
    out += addr(a);
  }
  return out;
}
const char* mode_name(bool internet) { return internet ? "shared+internet" : "shared"; }

std::vector<Net> announced(const net_info::Announcement& a) {
  std::vector<Net> out;
  for (const auto& n : a.nets) out.push_back(n.net);
  return out;
}

// Only NoFreeBlock carries a text, the network that found no place; any other planning failure is
// reported as NoTunnelBlock.
ClientError plan_error(const addr_alloc::PlanError& e) {
  if (e.kind == addr_alloc::PlanError::Kind::NoFreeBlock) return {ClientError::Kind::NoFreeBlock, e.network.to_string()};
  return {ClientError::Kind::NoTunnelBlock, {}};
}

// What a rebuild needs to make a new card without asking the peer again. The channels, the table
// and the inbox outlive each set of pumps; routes, local and peer describe the current plan and
// have to be updated before rebuild_tunnel reads them.
struct TunnelCtx {
  std::string peer_id;
  std::vector<Net> routes;
  std::shared_ptr<pump::SharedTable> table;
  // This copy of the sender keeps the channel to outbound_bridge open while one set of pumps is
  // gone and the next is not yet there.
  rt::Sender<Bytes> to_link;
  // What the host sends, read straight by the card writer of whichever pumps run.
  std::shared_ptr<rt::Receiver<Bytes>> inbox;
  std::shared_ptr<PumpSlot> pumps;
  std::shared_ptr<link::VpnLink> link;
  std::shared_ptr<AnnouncementSlot> announcement;
  std::uint32_t local = 0, peer = 0;
  std::optional<std::uint32_t> peer_addr;

  // Returns a copy made under the lock, so the caller can compare it at leisure while a new
  // announcement arrives. No announcement yet gives an empty list, the same as a peer sharing
  // nothing.
  std::vector<Net> announced_nets() const {
    std::lock_guard lock(announcement->mutex);
    return announcement->value ? announced(*announcement->value) : std::vector<Net>{};
  }
};

// Addresses that must stay outside the tunnel when all traffic goes through it. Name resolution
// can wait on the network, so it runs through blocking. If it throws, the list still holds the
// peer, without which the link's own packets would be routed into the tunnel they carry.
boost::asio::awaitable<std::vector<std::uint32_t>> keep_out_for(bool internet, std::optional<std::uint32_t> peer) {
  if (!internet) co_return std::vector<std::uint32_t>{};
  std::vector<std::uint32_t> resolved;
  try {
    resolved = co_await blocking([] { return signaling_addrs(); });
  } catch (const std::exception&) {
  }
  co_return keep_out_list(peer, resolved);
}

// Asks the helper for a configured card. The descriptor comes back as a plain int, released from
// its wrapper, so the caller owns it and has to pass it on or close it; open_card_pair does
// either.
boost::asio::awaitable<std::expected<int, ClientError>> helper_job(helper_proto::TunConfig config) {
  auto job = [config]() -> std::expected<int, std::string> {
    auto conn = helper_client::HelperConn::connect();
    if (!conn) return std::unexpected(conn.error().display());
    auto fd = conn->open_tun_configured(config);
    if (!fd) return std::unexpected(fd.error().display());
    return fd->release();
  };
  std::expected<int, std::string> got;
  // An exception from the blocking call ends up in the same HelperFailed error as a refusal by the
  // helper itself.
  try {
    auto pending = blocking(job);
    got = co_await std::move(pending);
  } catch (const std::exception& ex) {
    got = std::unexpected(std::string(ex.what()));
  }
  if (!got) co_return std::unexpected(ClientError{ClientError::Kind::HelperFailed, got.error()});
  co_return *got;
}

helper_proto::TunConfig tun_config(std::uint32_t local, std::uint32_t peer, bool internet,
                                   const std::vector<std::uint32_t>& keep_out, const std::vector<Net>& routes) {
  helper_proto::TunConfig c;
  c.local = {local};
  c.peer = {peer};
  c.mode = internet ? helper_proto::TunMode::SharedInternet : helper_proto::TunMode::Shared;
  for (auto a : keep_out) c.keep_out.push_back({a});
  c.mtu = kMtu;
  for (const auto& r : routes) c.routes.push_back({{r.addr}, r.len});
  return c;
}

// A handle still in the slot is destroyed before the new one is stored. rebuild_tunnel has already
// stopped and removed the old pumps by the time it gets here.
void put_pumps(PumpSlot& slot, pump::PumpHandle handle) {
  std::lock_guard lock(slot.mutex);
  slot.handle.reset();
  slot.handle.emplace(std::move(handle));
}

// Sends packets one at a time, in the order the card reader queued them, so a slow link fills the
// bounded channel behind it. Ends when the channel closes or at the first failed send.
boost::asio::awaitable<void> outbound_bridge(std::string peer_id, rt::Receiver<Bytes> from_card,
                                             std::shared_ptr<link::VpnLink> link) {
  chanstat::ChannelStat stat(rt::default_clock().now());
  while (auto packet = co_await from_card.recv()) {
    const auto t0 = rt::default_clock().now();
    auto sent = co_await link->send_packet(*packet);
    const auto now = rt::default_clock().now();
    if (!sent) {
      LOG_WARN("[VPN] paket kanala yazilamadi ({}): {}", peer_id, sent.error().to_string());
      break;
    }
    stat.packets += 1;
    // Busy time covers only the wait in send_packet, not the wait for the next packet to come from
    // the card.
    stat.busy += now - t0;
    // The link's figures are gathered only when a line is due and the Info level would print it,
    // which keeps them off the path of ordinary packets.
    if (stat.due(now) && log::enabled(log::Level::Info, "talvenor_desktop::vpn::client")) {
      chanstat::Sample s;
      if (auto d = link->dgram_delivery()) s.delivery = chanstat::Delivery{d->first, d->second};
      if (auto d = link->dgram_diag()) s.diag = chanstat::Diag{(*d)[0], (*d)[1], (*d)[2], (*d)[3], (*d)[4]};
      s.datagram_frames = link->datagram_frames();
      s.sent_frames = link->sent_frames();
      s.inbox_dropped = link->inbox()->dropped();
      LOG_INFO("{}", stat.render(peer_id, now, s));
    }
  }
  LOG_DEBUG("[VPN] giden paket koprusu bitti ({})", peer_id);
}

// Replaces the card and the pumps of a running tunnel; the new card's name.
boost::asio::awaitable<std::expected<std::string, ClientError>> rebuild_tunnel(TunnelCtx& ctx, bool internet) {
  // The handle is moved out under the lock and stopped after it, so the mutex is not held across a
  // co_await. From here until put_pumps the slot is empty, and an early return leaves it so: the
  // callers answer an error with abandon.
  std::optional<pump::PumpHandle> old;
  {
    std::lock_guard lock(ctx.pumps->mutex);
    old.swap(ctx.pumps->handle);
  }
  if (old) {
    try {
      // Stopping goes through blocking so that waiting for the pumps does not hold up the
      // coroutines on this executor.
      co_await blocking([&old] { old->stop(); });
    } catch (const std::exception& e) {
      co_return std::unexpected(ClientError{ClientError::Kind::CardFailed, e.what()});
    }
    old.reset();
  }
  auto keep_out = co_await keep_out_for(internet, ctx.peer_addr);
  auto fd = co_await helper_job(tun_config(ctx.local, ctx.peer, internet, keep_out, ctx.routes));
  if (!fd) co_return std::unexpected(fd.error());
  auto card = open_card_pair(*fd);
  if (!card) co_return std::unexpected(card.error());
  // The old pumps have stopped: the new card writer takes the inbox over.
  auto handle = pump::spawn(ctx.peer_id, std::move(card->reader), std::move(card->writer), ctx.table, ctx.to_link,
                            ctx.inbox, hold_on_loss_for(internet));
  put_pumps(*ctx.pumps, std::move(handle));
  // Marked only once the new pumps run. The session learns the mode here, but the supervisor's own
  // card and internet fields are the caller's to update from the result.
  session::set_internet_active(ctx.peer_id, internet);
  co_return card->name;
}

// Gives the tunnel up for good: pumps first, then the helper's pins, the session and the link.
// With the slot already empty, as after a failed rebuild, the first step is skipped and the rest
// still runs.
void abandon(TunnelCtx& ctx, const char* reason) {
  std::optional<pump::PumpHandle> old;
  {
    std::lock_guard lock(ctx.pumps->mutex);
    old.swap(ctx.pumps->handle);
  }
  if (old) old->stop();
  sweep_helper_pins(reason);
  session::end(ctx.peer_id);
  ctx.link->close();
}

// A probe set in the environment takes the place of the system's route lookup. Called through
// blocking by the supervisor.
RouteState route_state_now(const std::string& card) {
  auto e = env();
  const auto seen = e.probe_routes ? e.probe_routes() : probe_routes();
  return route_state(card, seen.v4, seen.v6);
}

// The supervisor's memory between ticks. The seen_ fields hold what was last acted on or noted, so
// that only differences cause work; card must name the current card, or the route check would
// report every route as astray.
struct Supervisor {
  // `gen`: the settings generation the mode was decided under.
  Supervisor(TunnelCtx c, std::string name, bool mode, std::uint64_t gen)
      : ctx(std::move(c)), card(std::move(name)), internet(mode), seen_gen(gen) {}
  TunnelCtx ctx;
  std::string card;
  bool internet = false;
  // route_ticks counts ticks since the last route check, repairs counts rebuilds since the routes
  // were last found on the card, and settle is the number of quiet ticks left before a network
  // change is acted on.
  std::uint32_t route_ticks = 0, repairs = 0, settle = 0;
  std::vector<Net> seen_remote, seen_local;
  std::uint64_t seen_gen = 0;
  bool seen_allowed = false;
};

// False when the tunnel was given up.
boost::asio::awaitable<bool> reroute(Supervisor& s, const std::vector<Net>& remote) {
  auto& ctx = s.ctx;
  const auto local = local_nets();
  const auto stored = mappings::load(ctx.peer_id);
  auto plan = addr_alloc::plan(remote, local, stored);
  if (!plan) {
    const auto e = plan_error(plan.error());
    LOG_WARN("[VPN] yeni ag listesi planlanamadi ({}): {} [{}] - aga katilim birakiliyor", ctx.peer_id, e.text(), e.code());
    abandon(ctx, "yeni ag listesi planlanamadi");
    co_return false;
  }
  // An empty route list is acceptable while internet traffic uses the tunnel, because the card
  // still has a purpose then. In shared mode it would carry nothing.
  if (plan->routes.empty() && !s.internet) {
    LOG_WARN("[VPN] karsi taraf hicbir agini paylasmiyor ({}) - aga katilim birakiliyor", ctx.peer_id);
    abandon(ctx, "paylasilan ag kalmadi");
    co_return false;
  }
  // Networks may have changed and changed back, or changed without touching the plan. The running
  // card is kept then, and connections through it are not disturbed.
  if (plan->routes == ctx.routes && plan->local == ctx.local) co_return true;
  LOG_INFO("[VPN] karsi tarafin aglari degisti ({}): yeni yonlendirme {}", ctx.peer_id,
           plan->routes.empty() ? std::string("yok (yalniz internet cikisi)") : nets_text(plan->routes));
  // The context has to hold the new plan before rebuild_tunnel, which builds the card's
  // configuration from these fields.
  ctx.routes = plan->routes;
  ctx.local = plan->local;
  ctx.peer = plan->peer;
  // The table object is shared with the pumps and the session, so its contents are replaced in
  // place; a new object would leave the other holders with the old rules.
  ctx.table->replace(addr_map::AddressTable(plan->rules));
  mappings::save(ctx.peer_id, plan->blocks);
  session::update_networks(ctx.peer_id, plan->blocks, plan->routes);
  auto rebuilt = co_await rebuild_tunnel(ctx, s.internet);
  if (!rebuilt) {
    LOG_WARN("[VPN] yeni aglarla kurulum basarisiz ({}): {} [{}] - aga katilim birakiliyor", ctx.peer_id,
             rebuilt.error().text(), rebuilt.error().code());
    abandon(ctx, "yeni aglarla kurulum basarisiz");
    co_return false;
  }
  s.card = *rebuilt;
  s.route_ticks = 0;
  LOG_INFO("[VPN] tunel yeni aglarla kuruldu ({}): kart {}", ctx.peer_id, s.card);
  co_return true;
}

// Runs until the session is no longer this peer's or the tunnel is given up. The steps of a tick
// run one after another in this coroutine, so a route repair, a reroute and a mode change cannot
// overlap.
boost::asio::awaitable<void> supervise(Supervisor s) {
  auto& ctx = s.ctx;
  s.seen_remote = ctx.announced_nets();
  s.seen_local = local_nets();
  if (auto v = session::current(); v && v->host == ctx.peer_id) s.seen_allowed = v->internet_allowed;
  rt::Interval ticks(env().tick);
  for (;;) {
    co_await ticks.tick();
    auto view = session::current();
    // The session ended or now belongs to another host. The loop just leaves, without abandon,
    // which would act on pins and a session that may no longer be its own.
    if (!view || view->host != ctx.peer_id) co_return;
    // Checked on every 15th tick, and only in internet mode: in shared mode the default routes are
    // not expected on the card. With a tick of one second that would be every 15 seconds.
    if (s.internet && ++s.route_ticks > 14) {
      s.route_ticks = 0;
      std::optional<RouteState> state;
      try {
        auto check = blocking([card = s.card] { return route_state_now(card); });
        state = co_await std::move(check);
      } catch (const std::exception&) {
      }
      // Only OnCard clears the repair count. A failed probe leaves state empty, which, like
      // Unknown, neither repairs nor clears anything.
      if (state == RouteState::OnCard) {
        s.repairs = 0;
      } else if (state == RouteState::OffCard) {
        // Three checks in a row that find the routes off the card each cause a rebuild; the fourth
        // gives up. An inconclusive check in between does not restart the count.
        if (s.repairs >= 3) {
          LOG_WARN("[VPN] cikis rotalari {} onarimdan sonra da yerinde durmuyor ({}) - aga katilim birakiliyor, trafik "
                   "kendi hattina donuyor", 3, ctx.peer_id);
          abandon(ctx, "rotalar yerinde durmuyor");
          co_return;
        }
        s.repairs += 1;
        if (auto x = session::extras()) x->repairs.fetch_add(1);
        LOG_WARN("[VPN] cikis rotalari kartta degil ({}) - tunel yeniden kuruluyor ({}/{})", ctx.peer_id, s.repairs, 3);
        auto rebuilt = co_await rebuild_tunnel(ctx, s.internet);
        if (!rebuilt) {
          LOG_WARN("[VPN] rota onarimi basarisiz ({}): {} [{}] - aga katilim birakiliyor", ctx.peer_id,
                   rebuilt.error().text(), rebuilt.error().code());
          abandon(ctx, "rota onarimi basarisiz");
          co_return;
        }
        s.card = *rebuilt;
        LOG_INFO("[VPN] cikis rotalari onarildi ({}): kart {}", ctx.peer_id, s.card);
      }
    }
    if (auto x = session::extras()) {
      // Held while the counters are read, so that the handle cannot be taken out of the slot and
      // destroyed in the middle.
      std::lock_guard lock(ctx.pumps->mutex);
      if (ctx.pumps->handle) x->dropped.store(ctx.pumps->handle->counters().dropped.load());
    }
    const auto remote = ctx.announced_nets();
    const auto local = local_nets();
    // Waits for the lists to settle, as several changes often come close together. A change on
    // tick 10 sets settle to 2, tick 11 lowers it to 1 and tick 12 reroutes; another change on
    // tick 11 would set it back to 2 and move the reroute to tick 13.
    if (remote != s.seen_remote || local != s.seen_local) {
      s.seen_remote = remote;
      s.seen_local = local;
      s.settle = 2;
    } else if (s.settle != 0 && --s.settle == 0) {
      if (!co_await reroute(s, remote)) co_return;
    }
    // Loaded before the setting is read below: a save in between raises the generation again and
    // is picked up on the next tick.
    const auto gen = policy::PERMISSION_GEN.load();
    // Fetched again because the repair or reroute above may have suspended for a while, and the
    // session can have changed since the start of the tick.
    view = session::current();
    const bool allowed = view && view->host == ctx.peer_id && view->internet_allowed;
    if (gen == s.seen_gen && allowed == s.seen_allowed) continue;
    s.seen_gen = gen;
    s.seen_allowed = allowed;
    // Internet mode needs the user's wish, the peer's permission and a known peer address, since
    // that address has to be kept out of the tunnel.
    const bool wanted = setting_true("requestInternet") && allowed && ctx.peer_addr.has_value();
    if (wanted == s.internet) continue;
    LOG_INFO("[VPN] kip degisti ({}): {} -> {}, tunel yeniden kuruluyor", ctx.peer_id, mode_name(s.internet), mode_name(wanted));
    auto rebuilt = co_await rebuild_tunnel(ctx, wanted);
    if (!rebuilt) {
      LOG_WARN("[VPN] kip degisimi basarisiz ({}): {} [{}] - aga katilim birakiliyor", ctx.peer_id,
               rebuilt.error().text(), rebuilt.error().code());
      abandon(ctx, "kip degisimi basarisiz");
      co_return;
    }
    // Updated only after a successful rebuild. The route check starts counting afresh, which gives
    // the new card's routes a full round before they are judged.
    s.internet = wanted;
    s.card = *rebuilt;
    s.route_ticks = 0;
    LOG_INFO("[VPN] tunel yeniden kuruldu ({}): kart {}", ctx.peer_id, s.card);
  }
}

// The query goes out again at every interval until the peer answers.
boost::asio::awaitable<std::expected<net_info::Announcement, ClientError>> query_networks(
    StartParts& p, std::chrono::milliseconds interval) {
  for (int count = 0;;) {
    if (auto sent = p.link->send_net_query(); !sent) {
      LOG_WARN("[VPN] onek sorusu yazilamadi ({}): {}", p.peer_id, sent.error().to_string());
    }
    auto got = co_await rt::select(rt::Sleep(interval), p.net_rx);
    if (got.index() == 0) {
      if (++count > 11) co_return std::unexpected(ClientError{ClientError::Kind::NetInfoTimeout, {}});
      continue;
    }
    auto& value = std::get<1>(got);
    // An empty value means no answer can come through this channel any more; it is reported like a
    // timeout, without waiting out the remaining rounds.
    if (!value) co_return std::unexpected(ClientError{ClientError::Kind::NetInfoTimeout, {}});
    co_return std::move(*value);
  }
}

// Works by reference on parts owned by start_task, which waits for it; the coroutines it leaves
// running get copies or moved values instead. An error return before the card is opened has
// changed neither the stored blocks nor the session.
boost::asio::awaitable<std::expected<std::string, ClientError>> setup(StartParts& p) {
  const auto e = env();
  auto query = query_networks(p, e.query_interval);
  auto answered = co_await std::move(query);
  if (!answered) co_return std::unexpected(answered.error());
  const net_info::Announcement ann = std::move(*answered);
  if (ann.protocol < kMinProtocol) {
    co_return std::unexpected(ClientError{ClientError::Kind::PeerOutdated, {}, ann.protocol});
  }
  const auto remote = announced(ann);
  LOG_INFO("[VPN] karsi uc {} ag bildirdi ({}, protokol {}, dis hat {})", remote.size(), p.peer_id, ann.protocol,
           !ann.upstream ? "bilinmiyor" : (*ann.upstream ? "var" : "yok"));
  // The stored blocks go into the plan so that a network mapped in an earlier session can keep its
  // local block; the ones that could not are listed in moved and logged below.
  auto plan = addr_alloc::plan(remote, local_nets(), mappings::load(p.peer_id));
  if (!plan) co_return std::unexpected(plan_error(plan.error()));
  for (const auto& m : plan->moved) {
    LOG_WARN("[VPN] {} icin yerel blok degisti ({}): {} -> {}", m.remote.to_string(), p.peer_id, m.before.to_string(),
             m.after.to_string());
  }
  for (const auto& b : plan->blocks) {
    LOG_INFO("[VPN] cakisan ag eslendi ({}): uzak {} bende {}", p.peer_id, b.remote.to_string(), b.local.to_string());
  }
  if (plan->tunnel != addr_alloc::kTunnelBlock) {
    LOG_INFO("[VPN] tunel onegi tasindi ({}): {}", p.peer_id, plan->tunnel.to_string());
  }
  LOG_INFO("[VPN] yonlendirilecek onekler ({}): {}", p.peer_id, nets_text(plan->routes));

  // Read before the setting: a save while the card is being made then shows
  // as a change at the supervisor's first tick instead of going unseen.
  const auto decided_gen = policy::PERMISSION_GEN.load();
  const bool request = setting_true("requestInternet");
  const bool internet = request && ann.internet && p.peer_addr.has_value();
  std::vector<std::uint32_t> keep_out;
  if (internet) {
    keep_out = co_await keep_out_for(true, p.peer_addr);
    LOG_INFO("[VPN] tum trafik bu baglantidan cikacak ({}) - tunel disinda tutulanlar: {}", p.peer_id, addrs_text(keep_out));
  } else if (request) {
    if (ann.internet) {
      LOG_WARN("[VPN] internet cikisi istendi ama kanalin karsi uc adresi okunamadi ({}) - yalniz paylasilan aglar", p.peer_id);
    } else {
      LOG_WARN("[VPN] internet cikisi istendi ama karsi taraf izin vermiyor ({})", p.peer_id);
    }
  }
  auto fd = co_await helper_job(tun_config(plan->local, plan->peer, internet, keep_out, plan->routes));
  if (!fd) co_return std::unexpected(fd.error());
  auto card = open_card_pair(*fd);
  if (!card) co_return std::unexpected(card.error());

  // Saved only once the card is open, so a failed attempt does not overwrite the blocks remembered
  // for this peer.
  mappings::save(p.peer_id, plan->blocks);
  auto table = std::make_shared<pump::SharedTable>();
  table->replace(addr_map::AddressTable(plan->rules));
  // The session has to exist before supervise starts: its first tick would otherwise find no
  // session for this host and end.
  session::begin(p.peer_id, plan->blocks, plan->routes, table, p.link, mappings::load_devices(p.peer_id));
  session::set_internet_allowed(p.peer_id, ann.internet, ann.upstream);
  session::set_internet_active(p.peer_id, internet);
  session::request_devices();

  // Holds up to 256 packets between the card reader and the link.
  auto [to_link, from_card] = rt::bounded<Bytes>(256);
  // The card writer reads the inbox itself: no task between them, no hop per packet.
  auto inbox = std::make_shared<rt::Receiver<Bytes>>(std::move(p.inbox));
  put_pumps(*p.pumps, pump::spawn(p.peer_id, std::move(card->reader), std::move(card->writer), table, to_link, inbox,
                                  hold_on_loss_for(internet)));
  auto ex = *e.executor;
  // Gets the generation read before the setting, not the current one, so that a save made during
  // setup still counts as a change.
  Supervisor s{TunnelCtx{p.peer_id, plan->routes, table, to_link, inbox, p.pumps, p.link, p.announcement,
                         plan->local, plan->peer, p.peer_addr},
               card->name, internet, decided_gen};
  rt::spawn(ex, supervise(std::move(s))).detach();
  rt::spawn(ex, outbound_bridge(p.peer_id, std::move(from_card), p.link)).detach();
  co_return card->name;
}

}  // namespace

namespace detail {

// Owns the parts for as long as setup runs. On success the tunnel lives on in the detached
// coroutines; on failure the link is closed, since nothing would use it.
boost::asio::awaitable<void> start_task(StartParts p) {
  auto result = co_await setup(p);
  if (result) {
    LOG_INFO("[VPN] tunel hazir ({}): kart {}", p.peer_id, *result);
    co_return;
  }
  LOG_WARN("[VPN] tunel kurulamadi ({}): {} [{}]", p.peer_id, result.error().text(), result.error().code());
  p.link->close();
}

}  // namespace detail

// Turns one descriptor into a reader and a writer for the same card. It takes fd over in every
// case: on success the reader owns it, on failure it is closed, so the caller must not close it
// again.
std::expected<CardPair, ClientError> open_card_pair(int fd) {
  // Close-on-exec: a program started meanwhile would otherwise keep the card,
  // and its routes, after the tunnel ended.
  const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) {
    // Taken before the close, which may change errno.
    const auto err = std::strerror(errno);
    ::close(fd);
    return std::unexpected(ClientError{ClientError::Kind::CardFailed, std::string("kart tanimlayicisi cogaltilamadi: ") + err});
  }
  auto reader = tun::LinuxTun::from_handover(fd);
  if (!reader) {
    ::close(fd);
    ::close(second);
    return std::unexpected(ClientError{ClientError::Kind::CardFailed, reader.error().text});
  }
  (*reader)->set_read_timeout(std::chrono::milliseconds(200));
  auto writer = tun::LinuxTun::from_handover(second);
  // The reader owns fd by now and releases it when it goes out of scope; only the duplicate is
  // left to close here.
  if (!writer) {
    ::close(second);
    return std::unexpected(ClientError{ClientError::Kind::CardFailed, writer.error().text});
  }
  CardPair out;
  out.name = (*reader)->name();
  out.reader = std::move(*reader);
  out.writer = std::move(*writer);
  return out;
}

// Cuts the host name out of a URL: scheme, path and a numeric port go, so relay:8443/ws after the
// scheme gives relay. Text without a scheme is accepted as well, and nothing is returned if no
// host remains.
std::optional<std::string> signaling_host(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    rest = rest.substr(p + 3);
    if (auto q = rest.find("://"); q != std::string_view::npos) rest = rest.substr(0, q);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    auto port = rest.substr(colon + 1);
    // Only a non-empty run of digits counts as a port; anything else after the last colon stays
    // part of the host.
    if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      rest = rest.substr(0, colon);
    }
  }
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// May block in getaddrinfo, so coroutines call it through blocking. Each failure gives an empty
// list, and the tunnel is then set up without these addresses.
std::vector<std::uint32_t> signaling_addrs() {
  auto e = env();
  auto url = e.signaling_url ? e.signaling_url() : std::nullopt;
  if (!url) return {};
  auto host = signaling_host(*url);
  if (!host) {
    LOG_WARN("[VPN] sinyal adresinden ana makine adi ayiklanamadi: {}", *url);
    return {};
  }
  addrinfo hints{};
  // Without a socket type getaddrinfo would list the same address once for each type. The port
  // passed below is not used afterwards.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host->c_str(), "443", &hints, &res); rc != 0) {
    LOG_WARN("[VPN] sinyal sunucusunun adresi cozulemedi ({}): {}", *host, ::gai_strerror(rc));
    return {};
  }
  std::vector<std::uint32_t> out;
  for (auto* p = res; p; p = p->ai_next) {
    // The keep-out list holds 32-bit IPv4 addresses in host byte order, hence the filter and the
    // ntohl.
    if (p->ai_family != AF_INET) continue;
    out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr));
  }
  ::freeaddrinfo(res);
  return out;
}

// The peer goes in first so that the limit of kMaxKeepOut cannot push it out. Duplicates are
// dropped: peer A with resolved B, A, B gives A, B.
std::vector<std::uint32_t> keep_out_list(std::optional<std::uint32_t> peer, const std::vector<std::uint32_t>& resolved) {
  std::vector<std::uint32_t> out;
  auto add = [&](std::uint32_t a) {
    if (out.size() < kMaxKeepOut && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (peer) add(*peer);
  for (auto a : resolved) add(a);
  return out;
}

// Looks up which interface leads to a public address in each family. In internet mode both should
// be the card; a family without an answer stays empty.
ProbeRoutes probe_routes() {
  constexpr route_query::Ipv6 kProbe6 = {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};
  auto v4 = route_query::route_iface(ip::to_u32({8, 8, 8, 8}));
  auto v6 = route_query::route_iface6(kProbe6);
  return {v4 ? v4->interface : std::nullopt, v6 ? v6->interface : std::nullopt};
}

// One family on another interface is enough for OffCard, even if the other is unknown. OnCard
// needs both: IPv4 on the card with no answer for IPv6 gives Unknown, so a missing answer never
// triggers a rebuild.
RouteState route_state(const std::string& card, const std::optional<std::string>& v4, const std::optional<std::string>& v6) {
  if ((v4 && *v4 != card) || (v6 && *v6 != card)) return RouteState::OffCard;
  if (v4 && v6) return RouteState::OnCard;
  return RouteState::Unknown;
}

}  // namespace talvenor::vpn::viewer::client
