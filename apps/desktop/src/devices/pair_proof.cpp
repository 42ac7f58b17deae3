/*
 * Computes and checks an HMAC-SHA256 that ties a token to one pair of session descriptions, and
 * wraps it in a small JSON text. binding_of pulls four attribute values out of the two
 * descriptions; make and verify both run them through mac_of under the token, so two ends agree
 * only when they read the same values. message and read_message deal with the JSON envelope alone:
 * a proof that read_message returns still has to go through verify.
 */
#include "devices/pair_proof.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>

namespace talvenor::devices::pair_proof {

namespace {

constexpr std::string_view kLabel = "talvenor pair proof v1";

// The value of the first "a=<name>:" line.
std::optional<std::string> attribute(std::string_view sdp, std::string_view name) {
  const std::string needle = "a=" + std::string(name) + ":";
  std::size_t at = 0;
  while ((at = sdp.find(needle, at)) != std::string_view::npos) {
    // A match counts only at the start of a line, so the same characters inside another line's
    // value are stepped over.
    if (at == 0 || sdp[at - 1] == '\n') {
      const auto start = at + needle.size();
      auto end = sdp.find_first_of("\r\n", start);
      if (end == std::string_view::npos) end = sdp.size();
      if (end > start) return std::string(sdp.substr(start, end - start));
      // The first line with the name decides: an empty value there gives none, even if a later
      // line has one.
      return std::nullopt;
    }
    at += needle.size();
  }
  return std::nullopt;
}

std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac_of(std::string_view token, const Binding& b) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  // Each part length-prefixed: no two bindings give the same input.
  auto part = [&](std::string_view text) {
    const std::uint64_t n = text.size();
    unsigned char len[8];
    // Least significant byte first on any host: the label's length of 22 is fed as hex 16 followed
    // by seven zero bytes.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    crypto_auth_hmacsha256_update(&state, len, sizeof len);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  };
  // The label and the order of the parts belong to the proof's format; changing either changes the
  // MAC, so both ends must change together.
  part(kLabel);
  part(b.host_ufrag);
  part(b.host_pwd);
  part(b.host_fingerprint);
  part(b.viewer_fingerprint);
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  return out;
}

}  // namespace

std::optional<Binding> binding_of(std::string_view host_sdp, std::string_view viewer_sdp) {
  auto ufrag = attribute(host_sdp, "ice-ufrag");
  auto pwd = attribute(host_sdp, "ice-pwd");
  auto host_fp = attribute(host_sdp, "fingerprint");
  auto viewer_fp = attribute(viewer_sdp, "fingerprint");
  if (!ufrag || !pwd || !host_fp || !viewer_fp) return std::nullopt;
  return Binding{std::move(*ufrag), std::move(*pwd), std::move(*host_fp), std::move(*viewer_fp)};
}

std::string make(std::string_view token, const Binding& binding) {
  const auto mac = mac_of(token, binding);
  // sodium_bin2hex also writes a terminating zero: 32 bytes need 65 characters, and pop_back
  // leaves the 64 digits.
  std::string hex(mac.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), mac.data(), mac.size());
  hex.pop_back();
  return hex;
}

bool verify(std::string_view token, const Binding& binding, std::string_view proof) {
  if (token.empty()) return false;
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> got{};
  std::size_t len = 0;
  // The decoded length is checked too, so a proof with a non-hex character is refused instead of
  // being compared half filled.
  if (proof.size() != got.size() * 2 ||
      sodium_hex2bin(got.data(), got.size(), proof.data(), proof.size(), nullptr, &len, nullptr) != 0 ||
      len != got.size()) {
    return false;
  }
  const auto expected = mac_of(token, binding);
  return sodium_memcmp(got.data(), expected.data(), got.size()) == 0;
}

std::string message(std::string_view proof) {
  return nlohmann::json{{"type", "pairProof"}, {"proof", std::string(proof)}}.dump();
}

std::optional<std::string> read_message(std::string_view text) {
  // A proof is short: anything long is no proof and is not parsed here.
  if (text.size() > 256) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends at the next test.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto type = j.find("type");
  auto proof = j.find("proof");
  if (type == j.end() || *type != "pairProof" || proof == j.end() || !proof->is_string()) return std::nullopt;
  return proof->get<std::string>();
}

}  // namespace talvenor::devices::pair_proof
