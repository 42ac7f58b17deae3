#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One run of the signaling client: opening, authentication, registration,
// the select loop with its small handlers, the heartbeat, the notifications
// of other subsystems and the end of the run.
#include "base/owner.h"
#include "signaling/run_state.h"
#include "signaling/state.h"

#include "host_session/server_state.h"
#include "host_state/host_state.h"
#include "peer_session/host_peer.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/select.h"
#include "talvenor/rt/timer.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

TLOG_TARGET("talvenor_desktop::webrtc_peer");

namespace talvenor::signaling {

namespace asio = boost::asio;
namespace hs = host_state;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::optional<Battery> read_battery(const Config& cfg) {
  if (!cfg.server || !cfg.server->hooks().battery) return std::nullopt;
  auto b = cfg.server->hooks().battery();
  if (!b) return std::nullopt;
  return Battery{static_cast<std::uint32_t>(b->percent), b->charging};
}

struct Phase {
  std::mutex mutex;
  std::string text = "idle";
  rt::TimePoint since;
  void set(std::string what, rt::TimePoint now) {
    std::lock_guard lock(mutex);
    text = std::move(what);
    since = now;
  }
};

asio::awaitable<void> watch_phase(std::shared_ptr<Phase> phase, rt::Clock& clock, std::chrono::seconds period) {
  rt::Interval tick(period, rt::MissedTicks::delay, clock);
  (void)co_await tick.tick();
  for (;;) {
    (void)co_await tick.tick();
    std::string text;
    rt::TimePoint since;
    {
      std::lock_guard lock(phase->mutex);
      text = phase->text;
      since = phase->since;
    }
    const auto parked = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - since).count();
    if (text != "idle" && parked >= 5) LOG_WARN("[SIG-WATCH] signaling dongusu {}sn'dir '{}' isleminde parkli", parked, text);
  }
}

// A send that failed means the connection is gone, but what the service sent
// before it went is still to be read: a "kicked" among it decides how the run
// ends, whichever side noticed the end first.
asio::awaitable<std::expected<void, std::string>> end_after_failed_send(Socket& socket) {
  constexpr auto kDrainLimit = std::chrono::seconds(5);
  for (;;) {
    auto got = co_await rt::timeout(kDrainLimit, socket.frames().recv(), rt::default_clock());
    if (!got || !*got) break;
    const Frame& frame = **got;
    if (frame.kind == Frame::Kind::Ended || frame.kind == Frame::Kind::Close || frame.kind == Frame::Kind::Error) break;
    if (frame.kind != Frame::Kind::Text) continue;
    auto msg = parse_message(frame.data);
    if (msg && msg->type == "kicked") {
      LOG_WARN("[WebRTC] sunucu tarafindan kick edildi");
      co_return std::unexpected(std::string("session_kicked"));
    }
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::vector<webrtc::IceServer> default_ice_servers() {
  webrtc::IceServer server;
  server.urls = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
  return {server};
}

// ---- prompts

std::optional<Broker::Prompts::Opened> Broker::Prompts::put(const std::string& requester,
                                                            rt::OneshotSender<bool> decision, bool limited) {
  std::lock_guard lock(mutex);
  const bool renewed = waiting.contains(requester);
  if (limited && !renewed && waiting.size() >= kMaxOpen) return std::nullopt;
  const bool first = waiting.empty();
  if (first) burst_refusal_logged = false;
  const std::uint64_t id = ++next;
  waiting.insert_or_assign(requester, Entry{id, std::move(decision)});
  return Opened{id, first};
}

bool Broker::Prompts::first_refusal_of_burst() {
  std::lock_guard lock(mutex);
  if (burst_refusal_logged) return false;
  burst_refusal_logged = true;
  return true;
}

bool Broker::Prompts::answer(const std::string& requester, bool accepted) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex);
    auto it = waiting.find(requester);
    if (it == waiting.end()) return false;
    entry.emplace(std::move(it->second));
    waiting.erase(it);
  }
  (void)entry->decision.send(accepted);
  return true;
}

void Broker::Prompts::remove_own(const std::string& requester, std::uint64_t id) {
  std::lock_guard lock(mutex);
  auto it = waiting.find(requester);
  if (it != waiting.end() && it->second.id == id) waiting.erase(it);
}

// ---- broker

Broker::Broker(Config config) : config_(std::move(config)), prompts_(std::make_unique<Prompts>()) {
  auto [tx, rx] = rt::unbounded<Command>();
  command_tx_ = std::move(tx);
  command_rx_ = std::move(rx);
  auto [vtx, vrx] = rt::unbounded<viewer_session::ViewerCommand>();
  viewer_tx_ = std::move(vtx);
  viewer_rx_ = std::move(vrx);
}

Broker::~Broker() = default;

std::shared_ptr<Broker> Broker::create(Config config) { return std::shared_ptr<Broker>(new Broker(std::move(config))); }

std::optional<rt::Sender<Command>> Broker::command_sender() const {
  std::lock_guard lock(mutex_);
  if (!senders_published_) return std::nullopt;
  return command_tx_;
}

bool Broker::respond(const std::string& from_id, bool accepted) {
  if (!prompts_->answer(from_id, accepted)) return false;
  LOG_INFO("[ConnectionRequest] cevap: {} → {}", from_id, accepted ? "kabul" : "red");
  return true;
}

std::optional<std::uint64_t> Broker::signaling_user_id() const {
  std::lock_guard lock(mutex_);
  return user_id_;
}

void Broker::forget_user_id() {
  std::lock_guard lock(mutex_);
  user_id_.reset();
}

bool Broker::serving() const { return serving_.load(); }

asio::awaitable<std::expected<void, std::string>> Broker::connect(std::string target,
                                                                  std::optional<wire::WireCapabilities> capabilities,
                                                                  std::vector<std::string> kinds) {
  auto sender = command_sender();
  if (!sender) co_return std::unexpected(std::string("signaling_not_connected"));
  auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
  if (!sender->try_send(ConnectCommand{target, std::move(kinds), std::move(capabilities), std::move(tx)})) {
    co_return std::unexpected(std::string("channel_error"));
  }
  auto got = co_await rt::timeout(15s, rx.recv(), clock());
  if (!got) co_return std::unexpected(std::string("connection_timeout"));
  if (!*got) co_return std::unexpected(std::string("no_response"));
  co_return std::move(**got);
}

asio::awaitable<std::expected<std::vector<OnlineStatusResult>, std::string>> Broker::check_online(
    std::vector<CheckOnlineQuery> queries) {
  // One query at a time, so that one never supersedes another.
  auto guard = co_await check_lock_.lock();
  auto sender = command_sender();
  if (!sender) co_return std::unexpected(std::string("signaling_not_connected"));
  auto [tx, rx] = rt::oneshot<std::expected<std::vector<OnlineStatusResult>, std::string>>();
  if (!sender->try_send(CheckOnlineCommand{std::move(queries), std::move(tx)})) {
    co_return std::unexpected(std::string("channel_error"));
  }
  auto got = co_await rt::timeout(5s, rx.recv(), clock());
  if (!got) co_return std::unexpected(std::string("timeout"));
  if (!*got) co_return std::unexpected(std::string("no_response"));
  co_return std::move(**got);
}

struct Parts : std::enable_shared_from_this<Parts> {
  std::mutex mutex;
  std::shared_ptr<Broker> broker;
};

void install(std::shared_ptr<Broker> broker) {
  const auto held = base::installed_or_fresh<State::Parts>();
  std::lock_guard lock(held->mutex);
  held->broker = std::move(broker);
}

std::shared_ptr<Broker> installed() {
  const auto held = base::installed_or_fresh<State::Parts>();
  std::lock_guard lock(held->mutex);
  return held->broker;
}

// ---- run state

RunState::RunState(std::shared_ptr<Broker> b, std::shared_ptr<Socket> s, std::string id)
    : broker(std::move(b)), cfg(broker->config()), socket(std::move(s)), device_id(std::move(id)), executor(cfg.executor) {}

std::int64_t RunState::unix_seconds() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock().system_now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

asio::awaitable<std::expected<void, std::string>> RunState::send(std::string text) {
  co_return co_await socket->send(std::move(text));
}

void RunState::emit(std::string_view event, const json& payload) const {
  if (cfg.emit) cfg.emit(event, payload);
}

void RunState::add_task(rt::JoinHandle<void> task) {
  std::lock_guard lock(mutex);
  if (!alive.load()) {
    task.abort();
    return;
  }
  std::erase_if(tasks, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
  tasks.push_back(std::move(task));
}

void close_host_detached(rt::Executor executor, std::shared_ptr<peer_session::PeerSession> session) {
  if (!session) return;
  asio::post(executor, [session = std::move(session)] { session->close(); });
}

void close_viewer_detached(rt::Executor executor, std::shared_ptr<viewer_session::ViewerSession> session) {
  if (!session) return;
  asio::post(executor, [session = std::move(session)] { session->close(); });
}

void close_bounded(rt::Executor executor, std::optional<rt::BlockingExecutor> pool, rt::Clock& clock,
                   std::chrono::seconds bound, std::function<void()> close, std::string warning) {
  if (!pool) {
    asio::post(executor, std::move(close));
    return;
  }
  rt::spawn(executor, [pool = *pool, &clock, bound, close = std::move(close),
                       warning = std::move(warning)]() -> asio::awaitable<void> {
    auto work = [close] {
      try {
        close();
      } catch (const std::exception& e) {
        LOG_WARN("[WebRTC] session kapatma hatasi: {}", e.what());
      }
    };
    auto done = co_await rt::timeout(bound, rt::spawn_blocking(pool, std::move(work)), clock);
    if (!done) LOG_WARN("{}", warning);
  }).detach();
}

bool RunState::session_alive() {
  std::lock_guard lock(mutex);
  for (const auto& [key, entry] : host_sessions) {
    if (!entry.session->closed()) return true;
  }
  for (const auto& [target, session] : viewer_sessions) {
    if (session && !session->closing()) return true;
  }
  return false;
}

void RunState::end() {
  if (ended_) return;
  ended_ = true;
  alive.store(false);
  std::map<std::string, HostEntry> hosts;
  std::map<std::string, HeldEntry> held;
  std::map<std::string, std::shared_ptr<viewer_session::ViewerSession>> viewers;
  std::vector<rt::JoinHandle<void>> running;
  std::map<std::string, PendingConnect> pending;
  {
    std::lock_guard lock(mutex);
    hosts.swap(host_sessions);
    held.swap(held_sessions);
    viewers.swap(viewer_sessions);
    running.swap(tasks);
    pending.swap(pending_connects);
    online_waiter.reset();
  }
  for (auto& [key, entry] : hosts) {
    end_host_session(key, std::move(entry), "ended", true);
    LOG_INFO("[WebRTC] host session temizlendi: {}", key);
  }
  for (auto& [id, entry] : held) close_host_detached(executor, entry.session);
  for (auto& [id, session] : viewers) {
    if (cfg.viewers) cfg.viewers->teardown(id, nullptr, viewer_session::TeardownBy::signaling);
    if (session) {
      close_bounded(executor, cfg.blocking, clock(), cfg.close_bound, [session] { session->close(); },
                    fmt::format("[WebRTC] viewer session.close() 30sn timeout (detached): {}", id));
    }
    LOG_INFO("[WebRTC] viewer session temizlendi: {}", id);
  }
  for (auto& task : running) task.abort();
  if (cfg.server) cfg.server->signaling_connected.store(false);
  broker->serving_.store(false);
  if (cfg.publish_status) cfg.publish_status();
  LOG_INFO("[WebRTC] signaling kapandi");
}

void RunState::end_host_session(const std::string& key, HostEntry entry, std::string_view result, bool bounded) {
  if (cfg.server && cfg.server->is_slot_current(key, entry.slot_gen)) cfg.server->release_slot(key, entry.slot_gen);
  if (bounded && entry.session) {
    close_bounded(executor, cfg.blocking, clock(), cfg.close_bound, [session = entry.session] { session->close(); },
                  fmt::format("[WebRTC] host session.close() 30sn timeout (detached): {}", key));
  } else {
    close_host_detached(executor, entry.session);
  }
  if (cfg.on_session_ended) {
    entry.record.result = std::string(result);
    cfg.on_session_ended(entry.record);
  }
}

// ---- the run

namespace {

// What the host session asks of signaling; false when the run is to
// reconnect.
asio::awaitable<bool> relay_notice(RunState& run, host_session::SignalingNotify notice) {
  if (auto* lan = std::get_if<host_session::LanConnections>(&notice)) {
    if (auto sent = co_await run.send(out::local_connection_update(lan->count, lan->devices))) {
      LOG_INFO("[WebRTC] localConnectionUpdate gonderildi: count={}", lan->count);
    } else {
      LOG_WARN("[WebRTC] localConnectionUpdate gonderilemedi: {}", sent.error());
    }
  } else if (auto* kick = std::get_if<host_session::Kick>(&notice)) {
    co_await run.on_kick(kick->device_id);
  } else if (auto* cut = std::get_if<host_session::CutVpn>(&notice)) {
    run.on_cut_vpn(cut->device_id);
  } else if (std::holds_alternative<host_session::Reconnect>(notice)) {
    // A session of this run still alive shows the service's path working;
    // ending the run would end that session too.
    if (run.session_alive()) {
      LOG_INFO("[WebRTC] ICE bekcisi susturuldu (baska oturum canli)");
      co_return true;
    }
    LOG_WARN("[WebRTC] ICE toparlanmadi, signaling yeniden baglaniyor");
    co_return false;
  } else if (auto* rename = std::get_if<host_session::UpdateName>(&notice)) {
    if (auto sent = co_await run.send(out::update_name(rename->name)); !sent) {
      LOG_WARN("[WebRTC] updateName gonderilemedi: {}", sent.error());
    }
  } else if (auto* cast = std::get_if<host_session::UserBroadcast>(&notice)) {
    if (auto sent = co_await run.send(out::user_broadcast(cast->event, cast->payload))) {
      LOG_INFO("[WebRTC] userBroadcast gonderildi: event={}", cast->event);
    } else {
      LOG_WARN("[WebRTC] userBroadcast gonderilemedi: {}", sent.error());
    }
  }
  co_return true;
}

}  // namespace

// Nothing but a successful text "authResponse" in time lets the run go on.
asio::awaitable<std::expected<void, std::string>> Broker::authenticate(Socket& socket, const std::string& token) {
  auto sent = co_await socket.send(out::auth(token));
  auto first = co_await rt::timeout(config_.auth_limit, socket.frames().recv(), clock());
  if (!sent) {
    // A service that refuses the token closes at once, and its close can
    // cancel the write of the token after it went out: the refusal still
    // says what happened, and it is what makes the device register anew.
    if (first && *first && (*first)->kind == Frame::Kind::Text) {
      if (auto msg = parse_message((*first)->data); msg && msg->type == "authResponse" && msg->success != true)
        co_return std::unexpected(std::string("auth_failed"));
    }
    co_return std::unexpected(sent.error());
  }
  if (!first || !*first) co_return std::unexpected(std::string("auth_failed"));
  Frame frame = std::move(**first);
  if (frame.kind != Frame::Kind::Text) co_return std::unexpected(std::string("auth_failed"));
  auto msg = parse_message(frame.data);
  if (!msg) co_return std::unexpected(msg.error());
  if (msg->type != "authResponse" || msg->success != true) co_return std::unexpected(std::string("auth_failed"));
  std::lock_guard lock(mutex_);
  user_id_ = msg->user_id;
  co_return std::expected<void, std::string>{};
}

namespace {

// Registration and the first status, on an authenticated socket; the battery
// sent is the one the heartbeat compares against.
asio::awaitable<std::expected<std::optional<Battery>, std::string>> register_device(const Config& cfg, Socket& socket,
                                                                                    std::string device_id) {
  std::string name = cfg.server ? cfg.server->device_name() : std::string();
  if (auto sent = co_await socket.send(out::register_device(device_id, name)); !sent) co_return std::unexpected(sent.error());
  LOG_INFO("[WebRTC] registered: {} ({})", name, device_id);
  std::optional<Battery> battery = read_battery(cfg);
  if (auto sent = co_await socket.send(out::status_update(battery)); !sent) co_return std::unexpected(sent.error());
  co_return battery;
}

}  // namespace

// The select loop of a registered run and one step per source. A step gives
// back how the run ends, or nothing to go on.
struct Broker::Serving {
  using Ending = std::optional<std::expected<void, std::string>>;

  Broker& broker;
  const Config& cfg;
  rt::Clock& clk;
  std::shared_ptr<Socket> socket;
  std::shared_ptr<RunState> run;
  std::shared_ptr<Phase> phase;
  rt::Interval& heartbeat;
  rt::Receiver<host_session::SignalingNotify>& notices;
  std::optional<Battery> last_battery;
  std::optional<hs::Subscription> host_state;

  // The other subsystems learn that signaling is up and where to send to it.
  static void go_live(Broker& broker, rt::Sender<host_session::SignalingNotify> notify_tx) {
    const Config& cfg = broker.config_;
    if (cfg.server) cfg.server->set_signaling_notify(std::move(notify_tx));
    {
      std::lock_guard lock(broker.mutex_);
      broker.senders_published_ = true;
    }
    if (cfg.viewers) cfg.viewers->set_command_sender(*broker.viewer_tx_);
    if (cfg.server) cfg.server->signaling_connected.store(true);
    broker.serving_.store(true);
    if (cfg.publish_status) cfg.publish_status();
  }

  asio::awaitable<std::expected<void, std::string>> loop() {
    rt::Receiver<Command>& commands = *broker.command_rx_;
    rt::Receiver<viewer_session::ViewerCommand>& viewer_commands = *broker.viewer_rx_;
    // A stand-in source for branch 0 until "registered" made the subscription.
    auto [idle_tx, idle_rx] = rt::watch(hs::Announce{});
    for (;;) {
      phase->set("idle", clk.now());
      auto& changes = host_state ? host_state->changes() : idle_rx;
      auto ready = co_await rt::select(changes, socket->frames(), commands, viewer_commands, heartbeat, notices);
      Ending ending;
      switch (ready.index()) {
        case 0:
          if (host_state && std::get<0>(ready)) ending = co_await send_host_state_or_end(host_state->current(), false);
          break;
        case 1:
          ending = co_await on_frame(std::get<1>(std::move(ready)));
          break;
        case 2: {
          phase->set("viewer_cmd", clk.now());
          auto command = std::get<2>(std::move(ready));
          if (!command) co_return std::expected<void, std::string>{};
          co_await run->on_command(std::move(*command));
          break;
        }
        case 3: {
          phase->set("viewer_cmd", clk.now());
          auto command = std::get<3>(std::move(ready));
          if (!command) co_return std::expected<void, std::string>{};
          co_await run->on_viewer_command(std::move(*command));
          break;
        }
        case 4:
          ending = co_await on_heartbeat();
          break;
        case 5: {
          auto notice = std::get<5>(std::move(ready));
          if (!notice) break;
          const bool go_on = co_await relay_notice(*run, std::move(*notice));
          if (!go_on) co_return std::expected<void, std::string>{};
          break;
        }
      }
      if (ending) co_return std::move(*ending);
    }
  }

  asio::awaitable<bool> send_host_state(hs::Announce a, bool at_registration) {
    auto sent = co_await run->send(hs::message_for_signaling(a));
    if (!sent) {
      LOG_WARN("[WebRTC] hostState gonderilemedi, reconnect");
      co_return false;
    }
    if (at_registration) {
      LOG_INFO("[WebRTC] hostState gonderildi (kayit): {} (sira {})", hs::wire_name(a.state), a.seq);
    } else {
      LOG_INFO("[WebRTC] hostState gonderildi: {} (sira {})", hs::wire_name(a.state), a.seq);
    }
    co_return true;
  }

  asio::awaitable<Ending> send_host_state_or_end(hs::Announce a, bool at_registration) {
    const bool sent = co_await send_host_state(a, at_registration);
    if (sent) co_return std::nullopt;
    Ending result = co_await ended_after_failed_send();
    co_return result;
  }

  // Each await stands alone and its result is kept before it is returned:
  // GCC 12 destroys a converted co_await result twice.
  asio::awaitable<Ending> ended_after_failed_send() {
    std::expected<void, std::string> ended = co_await end_after_failed_send(*socket);
    Ending ending{std::move(ended)};
    co_return ending;
  }

  asio::awaitable<Ending> on_frame(std::optional<Frame> frame) {
    if (!frame || frame->kind == Frame::Kind::Ended || frame->kind == Frame::Kind::Close) {
      co_return std::expected<void, std::string>{};
    }
    if (frame->kind == Frame::Kind::Error) {
      LOG_WARN("[WebRTC] signaling hatasi: {}", frame->data);
      co_return std::expected<void, std::string>{};
    }
    run->last_inbound.store(run->unix_seconds());
    if (frame->kind != Frame::Kind::Text) co_return std::nullopt;
    auto msg = parse_message(frame->data);
    if (!msg) co_return std::nullopt;
    phase->set(msg->type, clk.now());
    Ending result = co_await on_message(std::move(*msg));
    co_return result;
  }

  // Each kind is a line or a call into the run; "registered" has its own step.
  asio::awaitable<Ending> on_message(SignalingMsg msg) {
    const std::string type = msg.type;
    if (type == "registered") {
      Ending result = co_await on_registered(std::move(msg));
      co_return result;
    } else if (type == "echoResponse") {
      if (msg.registered != true) {
        LOG_WARN("[WebRTC] echo: signaling kaydi yok, reconnect");
        co_return std::expected<void, std::string>{};
      }
    } else if (type == "kicked") {
      LOG_WARN("[WebRTC] sunucu tarafindan kick edildi");
      co_return std::unexpected(std::string("session_kicked"));
    } else if (type == "hostStateAck") {
      if (msg.seq) hs::ack_signaling(*msg.seq);
    } else if (type == "tokenRequest") {
      if (msg.from_device_id) run->on_token_request(msg);
    } else if (type == "ticketReplied") {
      if (msg.ticket_id && cfg.on_ticket_reply) cfg.on_ticket_reply(*msg.ticket_id);
    } else if (type == "pairingsChanged") {
      if (cfg.on_pairings_changed) cfg.on_pairings_changed();
    } else if (type == "twoFactorChanged") {
      if (cfg.on_two_factor_changed) cfg.on_two_factor_changed();
    } else if (type == "connectStatus") {
      nlohmann::json payload{{"state", msg.state ? json(*msg.state) : json(nullptr)},
                             {"targetId", msg.from_device_id ? json(*msg.from_device_id) : json(nullptr)}};
      viewer_session::publish(viewer_session::ViewerEvent::all(viewer_session::ViewerEventKind::ConnectStatus, payload));
    } else if (type == "connectRequest") {
      co_await run->on_connect_request(std::move(msg));
    } else if (type == "answer") {
      co_await run->on_answer(msg);
    } else if (type == "ice") {
      co_await run->on_ice(msg);
    } else if (type == "connectCancel") {
      co_await run->on_connect_cancel(msg);
    } else if (type == "connectResponse") {
      co_await run->on_connect_response(msg);
    } else if (type == "offer") {
      co_await run->on_offer(msg);
    } else if (type == "presence") {
      run->on_presence(msg);
    } else if (type == "onlineStatus") {
      run->on_online_status(msg);
    }
    co_return std::nullopt;
  }

  // The service took the registration: the presence it knows goes to the
  // pages, and the host state is sent and followed from here on.
  asio::awaitable<Ending> on_registered(SignalingMsg msg) {
    LOG_INFO("[WebRTC] signaling kayit basarili");
    if (msg.talvenor_hash && cfg.server) cfg.server->set_talvenor_hash(*msg.talvenor_hash);
    if (cfg.emit && msg.online_devices) {
      for (const auto& d : *msg.online_devices) cfg.emit("signaling:presence", json::parse(d.dump()));
      LOG_INFO("[WebRTC] {} mevcut online cihaz bildirildi", msg.online_devices->size());
    }
    if (cfg.server) cfg.server->notify_lan_count_to_signaling();
    if (cfg.on_registered) cfg.on_registered();
    const hs::Announce now = hs::refresh_from_system();
    host_state.reset();
    host_state.emplace(hs::core()->subscribe_as("signaling", false));
    Ending result = co_await send_host_state_or_end(now, true);
    co_return result;
  }

  // A silent service means the connection is gone; otherwise the echo, the
  // host state and a changed battery go out.
  asio::awaitable<Ending> on_heartbeat() {
    const std::int64_t age = std::max<std::int64_t>(0, run->unix_seconds() - run->last_inbound.load());
    if (age > cfg.read_timeout.count()) {
      LOG_WARN("[WebRTC] signaling read timeout ({}sn mesaj gelmedi), reconnect", age);
      co_return std::expected<void, std::string>{};
    }
    LOG_INFO("[WebRTC] signaling health check (son mesaj: {}sn once)", age);
    if (!co_await run->send(out::echo())) {
      LOG_WARN("[WebRTC] signaling echo gonderilemedi, reconnect");
      Ending result = co_await ended_after_failed_send();
      co_return result;
    }
    if (host_state) {
      Ending ending = co_await send_host_state_or_end(hs::refresh_from_system(), false);
      if (ending) co_return ending;
    }
    const auto battery = read_battery(cfg);
    if (battery != last_battery) {
      last_battery = battery;
      if (!co_await run->send(out::status_update(battery))) {
        LOG_WARN("[WebRTC] statusUpdate gonderilemedi, reconnect");
        Ending result = co_await ended_after_failed_send();
        co_return result;
      }
    }
    co_return std::nullopt;
  }
};

asio::awaitable<std::expected<void, std::string>> Broker::run(std::string url, std::string token, std::string device_id) {
  auto self = shared_from_this();
  rt::Clock& clk = clock();
  // The account is vouched for again by each authentication.
  forget_user_id();
  LOG_INFO("[WebRTC] signaling: {}", url);
  // The send limit guards against a stuck socket: real time, whatever clock
  // the run's periods use.
  SocketOptions socket_options = config_.socket;
  auto opened = co_await open_socket(url, socket_options);
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<Socket> socket = *opened;
  struct Closer {
    std::shared_ptr<Socket> s;
    ~Closer() { s->close(); }
  } closer{socket};

  if (auto authed = co_await authenticate(*socket, token); !authed) co_return std::unexpected(authed.error());
  auto registered = co_await register_device(config_, *socket, device_id);
  if (!registered) co_return std::unexpected(registered.error());

  auto run = std::make_shared<RunState>(self, socket, device_id);
  run->last_inbound.store(run->unix_seconds());
  // However the run ends, its sessions go with it.
  struct Ender {
    std::shared_ptr<RunState> r;
    ~Ender() { r->end(); }
  } ender{run};

  rt::Interval heartbeat(config_.heartbeat, rt::MissedTicks::delay, clk);
  (void)co_await heartbeat.tick();
  auto [notify_tx, notify_rx] = rt::unbounded<host_session::SignalingNotify>();
  Serving::go_live(*this, notify_tx);

  auto phase = std::make_shared<Phase>();
  phase->set("idle", clk.now());
  auto watchdog = rt::spawn(config_.executor, watch_phase(phase, clk, config_.watchdog_period));
  struct Aborter {
    rt::JoinHandle<void>& h;
    ~Aborter() { h.abort(); }
  } stop_watchdog{watchdog};

  Serving serving{*this, config_, clk, socket, run, phase, heartbeat, notify_rx, *registered, std::nullopt};
  co_return co_await serving.loop();
}

}  // namespace talvenor::signaling

template class talvenor::base::Owner<talvenor::signaling::Parts>;
