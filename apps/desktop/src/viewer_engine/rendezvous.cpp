#include "viewer_engine/rendezvous.h"

#include "base/hex.h"
#include "talvenor/shm/rendezvous.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/thread.h"

#include <fcntl.h>
#include <sodium.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <thread>

TLOG_TARGET("talvenor_desktop::viewer_engine::rendezvous");

namespace talvenor::viewer_engine {

namespace {
std::atomic<std::uint64_t> open_counter{0};
}  // namespace

// The abstract namespace is open to every local user: a name anyone could
// work out could be bound first and keep the viewer from its surfaces, so it
// ends in 64 random bits. A long target is cut to keep the name bindable.
std::string service_name(std::string_view target) {
  std::uint8_t random[8];
  randombytes_buf(random, sizeof random);
  const std::string suffix = base::hex_encode(random);
  const std::string head = fmt::format("{}.viewer.{}.", kBundleId, ::getpid());
  const std::string tail = fmt::format(".{}.{}", open_counter.fetch_add(1), suffix);
  constexpr std::size_t kMax = sizeof(sockaddr_un::sun_path) - 2;
  const std::size_t room = kMax > head.size() + tail.size() ? kMax - head.size() - tail.size() : 0;
  return head + std::string(target.substr(0, room)) + tail;
}

namespace {

// One list handed out, owning its descriptors: a reply being sent keeps the
// list it copied alive, so a ring change cannot close them under it.
struct Ports {
  std::vector<shm::rendezvous::SurfaceRecord> records;
  std::vector<int> fds;
  Ports() = default;
  Ports(const Ports&) = delete;
  Ports& operator=(const Ports&) = delete;
  ~Ports() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace

struct RendezvousServer::State {
  int listener = -1;
  int wake = -1;
  std::optional<pid_t> allowed_pid;
  std::atomic<std::uint64_t> replies{0};
  std::mutex mutex;
  std::shared_ptr<const Ports> ports = std::make_shared<const Ports>();

  ~State() {
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }
};

namespace {

// Waits for `fd` or the stop event; false on stop or error.
bool wait_readable(int fd, int wake) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return false;
    if (p[0].revents) return true;
  }
}

void answer(RendezvousServer::State& s, int conn) {
  for (;;) {
    if (!wait_readable(conn, s.wake)) return;
    std::uint8_t buffer[96];
    const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    std::uint32_t id = 0;
    if (n < static_cast<ssize_t>(sizeof id)) continue;
    std::memcpy(&id, buffer, sizeof id);
    if (id != shm::rendezvous::kRequestId) continue;
    std::shared_ptr<const Ports> ports;
    {
      std::lock_guard lock(s.mutex);
      ports = s.ports;
    }
    const std::size_t count = std::min(ports->records.size(), shm::rendezvous::kMaxSurfaces);
    const std::vector<shm::rendezvous::SurfaceRecord> records(ports->records.begin(), ports->records.begin() + count);
    const std::vector<int> fds(ports->fds.begin(), ports->fds.begin() + count);
    if (auto sent = shm::rendezvous::send_reply(conn, records, fds); !sent) {
      LOG_WARN("[ViewerEngine] rendezvous cevap gonderilemedi kr={}", sent.error());
    } else {
      s.replies.fetch_add(1);
      LOG_INFO("[ViewerEngine] rendezvous: {} yuzey portu verildi", count);
    }
  }
}

void serve(std::shared_ptr<RendezvousServer::State> s) {
  for (;;) {
    if (!wait_readable(s->listener, s->wake)) break;
    const int conn = ::accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      break;
    }
    auto peer = shm::rendezvous::peer_of(conn);
    const bool allowed = peer && peer->uid == ::getuid() && (!s->allowed_pid || peer->pid == *s->allowed_pid);
    if (!allowed) {
      LOG_WARN("[ViewerEngine] rendezvous: yabanci surec reddedildi (pid {})", peer ? peer->pid : 0);
    } else {
      answer(*s, conn);
    }
    ::close(conn);
  }
  LOG_INFO("[ViewerEngine] rendezvous sunucusu kapandi (kr={:#x})", 0);
}

}  // namespace

std::expected<std::shared_ptr<RendezvousServer>, std::string> RendezvousServer::start(std::string name,
                                                                                     std::optional<pid_t> allowed_pid) {
  if (const auto nul = name.find('\0'); nul != std::string::npos) {
    return std::unexpected(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  if (name.size() > sizeof(sockaddr_un::sun_path) - 2) return std::unexpected(std::string("rendezvous adi cok uzun"));
  auto state = std::make_shared<State>();
  state->allowed_pid = allowed_pid;
  state->listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_un addr{};
  const auto len = shm::rendezvous::abstract_address(name, &addr);
  if (::bind(state->listener, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(len)) != 0 ||
      ::listen(state->listener, 4) != 0) {
    return std::unexpected(fmt::format("bootstrap_check_in basarisiz kr={}", errno));
  }
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::shared_ptr<RendezvousServer> server(new RendezvousServer());
  server->name_ = std::move(name);
  server->state_ = state;
  const std::string thread_name =
      "viewer-rendezvous-" + (server->name_.size() > 11 ? server->name_.substr(server->name_.size() - 11) : server->name_);
  try {
    server->thread_ = rt::spawn_thread(thread_name, [state] { serve(state); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  LOG_INFO("[ViewerEngine] mach rendezvous hazir: {}", server->name_);
  return server;
}

RendezvousServer::~RendezvousServer() {
  // Wakes the thread; the socket (and with it the name) goes with the last reference.
  const std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void RendezvousServer::set_ports(const std::vector<SlotRecord>& slots, const std::vector<int>& fds) {
  auto ports = std::make_shared<Ports>();
  const std::size_t count = std::min(slots.size(), fds.size());
  for (std::size_t i = 0; i < count; ++i) {
    const int dup = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      // A list with a hole would give the viewer the wrong surface for a slot.
      LOG_WARN("[ViewerEngine] rendezvous: yuzey tanimlayicisi cogaltilamadi: {}", std::strerror(errno));
      ports = std::make_shared<Ports>();
      break;
    }
    ports->fds.push_back(dup);
    ports->records.push_back({slots[i].id, slots[i].width, slots[i].height, slots[i].stride, 0});
  }
  std::shared_ptr<const Ports> old;  // closed outside the lock, once no reply holds it
  {
    std::lock_guard lock(state_->mutex);
    old = std::exchange(state_->ports, std::move(ports));
  }
}

}  // namespace talvenor::viewer_engine

namespace talvenor::viewer_engine {
std::uint64_t RendezvousServer::replies() const { return state_->replies.load(); }
}  // namespace talvenor::viewer_engine
