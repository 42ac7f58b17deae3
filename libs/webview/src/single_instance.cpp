// Single instance over a lock file and a Unix socket in a private directory.
// Wire format, one message per connection: a 4-byte big-endian length, the
// JSON text {"args": [...], "cwd": "..."}, answered by one byte 'k'.
#include "talvenor/webview/single_instance.h"

#include "talvenor/log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <optional>
#include <thread>

// Takes a non-blocking lock on a file to decide whether this process is the primary for a name,
// then lets later launches pass their arguments to it over a local socket. acquire() settles the
// role; a primary then calls listen(), while a secondary calls hand_over(). listen() starts an
// accept thread running serve(), which gives an admitted connection its own thread in
// handle_peer(), and that thread calls the callback. The threads hold raw pointers into Impl, so
// release() joins them before it closes descriptors, and it gives up the lock last.
TLOG_TARGET("talvenor_webview");

namespace talvenor::webview {
namespace {

// Limits the JSON body, without the 4-byte header, to 1,048,576 bytes. hand_over() checks it
// before sending and handle_peer() before allocating, so a length from the wire cannot ask for up
// to 4 GiB.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kPeerTimeoutMs = 2000;
constexpr std::size_t kMaxPeers = 8;

// Reads errno at once, so call it straight after the failed call, before anything else can change
// the value.
std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Sole owner of a descriptor. Declaring the move operations removes the copies, so two objects
// never close the same number. A moved-from object holds -1 and closes nothing; 0 counts as open
// because it is a valid descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Returns false when the path and its terminating zero do not fit: with Linux's 108-byte sun_path,
// 107 bytes pass and 108 are refused. acquire() checks this once for the socket path, which is why
// hand_over() and listen() ignore the result.
bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Asks the kernel who is at the other end, so the answer does not depend on anything the peer
// writes. Both sides compare it with their own effective user before exchanging data.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Reads or writes exactly `len` bytes before the absolute deadline: a peer
// that trickles bytes gains no time by it.
bool transfer(int fd, char* data, std::size_t len, bool reading, SteadyTime deadline) {
  std::size_t done = 0;
  while (done < len) {
    // Rounds up so that a remaining 0.4 ms polls for 1 ms; rounding down would give 0 and report a
    // timeout early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // A hang-up also wakes poll; recv then returns 0 and the transfer fails, since fewer than
    // `len` bytes came. MSG_NOSIGNAL turns a write to a closed peer into an error return instead
    // of a SIGPIPE that could end the process.
    ssize_t n = reading ? ::recv(fd, data + done, len - done, 0)
                        : ::send(fd, data + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Starts a fresh time limit at each call, unlike the overload above, where several transfers can
// share one deadline.
bool transfer(int fd, char* data, std::size_t len, bool reading, int timeout_ms) {
  return transfer(fd, data, len, reading, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
}

}  // namespace

// Accepts a message whole or not at all: one non-string argument rejects everything. An empty args
// array is valid and further keys are ignored. With exceptions off, broken JSON yields a discarded
// value, which fails the is_object() test.
std::optional<InstanceMessage> decode_instance_message(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto args = doc.find("args");
  auto cwd = doc.find("cwd");
  if (args == doc.end() || !args->is_array() || cwd == doc.end() || !cwd->is_string()) return std::nullopt;
  InstanceMessage m;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = cwd->get<std::string>();
  return m;
}


struct SingleInstance::Impl {
  std::filesystem::path dir;
  std::filesystem::path socket;
  // Holds the flock for as long as it is open; empty in a secondary and after release().
  Fd lock;
  bool primary = false;
  Fd listener;
  Fd wake;  // eventfd that stops the accept thread
  std::thread thread;
  // True from a successful bind until release() removes the file, so a secondary never deletes the
  // primary's socket.
  bool socket_bound = false;

  // Peers are served side by side, so that one slow peer cannot hold up a
  // real second launch; each has its own thread, up to kMaxPeers at once.
  struct Peer {
    std::thread thread;
    // Shared with the peer's thread, because the Peer itself moves when the vector grows or
    // erases.
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Touched only by the accept thread, so it needs no lock.
  std::vector<Peer> peers;
  std::mutex deliver;  // messages reach the callback one at a time

  void serve(const std::function<void(InstanceMessage)>& on_message);
  void handle_peer(int fd, const std::function<void(InstanceMessage)>& on_message);
  void reap_peers(bool all);
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
// Releases the old instance first, since its accept thread uses the Impl that the assignment
// frees. A running thread of `o` is unaffected: the Impl keeps its address and only its owner
// changes.
SingleInstance& SingleInstance::operator=(SingleInstance&& o) noexcept {
  if (this != &o) {
    release();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
SingleInstance::~SingleInstance() { release(); }

// Probes without creating anything: a missing or unopenable lock file gives false. The return
// value reads errno before Fd's destructor closes the file.
bool SingleInstance::held_elsewhere(const std::filesystem::path& dir, const std::string& name) {
  const auto lock_path = dir / (name + ".lock");
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;  // closing gives it back
  return errno == EWOULDBLOCK;
}

std::expected<SingleInstance, std::string> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                   const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec) return std::unexpected(fmt::format("cannot restrict {}: {}", dir.string(), ec.message()));
  } else if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(fmt::format("{} is not a directory", dir.string()));
  }

  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->socket = dir / (name + ".sock");
  sockaddr_un probe{};
  if (!fill_address(impl->socket, probe)) {
    return std::unexpected(fmt::format("socket path too long: {}", impl->socket.string()));
  }
  const auto lock_path = dir / (name + ".lock");
  impl->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!impl->lock) return std::unexpected(errno_text("open lock file"));
  // flock belongs to this open file, so a second open conflicts even within one process. The
  // kernel drops the lock when a process dies, and a leftover lock file therefore does not block
  // the next launch.
  if (::flock(impl->lock.get(), LOCK_EX | LOCK_NB) == 0) {
    impl->primary = true;
  } else if (errno == EWOULDBLOCK) {
    impl->lock.reset();  // a secondary keeps nothing open
  } else {
    return std::unexpected(errno_text("lock"));
  }
  return SingleInstance(std::move(impl));
}

bool SingleInstance::is_primary() const { return impl_ && impl_->primary; }
std::filesystem::path SingleInstance::socket_path() const { return impl_ ? impl_->socket : std::filesystem::path{}; }

// Tries to connect at least once, even with a deadline of zero, and retries every 20 ms while the
// primary is still starting. Success means the primary has read and decoded the message; its
// callback may not have run yet.
std::expected<void, std::string> SingleInstance::hand_over(const InstanceMessage& message,
                                                           std::chrono::milliseconds deadline) {
  if (!impl_) return std::unexpected("released");
  if (impl_->primary) return std::unexpected("this is the primary instance");
  sockaddr_un addr{};
  fill_address(impl_->socket, addr);
  const auto until = std::chrono::steady_clock::now() + deadline;

  Fd fd;
  for (;;) {
    // Uses a new socket for each attempt; the assignment closes the previous one.
    fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno_text("socket"));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    // The primary holds the lock but may not be listening yet.
    if ((errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) ||
        std::chrono::steady_clock::now() >= until) {
      return std::unexpected(errno_text("connect to the running instance"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto uid = peer_uid(fd.get());
  if (!uid || *uid != ::geteuid()) return std::unexpected("the running instance belongs to another user");

  nlohmann::json doc = {{"args", message.args}, {"cwd", message.cwd}};
  // Arguments and paths on Linux may be invalid UTF-8, for which dump() throws by default. Here
  // the bad bytes become replacement characters, so the primary receives such a name altered.
  const std::string body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (body.size() > kMaxMessage) return std::unexpected("arguments too long");
  const auto n = static_cast<uint32_t>(body.size());
  // Most significant byte first: a 300-byte body gives 0, 0, 1, 44.
  char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // Leaves at least 100 ms even if connecting used up the deadline: with 30 ms left, the send gets
  // 100 ms and the acknowledgement another 100 ms.
  const int timeout = static_cast<int>(std::max<long long>(left.count(), 100));
  std::string out(header, 4);
  out += body;
  if (!transfer(fd.get(), out.data(), out.size(), false, timeout)) return std::unexpected("send failed");
  char ack = 0;
  if (!transfer(fd.get(), &ack, 1, true, timeout) || ack != 'k') {
    return std::unexpected("the running instance did not acknowledge");
  }
  return {};
}

std::expected<void, std::string> SingleInstance::listen(std::function<void(InstanceMessage)> on_message) {
  if (!impl_ || !impl_->primary) return std::unexpected("not the primary instance");
  if (impl_->listener) return std::unexpected("already listening");
  sockaddr_un addr{};
  fill_address(impl_->socket, addr);
  // Holding the lock makes any socket left here a leftover of a dead copy.
  ::unlink(impl_->socket.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text("socket"));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno_text("bind"));
  // Set before the steps that can still fail, so that release() removes the file after a failed
  // chmod or listen.
  impl_->socket_bound = true;
  // Comes before listen(): until then connects are refused, so the mode is in place before the
  // first connection.
  if (::chmod(impl_->socket.c_str(), 0600) != 0) return std::unexpected(errno_text("chmod socket"));
  if (::listen(fd.get(), 8) != 0) return std::unexpected(errno_text("listen"));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(errno_text("eventfd"));
  impl_->listener = std::move(fd);
  impl_->wake = std::move(wake);
  // The callback runs on peer threads, not on the caller's. It must not call release(), which
  // would wait for the very thread it runs on.
  impl_->thread = std::thread([impl = impl_.get(), cb = std::move(on_message)] { impl->serve(cb); });
  return {};
}

// Joins finished peers, or with `all` waits for the rest too. The join must precede the erase,
// because destroying a joinable std::thread terminates the process.
void SingleInstance::Impl::reap_peers(bool all) {
  std::erase_if(peers, [all](Peer& p) {
    if (!all && !p.done->load()) return false;
    p.thread.join();
    return true;
  });
}

void SingleInstance::Impl::serve(const std::function<void(InstanceMessage)>& on_message) {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Looks at the wake descriptor first, so a stop wins over a waiting connection.
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    reap_peers(false);
    // With eight peers still running, the ninth connection is dropped unanswered and its
    // hand_over() fails.
    if (peers.size() >= kMaxPeers) continue;  // closed at once
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Borrows on_message by reference, which holds because serve() joins all peers before it
    // returns. The descriptor is closed before `done` is set, so a reaped peer has no socket left
    // open.
    std::thread t([this, fd = std::move(peer), done, &on_message]() mutable {
      handle_peer(fd.get(), on_message);
      fd.reset();
      done->store(true);
    });
    peers.push_back(Peer{std::move(t), std::move(done)});
  }
  // Each peer ends by its deadline.
  reap_peers(true);
}

void SingleInstance::Impl::handle_peer(int fd, const std::function<void(InstanceMessage)>& on_message) {
  auto uid = peer_uid(fd);
  if (!uid || *uid != ::geteuid()) {
    LOG_WARN("[TekKopya] baska bir kullanicidan gelen baglanti reddedildi (uid {})", uid ? static_cast<long>(*uid) : -1L);
    return;
  }
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  // Unsigned, so that a byte such as 200 is not sign-extended to -56 when the length is put
  // together.
  unsigned char header[4];
  if (!transfer(fd, reinterpret_cast<char*>(header), 4, true, deadline)) return;
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  if (n > kMaxMessage) {
    LOG_WARN("[TekKopya] ikinci kopyanin mesaji cok buyuk ({} bayt), atildi", n);
    return;
  }
  std::string body(n, '\0');
  if (!transfer(fd, body.data(), n, true, deadline)) return;
  auto message = decode_instance_message(body);
  if (!message) {
    LOG_WARN("[TekKopya] ikinci kopyadan okunamayan mesaj, atildi");
    return;
  }
  char ack = 'k';
  // Acknowledges before the callback, so a slow callback cannot run out the sender's time. The
  // result is ignored: the message is delivered even if the sender has gone.
  transfer(fd, &ack, 1, false, deadline);
  std::lock_guard lock(deliver);
  on_message(std::move(*message));
}

// Can be called repeatedly, and does nothing on a moved-from object. The accept thread polls both
// descriptors, so they are closed only after the join, which also waits for the peers. The socket
// file goes before the lock: once the lock is free, a new primary may bind the same path, and a
// late unlink would remove its socket.
void SingleInstance::release() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(impl_->wake.get(), &one, sizeof one);
    impl_->thread.join();
  }
  impl_->listener.reset();
  impl_->wake.reset();
  if (impl_->socket_bound) {
    ::unlink(impl_->socket.c_str());
    impl_->socket_bound = false;
  }
  impl_->lock.reset();  // closing the descriptor gives the flock up
  impl_->primary = false;
}

}  // namespace talvenor::webview
