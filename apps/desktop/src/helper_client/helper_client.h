// The desktop program's side of the helper line protocol: one connection per
// operation, each a request and its reply. Every call blocks for at most the
// socket time-outs: run them on a blocking thread, never on the main thread or
// a task of the runtime.
#pragma once

#include "helper_proto/helper_proto.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace talvenor::helper_client {

struct HelperError {
  enum class Kind { Unreachable, BadReply, Refused };
  Kind kind;
  std::string text;
  // "yardimciya ulasilamadi: …", "yardimci cevabi cozulemedi: …", "yardimci reddetti: …"
  std::string display() const;
};

// The socket the helper's service listens on. TALVENOR_VPN_HELPER_SOCKET
// points the program at another one (tests run their own helper).
std::filesystem::path socket_path();

// A descriptor that closes itself.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Reply {
  helper_proto::Response response;
  OwnedFd fd;
};

class HelperConn {
 public:
  static std::expected<HelperConn, HelperError> connect();
  static std::expected<HelperConn, HelperError> connect_to(const std::filesystem::path& path);

  std::expected<std::uint32_t, HelperError> ping();
  // A new, unconfigured tunnel interface; closing it removes the interface.
  std::expected<OwnedFd, HelperError> open_tun();
  std::expected<OwnedFd, HelperError> open_tun_configured(const helper_proto::TunConfig& config);
  std::expected<void, HelperError> sweep_pins();
  std::expected<Reply, HelperError> roundtrip(const helper_proto::Request& request);

 private:
  explicit HelperConn(OwnedFd socket) : socket_(std::move(socket)) {}
  std::expected<OwnedFd, HelperError> open_with(const helper_proto::Request& request);
  OwnedFd socket_;
};

// The request line's display in a reply error: double quotes, escapes.
std::string quoted(std::string_view line);

// The sweep of host routes pinned outside the tunnel by an earlier run:
// three attempts, 2 s apart, fewer once `stop` is requested; failures are
// only logged. Blocks: callers run it on a thread or the blocking pool.
bool sweep_helper_pins_blocking(const std::string& reason, std::stop_token stop = {});

}  // namespace talvenor::helper_client
