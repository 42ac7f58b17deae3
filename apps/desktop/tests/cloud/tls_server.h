// A small HTTPS server on 127.0.0.1 for the cloud client's connections: a
// self-signed certificate of its own, keep-alive HTTP/1.1 answers of
// {"data":{"n":<request number>}}, and counts of the connections it
// accepted and of the TLS sessions they resumed. One thread per connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace talvenor::cloud::testing {

// The accept thread starts a thread for each connection and files it in connections_, where
// finished entries stay until the destructor joins them. The counters are atomics that a test
// reads without a lock. The per-connection state is guarded by mu_, because close_idle() and the
// destructor act on sockets that other threads are reading.
class TlsServer {
 public:
  enum class Mode {
    keep,            // every connection serves requests until the client leaves
    drop_second,     // a connection's second request is met by closing it, unanswered
  };

  // The order matters: the certificate files must exist before the TLS context loads them, and the
  // accept thread starts last because it uses the acceptor and the context at once. Binding to
  // port 0 lets the system choose a free port, which is then read back for port().
  explicit TlsServer(const std::filesystem::path& dir) : cert_path_(dir / "server.pem") {
    make_certificate();
    tls_.use_certificate_chain_file(cert_path_.string());
    tls_.use_private_key_file((dir / "server.key").string(), boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~TlsServer() {
    // The flag is set before the shutdown wakes the blocked accept, so accept_loop() sees it and
    // returns. Once that thread is joined, connections_ can no longer grow.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : connections_) {
        if (c.state->fd >= 0) ::shutdown(c.state->fd, SHUT_RDWR);
      }
    }
    // The joins run without mu_, because serve() takes that mutex on its way out and would
    // otherwise deadlock. The shutdowns above end any read a connection thread is blocked in.
    for (auto& c : connections_) c.thread.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The certificate to trust.
  const std::filesystem::path& certificate() const { return cert_path_; }
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t resumed() const { return resumed_.load(); }
  std::size_t requests() const { return requests_.load(); }
  std::size_t open_connections() const { return open_.load(); }
  // The mode is read when a connection's second request arrives, so a change also reaches
  // connections that are already open.
  void set_mode(Mode mode) { mode_ = mode; }

  // Closes every connection that waits for its next request, as a server
  // ends connections that were idle too long. A connection that has just
  // answered but not yet gone back to waiting is closed as it gets there:
  // the client may already hold that answer.
  void close_idle() {
    std::lock_guard lock(mu_);
    for (auto& c : connections_) {
      // A negative descriptor means serve() has finished. A connection still in its handshake, or
      // with a request not yet answered, is neither idle nor answered and is left alone.
      if (c.state->fd < 0) continue;
      if (c.state->idle) {
        ::shutdown(c.state->fd, SHUT_RDWR);
      } else if (c.state->answered) {
        c.state->close_when_idle = true;
      }
    }
  }

 private:
  // Under mu_: a descriptor is shut down only while its connection owns it.
  struct State {
    int fd = -1;
    bool idle = false;
    bool answered = false;  // its last request has its answer written
    bool close_when_idle = false;
  };
  struct Connection {
    std::shared_ptr<State> state;
    std::thread thread;
  };
  // Entering the wait and carrying out a postponed close happen under one lock, so a close_idle()
  // call either finds the connection idle or leaves the flag that is picked up here.
  void set_idle(State& state, bool idle) {
    std::lock_guard lock(mu_);
    state.idle = idle;
    state.answered = false;
    if (idle && state.close_when_idle) {
      state.close_when_idle = false;
      ::shutdown(state.fd, SHUT_RDWR);
    }
  }
  void set_answered(State& state) {
    std::lock_guard lock(mu_);
    state.answered = true;
  }

  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      ++accepted_;
      ++open_;
      // The descriptor is copied into the state before the socket is moved into the thread. The
      // state is shared by the list entry and the thread, so either may outlive the other's use of
      // it.
      auto state = std::make_shared<State>(State{socket.native_handle(), false});
      std::lock_guard lock(mu_);
      connections_.push_back(Connection{state, std::thread([this, s = std::move(socket), state]() mutable {
                                          serve(std::move(s), *state);
                                          --open_;
                                        })});
    }
  }

  void serve(boost::asio::ip::tcp::socket socket, State& state) {
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls_);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    // Whether the client resumed an earlier session is known only after a successful handshake.
    if (!ec && SSL_session_reused(stream.native_handle()) == 1) ++resumed_;
    if (!ec) exchange(stream, state);
    // Clearing the descriptor and closing the socket under one lock keeps others from shutting
    // down a number the system has already given to a new socket.
    std::lock_guard lock(mu_);
    state.fd = -1;
    stream.next_layer().close(ec);
  }

  void exchange(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, State& state) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    // The buffer lives across requests because a read may take in bytes that belong to the next
    // one.
    boost::beast::flat_buffer buffer;
    for (int served = 0;; ++served) {
      set_idle(state, true);
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      set_idle(state, false);
      if (ec) break;
      // The number counts over all connections, while served counts within this one. If three
      // requests came before on other connections, the first one here is answered with
      // {"data":{"n":4}}. A request dropped on the next line is counted too.
      const auto n = ++requests_;
      if (served == 1 && mode_.load() == Mode::drop_second) break;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"data\":{\"n\":" + std::to_string(n) + "}}";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      // Marked before the write, since the client may hold the answer and call close_idle() before
      // the write returns here.
      set_answered(state);
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) break;
    }
  }

  void make_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, which makes the certificate self-signed and lets a
    // client trust it directly as its own root.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients that connect by IP address match it against this entry. It has to be added before
    // the signing, which covers the extensions.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    write_pem(cert_path_, [&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    write_pem(cert_path_.parent_path() / "server.key",
              [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  template <class Write>
  static void write_pem(const std::filesystem::path& path, Write write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // The pointer refers to memory the BIO owns, so the bytes are copied into the file before it
    // is freed.
    const long n = BIO_get_mem_data(bio, &data);
    std::ofstream(path) << std::string(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }

  std::filesystem::path cert_path_;
  // Declared before the acceptor that is built on it, and so destroyed after it.
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Mode> mode_{Mode::keep};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> resumed_{0};
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> open_{0};
  std::mutex mu_;
  std::list<Connection> connections_;
  std::thread accept_thread_;
};

}  // namespace talvenor::cloud::testing
