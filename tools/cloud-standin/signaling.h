// The stand-in's signaling service: a WebSocket at /signaling that
// authenticates a device by the token its registration handed out, keeps the
// registered devices with their presence, relays the connection messages
// between two devices with the sender's identity stamped on, and answers
// online checks. Tests script it through /__control/signaling/...: silence
// towards a device (or all), a kick, a dropped connection, refused
// authentications, raw messages, and the log of what each device sent.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace standin::signaling {

struct DeviceInfo {
  std::string talvenor_id;
  std::string uuid;
  std::optional<std::uint64_t> user;
};
// The device a registration handed this token to; none: unknown token.
using TokenLookup = std::function<std::optional<DeviceInfo>(const std::string& token)>;

class Hub {
 public:
  // Serves on a thread of its own that runs `io`, the context the
  // accepted sockets belong to.
  Hub(boost::asio::io_context& io, TokenLookup lookup);
  ~Hub();

  static bool is_upgrade(const boost::beast::http::request<boost::beast::http::string_body>& req);
  // Takes over the connection of an upgrade request and returns; the
  // WebSocket is served on the hub's own thread until it ends.
  void serve(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
             boost::beast::http::request<boost::beast::http::string_body> req);
  // A /__control/signaling/... request: status and JSON body.
  std::pair<int, std::string> control(const std::string& path, const nlohmann::json& body);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace standin::signaling
