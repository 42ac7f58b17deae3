#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "signaling/socket.h"

#include "talvenor/rt/timer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace talvenor::signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

constexpr std::size_t kMaxMessage = 8u << 20;

struct Outgoing {
  std::string text;
  rt::OneshotSender<std::expected<void, std::string>> reply;
};

template <class Ws>
class SocketImpl final : public Socket, public std::enable_shared_from_this<SocketImpl<Ws>> {
 public:
  SocketImpl(std::unique_ptr<Ws> ws, std::unique_ptr<ssl::context> tls, SocketOptions options)
      : ws_(std::move(ws)), tls_(std::move(tls)), options_(std::move(options)) {
    auto [ftx, frx] = rt::unbounded<Frame>();
    frames_tx_ = std::move(ftx);
    frames_rx_ = std::move(frx);
    auto [otx, orx] = rt::unbounded<Outgoing>();
    out_tx_ = std::move(otx);
    out_rx_ = std::move(orx);
  }
  ~SocketImpl() override { close(); }

  void start() {
    auto self = this->shared_from_this();
    ws_->control_callback([weak = std::weak_ptr<SocketImpl>(self)](websocket::frame_type kind, beast::string_view) {
      // Pings are answered by the stream itself; each control frame still
      // counts as a sign of life.
      if (auto me = weak.lock(); me && kind != websocket::frame_type::close) {
        (void)me->frames_tx_->try_send(Frame{Frame::Kind::Control, {}});
      }
    });
    asio::co_spawn(ws_->get_executor(), read_loop(self), asio::detached);
    asio::co_spawn(ws_->get_executor(), write_loop(self), asio::detached);
  }

  rt::Receiver<Frame>& frames() override { return *frames_rx_; }

  asio::awaitable<std::expected<void, std::string>> send(std::string text) override {
    auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
    if (!out_tx_->try_send(Outgoing{std::move(text), std::move(tx)})) {
      co_return std::unexpected(std::string("connection closed"));
    }
    rt::Clock& clock = options_.clock ? *options_.clock : rt::default_clock();
    auto got = co_await rt::timeout(options_.send_limit, rx.recv(), clock);
    if (!got) {
      close();
      co_return std::unexpected(std::string("send timeout"));
    }
    if (!*got) co_return std::unexpected(std::string("connection closed"));
    co_return std::move(**got);
  }

  void close() override {
    if (closed_.exchange(true)) return;
    asio::post(ws_->get_executor(), [ws = ws_] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*ws).socket().close(ignored);
    });
    out_tx_.reset();
  }

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<SocketImpl> self) {
    auto ws = self->ws_;
    auto tx = *self->frames_tx_;
    std::weak_ptr<SocketImpl> weak = self;
    self.reset();
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == websocket::error::closed) {
        (void)tx.try_send(Frame{Frame::Kind::Close, {}});
        co_return;
      }
      if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
          ec == ssl::error::stream_truncated) {
        (void)tx.try_send(Frame{Frame::Kind::Ended, {}});
        co_return;
      }
      if (ec) {
        (void)tx.try_send(Frame{Frame::Kind::Error, ec.message()});
        co_return;
      }
      Frame frame{ws->got_text() ? Frame::Kind::Text : Frame::Kind::Binary, beast::buffers_to_string(buffer.data())};
      buffer.consume(buffer.size());
      if (!tx.try_send(std::move(frame))) co_return;
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<SocketImpl> self) {
    auto ws = self->ws_;
    auto rx = std::move(*self->out_rx_);
    self.reset();
    while (auto item = co_await rx.recv()) {
      boost::system::error_code ec;
      ws->text(true);
      co_await ws->async_write(asio::buffer(item->text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        (void)item->reply.send(std::unexpected(ec.message()));
      } else {
        (void)item->reply.send(std::expected<void, std::string>{});
      }
    }
  }

  std::shared_ptr<Ws> ws_;
  std::unique_ptr<ssl::context> tls_;
  SocketOptions options_;
  std::optional<rt::Sender<Frame>> frames_tx_;
  std::optional<rt::Receiver<Frame>> frames_rx_;
  std::optional<rt::Sender<Outgoing>> out_tx_;
  std::optional<rt::Receiver<Outgoing>> out_rx_;
  std::atomic<bool> closed_{false};
};

template <class Ws>
void tune(Ws& ws) {
  ws.read_message_max(kMaxMessage);
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
  t.idle_timeout = websocket::stream_base::none();  // the heartbeat judges silence
  t.keep_alive_pings = false;
  ws.set_option(t);
}

std::string host_header(const Target& t) {
  const bool default_port = (t.tls && t.port == "443") || (!t.tls && t.port == "80");
  return default_port ? t.host : t.host + ":" + t.port;
}

}  // namespace

std::optional<Target> parse_url(std::string_view url, bool allow_plain) {
  Target t;
  if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    t.port = "443";
  } else if (allow_plain && url.starts_with("ws://")) {
    url.remove_prefix(5);
    t.tls = false;
    t.port = "80";
  } else {
    return std::nullopt;
  }
  const auto slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (const auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  if (t.path.empty() || t.path.front() != '/') t.path.insert(t.path.begin(), '/');
  if (authority.empty() || authority.find('@') != std::string_view::npos || authority.front() == '[') return std::nullopt;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(authority.substr(0, colon));
    t.port = std::string(authority.substr(colon + 1));
  } else {
    t.host = std::string(authority);
  }
  if (t.host.empty() || t.port.empty() || t.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return t;
}

asio::awaitable<std::expected<std::shared_ptr<Socket>, std::string>> open_socket(std::string url, SocketOptions options) {
  auto target = parse_url(url, options.allow_plain);
  if (!target) co_return std::unexpected(std::string("invalid signaling url"));
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(rt::Executor(executor));
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.connect_limit);
  try {
    tcp::resolver resolver(strand);
    boost::system::error_code ec;
    if (!target->tls) {
      using Ws = websocket::stream<beast::tcp_stream>;
      auto ws = std::make_unique<Ws>(strand);
      beast::get_lowest_layer(*ws).expires_after(limit);
      auto results = co_await resolver.async_resolve(target->host, target->port, asio::use_awaitable);
      co_await beast::get_lowest_layer(*ws).async_connect(results, asio::use_awaitable);
      beast::get_lowest_layer(*ws).expires_never();
      tune(*ws);
      co_await ws->async_handshake(host_header(*target), target->path, asio::use_awaitable);
      auto socket = std::make_shared<SocketImpl<Ws>>(std::move(ws), nullptr, options);
      socket->start();
      co_return std::shared_ptr<Socket>(socket);
    }
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    if (options.ca_file) tls->load_verify_file(*options.ca_file);
    tls->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto ws = std::make_unique<Ws>(strand, *tls);
    SSL* native = ws->next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    (void)asio::ip::make_address(target->host, ec);
    if (ec) {
      SSL_set_tlsext_host_name(native, target->host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, target->host.c_str(), target->host.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, target->host.c_str());
    }
    beast::get_lowest_layer(*ws).expires_after(limit);
    auto results = co_await resolver.async_resolve(target->host, target->port, asio::use_awaitable);
    co_await beast::get_lowest_layer(*ws).async_connect(results, asio::use_awaitable);
    co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    beast::get_lowest_layer(*ws).expires_never();
    tune(*ws);
    co_await ws->async_handshake(host_header(*target), target->path, asio::use_awaitable);
    auto socket = std::make_shared<SocketImpl<Ws>>(std::move(ws), std::move(tls), options);
    socket->start();
    co_return std::shared_ptr<Socket>(socket);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(e.code().message());
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace talvenor::signaling
