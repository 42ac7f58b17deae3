#include "viewer_engine/control.h"

#include "talvenor/log/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

TLOG_TARGET("talvenor_desktop::viewer_engine::control");

namespace talvenor::viewer_engine::control {

namespace {

// Before the hello a stranger gets little room; after it the viewer's own lines are small too.
constexpr std::size_t kHelloLineLimit = 64 * 1024;
constexpr std::size_t kLineLimit = 1024 * 1024;

std::string errno_text(int e) { return std::strerror(e); }

// Strict UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

void shut_and_close(Fd& fd) {
  if (fd) ::shutdown(fd.get(), SHUT_RDWR);
  fd.reset();
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> LineReader::read_line(std::size_t limit) {
  for (;;) {
    const auto lf = buffer_.find('\n', start_);
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(start_, lf - start_);
      start_ = lf + 1;
      if (start_ >= buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      if (line.size() > limit || !valid_utf8(line)) return std::nullopt;
      return line;
    }
    if (buffer_.size() - start_ > limit) return std::nullopt;
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    char chunk[kBufferSize];
    ssize_t n;
    do {
      n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> ControlWriter::send(const protocol::HostToViewer& message) {
  const std::string line = protocol::encode_line(message);
  std::lock_guard lock(mutex_);
  if (!socket_) return std::unexpected(std::string("kapali"));
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(socket_.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EPIPE;
      shut_and_close(socket_);
      return std::unexpected(errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void ControlWriter::close() {
  std::lock_guard lock(mutex_);
  shut_and_close(socket_);
}

bool ControlWriter::closed() const {
  std::lock_guard lock(mutex_);
  return !socket_;
}

std::expected<Listener, std::string> bind() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected("kontrol soketi: " + errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0) {
    return std::unexpected("kontrol soketi: " + errno_text(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(errno_text(errno));
  return Listener{std::move(fd), ntohs(addr.sin_port)};
}

std::expected<Accepted, std::string> accept_with_token(Listener& listener, std::string_view token,
                                                       std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds hello_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int flags = ::fcntl(listener.socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
  for (;;) {
    Fd conn(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
        if (std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        return std::unexpected(std::string("viewer sureci kontrol soketine baglanmadi"));
      }
      return std::unexpected("accept: " + errno_text(e));
    }
    const int cflags = ::fcntl(conn.get(), F_GETFL);
    if (cflags < 0 || ::fcntl(conn.get(), F_SETFL, cflags & ~O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
    int one = 1;
    (void)::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(hello_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((hello_timeout.count() % 1000) * 1000);
    (void)::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Fd dup(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup) return std::unexpected(errno_text(errno));
    auto reader = std::make_unique<LineReader>(std::move(dup));
    auto first = reader->read_line(kHelloLineLimit);
    std::optional<protocol::HelloInfo> hello;
    if (first) hello = protocol::authenticate(*first, token);
    if (!hello) {
      LOG_WARN("[ViewerEngine] jetonsuz/yanlis jetonlu baglanti reddedildi");
      ::shutdown(conn.get(), SHUT_RDWR);
      continue;  // conn and the reader's duplicate close here
    }
    timeval none{};
    (void)::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    Accepted out;
    out.adapter_luid = hello->adapter_luid;
    out.scale = hello->scale;
    out.reader = std::move(reader);
    out.writer = std::make_shared<ControlWriter>(std::move(conn));
    return out;
  }
}

void read_loop(LineReader& reader, ControlHandler& handler) {
  for (;;) {
    auto line = reader.read_line(kLineLimit);
    if (!line) return;
    auto parsed = protocol::parse_line(*line);
    if (!parsed) {
      LOG_WARN("[ViewerEngine] bozuk satir atlandi: {}", parsed.error());
      continue;
    }
    namespace m = protocol::v2h;
    bool stop = false;
    std::visit(
        [&](auto& msg) {
          using M = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<M, m::Hello>) {
            LOG_WARN("[ViewerEngine] akis icinde hello: baglanti kapatiliyor");
            stop = true;
          } else if constexpr (std::is_same_v<M, m::Input>) handler.on_input(std::move(msg.msg));
          else if constexpr (std::is_same_v<M, m::Codec>) handler.on_codec(std::move(msg.codec));
          else if constexpr (std::is_same_v<M, m::Audio>) handler.on_audio(msg.muted);
          else if constexpr (std::is_same_v<M, m::Heartbeat>) handler.on_heartbeat();
          else if constexpr (std::is_same_v<M, m::Fullscreen>) handler.on_fullscreen(msg.on);
          else if constexpr (std::is_same_v<M, m::Pin>) handler.on_pin(msg.on);
          else if constexpr (std::is_same_v<M, m::Hud>) handler.on_hud(msg.on);
          else if constexpr (std::is_same_v<M, m::Focus>) handler.on_focus(msg.on);
          else if constexpr (std::is_same_v<M, m::Viewport>) handler.on_viewport(msg.width, msg.height);
          else if constexpr (std::is_same_v<M, m::Stats>) handler.on_stats(std::move(msg.line));
          else if constexpr (std::is_same_v<M, m::CloseSession>) handler.on_close_session();
          else handler.on_close();
        },
        *parsed);
    if (stop) return;
  }
}

}  // namespace talvenor::viewer_engine::control
