// One WebSocket connection to the signaling service. Reads and writes run on
// the connection's own strand; a send waits its turn behind the others and is
// bounded, so a stuck socket ends the run instead of holding it.
#pragma once

#include "talvenor/rt/channel.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/task.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace talvenor::signaling {

struct Frame {
  enum class Kind : std::uint8_t { Text, Control, Binary, Close, Ended, Error };
  Kind kind = Kind::Text;
  std::string data;  // the text, or the error
};

struct SocketOptions {
  // Plain ws:// only where a test build asks for it: the token must never
  // travel in the clear.
  bool allow_plain = false;
  // A CA file trusted in addition to the system's store.
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect_limit{15000};
  std::chrono::milliseconds send_limit{10000};
  rt::Clock* clock = nullptr;
};

class Socket {
 public:
  virtual ~Socket() = default;
  // Every frame that arrives, in order; Ended, Close or Error last.
  virtual rt::Receiver<Frame>& frames() = 0;
  // One text frame; the WebSocket's error, or "send timeout" (the connection
  // is then closed).
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(std::string text) = 0;
  virtual void close() = 0;
};

struct Target {
  bool tls = true;
  std::string host;
  std::string port;
  std::string path;
};
// wss:// (and ws:// when plain is allowed) with a host; anything else is none.
std::optional<Target> parse_url(std::string_view url, bool allow_plain);

boost::asio::awaitable<std::expected<std::shared_ptr<Socket>, std::string>> open_socket(std::string url,
                                                                                       SocketOptions options);

}  // namespace talvenor::signaling
