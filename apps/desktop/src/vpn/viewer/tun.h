// The viewer's tunnel card as a packet device: one IPv4 or IPv6 packet per
// read or write. The helper opens the interface (IFF_TUN | IFF_NO_PI, so no
// framing, and IFF_VNET_HDR, so that runs of one TCP flow's segments reach
// the system as one large packet) and hands its descriptor over.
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
  // Several packets in order; each one's outcome, in order.
  virtual std::vector<std::expected<void, IoError>> write_packets(std::span<const std::vector<std::uint8_t>> packets) {
    std::vector<std::expected<void, IoError>> out;
    out.reserve(packets.size());
    for (const auto& p : packets) out.push_back(write_packet(p));
    return out;
  }
};

// How many of `packets`, from the first on, are consecutive segments of one
// TCP flow that the system may take as one large packet (as its own receive
// offload would join them): IPv4 without options or fragments, the same
// addresses, ports, ack, window, options and IP fields, data in sequence,
// every segment but the last of the first one's size, only the last may
// push, no other flag than ACK, checksums right, at most 64 KiB in all. At
// least 1 when `packets` is not empty.
std::size_t coalescible_run(std::span<const std::vector<std::uint8_t>> packets);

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
  // With the card's offload header, runs that coalescible_run finds go as one write each.
  std::vector<std::expected<void, IoError>> write_packets(std::span<const std::vector<std::uint8_t>> packets) override;
  bool offload_header() const { return vnet_; }

 private:
  std::expected<void, IoError> write_run(std::span<const std::vector<std::uint8_t>> run);
  LinuxTun(std::string name, int fd) : name_(std::move(name)), buf_(65536), fd_(fd) {}
  std::string name_;
  std::vector<std::uint8_t> buf_;
  int fd_;
  std::optional<std::chrono::milliseconds> timeout_;
  bool nonblocking_ = false;
  bool vnet_ = false;  // every read and write carries the 10-byte offload header
  bool joining_ = true;
};

}  // namespace talvenor::vpn::viewer::tun
