// The state of one signaling run, shared by the loop's handlers and the tasks
// they start (admission continuations, relays, token grants). Plain mutexes:
// none is held across an await.
#pragma once

#include "peer_session/early_offers.h"
#include "signaling/broker.h"

#include "talvenor/rt/mutex.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::peer_session {
class PeerSession;
}
namespace talvenor::viewer_session {
class ViewerSession;
}

namespace talvenor::signaling {

struct Broker::Prompts {
  struct Entry {
    std::uint64_t id = 0;
    rt::OneshotSender<bool> decision;
  };
  // Open prompts a stranger may add to; more would only bury the user.
  static constexpr std::size_t kMaxOpen = 3;

  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::string, Entry> waiting;  // requester id → its prompt
  // A burst lasts while any prompt is open: the window is raised and the
  // refusals are logged once each per burst.
  bool burst_refusal_logged = false;

  struct Opened {
    std::uint64_t id = 0;
    bool first_of_burst = false;  // no other prompt was open
  };
  // Replaces (closing) an older prompt of the requester. Nothing when
  // `limited` and kMaxOpen other requesters' prompts are open already.
  std::optional<Opened> put(const std::string& requester, rt::OneshotSender<bool> decision, bool limited);
  // True for the first refusal at the limit within a burst.
  bool first_refusal_of_burst();
  // Answers and removes the requester's prompt; false when none waits.
  bool answer(const std::string& requester, bool accepted);
  // Removes the prompt only while it is still the one with `id`.
  void remove_own(const std::string& requester, std::uint64_t id);
};

struct HostEntry {
  std::shared_ptr<peer_session::PeerSession> session;
  std::string peer_id;
  std::optional<std::string> nonce;
  std::uint64_t slot_gen = 0;
  SessionRecord record;
};

// A session built for a viewer that has only claimed a paired device: it
// serves nothing until the viewer proves the device's token or the user
// accepts it, and holds no slot meanwhile.
// Its place is taken when the claim arrives, before the session is built
// (no session yet), and counted against the limit unless the service vouches
// for the claimer's account.
struct HeldEntry {
  std::shared_ptr<peer_session::PeerSession> session;
  std::optional<std::string> nonce;
  std::uint64_t id = 0;
  bool limited = true;
  // Held sessions strangers may hold at once: each is a whole connection.
  static constexpr std::size_t kMaxHeld = 3;
};

struct PendingConnect {
  rt::OneshotSender<std::expected<void, std::string>> reply;
  std::optional<wire::WireCapabilities> capabilities;
  std::vector<std::string> kinds;
};

struct OnlineWaiter {
  rt::OneshotSender<std::expected<std::vector<OnlineStatusResult>, std::string>> reply;
  std::vector<std::string> ids;
};

struct RunState : std::enable_shared_from_this<RunState> {
  RunState(std::shared_ptr<Broker> broker, std::shared_ptr<Socket> socket, std::string device_id);

  std::shared_ptr<Broker> broker;
  const Config& cfg;
  std::shared_ptr<Socket> socket;
  std::string device_id;
  rt::Executor executor;
  std::atomic<bool> alive{true};
  std::atomic<std::int64_t> last_inbound{0};

  std::mutex mutex;  // every table below
  std::map<std::string, HostEntry> host_sessions;
  std::map<std::string, HeldEntry> held_sessions;  // requester id → its held session
  std::uint64_t next_held = 0;
  bool held_refusal_logged = false;
  std::map<std::string, std::shared_ptr<viewer_session::ViewerSession>> viewer_sessions;
  std::map<std::string, PendingConnect> pending_connects;
  std::map<std::string, std::string> connect_nonces;
  std::vector<rt::JoinHandle<void>> tasks;
  std::optional<OnlineWaiter> online_waiter;
  peer_session::early_offers::EarlyOffers early_offers;

  rt::Clock& clock() const { return broker->clock(); }
  std::int64_t unix_seconds() const;
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string text);
  void emit(std::string_view event, const nlohmann::json& payload) const;
  void add_task(rt::JoinHandle<void> task);

  // Host side.
  boost::asio::awaitable<void> on_connect_request(SignalingMsg msg);
  boost::asio::awaitable<void> on_answer(const SignalingMsg& msg);
  boost::asio::awaitable<void> on_ice(const SignalingMsg& msg);
  boost::asio::awaitable<void> on_connect_cancel(const SignalingMsg& msg);
  void on_token_request(const SignalingMsg& msg);
  boost::asio::awaitable<void> on_kick(const std::string& device);
  void on_cut_vpn(const std::string& device);
  // Why a tunnel kind cannot be served now; none when it can.
  boost::asio::awaitable<std::optional<std::string>> tunnel_unready();
  // Viewer side.
  boost::asio::awaitable<void> on_command(Command command);
  boost::asio::awaitable<void> on_viewer_command(viewer_session::ViewerCommand command);
  boost::asio::awaitable<void> on_connect_response(const SignalingMsg& msg);
  boost::asio::awaitable<void> on_offer(const SignalingMsg& msg);
  void on_presence(const SignalingMsg& msg);
  void on_online_status(const SignalingMsg& msg);

  // An admitted host session or a viewer session of this run that has not
  // ended; held sessions do not count.
  bool session_alive();

  // The end of the run, every way it ends: sessions closed (bounded, in
  // the background), relays and tasks aborted, signaling shown as down.
  void end();

 private:
  boost::asio::awaitable<void> connect(ConnectCommand command);
  boost::asio::awaitable<void> disconnect(std::string target, std::optional<rt::OneshotSender<bool>> reply);
  boost::asio::awaitable<void> create_viewer_session(const SignalingMsg& msg);
  // Bounded: the close at the end of a run, which gives up waiting after
  // the configured bound.
  void end_host_session(const std::string& key, HostEntry entry, std::string_view result, bool bounded = false);
  bool ended_ = false;
};

// Starts a close of the session that nobody waits for.
void close_host_detached(rt::Executor executor, std::shared_ptr<peer_session::PeerSession> session);
void close_viewer_detached(rt::Executor executor, std::shared_ptr<viewer_session::ViewerSession> session);
// Runs `close` on the blocking pool in the background; when it has not
// finished within `bound` on `clock`, logs `warning` once and stops waiting
// (the close itself goes on where it stands). Without a pool the close runs
// on `executor`, unbounded.
void close_bounded(rt::Executor executor, std::optional<rt::BlockingExecutor> pool, rt::Clock& clock,
                   std::chrono::seconds bound, std::function<void()> close, std::string warning);

}  // namespace talvenor::signaling
