#include "viewer_engine/control.h"

#include "base/utf8.h"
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
#include <algorithm>
#include <vector>

TLOG_TARGET("talvenor_desktop::viewer_engine::control");

namespace talvenor::viewer_engine::control {

namespace {

// Before the hello a stranger gets little room; after it the viewer's own lines are small too.
constexpr std::size_t kHelloLineLimit = 64 * 1024;
constexpr std::size_t kLineLimit = 1024 * 1024;

std::string errno_text(int e) { return std::strerror(e); }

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
      if (line.size() > limit || !base::valid_utf8(line)) return std::nullopt;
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

namespace {

// A connection that has not proved the token yet.
struct Candidate {
  Fd fd;
  std::string buffer;
  std::chrono::steady_clock::time_point deadline;
};

// Strangers waiting at once; past this the one that came first goes.
constexpr std::size_t kMaxCandidates = 16;
// At most this many refusals are logged per accept: a flood stays one line.
constexpr int kLoggedRefusals = 3;

enum class Progress { Waiting, Line, Refused };

// Reads what `c` has sent so far without blocking. A connection whose first
// byte cannot begin a hello, that goes quiet at its end, or whose first line
// outgrows the limit is refused.
Progress read_some(Candidate& c) {
  char chunk[LineReader::kBufferSize];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::Waiting;
    if (n <= 0) return Progress::Refused;
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    const auto first = c.buffer.find_first_not_of(" \t\r");
    if (first != std::string::npos && c.buffer[first] != '{') return Progress::Refused;
    const auto lf = c.buffer.find('\n');
    if (lf != std::string::npos) return lf > kHelloLineLimit ? Progress::Refused : Progress::Line;
    if (c.buffer.size() > kHelloLineLimit) return Progress::Refused;
  }
}

}  // namespace

std::expected<Accepted, std::string> accept_with_token(Listener& listener, std::string_view token,
                                                       std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds hello_timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const int flags = ::fcntl(listener.socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
  // Every connection is read at once and has one deadline of its own, so a
  // local process that trickles bytes cannot hold the viewer's hello back.
  std::vector<Candidate> candidates;
  int refusals = 0;
  auto refuse = [&](Candidate& c) {
    if (refusals++ < kLoggedRefusals) LOG_WARN("[ViewerEngine] jetonsuz/yanlis jetonlu baglanti reddedildi");
    shut_and_close(c.fd);
  };
  // The hello of `c`, once whole: the accepted connection, else none.
  auto prove = [&](Candidate& c) -> std::optional<Accepted> {
    const auto lf = c.buffer.find('\n');
    const std::string first = c.buffer.substr(0, lf);
    std::optional<protocol::HelloInfo> hello;
    if (base::valid_utf8(first)) hello = protocol::authenticate(first, token);
    if (!hello) {
      refuse(c);
      return std::nullopt;
    }
    const int cflags = ::fcntl(c.fd.get(), F_GETFL);
    if (cflags >= 0) (void)::fcntl(c.fd.get(), F_SETFL, cflags & ~O_NONBLOCK);
    Fd dup(::fcntl(c.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup) {
      refuse(c);
      return std::nullopt;
    }
    Accepted out;
    out.adapter_luid = hello->adapter_luid;
    out.scale = hello->scale;
    // The lines after the hello in the same write stay for the read loop.
    out.reader = std::make_unique<LineReader>(std::move(dup), c.buffer.substr(lf + 1));
    out.writer = std::make_shared<ControlWriter>(std::move(c.fd));
    return out;
  };
  auto finish = [&](Accepted out) {
    for (auto& other : candidates) shut_and_close(other.fd);
    return out;
  };
  for (;;) {
    const auto now = Clock::now();
    for (auto& c : candidates) {
      if (c.fd && now >= c.deadline) refuse(c);
    }
    std::erase_if(candidates, [](const Candidate& c) { return !c.fd; });
    if (now >= deadline) {
      for (auto& c : candidates) shut_and_close(c.fd);
      return std::unexpected(std::string("viewer sureci kontrol soketine baglanmadi"));
    }
    auto wake = deadline;
    std::vector<pollfd> set{{listener.socket.get(), POLLIN, 0}};
    for (const auto& c : candidates) {
      set.push_back({c.fd.get(), POLLIN, 0});
      wake = std::min(wake, c.deadline);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    const int ready = ::poll(set.data(), set.size(), static_cast<int>(std::max<std::int64_t>(wait, 0)));
    if (ready < 0 && errno != EINTR) return std::unexpected("poll: " + errno_text(errno));
    if (ready <= 0) continue;
    for (std::size_t i = 1; i < set.size(); ++i) {
      auto& c = candidates[i - 1];
      if (!set[i].revents || !c.fd) continue;
      const auto progress = read_some(c);
      if (progress == Progress::Refused) refuse(c);
      if (progress != Progress::Line) continue;
      if (auto accepted = prove(c)) return finish(std::move(*accepted));
    }
    if (!(set[0].revents & POLLIN)) continue;
    for (;;) {
      Fd conn(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) break;
        return std::unexpected("accept: " + errno_text(e));
      }
      int one = 1;
      (void)::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::erase_if(candidates, [](const Candidate& c) { return !c.fd; });
      if (candidates.size() >= kMaxCandidates) {
        refuse(candidates.front());
        candidates.erase(candidates.begin());
      }
      candidates.push_back(Candidate{std::move(conn), {}, std::min(deadline, Clock::now() + hello_timeout)});
      // The viewer writes its hello as it connects: often it is here already.
      auto& c = candidates.back();
      const auto progress = read_some(c);
      if (progress == Progress::Refused) refuse(c);
      if (progress != Progress::Line) continue;
      if (auto accepted = prove(c)) return finish(std::move(*accepted));
    }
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
