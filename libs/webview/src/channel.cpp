// Binary page channels over a loopback WebSocket. One server for the process
// on 127.0.0.1, run by a thread of its own so that frames never wait for the
// GTK main loop. A page connects to "/c/<token>" with the token the native
// side handed to that page alone; connections from other users are refused.
#include "channel_server.h"

#include "talvenor/log/log.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

TLOG_TARGET("talvenor_webview");

namespace talvenor::webview {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;

struct PageChannel::State {
  std::string label;
  std::uint64_t id = 0;
  std::string token;
  ChannelLimits limits;

  std::mutex mutex;
  std::condition_variable drained;
  std::deque<std::shared_ptr<std::vector<std::uint8_t>>> queue;
  std::size_t queued_bytes = 0;
  bool connected = false;
  bool writing = false;
  bool closed = false;
  bool finishing = false;  // no more sends; close once the queue is written
  std::string reason;
  std::atomic<std::uint64_t> delivered{0};
  // Tells the page to give up a channel it has not connected yet.
  std::function<void()> withdraw;

  // Touched only on the server's thread.
  std::shared_ptr<Socket> socket;
  std::unique_ptr<asio::steady_timer> deadline;
  beast::flat_buffer incoming;
};

namespace detail {
namespace {

using StatePtr = std::shared_ptr<PageChannel::State>;

// The owner of the socket at the other end of a loopback connection: the
// kernel is asked for that one socket by its four addresses, so the cost
// does not grow with the host's connection table. A socket in TIME-WAIT
// has no owner left and counts as none.
std::optional<uid_t> loopback_peer_uid(const tcp::endpoint& peer, const tcp::endpoint& ours) {
  if (!peer.address().is_v4() || !ours.address().is_v4()) return std::nullopt;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The kernel answers at once; the bound only keeps a broken answer from
  // holding the server's thread.
  const timeval bound{0, 200'000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The socket asked about is the peer's: its local end is our remote one.
  ask.request.id.idiag_sport = htons(peer.port());
  ask.request.id.idiag_dport = htons(ours.port());
  ask.request.id.idiag_src[0] = htonl(peer.address().to_v4().to_uint());
  ask.request.id.idiag_dst[0] = htonl(ours.address().to_v4().to_uint());
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
  if (got <= 0) return std::nullopt;
  int left = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (found->idiag_state == TCP_TIME_WAIT || ntohs(found->id.idiag_sport) != peer.port() ||
        ntohs(found->id.idiag_dport) != ours.port()) {
      return std::nullopt;
    }
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;  // an error answer: no such socket
}

// Closes with a reset: the refused connection leaves no TIME-WAIT entry here.
void drop(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// What a connection has to send its upgrade request in, and its most bytes.
constexpr std::chrono::seconds kUpgradeDeadline{5};
constexpr std::size_t kMaxUpgradeBytes = 16 * 1024;

class Server {
 public:
  Server() : acceptor_(io_) {
    beast::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      LOG_ERROR("[WebView] kanal sunucusu acilamadi: {}", ec.message());
      return;
    }
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "page-channels");
      io_.run();
    });
    thread_.detach();
  }

  std::uint16_t port() const { return port_; }

  std::expected<StatePtr, std::string> open(const std::string& label, std::uint64_t id, ChannelLimits limits) {
    if (port_ == 0) return std::unexpected(std::string("channel_unavailable"));
    auto state = std::make_shared<PageChannel::State>();
    state->label = label;
    state->id = id;
    state->token = random_token();
    state->limits = limits;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, o] : open_) {
        if (o->label == label && o->id == id) return std::unexpected(std::string("channel_in_use"));
      }
      pending_[state->token] = state;
      open_[state.get()] = state;
    }
    asio::post(io_, [this, state] {
      state->deadline = std::make_unique<asio::steady_timer>(io_, state->limits.connect_deadline);
      state->deadline->async_wait([this, weak = std::weak_ptr(state)](beast::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) close(s, "the page did not connect");
      });
    });
    return state;
  }

  void close(const StatePtr& s, std::string reason) {
    std::function<void()> withdraw;
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) return;
      if (!s->connected) withdraw = std::move(s->withdraw);
      s->closed = true;
      s->reason = std::move(reason);
      s->queue.clear();
      s->queued_bytes = 0;
    }
    s->drained.notify_all();
    // A page left connecting to a withdrawn token would hold back its next
    // connections to this server.
    if (withdraw) withdraw();
    {
      std::lock_guard lock(mutex_);
      pending_.erase(s->token);
      open_.erase(s.get());
    }
    asio::post(io_, [s] {
      if (s->deadline) s->deadline->cancel();
      if (s->socket) {
        beast::error_code ignored;
        s->socket->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        s->socket->next_layer().close(ignored);
      }
    });
  }

  // The last handle went: what is queued still goes out, then the channel closes.
  void finish(const StatePtr& s) {
    bool now = false;
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) return;
      s->finishing = true;
      now = s->queue.empty() && !s->writing;
    }
    if (now) close(s, "closed");
  }

  void close_window(const std::string& label, std::optional<std::uint64_t> id = std::nullopt,
                    const char* reason = "window closed") {
    std::vector<StatePtr> doomed;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, s] : open_) {
        if (s->label == label && (!id || s->id == *id)) doomed.push_back(s);
      }
    }
    for (const auto& s : doomed) close(s, reason);
  }

  std::expected<void, std::string> send(const StatePtr& s, std::vector<std::uint8_t> message) {
    std::unique_lock lock(s->mutex);
    if (s->closed) return std::unexpected(s->reason);
    s->queued_bytes += message.size();
    s->queue.push_back(std::make_shared<std::vector<std::uint8_t>>(std::move(message)));
    if (s->connected && !s->writing) {
      s->writing = true;
      asio::post(io_, [this, s] { write_next(s); });
    }
    s->drained.wait(lock, [&] { return s->closed || s->queued_bytes <= s->limits.high_water_bytes; });
    if (s->closed) return std::unexpected(s->reason);
    return {};
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!ec) handshake(std::move(socket));
      if (ec != asio::error::operation_aborted) accept();
    });
  }

  struct Upgrade {
    std::shared_ptr<Socket> socket;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::unique_ptr<asio::steady_timer> deadline;
  };

  void handshake(tcp::socket socket) {
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const auto ours = ec ? tcp::endpoint{} : socket.local_endpoint(ec);
    if (ec) {
      drop(socket);
      return;
    }
    const auto uid = loopback_peer_uid(peer, ours);
    if (!uid || *uid != ::geteuid()) {
      LOG_WARN("[WebView] baska bir kullanicidan kanal baglantisi reddedildi");
      drop(socket);
      return;
    }
    auto up = std::make_shared<Upgrade>();
    up->socket = std::make_shared<Socket>(std::move(socket));
    // One deadline for the whole upgrade: a local process that trickles its
    // request would otherwise keep the connection, and its descriptor, for ever.
    up->deadline = std::make_unique<asio::steady_timer>(io_, kUpgradeDeadline);
    up->deadline->async_wait([weak = std::weak_ptr(up->socket)](beast::error_code ec) {
      if (ec) return;
      if (auto socket = weak.lock()) {
        beast::error_code ignored;
        socket->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        socket->next_layer().close(ignored);
      }
    });
    up->buffer.max_size(kMaxUpgradeBytes);
    http::async_read(up->socket->next_layer(), up->buffer, up->request, [this, up](beast::error_code ec, std::size_t) {
      if (ec) {
        up->deadline->cancel();
        return;
      }
      on_upgrade_request(up);
    });
  }

  // The request names its channel by a token, which opens one connection;
  // anything else is refused.
  void on_upgrade_request(const std::shared_ptr<Upgrade>& up) {
    StatePtr state;
    const std::string target(up->request.target());
    if (websocket::is_upgrade(up->request) && target.starts_with("/c/")) {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(target.substr(3));
      if (it != pending_.end()) {
        state = it->second.lock();
        pending_.erase(it);  // a token opens one connection
      }
    }
    if (!state) {
      LOG_WARN("[WebView] bilinmeyen kanal baglantisi reddedildi");
      auto refusal = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
      refusal->prepare_payload();
      http::async_write(up->socket->next_layer(), *refusal, [up, refusal](beast::error_code, std::size_t) {
        up->deadline->cancel();
      });
      return;
    }
    up->socket->binary(true);
    up->socket->auto_fragment(false);
    up->socket->async_accept(up->request, [this, up, state](beast::error_code ec) { on_accepted(up, state, ec); });
  }

  // The channel is connected: what was queued meanwhile starts going out.
  void on_accepted(const std::shared_ptr<Upgrade>& up, const StatePtr& state, beast::error_code ec) {
    up->deadline->cancel();
    if (ec) {
      close(state, fmt::format("the page could not connect: {}", ec.message()));
      return;
    }
    bool start_writing = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) return;
      state->connected = true;
      state->socket = up->socket;
      if ((!state->queue.empty() || state->finishing) && !state->writing) start_writing = state->writing = true;
    }
    if (state->deadline) state->deadline->cancel();
    // A page's close frame ends the channel at once, even while writes
    // keep the close handshake waiting.
    up->socket->control_callback([this, weak = std::weak_ptr(state)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      if (auto s = weak.lock()) close(s, "the page closed the channel");
    });
    read(state);
    if (start_writing) write_next(state);
  }

  // Pages send nothing; reading notices when they close.
  void read(const StatePtr& s) {
    s->socket->async_read(s->incoming, [this, s](beast::error_code ec, std::size_t) {
      if (ec) {
        close(s, ec == websocket::error::closed ? "the page closed the channel" : "the page is gone");
        return;
      }
      s->incoming.clear();
      read(s);
    });
  }

  void write_next(const StatePtr& s) {
    std::shared_ptr<std::vector<std::uint8_t>> message;
    {
      std::lock_guard lock(s->mutex);
      if (s->closed || s->queue.empty()) {
        s->writing = false;
        if (s->closed || !s->finishing) return;
      } else {
        message = s->queue.front();
        s->queue.pop_front();
      }
    }
    if (!message) {
      close(s, "closed");
      return;
    }
    s->socket->async_write(asio::buffer(*message), [this, s, message](beast::error_code ec, std::size_t) {
      if (ec) {
        close(s, "the page is gone");
        return;
      }
      s->delivered.fetch_add(1);
      {
        std::lock_guard lock(s->mutex);
        s->queued_bytes -= std::min(s->queued_bytes, message->size());
      }
      s->drained.notify_all();
      write_next(s);
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<PageChannel::State>> pending_;
  // Held here until closed: a channel let go of before its page connected
  // still has its queue to deliver, and its token must still open it.
  std::unordered_map<const PageChannel::State*, std::shared_ptr<PageChannel::State>> open_;
};

// Lives for the rest of the process: channels may outlast any App.
Server& server() {
  static Server* s = new Server();
  return *s;
}

}  // namespace

std::uint16_t channel_port() { return server().port(); }

std::string channel_policy(const std::string& policy) {
  if (policy.empty()) return policy;
  const auto port = channel_port();
  if (port == 0) return policy;
  const std::string source = fmt::format(" ws://127.0.0.1:{}", port);
  if (auto at = policy.find("connect-src"); at != std::string::npos) {
    auto end = policy.find(';', at);
    std::string out = policy;
    out.insert(end == std::string::npos ? out.size() : end, source);
    return out;
  }
  return policy + "; connect-src 'self'" + source;
}

std::expected<std::shared_ptr<PageChannel>, std::string> open_channel_state(const std::string& label, std::uint64_t id,
                                                                           ChannelLimits limits, std::string& url,
                                                                           std::function<void()> withdraw) {
  auto state = server().open(label, id, limits);
  if (!state) return std::unexpected(state.error());
  {
    std::lock_guard lock((*state)->mutex);
    (*state)->withdraw = std::move(withdraw);
  }
  url = fmt::format("ws://127.0.0.1:{}/c/{}", channel_port(), (*state)->token);
  return std::make_shared<PageChannel>(*state);
}

void close_window_channels(const std::string& label) { server().close_window(label); }

void close_page_channel(const std::string& label, std::uint64_t id) {
  server().close_window(label, id, "the page closed the channel");
}

}  // namespace detail

PageChannel::PageChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
PageChannel::~PageChannel() { detail::server().finish(state_); }

std::expected<void, std::string> PageChannel::send(std::vector<std::uint8_t> message) {
  return detail::server().send(state_, std::move(message));
}

bool PageChannel::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void PageChannel::close() { detail::server().close(state_, "closed"); }
std::uint64_t PageChannel::delivered() const { return state_->delivered.load(); }
const std::string& PageChannel::window_label() const { return state_->label; }
std::uint64_t PageChannel::id() const { return state_->id; }

}  // namespace talvenor::webview
