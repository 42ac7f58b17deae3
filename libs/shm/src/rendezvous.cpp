#include "talvenor/shm/rendezvous.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace talvenor::shm::rendezvous {

namespace {
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

std::size_t abstract_address(std::string_view name, void* out) {
  auto* addr = static_cast<sockaddr_un*>(out);
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof(addr->sun_path) - 1);
  std::memcpy(addr->sun_path + 1, name.data(), n);
  return offsetof(sockaddr_un, sun_path) + 1 + n;
}

std::expected<int, std::string> connect(std::string_view name) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  sockaddr_un addr{};
  const auto len = abstract_address(name, &addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(len)) != 0) {
    auto e = errno_text("connect");
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

std::expected<std::vector<Received>, std::string> request(int socket) {
  const std::uint32_t id = kRequestId;
  if (::send(socket, &id, sizeof id, MSG_NOSIGNAL) != sizeof id) return std::unexpected(errno_text("send"));
  Reply reply{};
  iovec iov{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSurfaces)]{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno_text("recvmsg"));
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
  }
  auto close_all = [&] { for (int fd : fds) ::close(fd); };
  if (n < static_cast<ssize_t>(2 * sizeof(std::uint32_t)) || reply.id != kReplyId || reply.count > kMaxSurfaces ||
      fds.size() != reply.count || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    close_all();
    return std::unexpected(std::string("bozuk rendezvous cevabi"));
  }
  std::vector<Received> out;
  for (std::uint32_t i = 0; i < reply.count; ++i) out.push_back({reply.surfaces[i], fds[i]});
  return out;
}

std::expected<std::vector<Received>, std::string> fetch(std::string_view name) {
  auto fd = connect(name);
  if (!fd) return std::unexpected(fd.error());
  auto got = request(*fd);
  ::close(*fd);
  return got;
}

std::expected<void, std::string> send_reply(int socket, const std::vector<SurfaceRecord>& records,
                                            const std::vector<int>& fds) {
  Reply reply{};
  reply.count = static_cast<std::uint32_t>(std::min({records.size(), fds.size(), kMaxSurfaces}));
  for (std::uint32_t i = 0; i < reply.count; ++i) reply.surfaces[i] = records[i];
  iovec iov{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSurfaces)]{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (reply.count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * reply.count);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * reply.count);
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * reply.count);
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno_text("sendmsg"));
  return {};
}

std::expected<Peer, std::string> peer_of(int socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno_text("SO_PEERCRED"));
  return Peer{cred.pid, cred.uid};
}

}  // namespace talvenor::shm::rendezvous
