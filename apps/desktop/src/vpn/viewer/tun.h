// The viewer's tunnel card as a packet device: one IPv4 or IPv6 packet per
// read or write. The helper opens the interface (IFF_TUN | IFF_NO_PI, so no
// framing) and hands its descriptor over.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvenor::vpn::viewer::tun {

struct IoError {
  enum class Kind : std::uint8_t { WouldBlock, Interrupted, InvalidData, InvalidInput, WriteZero, Other };
  Kind kind = Kind::Other;
  int code = 0;  // errno for the system's own errors
  std::string text;
  bool transient() const { return kind == Kind::WouldBlock || kind == Kind::Interrupted; }
};

// What the device itself finds wrong with a packet it is asked to write.
struct TunError {
  enum class Kind : std::uint8_t { Empty, UnknownVersion };
  Kind kind = Kind::Empty;
  std::uint8_t version = 0;
  std::string to_string() const;
  IoError to_io() const { return {IoError::Kind::InvalidData, 0, to_string()}; }
};

// Moved into a pump thread; used by one thread at a time.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual std::string name() const = 0;
  // One packet into `dest`; its length.
  virtual std::expected<std::size_t, IoError> read_packet(std::span<std::uint8_t> dest) = 0;
  virtual std::expected<void, IoError> write_packet(std::span<const std::uint8_t> packet) = 0;
};

class LinuxTun final : public TunDevice {
 public:
  // Takes the descriptor over on success; on failure the caller still owns it.
  static std::expected<std::unique_ptr<LinuxTun>, IoError> from_handover(int fd);
  // The reading and the writing device of one card: `fd` is taken over, a
  // duplicate made for the other; the card goes when both are released.
  static std::expected<std::pair<std::unique_ptr<LinuxTun>, std::unique_ptr<LinuxTun>>, IoError> split(
      int fd, std::chrono::milliseconds read_timeout = std::chrono::milliseconds(200));
  ~LinuxTun() override;
  LinuxTun(const LinuxTun&) = delete;
  LinuxTun& operator=(const LinuxTun&) = delete;

  // Reads give up with WouldBlock after this long without a packet (none: wait).
  void set_read_timeout(std::optional<std::chrono::milliseconds> t) { timeout_ = t; }

  std::string name() const override { return name_; }
  std::expected<std::size_t, IoError> read_packet(std::span<std::uint8_t> dest) override;
  std::expected<void, IoError> write_packet(std::span<const std::uint8_t> packet) override;

 private:
  LinuxTun(std::string name, int fd) : name_(std::move(name)), buf_(65536), fd_(fd) {}
  std::string name_;
  std::vector<std::uint8_t> buf_;
  int fd_;
  std::optional<std::chrono::milliseconds> timeout_;
  bool nonblocking_ = false;
};

}  // namespace talvenor::vpn::viewer::tun
