// The desktop program's end of one viewer program's control connection: a
// loopback listener, the accept that waits for the one connection proving
// the launch token, the read loop that hands each line to a handler, and the
// shared writer whose lines never interleave.
#pragma once

#include "viewer_engine/protocol.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::viewer_engine::control {

// An owned socket descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd o) noexcept { std::swap(fd_, o.fd_); return *this; }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Buffered line reading over a descriptor, strict UTF-8, bounded lines.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit LineReader(Fd fd, std::string buffered = {}) : fd_(std::move(fd)), buffer_(std::move(buffered)) {}
  // A line without its line feed; none at the end of the stream or on an
  // error (time-out, invalid UTF-8, a line longer than `limit`).
  std::optional<std::string> read_line(std::size_t limit);
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

class ControlWriter {
 public:
  explicit ControlWriter(Fd socket) : socket_(std::move(socket)) {}
  // "kapali" once closed; a failed write closes the writer.
  std::expected<void, std::string> send(const protocol::HostToViewer& message);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  Fd socket_;
};

class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  virtual void on_input(nlohmann::json message) = 0;
  virtual void on_codec(std::string codec) = 0;
  virtual void on_audio(bool muted) = 0;
  virtual void on_heartbeat() = 0;
  virtual void on_fullscreen(bool on) = 0;
  virtual void on_pin(bool on) = 0;
  virtual void on_hud(bool on) = 0;
  virtual void on_focus(bool on) = 0;
  virtual void on_viewport(std::uint32_t width, std::uint32_t height) = 0;
  virtual void on_stats(std::string line) = 0;
  virtual void on_close_session() = 0;
  virtual void on_close() = 0;
};

struct Listener {
  Fd socket;
  std::uint16_t port = 0;
};

struct Accepted {
  std::optional<std::uint64_t> adapter_luid;
  double scale = 1.0;
  std::unique_ptr<LineReader> reader;
  std::shared_ptr<ControlWriter> writer;
};

// 127.0.0.1 with a port the system picks.
std::expected<Listener, std::string> bind();
// Blocks until a connection proves the token or `timeout` ends. Every
// connection is read at once and refused at its own `hello_timeout`, when
// its first byte cannot begin a hello, or when its first line is wrong;
// refused connections never end the accept.
std::expected<Accepted, std::string> accept_with_token(Listener& listener, std::string_view token,
                                                       std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds hello_timeout = std::chrono::seconds(5));
// Until the reading side ends (or a second hello).
void read_loop(LineReader& reader, ControlHandler& handler);

}  // namespace talvenor::viewer_engine::control
