/*
 * Serves tunnel requests from one permitted user over sockets inherited from the service manager.
 * run checks its arguments and the sockets, then waits in poll on listeners and connections
 * together. admit decides by the peer's uid who may stay, and serve_one reads a request, has
 * dispatch carry it out and sends the reply, with the tunnel descriptor attached when there is
 * one. All of it runs on one thread, so a slow operation delays the other callers. The process
 * ends once it has been without connections for the idle time.
 */
#include "bin/vpn_helper/helper.h"

#include "helper_proto/fd_passing.h"
#include "helper_proto/iface_name.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace talvenor::vpn_helper {
namespace {

namespace proto = helper_proto;
namespace fdp = helper_proto::fd_passing;

constexpr int kIdleMs = 30000;
// How long one connection may stay, and how many wait at once (the oldest
// goes first). The desktop program makes one short connection per operation.
constexpr auto kConnectionLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxConnections = 16;
constexpr int kFirstListenFd = 3;  // where the service manager puts them

// Strict decimal reading of 32 bits, also used for the process id and the descriptor count.
// 4294967295 is accepted and 4294967296 is not; testing after each digit keeps the 64-bit value
// from overflowing on long input. One leading plus is allowed, but not on its own.
std::optional<std::uint32_t> read_uid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The first occurrence of the option decides: a missing or malformed value gives none without
// looking further, and run then exits.
std::optional<std::uint32_t> allowed_uid(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--allowed-uid") != 0) continue;
    if (i + 1 >= argc) return std::nullopt;
    return read_uid(argv[i + 1]);
  }
  return std::nullopt;
}

// An rc of 0 with no descriptors means nothing usable was handed to this process; run refuses to
// start in that case as well.
struct Listening {
  int rc = 0;
  std::vector<int> fds;
};

// The descriptors the service manager handed over under the name "vpn"
// (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES). A negative rc is a malformed
// hand-over, as sd_listen_fds reports it.
Listening take_listening() {
  Listening out;
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* count_text = std::getenv("LISTEN_FDS");
  const char* names_text = std::getenv("LISTEN_FDNAMES");
  std::string names = names_text ? names_text : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!pid_text || !count_text) return out;
  auto pid = read_uid(pid_text);
  if (!pid) {
    out.rc = -EINVAL;
    return out;
  }
  // The variables were meant for another process, so descriptors from 3 upwards may be something
  // else here and are left alone.
  if (static_cast<pid_t>(*pid) != ::getpid()) return out;
  auto count = read_uid(count_text);
  if (!count || *count > 64) {
    out.rc = -EINVAL;
    return out;
  }
  std::vector<std::string> split;
  std::size_t start = 0;
  // Splits the names at colons, matching descriptors by position. With a count of 2 and
  // "vpn:other", descriptor 3 is kept and 4 is closed. Without names no descriptor matches, and
  // all of them are closed.
  while (names_text) {
    const auto at = names.find(':', start);
    split.push_back(names.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  for (std::uint32_t i = 0; i < *count; ++i) {
    const int fd = kFirstListenFd + static_cast<int>(i);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      out.rc = -errno;
      out.fds.clear();
      return out;
    }
    if (i < split.size() && split[i] == "vpn") {
      out.fds.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  return out;
}

// Sets tun_fd only on success; from then on the caller has to close it. Failures leave it
// untouched and close whatever was opened here.
proto::Response dispatch(const proto::Request& request, int& tun_fd) {
  if (std::holds_alternative<proto::Ping>(request)) return proto::Version{proto::kVersion};
  if (std::holds_alternative<proto::Down>(request)) {
    // Answers Ok even if some pins resisted removal; those stay listed for a later sweep.
    const auto count = sweep_pins();
    log_line("civi temizligi: " + std::to_string(count) + " kayit");
    return proto::Ok{};
  }
  // Anything other than Ping and Down gets a new interface; only Up also has it configured here.
  auto created = create_tun();
  if (!created) {
    log_line("kart acilamadi: " + created.error());
    return proto::Err{"utun_open_failed"};
  }
  const int fd = *created;
  if (const auto* up = std::get_if<proto::Up>(&request)) {
    // The kernel picked the name, so it has to be read back from the descriptor.
    auto name = proto::iface_name::read_interface_name(fd);
    // Folds both failures into one value, so a single branch cleans up. The text for an unreadable
    // name has none of the prefixes classify knows and becomes "utun_config_failed".
    auto configured = name ? configure_card(*name, up->config)
                           : std::expected<void, std::string>(std::unexpected("kart adi okunamadi: " + name.error()));
    if (!configured) {
      // Closing it takes the interface and every route through it along.
      ::close(fd);
      log_line("kart yapilandirilamadi: " + configured.error());
      return proto::Err{classify(configured.error())};
    }
    log_line("kart yapilandirildi: " + *name);
  }
  tun_fd = fd;
  return proto::Ok{};
}

// The caller's credentials; false (after answering or logging) for any
// caller other than the allowed user.
bool admit(int connection, std::uint32_t allowed) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    log_line("kimlik okunamadi: " + fdp::os_error_text(errno));
    log_line("izinsiz cagiran reddedildi: None (izinli: " + std::to_string(allowed) + ")");
    return false;
  }
  // The match is exact: root is turned away too unless 0 is the permitted uid.
  if (credentials.uid != allowed) {
    log_line("izinsiz cagiran reddedildi: Some(" + std::to_string(credentials.uid) + ") (izinli: " +
             std::to_string(allowed) + ")");
    (void)fdp::send_line_with_fd(connection, proto::format_response(proto::Err{"forbidden"}), std::nullopt);
    return false;
  }
  // A caller that does not read its replies cannot stall the loop.
  timeval timeout{2, 0};
  (void)::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return true;
}

// Answers the one request waiting on `connection`; false when the
// connection is done (closed, broken or unanswerable).
bool serve_one(int connection) {
  auto received = fdp::recv_line_with_fd(connection);
  if (!received) return false;
  // No request makes use of a descriptor, so one that arrives is closed at once instead of piling
  // up in this process.
  if (received->fd) ::close(*received->fd);
  int tun_fd = -1;
  proto::Response response;
  auto request = proto::parse_request(received->line);
  if (!request) {
    // An empty code stands for a request that was not recognised, any other for a bad argument.
    // Both are answered, and the connection stays open for another request.
    if (request.error().code.empty()) {
      response = proto::Err{"unknown_request"};
    } else {
      log_line("istek argumani reddedildi: " + request.error().code);
      response = proto::Err{request.error().code};
    }
  } else {
    response = dispatch(*request, tun_fd);
  }
  auto sent = fdp::send_line_with_fd(connection, proto::format_response(response),
                                     tun_fd >= 0 ? std::optional<int>(tun_fd) : std::nullopt);
  // The receiver holds its own duplicate, so the interface now lives as long as the program keeps
  // that. If the reply was not delivered, this close takes the interface down.
  if (tun_fd >= 0) ::close(tun_fd);
  if (!sent) {
    log_line("cevap yazilamadi: " + sent.error().text);
    return false;
  }
  return true;
}

}  // namespace

// The line is built whole and written with one call, so its parts are not separated by other
// output.
void log_line(std::string_view text) {
  std::string line = "[vpn-helper] ";
  line += text;
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void run(int argc, char** argv) {
  auto allowed = allowed_uid(argc, argv);
  if (!allowed) {
    log_line("--allowed-uid eksik/bozuk, cikiliyor");
    std::exit(1);
  }
  auto listening = take_listening();
  if (listening.rc != 0 || listening.fds.empty()) {
    log_line("systemd soketi devralinamadi (rc=" + std::to_string(listening.rc) + "), cikiliyor");
    std::exit(1);
  }
  // Every connection is waited on at once and lives until its own deadline,
  // so one that trickles bytes, or says nothing, holds no other caller out.
  // Requests are carried out one at a time.
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int fd;
    Clock::time_point deadline;
  };
  std::vector<Connection> connections;
  auto idle_since = Clock::now();
  while (true) {
    const auto now = Clock::now();
    // Expired connections go before the wait is computed, so the deadlines that remain lie in the
    // future.
    std::erase_if(connections, [&](const Connection& c) {
      if (now < c.deadline) return false;
      ::close(c.fd);
      return true;
    });
    // Idle time is counted from the last pass that still had a connection.
    if (!connections.empty()) idle_since = now;
    auto wake = idle_since + std::chrono::milliseconds(kIdleMs);
    for (const auto& c : connections) wake = std::min(wake, c.deadline);
    std::vector<pollfd> set;
    for (int fd : listening.fds) set.push_back(pollfd{fd, POLLIN, 0});
    for (const auto& c : connections) set.push_back(pollfd{c.fd, POLLIN, 0});
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not 0, which would spin until the
    // deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    const int ready = ::poll(set.data(), set.size(), static_cast<int>(std::max<std::int64_t>(wait, 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      log_line("bekleme hatasi: " + fdp::os_error_text(errno));
      std::exit(1);
    }
    if (ready == 0) {
      // The wait may have ended for a connection's deadline, so the idle condition is tested
      // again; an expired connection is closed at the top of the next pass.
      if (connections.empty() && Clock::now() >= idle_since + std::chrono::milliseconds(kIdleMs)) std::exit(0);
      continue;
    }
    const std::size_t listeners = listening.fds.size();
    std::vector<int> done;
    // The set holds the listeners first and the connections after them. Finished ones are
    // collected and erased afterwards, so connections does not change while it is being walked.
    for (std::size_t i = listeners; i < set.size(); ++i) {
      // Tests for any event, not just input, so a hang-up or error also reaches serve_one, whose
      // failed read ends the connection.
      if (set[i].revents && !serve_one(set[i].fd)) done.push_back(set[i].fd);
    }
    std::erase_if(connections, [&](const Connection& c) {
      if (std::find(done.begin(), done.end(), c.fd) == done.end()) return false;
      ::close(c.fd);
      return true;
    });
    // Accepting comes after the closing above, because accept4 may hand out a number that was just
    // freed and is still in done.
    for (std::size_t i = 0; i < listeners; ++i) {
      if (!(set[i].revents & POLLIN)) continue;
      const int connection = ::accept4(set[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        log_line("baglanti kabul edilemedi: " + fdp::os_error_text(errno));
        continue;
      }
      // Set before the check, so a refused caller also postpones the idle exit.
      idle_since = Clock::now();
      if (!admit(connection, *allowed)) {
        ::close(connection);
        continue;
      }
      if (connections.size() >= kMaxConnections) {
        ::close(connections.front().fd);
        // New connections are appended and erasing keeps the order, so the front is the oldest.
        connections.erase(connections.begin());
      }
      // The deadline is fixed at acceptance; later requests do not extend it.
      connections.push_back(Connection{connection, Clock::now() + kConnectionLimit});
    }
  }
}

}  // namespace talvenor::vpn_helper
