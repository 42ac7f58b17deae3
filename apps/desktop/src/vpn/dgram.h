// Sealed datagrams: one tunnel frame under ChaCha20-Poly1305, numbered by a
// per-direction counter that is also the nonce, checked against a
// 2048-counter replay window.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::vpn::dgram {

inline constexpr std::uint8_t kMarker = 0x56;
inline constexpr std::size_t kHeader = 9, kTag = 16, kMaxFrame = 1375, kWindow = 2048;
inline constexpr std::string_view kExporterLabel = "talvenor vpn datagram v1";

struct DgramError {
  enum class Kind : std::uint8_t {
    NotDatagram, TooShort, BodyTooLarge, Replayed, SealBroken, CounterExhausted, BadKeyMaterial
  };
  Kind kind = Kind::NotDatagram;
  std::uint64_t value = 0;
  std::string to_string() const;
  bool operator==(const DgramError&) const = default;
};

class ReplayWindow {
 public:
  bool accept(std::uint64_t counter);
  // Would accept() refuse it? Leaves the window as it is.
  bool refused(std::uint64_t counter) const;
  bool missing(std::uint64_t counter) const;
  std::uint64_t highest() const { return highest_; }

 private:
  bool bit(std::uint64_t d) const { return (bits_[d / 64] >> (d % 64)) & 1U; }
  void set(std::uint64_t d) { bits_[d / 64] |= std::uint64_t{1} << (d % 64); }
  void shift(std::uint64_t d);
  std::uint64_t highest_ = 0;
  std::array<std::uint64_t, kWindow / 64> bits_{};
};

class Sealer {
 public:
  explicit Sealer(std::span<const std::uint8_t, 32> key);
  ~Sealer();
  // (counter used, datagram)
  std::expected<std::pair<std::uint64_t, std::vector<std::uint8_t>>, DgramError> seal(std::span<const std::uint8_t> frame);
  std::uint64_t sealed() const { return sealed_.load(); }
  std::uint64_t sealed_large() const { return sealed_large_.load(); }
  // Tests: start numbering elsewhere.
  void set_next_counter(std::uint64_t next) { next_.store(next); }

 private:
  std::array<std::uint8_t, 32> key_;
  std::atomic<std::uint64_t> next_{1};
  std::atomic<std::uint64_t> sealed_{0}, sealed_large_{0};
};

class Opener {
 public:
  explicit Opener(std::span<const std::uint8_t, 32> key);
  ~Opener();
  std::expected<std::vector<std::uint8_t>, DgramError> open(std::span<const std::uint8_t> datagram);
  // Counters in (from, to] the window still shows as not received, ascending.
  std::vector<std::uint64_t> missing_in(std::uint64_t from, std::uint64_t to) const;
  bool still_missing(std::uint64_t counter) const;
  std::uint64_t opened() const { return opened_.load(); }
  std::uint64_t opened_large() const { return opened_large_.load(); }
  std::uint64_t highest() const;

 private:
  std::array<std::uint8_t, 32> key_;
  mutable std::mutex mutex_;
  ReplayWindow window_;
  std::atomic<std::uint64_t> opened_{0}, opened_large_{0};
};

struct DgramKeys {
  std::unique_ptr<Sealer> sealer;
  std::unique_ptr<Opener> opener;
  // Bytes 0..31 carry host to viewer, 32..63 viewer to host; `client` is the viewing side.
  static std::expected<DgramKeys, DgramError> make(std::span<const std::uint8_t> material, bool client);
};

}  // namespace talvenor::vpn::dgram
