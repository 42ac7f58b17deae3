#include "vpn/dgram.h"

#include "vpn/frame.h"

#include <fmt/format.h>
#include <sodium.h>

#include <limits>

namespace talvenor::vpn::dgram {
namespace {

std::array<std::uint8_t, 12> nonce_of(const std::uint8_t* counter_bytes) {
  std::array<std::uint8_t, 12> nonce{};
  std::copy(counter_bytes, counter_bytes + 8, nonce.begin() + 4);
  return nonce;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string DgramError::to_string() const {
  switch (kind) {
    case Kind::NotDatagram: return "datagram degil";
    case Kind::TooShort: return "datagram cok kisa";
    case Kind::BodyTooLarge: return fmt::format("govde cok buyuk: {} bayt", value);
    case Kind::Replayed: return fmt::format("tekrar eden sayac: {}", value);
    case Kind::SealBroken: return "muhur acilmadi";
    case Kind::CounterExhausted: return "paket sayaci tukendi";
    case Kind::BadKeyMaterial: return "anahtar malzemesi gecersiz";
  }
  return {};
}

void ReplayWindow::shift(std::uint64_t d) {
  if (d >= kWindow) {
    bits_.fill(0);
    return;
  }
  const std::size_t words = static_cast<std::size_t>(d / 64), bits = static_cast<std::size_t>(d % 64);
  for (std::size_t i = bits_.size(); i-- > 0;) {
    std::uint64_t v = 0;
    if (i >= words) {
      v = bits_[i - words] << bits;
      if (bits && i >= words + 1) v |= bits_[i - words - 1] >> (64 - bits);
    }
    bits_[i] = v;
  }
}

bool ReplayWindow::refused(std::uint64_t c) const {
  if (c == 0) return true;
  if (c > highest_) return false;
  const auto d = highest_ - c;
  return d >= kWindow || bit(d);
}

bool ReplayWindow::missing(std::uint64_t c) const {
  return c != 0 && c <= highest_ && highest_ - c < kWindow && !bit(highest_ - c);
}

bool ReplayWindow::accept(std::uint64_t c) {
  if (c == 0) return false;
  if (c > highest_) {
    shift(c - highest_);
    highest_ = c;
    set(0);
    return true;
  }
  const auto d = highest_ - c;
  if (d >= kWindow || bit(d)) return false;
  set(d);
  return true;
}

Sealer::Sealer(std::span<const std::uint8_t, 32> key) { std::copy(key.begin(), key.end(), key_.begin()); }
Sealer::~Sealer() { sodium_memzero(key_.data(), key_.size()); }

std::expected<std::pair<std::uint64_t, std::vector<std::uint8_t>>, DgramError> Sealer::seal(
    std::span<const std::uint8_t> frame) {
  if (frame.size() > kMaxFrame) return std::unexpected(DgramError{DgramError::Kind::BodyTooLarge, frame.size()});
  const auto counter = next_.fetch_add(1);
  if (counter == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(DgramError{DgramError::Kind::CounterExhausted});
  }
  std::vector<std::uint8_t> out(kHeader + frame.size() + kTag);
  out[0] = kMarker;
  frame::write_u64(out.data() + 1, counter);
  const auto nonce = nonce_of(out.data() + 1);
  unsigned long long written = 0;
  if (!sodium_ready() ||
      crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kHeader, &written, frame.data(), frame.size(), out.data(),
                                                kHeader, nullptr, nonce.data(), key_.data()) != 0) {
    return std::unexpected(DgramError{DgramError::Kind::SealBroken});
  }
  sealed_.fetch_add(1);
  if (frame.size() > 999) sealed_large_.fetch_add(1);
  return std::pair{counter, std::move(out)};
}

Opener::Opener(std::span<const std::uint8_t, 32> key) { std::copy(key.begin(), key.end(), key_.begin()); }
Opener::~Opener() { sodium_memzero(key_.data(), key_.size()); }

std::expected<std::vector<std::uint8_t>, DgramError> Opener::open(std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram[0] != kMarker) return std::unexpected(DgramError{DgramError::Kind::NotDatagram});
  if (datagram.size() <= kHeader + kTag - 1) return std::unexpected(DgramError{DgramError::Kind::TooShort});
  const auto counter = frame::read_u64(datagram.data() + 1);
  {
    std::lock_guard lock(mutex_);
    if (window_.refused(counter)) return std::unexpected(DgramError{DgramError::Kind::Replayed, counter});
  }
  std::vector<std::uint8_t> out(datagram.size() - kHeader - kTag);
  const auto nonce = nonce_of(datagram.data() + 1);
  unsigned long long written = 0;
  if (!sodium_ready() ||
      crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, datagram.data() + kHeader,
                                                datagram.size() - kHeader, datagram.data(), kHeader, nonce.data(),
                                                key_.data()) != 0) {
    return std::unexpected(DgramError{DgramError::Kind::SealBroken});
  }
  {
    std::lock_guard lock(mutex_);
    if (!window_.accept(counter)) return std::unexpected(DgramError{DgramError::Kind::Replayed, counter});
  }
  opened_.fetch_add(1);
  if (out.size() > 999) opened_large_.fetch_add(1);
  return out;
}

std::vector<std::uint64_t> Opener::missing_in(std::uint64_t from, std::uint64_t to) const {
  std::vector<std::uint64_t> out;
  std::lock_guard lock(mutex_);
  for (std::uint64_t j = from + 1; j <= to && j != 0; ++j) {
    if (window_.missing(j)) out.push_back(j);
  }
  return out;
}

bool Opener::still_missing(std::uint64_t counter) const {
  std::lock_guard lock(mutex_);
  return window_.missing(counter);
}

std::uint64_t Opener::highest() const {
  std::lock_guard lock(mutex_);
  return window_.highest();
}

std::expected<DgramKeys, DgramError> DgramKeys::make(std::span<const std::uint8_t> material, bool client) {
  if (material.size() != 64) return std::unexpected(DgramError{DgramError::Kind::BadKeyMaterial});
  const std::span<const std::uint8_t, 32> host_to_viewer(material.data(), 32);
  const std::span<const std::uint8_t, 32> viewer_to_host(material.data() + 32, 32);
  DgramKeys keys;
  keys.sealer = std::make_unique<Sealer>(client ? viewer_to_host : host_to_viewer);
  keys.opener = std::make_unique<Opener>(client ? host_to_viewer : viewer_to_host);
  return keys;
}

}  // namespace talvenor::vpn::dgram
