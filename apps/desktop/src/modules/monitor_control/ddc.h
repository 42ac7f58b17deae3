// DDC/CI with an external display: Get and Set VCP Feature over its I2C
// channel (chip address 0x37, host address 0x51), for brightness (0x10),
// speaker volume (0x62) and speaker mute (0x8D).
//
// No link stays open between operations, and nothing here locks: callers
// hold the bus lock of the poller. Every transaction blocks its thread for
// its pauses.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/displays.h"

namespace talvenor::modules::monitor_control::ddc {

inline constexpr std::uint8_t kBrightness = 0x10;
inline constexpr std::uint8_t kVolume = 0x62;
inline constexpr std::uint8_t kMute = 0x8D;
inline constexpr std::uint8_t kChipAddress = 0x37;
inline constexpr std::uint8_t kHostAddress = 0x51;
inline constexpr std::size_t kReplyLength = 11;

// (current, maximum)
using Pair = std::pair<std::uint16_t, std::uint16_t>;

class Link {
 public:
  virtual ~Link() = default;
  virtual std::expected<Pair, std::string> read(std::uint8_t code) = 0;
  virtual std::expected<void, std::string> write(std::uint8_t code, std::uint16_t value) = 0;
};

using Pause = std::function<void(std::chrono::milliseconds)>;
// std::this_thread::sleep_for.
Pause real_pause();

// The bytes sent after the host address.
std::array<std::uint8_t, 4> get_request(std::uint8_t code);
std::array<std::uint8_t, 6> set_request(std::uint8_t code, std::uint16_t value);

std::expected<Pair, std::string> parse_reply(std::uint8_t code, std::span<const std::uint8_t> reply);
// Up to three reads, 50 ms apart; the last attempt's error after three failures.
std::expected<Pair, std::string> read_retry(Link& link, std::uint8_t code, const Pause& pause = real_pause());

// The raw I2C transfers of a link: one write of bytes, one read of a length.
class Transport {
 public:
  virtual ~Transport() = default;
  // The status of the transfer: 0 on success.
  virtual std::uint32_t write(std::span<const std::uint8_t> bytes) = 0;
  virtual std::uint32_t read(std::span<std::uint8_t> into) = 0;
};

// Get and Set VCP Feature with their pauses over a transport: each request
// is written twice, 10 ms before each write, and a reply is read 50 ms
// after the second.
class TransportLink final : public Link {
 public:
  TransportLink(std::unique_ptr<Transport> transport, Pause pause = real_pause())
      : transport_(std::move(transport)), pause_(std::move(pause)) {}
  std::expected<Pair, std::string> read(std::uint8_t code) override;
  std::expected<void, std::string> write(std::uint8_t code, std::uint16_t value) override;

 private:
  std::unique_ptr<Transport> transport_;
  Pause pause_;
};

// /dev/i2c-N through i2c-dev, addressed to the display (I2C_SLAVE 0x37);
// the host address goes out as the first byte of every write.
std::unique_ptr<Transport> open_i2c(const std::filesystem::path& device);

// The identity EDID gives a display: manufacturer, product and serial.
struct EdidIdentity {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint32_t serial = 0;
  bool operator==(const EdidIdentity&) const = default;
};
std::optional<EdidIdentity> edid_identity(std::span<const std::uint8_t> edid);

// The I2C device of the DRM connector whose EDID has `identity`: the first,
// in name order, of the connectors under `drm_root` with an "edid" that
// matches and a "ddc" link naming an i2c adapter; its node under `dev_root`.
std::optional<std::filesystem::path> find_bus(const EdidIdentity& identity,
                                              const std::filesystem::path& drm_root = "/sys/class/drm",
                                              const std::filesystem::path& dev_root = "/dev");

// The link of a display found by its EDID, or none (a display id that does
// not read as a number touches nothing).
std::unique_ptr<Link> open(const platform::Display& display, platform::DisplaySource& source,
                           const std::filesystem::path& drm_root = "/sys/class/drm",
                           const std::filesystem::path& dev_root = "/dev");

}  // namespace talvenor::modules::monitor_control::ddc
