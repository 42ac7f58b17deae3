#include "helper_client/helper_client.h"

#include "helper_proto/fd_passing.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/thread.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

TLOG_TARGET("talvenor_desktop::vpn::helper_client");

namespace talvenor::helper_client {
namespace {

namespace fdp = helper_proto::fd_passing;

HelperError unreachable(std::string text) { return {HelperError::Kind::Unreachable, std::move(text)}; }
HelperError bad_reply(std::string text) { return {HelperError::Kind::BadReply, std::move(text)}; }

}  // namespace

std::string HelperError::display() const {
  switch (kind) {
    case Kind::Unreachable: return "yardimciya ulasilamadi: " + text;
    case Kind::BadReply: return "yardimci cevabi cozulemedi: " + text;
    case Kind::Refused: return "yardimci reddetti: " + text;
  }
  return text;
}

std::filesystem::path socket_path() {
  if (const char* path = std::getenv("TALVENOR_VPN_HELPER_SOCKET"); path && *path) return path;
  return "/run/" + std::string(helper_proto::kBundleId) + ".vpn-helper.sock";
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int OwnedFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string quoted(std::string_view line) {
  std::string out = "\"";
  for (unsigned char c : line) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof(escape), "\\u{%x}", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::expected<HelperConn, HelperError> HelperConn::connect() { return connect_to(socket_path()); }

std::expected<HelperConn, HelperError> HelperConn::connect_to(const std::filesystem::path& path) {
  OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(unreachable(path.string() + ": " + fdp::os_error_text(errno)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    return std::unexpected(unreachable(text + ": " + fdp::os_error_text(ENAMETOOLONG)));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return std::unexpected(unreachable(text + ": " + fdp::os_error_text(errno)));
  }
  timeval timeout{2, 0};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
    return std::unexpected(unreachable("zaman asimi kurulamadi: " + fdp::os_error_text(errno)));
  }
  return HelperConn(std::move(socket));
}

std::expected<Reply, HelperError> HelperConn::roundtrip(const helper_proto::Request& request) {
  const auto line = helper_proto::format_request(request);
  if (auto sent = fdp::send_line_with_fd(socket_.get(), line, std::nullopt); !sent) {
    return std::unexpected(unreachable("istek yazilamadi: " + sent.error().text));
  }
  auto received = fdp::recv_line_with_fd(socket_.get());
  if (!received) return std::unexpected(unreachable("cevap alinamadi: " + received.error().text));
  OwnedFd fd(received->fd.value_or(-1));
  auto response = helper_proto::parse_response(received->line);
  if (!response) {
    return std::unexpected(bad_reply(std::string(helper_proto::to_text(response.error())) + ": " +
                                     helper_client::quoted(received->line)));
  }
  return Reply{std::move(*response), std::move(fd)};
}

std::expected<std::uint32_t, HelperError> HelperConn::ping() {
  auto reply = roundtrip(helper_proto::Ping{});
  if (!reply) return std::unexpected(reply.error());
  if (auto* version = std::get_if<helper_proto::Version>(&reply->response)) return version->number;
  if (auto* err = std::get_if<helper_proto::Err>(&reply->response)) {
    return std::unexpected(HelperError{HelperError::Kind::Refused, err->code});
  }
  return std::unexpected(bad_reply("surum sorusuna kart cevabi geldi"));
}

std::expected<OwnedFd, HelperError> HelperConn::open_with(const helper_proto::Request& request) {
  auto reply = roundtrip(request);
  if (!reply) return std::unexpected(reply.error());
  if (auto* version = std::get_if<helper_proto::Version>(&reply->response)) {
    return std::unexpected(bad_reply("kart istegine surum cevabi geldi: " + std::to_string(version->number)));
  }
  if (auto* err = std::get_if<helper_proto::Err>(&reply->response)) {
    return std::unexpected(HelperError{HelperError::Kind::Refused, err->code});
  }
  if (!reply->fd) return std::unexpected(bad_reply("kart cevabi geldi ama tanimlayici yok"));
  return std::move(reply->fd);
}

std::expected<OwnedFd, HelperError> HelperConn::open_tun() { return open_with(helper_proto::Open{}); }

std::expected<OwnedFd, HelperError> HelperConn::open_tun_configured(const helper_proto::TunConfig& config) {
  return open_with(helper_proto::Up{config});
}

std::expected<void, HelperError> HelperConn::sweep_pins() {
  auto reply = roundtrip(helper_proto::Down{});
  if (!reply) return std::unexpected(reply.error());
  if (auto* version = std::get_if<helper_proto::Version>(&reply->response)) {
    return std::unexpected(bad_reply("temizlik istegine surum cevabi geldi: " + std::to_string(version->number)));
  }
  if (auto* err = std::get_if<helper_proto::Err>(&reply->response)) {
    return std::unexpected(HelperError{HelperError::Kind::Refused, err->code});
  }
  return {};
}

bool sweep_helper_pins_blocking(const std::string& reason, std::stop_token stop) {
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto conn = HelperConn::connect();
    std::expected<void, HelperError> result = conn ? conn->sweep_pins() : std::unexpected(conn.error());
    if (result) {
      LOG_INFO("[VPN] tunel disi rotalar temizlendi ({})", reason);
      return true;
    }
    if (attempt < kAttempts) {
      LOG_WARN("[VPN] rota temizligi denemesi #{} basarisiz ({}): {}", attempt, reason, result.error().display());
      if (!rt::sleep_unless_stopped(stop, std::chrono::seconds(2))) return false;
    } else {
      LOG_WARN("[VPN] rota temizligi yapilamadi ({}, {} deneme): {} - sonraki kurulumda ve acilista yeniden denenecek",
               reason, kAttempts, result.error().display());
    }
  }
  return false;
}

}  // namespace talvenor::helper_client
