/*
 * Registers the device with the cloud API and keeps a signaling connection alive with the
 * credentials it gets back. refresh_and_connect admits one round at a time through try_begin and
 * end; run_cycle does the round and passes the credentials to start_signaling, which detaches a
 * supervise coroutine that reconnects until told to stop. A kicked session or a refused token ends
 * that supervisor and can lead to a new round. The shared state sits in state_parts(), with
 * separate locks for the cycle, the stop sender, the recorded starts and the retry time.
 */
#include "cloud/registrar.h"

#include "app/app.h"
#include "app/os_release.h"
#include "cloud/app_config.h"
#include "cloud/core.h"
#include "cloud/http.h"
#include "cloud/cloud_sync/cloud_sync.h"
#include "cloud/session.h"
#include "cloud/state_parts.h"
#include "identity/identity.h"
#include "host_session/server_state.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/timer.h"
#include "talvenor/rt/mutex.h"
#include "talvenor/rt/select.h"
#include "talvenor/rt/task.h"
#include "talvenor/rt/watch.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>

TLOG_TARGET("talvenor_desktop::core::registrar");

namespace talvenor::cloud::registrar {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using Cycle = detail::RegistrarCycle;

std::string message_of(const json& body) {
  // value() throws on anything but an object, so the type is checked first.
  if (body.is_object() && body.value("message", json()).is_string()) return body["message"].get<std::string>();
  return "-";
}

// Owns the client for as long as it runs. It ends on a stop, a kick or a refused token; any other
// end of the connection, a clean close included, is followed by a pause and another run.
asio::awaitable<void> supervise(std::unique_ptr<SignalingClient> client, rt::WatchReceiver<bool> stop) {
  const auto held = state_parts();
  auto& cells = held->registrar;
  // Counts this coroutine for supervisor_running however it is left, an exception included.
  struct Count {
    explicit Count(std::atomic<int>& n) : n(n) { ++n; }
    ~Count() { --n; }
    std::atomic<int>& n;
  } count(cells.supervisors);
  auto& clock = rt::default_clock();
  std::uint32_t quick = 0;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (*stop.borrow()) break;
    if (!client) {
      // Nothing to connect: the credentials are recorded and kept until the
      // next start or a stop.
      (void)co_await stop.changed();
      break;
    }
    const auto started = clock.now();
    auto run = rt::spawn(executor, client->run());
    auto first = co_await rt::select(run, stop);
    if (first.index() == 1) {
      // The aborted run is joined before leaving because it still uses the client, which dies with
      // this coroutine.
      run.abort();
      (void)co_await run.join();
      break;
    }
    // Whole seconds, rounded down: 29.9 s counts as 29 and so as a quick failure in next_pause.
    const auto lived = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count());
    auto joined = std::get<0>(std::move(first));
    // A run that ended without a result becomes an ordinary error and is retried.
    std::expected<void, std::string> outcome =
        joined ? std::move(*joined) : std::expected<void, std::string>(std::unexpect, "task ended");
    if (outcome) {
      LOG_INFO("[Signaling] baglanti kapandi ({}sn yasadi)", lived);
    } else if (outcome.error() == "session_kicked") {
      LOG_WARN("[Signaling] oturum uzaktan sonlandirildi, dogrulaniyor...");
      app::emit("session_kicked", nullptr);
      // Detached, since this supervisor ends now; if the session proves valid, the new round
      // brings a supervisor of its own.
      app::detach(on_session_kicked());
      break;
    } else if (outcome.error() == "auth_failed") {
      LOG_WARN("[Signaling] token gecersiz/suresi dolmus, taze kayitla yenileniyor...");
      on_auth_failed();
      break;
    } else {
      LOG_WARN("[Signaling] baglanti hatasi ({}sn): {}", lived, outcome.error());
    }
    // Raises quick before the log line reads it: the first quick failure is logged as #1, a
    // connection that lived 30 s or more as #0.
    const rt::Duration pause = next_pause(lived, quick);
    LOG_INFO("[Signaling] {}sn sonra yeniden deneniyor (deneme #{})",
             std::chrono::duration_cast<std::chrono::seconds>(pause).count(), quick);
    rt::Sleep wait(pause, clock);
    // Racing the pause against stop keeps a stop from waiting up to a minute.
    auto woke = co_await rt::select(wait, stop);
    if (woke.index() == 1) break;
  }
  LOG_INFO("[Signaling] baglanti durduruldu");
}

}  // namespace

// The pause before the next connection attempt. Quick failures in a row give 5, 10, 20 and 40 s,
// then 60 s each time; a connection that lived at least 30 s resets the row and gives 5 s.
rt::Duration next_pause(std::uint64_t lived_secs, std::uint32_t& quick_failures) {
  std::uint32_t factor = 1;
  if (lived_secs >= 30) {
    quick_failures = 0;
  } else {
    // The capped exponent keeps the factor at 16 or less, so neither the shift nor the product can
    // overflow.
    factor = 1u << std::min<std::uint32_t>(quick_failures, 4);
    quick_failures += 1;  // wraps; the exponent is capped above
  }
  return std::chrono::seconds(std::min<std::uint32_t>(60, 5 * factor));
}

void set_client_factory(ClientFactory factory) {
  const auto held = state_parts();
  auto& cells = held->registrar;
  std::lock_guard lock(cells.record_mutex);
  // Takes effect at the next start; a running supervisor keeps the client it has.
  cells.factory = std::move(factory);
}

std::vector<SignalingCredentials> signaling_starts() {
  const auto held = state_parts();
  std::lock_guard lock(held->registrar.record_mutex);
  // A copy made under the lock, so the caller's list does not change with later starts.
  return held->registrar.starts;
}

// During a restart the old and the new supervisor may both be counted for a moment.
bool supervisor_running() { return state_parts()->registrar.supervisors.load() > 0; }

// Claims the round, or returns false while one is running; such a request is dropped, not queued.
// Each true must be matched by one end(), or no later round can begin.
bool try_begin() {
  const auto held = state_parts();
  auto& cells = held->registrar;
  std::lock_guard lock(cells.cycle_mutex);
  switch (cells.cycle) {
    // The first round has a state of its own because wait_loaded waits for that one only.
    case Cycle::not_started:
      cells.cycle = Cycle::running_first;
      return true;
    case Cycle::finished:
      cells.cycle = Cycle::running;
      return true;
    default:
      return false;
  }
}

// Closes a round whether it succeeded or failed, so those waiting for the first one are let go in
// both cases.
void end() {
  const auto held = state_parts();
  auto& cells = held->registrar;
  {
    std::lock_guard lock(cells.cycle_mutex);
    cells.cycle = Cycle::finished;
  }
  cells.loaded.first.send(true);
  if (auto state = server_state()) state->mark_first_registration_done();
}

asio::awaitable<void> wait_loaded() {
  const auto held = state_parts();
  auto& cells = held->registrar;
  {
    std::lock_guard lock(cells.cycle_mutex);
    // Cycle::running also passes: it is only reached from finished, so a first round is already
    // over.
    if (cells.cycle == Cycle::finished || cells.cycle == Cycle::running) co_return;
  }
  LOG_INFO("[Registrar] baglanti istegi ilk kayit turunu bekliyor");
  auto& clock = rt::default_clock();
  const auto started = clock.now();
  // Each waiter has its own receiver. The value is tested before the first wait, so a round that
  // ended since the check above is not missed.
  rt::WatchReceiver<bool> loaded = cells.loaded.second;
  while (!*loaded.borrow_and_update()) (void)co_await loaded.changed();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  LOG_INFO("[Registrar] ilk kayit turu bitti, bekleyen istek isleniyor ({} ms bekledi)", waited);
}

asio::awaitable<void> refresh_and_connect() {
  if (!try_begin()) co_return;
  std::expected<void, std::string> r;
  // An exception must not skip end(): the cycle would stay in its running state and block every
  // later round.
  try {
    r = co_await run_cycle();
  } catch (const std::exception& e) {
    r = std::unexpected(std::string(e.what()));
  }
  end();
  if (!r) LOG_WARN("[Registrar] kayit zinciri hatasi: {}", r.error());
}

asio::awaitable<std::expected<void, std::string>> run_cycle() {
  auto state = server_state();
  if (!state) co_return std::unexpected(std::string("state yok"));
  auto app = app::handle();
  // Decides the path, whether the secret is sent and whether the pairing sync gets an account.
  const bool signed_in = session::user_id().has_value();
  std::string name = state->device_name();
  if (name.empty()) name = "Desktop";

  nlohmann::ordered_json body;
  body["app_version"] = app::version();
  if (signed_in) {
    // The secret saved from an earlier answer, a guest's included, goes back with a signed-in
    // registration only.
    if (auto secret = identity::load_or_create_identity().pop_secret) body["claim_secret"] = *secret;
  }
  body["device_uuid"] = state->identity().device_id;
  auto module_keys = hooks().module_keys;
  // Without the hook the request still carries "modules", as an empty array.
  body["modules"] = module_keys ? module_keys() : std::vector<std::string>{};
  body["name"] = name;
  body["os"] = "LINUX";
  body["os_version"] = app::os_version_string();
  body["type"] = "DESKTOP";

  const std::string path = signed_in ? "/device/registration" : "/device/guest";
  auto answer = co_await http::post(path, json(body), signed_in);
  std::optional<json> data;
  if (!answer) {
    // Neither failure returns here: the pairing sync below has to be configured even when the
    // registration failed.
    LOG_WARN("[Registrar] register hatasi: {}", answer.error());
  } else if (!(data = http::data_of(*answer))) {
    LOG_WARN("[Registrar] register reddedildi: {} status={} mesaj={}", path, answer->status, message_of(answer->body));
  }
  if (data && data->is_object()) {
    if (auto c = data->find("claim_secret"); c != data->end() && c->is_string()) {
      identity::save_pop_secret(c->get<std::string>());
    }
    if (auto id = data->find("talvenor_id"); id != data->end() && id->is_string()) {
      // The state takes the id even when there is no app to tell.
      state->set_talvenor_id(id->get<std::string>());
      if (app) app::emit("talvenor_id_changed", json{{"talvenor_id", *id}});
    }
  }
  // Signed in: the pairing sync runs for the account; a guest's round turns it off.
  cloud_sync::configure(signed_in ? session::token() : std::nullopt, signed_in ? session::user_id() : std::nullopt,
                        state->identity().device_id, state);
  // Already logged above, so it is no error for the caller. start_signaling is not reached, and a
  // running connection stays as it is.
  if (!data) co_return std::expected<void, std::string>{};

  auto config = app_config::get();
  // Only a missing config is fetched here; one already held is used as it is.
  if (!config) {
    co_await app_config::refresh(true);
    config = app_config::get();
  }
  // The empty objects turn missing data into the named errors below, where value() would throw on
  // a null.
  const json cfg = config.value_or(json::object());
  const json d = data->is_object() ? *data : json::object();
  if (!cfg.is_object() || !cfg.value("signaling_url", json()).is_string()) {
    co_return std::unexpected(std::string("signaling_url yok"));
  }
  // Everything is checked before start_signaling, so an incomplete answer does not stop the
  // connection already running.
  if (!d.value("signaling_token", json()).is_string()) co_return std::unexpected(std::string("signaling_token yok"));
  if (!d.value("talvenor_id", json()).is_string()) co_return std::unexpected(std::string("talvenor_id yok"));
  if (!app) co_return std::unexpected(std::string("app handle yok"));
  SignalingCredentials creds{cfg["signaling_url"].get<std::string>(), d["signaling_token"].get<std::string>(),
                             d["talvenor_id"].get<std::string>()};
  LOG_INFO("[Registrar] kayit tamam ({}) rid={}, signaling baslatiliyor", signed_in ? "login" : "guest",
           creds.talvenor_id);
  co_await start_signaling(std::move(creds));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> start_signaling(SignalingCredentials credentials) {
  const auto held = state_parts();
  auto& cells = held->registrar;
  // Held through the pause below, so that a second start or a stop waits until the new sender is
  // in place.
  auto guard = co_await cells.stop_slot.lock();
  if (cells.stop_sender) {
    cells.stop_sender->send(true);
    // Time for the old supervisor to wind down. It is a fixed pause, not a wait for its end.
    co_await rt::sleep_for(500ms);
    cells.stop_sender.reset();
  }
  // Cleared between the old supervisor's stop and the new one's start, so that no earlier hash is
  // carried over.
  if (auto state = server_state()) state->set_talvenor_hash(std::nullopt);
  auto [tx, rx] = rt::watch(false);
  // Stored before the supervisor exists: a stop() that comes in between is seen by its first look
  // at the flag.
  cells.stop_sender.emplace(std::move(tx));
  guard.unlock();

  std::unique_ptr<SignalingClient> client;
  {
    std::lock_guard lock(cells.record_mutex);
    cells.starts.push_back(credentials);
    // The factory runs under record_mutex, so it must not call set_client_factory or
    // signaling_starts.
    if (cells.factory) client = cells.factory(credentials);
  }
  if (!client) LOG_INFO("[Signaling] istemci yok; kimlik bilgileri kaydedildi (rid={})", credentials.talvenor_id);
  // Started even without a client, so supervisor_running answers true until a stop.
  app::detach(supervise(std::move(client), std::move(rx)));
}

// Signals and returns without waiting for the supervisor to end. With no sender stored, as on a
// second call, it does nothing.
asio::awaitable<void> stop() {
  const auto held = state_parts();
  auto& cells = held->registrar;
  auto guard = co_await cells.stop_slot.lock();
  if (cells.stop_sender) {
    cells.stop_sender->send(true);
    cells.stop_sender.reset();
  }
}

void on_auth_failed() {
  const auto held = state_parts();
  auto& cells = held->registrar;
  {
    std::lock_guard lock(cells.auth_mutex);
    const auto now = rt::default_clock().now();
    // After a retry at 0 s, a refusal at 10 s is ignored and one at 30 s starts a round. Ignored
    // calls do not move the time.
    if (cells.auth_retry_at && now - *cells.auth_retry_at < 30s) return;
    // Set under the same lock as the test, so two refusals at once start one round.
    cells.auth_retry_at = now;
  }
  app::detach(refresh_and_connect());
}

asio::awaitable<void> on_session_kicked() {
  if (!session::user_id()) co_return;
  // Any answer but "kicked" leads to a new registration, because the supervisor that reported the
  // kick has ended.
  if (co_await session::check_kicked() == "kicked") co_return;
  co_await refresh_and_connect();
}

}  // namespace talvenor::cloud::registrar
