/*
 * Carries single protocol lines over a socket, each with an optional descriptor attached as
 * SCM_RIGHTS ancillary data. The sender checks the length, then hands over line and descriptor in
 * one sendmsg; the receiver makes one successful recvmsg and sorts out the descriptors before it
 * judges the text. Failures come back as IoError values, and nothing is kept between calls.
 */
#include "helper_proto/fd_passing.h"

#include "base/utf8.h"
#include "helper_proto/helper_proto.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvenor::helper_proto::fd_passing {

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::expected<void, IoError> send_line_with_fd(int socket, std::string_view line, std::optional<int> fd) {
  if (line.empty() || line.size() > kMaxLine) {
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), "protokol satiri bos ya da cok uzun"});
  }
  // iovec wants a mutable pointer, but sendmsg only reads through it.
  iovec data{const_cast<char*>(line.data()), line.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  // The CMSG macros treat the buffer as a cmsghdr, hence its alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    auto* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts in the buffer size.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &*fd, sizeof(int));
  }
  // No SIGPIPE for a peer that went away: the caller gets the error.
  const auto sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  if (sent < 0) {
    // Saved first, since building the error text may overwrite errno.
    const int error = errno;
    return std::unexpected(IoError{std::error_code(error, std::system_category()), os_error_text(error)});
  }
  if (static_cast<std::size_t>(sent) < line.size()) {
    return std::unexpected(IoError{std::make_error_code(std::errc::io_error),
                                   "protokol satiri yarim gitti: " + std::to_string(sent) + "/" +
                                       std::to_string(line.size())});
  }
  return {};
}

std::expected<Received, IoError> recv_line_with_fd(int socket) {
  char buffer[kMaxLine];
  iovec data{buffer, sizeof(buffer)};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  // Room for a few descriptors, so that extra ones are not left in flight.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    // The flag sets close-on-exec as the descriptor arrives, so a program started meanwhile by
    // another thread cannot inherit it.
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int error = errno;
    return std::unexpected(IoError{std::error_code(error, std::system_category()), os_error_text(error)});
  }
  // Received descriptors already belong to this process, so they are gathered before the
  // empty-message check can return.
  std::optional<int> fd;
  for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // Payload bytes divided by the int size: 8 bytes mean two descriptors.
    const auto count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      if (!fd) {
        fd = received;
      } else {
        ::close(received);
      }
    }
  }
  // The sender refuses empty lines, so zero bytes are read as a closed peer.
  if (got == 0) {
    if (fd) ::close(*fd);
    return std::unexpected(IoError{std::make_error_code(std::errc::connection_aborted), "hat kapandi"});
  }
  return Received{base::lossy_utf8(std::string_view(buffer, static_cast<std::size_t>(got))), fd};
}

}  // namespace talvenor::helper_proto::fd_passing
