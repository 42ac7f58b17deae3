/*
 * Hands TLS connections from one request to the next. A new connection passes prepare before its
 * handshake and opened after it; once an exchange is over, remember_session keeps its TLS session
 * and put parks the stream for a later take. One mutex guards the idle lists, the sessions and the
 * counters, and streams that are given up are destroyed after it is released.
 */
#include "cloud/http_pool.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <poll.h>

namespace talvenor::cloud::http {

namespace asio = boost::asio;

asio::execution_context::id ConnectionPool::id;

namespace {

// A connection the server has closed, or on which it sent something nobody
// asked for, reads as ready: it can carry no further request.
bool still_open(Stream& stream) {
  // Bytes OpenSSL has already taken off the socket no longer show in poll, so they are asked for
  // first.
  if (SSL_pending(stream.native_handle()) > 0) return false;
  auto& socket = stream.next_layer().socket();
  if (!socket.is_open()) return false;
  pollfd p{socket.native_handle(), POLLIN, 0};
  // A zero timeout makes this a mere look. Data, a hang-up or an error gives 1 and a failed poll
  // -1, so only 0 lets the connection be used again.
  const int ready = ::poll(&p, 1, 0);
  return ready == 0;
}

}  // namespace

void ConnectionPool::retire(Stream& stream) {
  // Sets flags only: no close alert is written, so this cannot block on the peer.
  SSL_set_shutdown(stream.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

ConnectionPool::ConnectionPool(asio::execution_context& context)
    : asio::execution_context::service(context), clock_(rt::default_clock()) {}

ConnectionPool::~ConnectionPool() = default;

// The sockets go before the context's reactor does.
void ConnectionPool::shutdown() {
  std::map<std::string, std::deque<Idle>> idle;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock, then retired and closed without it.
    idle.swap(idle_);
  }
  for (auto& [_, list] : idle) {
    for (auto& entry : list) retire(*entry.stream);
  }
}

std::unique_ptr<Stream> ConnectionPool::take(const std::string& host) {
  // Rejected entries wait here so that they are closed after the lock is released.
  std::deque<Idle> stale;
  std::unique_ptr<Stream> found;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(host);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = clock_.now();
    // The newest first: the one least likely to have been closed meanwhile.
    while (!list.empty() && !found) {
      Idle entry = std::move(list.back());
      list.pop_back();
      // An entry parked 29 s ago is still tried, one parked exactly 30 s ago is not.
      if (now - entry.since < kIdleFor && still_open(*entry.stream)) {
        found = std::move(entry.stream);
      } else {
        stale.push_back(std::move(entry));
      }
    }
    if (list.empty()) idle_.erase(it);
  }
  for (auto& entry : stale) retire(*entry.stream);
  return found;
}

void ConnectionPool::put(const std::string& host, std::unique_ptr<Stream> stream) {
  // The deadline of the last request would otherwise still run on the parked stream.
  stream->next_layer().expires_never();
  // Declared before the lock, hence destroyed after it: the evicted socket closes with the mutex
  // free. With four parked, a fifth pushes out the front one.
  std::optional<Idle> dropped;
  std::lock_guard lock(mutex_);
  auto& list = idle_[host];
  if (list.size() >= kIdlePerHost) {
    retire(*list.front().stream);
    dropped.emplace(std::move(list.front()));
    list.pop_front();
  }
  // Appending keeps the list ordered oldest to newest, which both take and the eviction rely on.
  list.push_back(Idle{std::move(stream), clock_.now()});
}

void ConnectionPool::prepare(const std::string& host, Stream& stream) {
  std::shared_ptr<SSL_SESSION> session;
  {
    std::lock_guard lock(mutex_);
    // The shared pointer keeps the session alive past the lock, even if another thread replaces
    // the entry meanwhile.
    if (auto it = sessions_.find(host); it != sessions_.end()) session = it->second;
  }
  if (session) SSL_set_session(stream.native_handle(), session.get());
}

void ConnectionPool::opened(Stream& stream) {
  const bool resumed = SSL_session_reused(stream.native_handle()) == 1;
  std::lock_guard lock(mutex_);
  ++counters_.opened;
  if (resumed) ++counters_.resumed;
}

// Read after an exchange: a TLS 1.3 server sends its tickets after the handshake.
void ConnectionPool::remember_session(const std::string& host, Stream& stream) {
  SSL_SESSION* raw = SSL_get1_session(stream.native_handle());
  if (!raw) return;
  // SSL_get1_session added a reference; it gets its owner before the return below could leak it.
  std::shared_ptr<SSL_SESSION> session(raw, &SSL_SESSION_free);
  // An unusable session leaves the host's earlier one in place.
  if (SSL_SESSION_is_resumable(raw) != 1) return;
  std::lock_guard lock(mutex_);
  sessions_[host] = std::move(session);
}

void ConnectionPool::note_reused() {
  std::lock_guard lock(mutex_);
  ++counters_.reused;
}

ConnectionPool::Counters ConnectionPool::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::size_t ConnectionPool::idle(const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(host);
  // Counts expired or closed entries too, since only take sorts them out.
  return it == idle_.end() ? 0 : it->second.size();
}

ConnectionPool& pool_of(const asio::any_io_executor& executor) {
  return asio::use_service<ConnectionPool>(asio::query(executor, asio::execution::context));
}

}  // namespace talvenor::cloud::http
