// QR codes for the pages: the symbol's module matrix (no quiet zone), which
// the pages draw themselves, and the pairing code's payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::commands::qr {

struct Matrix {
  std::uint32_t size = 0;     // modules per side: 21 for version 1, up to 177
  std::vector<bool> modules;  // row by row, top first; true is dark
};

// Error correction M in the smallest version that holds `bytes`; none when
// they do not fit version 40.
std::optional<Matrix> encode(std::string_view bytes);

// {"modules": [...], "size": n}
nlohmann::ordered_json to_json(const Matrix& m);

struct PairingPayload {
  std::string device_id;
  std::string ip;  // "0.0.0.0" without an address
  std::string name;
  std::string os;
  std::string pin;
  std::uint16_t port = 0;
  std::optional<std::string> talvenor_id;
};

// Compact JSON with the keys in byte order; talvenorId only when known.
std::string pairing_text(const PairingPayload& p);

}  // namespace talvenor::commands::qr
