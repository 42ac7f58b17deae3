// The hand-over of a viewer's surfaces: a SOCK_SEQPACKET Unix socket in the
// abstract namespace under a service name. A request is the 32-bit id 1001;
// the reply carries the id 1002, the count (at most 4) and one record per
// surface, with the descriptors attached (SCM_RIGHTS).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::shm::rendezvous {

inline constexpr std::uint32_t kRequestId = 1001;
inline constexpr std::uint32_t kReplyId = 1002;
inline constexpr std::size_t kMaxSurfaces = 4;

struct SurfaceRecord {
  std::uint64_t id = 0;
  std::uint32_t width = 0, height = 0, stride = 0, reserved = 0;
};

struct Reply {
  std::uint32_t id = kReplyId;
  std::uint32_t count = 0;
  SurfaceRecord surfaces[kMaxSurfaces]{};
};

struct Received {
  SurfaceRecord record;
  int fd = -1;  // the caller owns it
};

// A connected client socket for `name`, or the error text.
std::expected<int, std::string> connect(std::string_view name);
// Sends one request on `socket` and reads the reply.
std::expected<std::vector<Received>, std::string> request(int socket);
// connect + request + close.
std::expected<std::vector<Received>, std::string> fetch(std::string_view name);

// Server side: one reply with the records and their descriptors.
std::expected<void, std::string> send_reply(int socket, const std::vector<SurfaceRecord>& records,
                                            const std::vector<int>& fds);
// The peer's credentials of a connected socket.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};
std::expected<Peer, std::string> peer_of(int socket);
// Fills `addr` with the abstract address of `name`; its length.
std::size_t abstract_address(std::string_view name, void* addr);

}  // namespace talvenor::shm::rendezvous
