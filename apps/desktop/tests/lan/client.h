// A LAN viewer written against the protocol: a WebSocket client with
// bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Its users' raw sockets come with it; the WebSocket stream stays in client.cpp.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

namespace talvenor::lan::testing {

// The WebSocket stream lives in client.cpp, so that its users do not compile it.
class ViewerClient {
 public:
  struct Message {
    bool binary = false;
    std::string data;
    nlohmann::json json() const { return nlohmann::json::parse(data, nullptr, false); }
  };

  ViewerClient();
  ViewerClient(const ViewerClient&) = delete;
  ViewerClient& operator=(const ViewerClient&) = delete;
  ~ViewerClient();

  bool connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  void send(const std::string& text);
  void send(const nlohmann::json& j) { send(j.dump()); }
  // A WebSocket ping; its pong is counted in `pongs` while messages are read.
  void ping();

  // The next message; none at the deadline or when the host closed. A read
  // that outlives its deadline stays pending for the next call: cancelling
  // it would fail the stream for good and could lose half a message.
  std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The next text message whose "type" is `type`, skipping others.
  std::optional<nlohmann::json> next_of(const std::string& type,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto m = next(left);
      if (!m) return std::nullopt;
      if (m->binary) {
        frames.push_back(std::move(m->data));
        continue;
      }
      auto j = m->json();
      if (j.is_object() && j.value("type", "") == type) return j;
      skipped.push_back(std::move(j));
    }
    return std::nullopt;
  }

  bool closed() const;

  std::vector<std::string> frames;
  std::vector<nlohmann::json> skipped;
  std::size_t pongs = 0;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace talvenor::lan::testing
