// The cloud client's connections: idle keep-alive TLS connections per host
// and port, and the TLS session each host gave last, so that a request to
// the cloud seldom pays for a TCP and TLS handshake of its own.
//
// One pool belongs to each execution context (an asio service): its
// connections are that context's sockets and go with it. All members may be
// called from any thread; a connection taken out belongs to its taker alone.
#pragma once

#include "talvenor/rt/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace talvenor::cloud::http {

using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

class ConnectionPool final : public boost::asio::execution_context::service {
 public:
  using key_type = ConnectionPool;
  static boost::asio::execution_context::id id;

  // Idle connections kept per host; the oldest goes first beyond that.
  static constexpr std::size_t kIdlePerHost = 4;
  // Servers close idle connections after a while; one idle this long is
  // not offered again.
  static constexpr std::chrono::seconds kIdleFor{30};

  struct Counters {
    std::uint64_t opened = 0;   // new connections
    std::uint64_t resumed = 0;  // of which resumed an earlier TLS session
    std::uint64_t reused = 0;   // requests served on an idle connection
  };

  explicit ConnectionPool(boost::asio::execution_context& context);
  ~ConnectionPool() override;

  // An idle connection to `host` (host:port) that is still open, or none.
  std::unique_ptr<Stream> take(const std::string& host);
  // Parks a connection after a complete keep-alive exchange.
  void put(const std::string& host, std::unique_ptr<Stream> stream);
  // Offers the host's last session to a new connection before its handshake.
  void prepare(const std::string& host, Stream& stream);
  // After the handshake: counts the connection; after an exchange: keeps its
  // session for the next new connection to the host.
  void opened(Stream& stream);
  void remember_session(const std::string& host, Stream& stream);
  void note_reused();
  Counters counters() const;
  std::size_t idle(const std::string& host) const;
  // Before a sound connection is dropped: OpenSSL takes a connection freed
  // without a shutdown for a broken one and spoils its session for resumption.
  static void retire(Stream& stream);

 private:
  void shutdown() override;
  struct Idle {
    std::unique_ptr<Stream> stream;
    rt::TimePoint since;
  };
  rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Idle>> idle_;
  std::map<std::string, std::shared_ptr<SSL_SESSION>> sessions_;
  Counters counters_;
};

// The pool of the context `executor` runs on, made on first use.
ConnectionPool& pool_of(const boost::asio::any_io_executor& executor);

}  // namespace talvenor::cloud::http
