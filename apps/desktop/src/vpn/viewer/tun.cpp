#include "vpn/viewer/tun.h"

#include "helper_proto/iface_name.h"

#include "talvenor/log/log.h"

#include <fmt/format.h>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TLOG_TARGET("talvenor_desktop::vpn::tun");

namespace talvenor::vpn::viewer::tun {

namespace {

IoError sys_error(int e) {
  IoError::Kind k = IoError::Kind::Other;
  if (e == EAGAIN || e == EWOULDBLOCK) k = IoError::Kind::WouldBlock;
  if (e == EINTR) k = IoError::Kind::Interrupted;
  return {k, e, std::strerror(e)};
}

}  // namespace

std::string TunError::to_string() const {
  switch (kind) {
    case Kind::Empty: return "paket cok kisa";
    case Kind::UnknownVersion: return fmt::format("bilinmeyen IP surumu: {}", version);
  }
  return {};
}

std::expected<std::unique_ptr<LinuxTun>, IoError> LinuxTun::from_handover(int fd) {
  auto name = helper_proto::iface_name::read_interface_name(fd);
  if (!name) return std::unexpected(IoError{IoError::Kind::Other, 0, name.error()});
  LOG_INFO("[VPN] sanal ag karti devralindi: {}", *name);
  return std::unique_ptr<LinuxTun>(new LinuxTun(std::move(*name), fd));
}

std::expected<std::pair<std::unique_ptr<LinuxTun>, std::unique_ptr<LinuxTun>>, IoError> LinuxTun::split(
    int fd, std::chrono::milliseconds read_timeout) {
  // Close-on-exec like the original: a started program must not keep the card.
  const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) return std::unexpected(sys_error(errno));
  auto reader = from_handover(fd);
  if (!reader) {
    ::close(second);
    return std::unexpected(reader.error());
  }
  auto writer = from_handover(second);
  if (!writer) {
    ::close(second);
    return std::unexpected(writer.error());
  }
  (*reader)->set_read_timeout(read_timeout);
  return std::pair{std::move(*reader), std::move(*writer)};
}

LinuxTun::~LinuxTun() {
  ::close(fd_);
  LOG_INFO("[VPN] sanal ag karti birakildi: {}", name_);
}

std::expected<std::size_t, IoError> LinuxTun::read_packet(std::span<std::uint8_t> dest) {
  ssize_t n = -1;
  if (timeout_) {
    // A timed reader tries the read first and waits only when nothing is
    // there: under load that saves a poll per packet. The card's writes never
    // wait for room, so the shared non-blocking flag changes nothing for them.
    if (!nonblocking_) {
      const int flags = ::fcntl(fd_, F_GETFL);
      nonblocking_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
    }
    if (nonblocking_) n = ::read(fd_, buf_.data(), buf_.size());
    if (!nonblocking_ || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(timeout_->count()));
      if (r < 0) return std::unexpected(sys_error(errno));
      if (r == 0) return std::unexpected(IoError{IoError::Kind::WouldBlock, EAGAIN, "zaman asimi"});
      n = ::read(fd_, buf_.data(), buf_.size());
    }
  } else {
    n = ::read(fd_, buf_.data(), buf_.size());
  }
  if (n < 0) return std::unexpected(sys_error(errno));
  const auto len = static_cast<std::size_t>(n);
  if (dest.size() < len) return std::unexpected(IoError{IoError::Kind::InvalidInput, 0, "okuma tamponu paketten kucuk"});
  std::memcpy(dest.data(), buf_.data(), len);
  return len;
}

std::expected<void, IoError> LinuxTun::write_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::unexpected(TunError{TunError::Kind::Empty}.to_io());
  const std::uint8_t v = packet[0] >> 4;
  if (v != 4 && v != 6) return std::unexpected(TunError{TunError::Kind::UnknownVersion, v}.to_io());
  const ssize_t n = ::write(fd_, packet.data(), packet.size());
  if (n < 0) return std::unexpected(sys_error(errno));
  if (static_cast<std::size_t>(n) != packet.size()) {
    return std::unexpected(IoError{IoError::Kind::WriteZero, 0, fmt::format("paket yarim yazildi: {}/{}", n, packet.size())});
  }
  return {};
}

}  // namespace talvenor::vpn::viewer::tun
