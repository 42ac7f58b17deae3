/*
 * Speaks DDC/CI over a Linux i2c-dev device and finds the device that belongs to a display.
 * Opening goes from display id to the output's EDID, from there to the DRM connector with the same
 * identity, and through its "ddc" link to the adapter node. The link then frames requests, adds
 * checksums and keeps the pauses, while the transport moves raw bytes. Failures come back as
 * values: a null pointer or empty optional while searching and opening, an error text during a
 * transaction.
 */
#include "modules/monitor_control/ddc.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace talvenor::modules::monitor_control::ddc {
namespace {

using namespace std::chrono_literals;

// The XOR of the two addresses as they go out on the wire (0x6E, 0x51).
constexpr std::uint8_t kAddressXor = (kChipAddress << 1) ^ kHostAddress;

std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0},
                         [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a ^ b); });
}

// Owns the descriptor and closes it when destroyed. System errors are returned as errno values,
// and a transfer shorter than asked for is reported as EIO, so 0 means that every byte was moved.
class I2cTransport final : public Transport {
 public:
  explicit I2cTransport(int fd) : fd_(fd) {}
  ~I2cTransport() override { ::close(fd_); }

  std::uint32_t write(std::span<const std::uint8_t> bytes) override {
    std::vector<std::uint8_t> frame;
    frame.reserve(bytes.size() + 1);
    // Requests are built without the host address, although their checksum covers it, so it has to
    // be put in front here.
    frame.push_back(kHostAddress);
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    const auto n = ::write(fd_, frame.data(), frame.size());
    if (n < 0) return static_cast<std::uint32_t>(errno);
    return static_cast<std::size_t>(n) == frame.size() ? 0 : static_cast<std::uint32_t>(EIO);
  }

  std::uint32_t read(std::span<std::uint8_t> into) override {
    const auto n = ::read(fd_, into.data(), into.size());
    if (n < 0) return static_cast<std::uint32_t>(errno);
    return static_cast<std::size_t>(n) == into.size() ? 0 : static_cast<std::uint32_t>(EIO);
  }

 private:
  int fd_;
};

// Nullopt means the file could not be opened. A read error only ends the loop and returns what was
// gathered, so callers must check the length, as edid_identity does.
std::optional<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buf[512];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    // Bounds the memory used if the file turns out to be unexpectedly long.
    if (out.size() > 32768) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

Pause real_pause() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// The checksum also covers the two address bytes, which are not in the array. For brightness, 0x82
// ^ 0x01 ^ 0x10 is 0x93, and with the address part 0x3F the last byte becomes 0xAC.
std::array<std::uint8_t, 4> get_request(std::uint8_t code) {
  std::array<std::uint8_t, 4> out{0x82, 0x01, code, 0};
  out[3] = static_cast<std::uint8_t>(kAddressXor ^ xor_of(std::span(out).first(3)));
  return out;
}

// The value goes out high byte first. Brightness 50 gives 84 03 10 00 32 and the checksum 0x9A.
std::array<std::uint8_t, 6> set_request(std::uint8_t code, std::uint16_t value) {
  std::array<std::uint8_t, 6> out{0x84, 0x03, code, static_cast<std::uint8_t>(value >> 8),
                                  static_cast<std::uint8_t>(value & 0xFF), 0};
  out[5] = static_cast<std::uint8_t>(kAddressXor ^ xor_of(std::span(out).first(5)));
  return out;
}

std::expected<Pair, std::string> parse_reply(std::uint8_t code, std::span<const std::uint8_t> r) {
  if (r.size() != kReplyLength) return std::unexpected(std::string("bos cevap"));
  // Tested before the checksum, which zeros would fail too, so that a silent display is reported
  // as an empty reply and not as a damaged one.
  if (std::ranges::all_of(r, [](std::uint8_t b) { return b == 0; })) return std::unexpected(std::string("bos cevap"));
  // The reply's checksum is computed with 0x50 in place of the host address, so XOR over all
  // bytes, checksum included, must leave exactly 0x50.
  if (xor_of(r) != 0x50) return std::unexpected(std::string("saglama tutmadi"));
  // The reply must be a VCP feature reply and repeat the requested code; otherwise a late answer
  // to another request could be taken for this one.
  if (r[2] != 0x02 || r[4] != code) {
    return std::unexpected(fmt::format("beklenmeyen cevap: [{:02x}]", fmt::join(r, ", ")));
  }
  // Both numbers are high byte first, and the maximum precedes the current value. Bytes 6 to 9 of
  // 00 64 00 32 give the pair (50, 100).
  const auto current = static_cast<std::uint16_t>(r[8] << 8 | r[9]);
  const auto maximum = static_cast<std::uint16_t>(r[6] << 8 | r[7]);
  return Pair{current, maximum};
}

// The pause falls between attempts, not after the last. Over a TransportLink one read pauses for
// 70 ms, so three failures take at least 310 ms, during which the caller keeps the bus lock.
std::expected<Pair, std::string> read_retry(Link& link, std::uint8_t code, const Pause& pause) {
  std::expected<Pair, std::string> last = std::unexpected(std::string());
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) pause(50ms);
    last = link.read(code);
    if (last) return last;
  }
  return last;
}

std::expected<Pair, std::string> TransportLink::read(std::uint8_t code) {
  const auto request = get_request(code);
  for (int i = 0; i < 2; ++i) {
    pause_(10ms);
    if (const auto s = transport_->write(request); s != 0) {
      return std::unexpected(fmt::format("ddc istegi yazilamadi (0x{:x})", s));
    }
  }
  // Gives the display time to prepare its answer; a read that comes too early may return no usable
  // reply.
  pause_(50ms);
  std::array<std::uint8_t, kReplyLength> reply{};
  if (const auto s = transport_->read(reply); s != 0) {
    return std::unexpected(fmt::format("ddc cevabi okunamadi (0x{:x})", s));
  }
  return parse_reply(code, reply);
}

// Success means that both transfers were accepted, not that the display applied the value. Sending
// twice does no harm because the value is absolute, not a step.
std::expected<void, std::string> TransportLink::write(std::uint8_t code, std::uint16_t value) {
  const auto request = set_request(code, value);
  for (int i = 0; i < 2; ++i) {
    pause_(10ms);
    if (const auto s = transport_->write(request); s != 0) {
      return std::unexpected(fmt::format("ddc yazilamadi (0x{:x})", s));
    }
  }
  return {};
}

std::unique_ptr<Transport> open_i2c(const std::filesystem::path& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Selects the chip address for all later reads and writes on this descriptor. On failure the
  // descriptor must be closed here, since no transport owns it yet.
  if (::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(kChipAddress)) < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<I2cTransport>(fd);
}

std::optional<EdidIdentity> edid_identity(std::span<const std::uint8_t> e) {
  static constexpr std::array<std::uint8_t, 8> header{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // The length test comes first and keeps the header comparison and the indexes up to 15 in
  // bounds. An empty EDID file is refused here as well.
  if (e.size() < 128 || !std::equal(header.begin(), header.end(), e.begin())) return std::nullopt;
  EdidIdentity id;
  // The vendor is stored high byte first, product and serial low byte first: product bytes 34 12
  // give 0x1234. The serial bytes are widened before shifting, so the top byte does not run into
  // the sign bit of an int.
  id.vendor = static_cast<std::uint16_t>(e[8] << 8 | e[9]);
  id.product = static_cast<std::uint16_t>(e[10] | e[11] << 8);
  id.serial = static_cast<std::uint32_t>(e[12]) | static_cast<std::uint32_t>(e[13]) << 8 |
              static_cast<std::uint32_t>(e[14]) << 16 | static_cast<std::uint32_t>(e[15]) << 24;
  return id;
}

std::optional<std::filesystem::path> find_bus(const EdidIdentity& identity, const std::filesystem::path& drm_root,
                                              const std::filesystem::path& dev_root) {
  std::error_code ec;
  std::vector<std::filesystem::path> connectors;
  // With the error code overload a missing directory gives no connectors and ends in nullopt
  // instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(drm_root, ec)) connectors.push_back(e.path());
  // Directory order is unspecified; sorting makes the choice repeatable when several connectors
  // match.
  std::ranges::sort(connectors);
  for (const auto& c : connectors) {
    const auto edid = read_bytes(c / "edid");
    if (!edid) continue;
    const auto id = edid_identity(*edid);
    if (!id || *id != identity) continue;
    const auto target = std::filesystem::read_symlink(c / "ddc", ec);
    if (ec) continue;
    // Only the last part of the link target is used: "../../i2c-5" gives "i2c-5" and then
    // "/dev/i2c-5".
    const std::string bus = target.filename().string();
    // The size test refuses a bare "i2c-", which all_of would accept because it is true for an
    // empty range.
    if (!bus.starts_with("i2c-") || bus.size() == 4 ||
        !std::all_of(bus.begin() + 4, bus.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      continue;
    }
    return dev_root / bus;
  }
  return std::nullopt;
}

std::unique_ptr<Link> open(const platform::Display& display, platform::DisplaySource& source,
                           const std::filesystem::path& drm_root, const std::filesystem::path& dev_root) {
  const auto number = platform::parse_display_id(display.id);
  if (!number) return nullptr;
  std::optional<EdidIdentity> identity;
  for (const auto& o : source.outputs()) {
    // An output whose EDID is too short or has a wrong header leaves the identity empty, and no
    // device is opened.
    if (o.id == *number) identity = edid_identity(o.edid);
  }
  if (!identity) return nullptr;
  const auto bus = find_bus(*identity, drm_root, dev_root);
  if (!bus) return nullptr;
  auto transport = open_i2c(*bus);
  if (!transport) return nullptr;
  return std::make_unique<TransportLink>(std::move(transport));
}

}  // namespace talvenor::modules::monitor_control::ddc
