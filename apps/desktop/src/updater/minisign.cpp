#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace talvenor::updater {
namespace {

std::expected<std::vector<std::uint8_t>, std::string> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(std::string("base64"));
  }
  out.resize(len);
  return out;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(trim_line(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (!ensure_sodium()) return std::unexpected(std::string("libsodium unavailable"));
  std::string_view key_line = trim_line(text);
  std::string file;
  if (key_line.size() != 56) {
    // The whole file, base64-encoded: its last non-empty line is the key.
    auto decoded = from_base64(key_line);
    if (!decoded) return std::unexpected(std::string("public key: not base64"));
    file.assign(decoded->begin(), decoded->end());
    auto lines = lines_of(file);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
      return std::unexpected(std::string("public key: not a key file"));
    }
    key_line = lines[1];
  }
  auto raw = from_base64(key_line);
  if (!raw || raw->size() != 42) return std::unexpected(std::string("public key: bad key line"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(std::string("public key: unknown algorithm"));
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  if (!ensure_sodium()) return std::unexpected(std::string("libsodium unavailable"));
  auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("signature: not a signature file"));
  }
  auto raw = from_base64(lines[1]);
  if (!raw || raw->size() != 74) return std::unexpected(std::string("signature: bad signature line"));
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return std::unexpected(std::string("signature: unknown algorithm"));
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = from_base64(lines[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("signature: bad global signature"));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

std::expected<std::string, std::string> verify_file(const PublicKey& key, const Signature& sig,
                                                    const std::filesystem::path& path) {
  if (!ensure_sodium()) return std::unexpected(std::string("libsodium unavailable"));
  if (key.key_id != sig.key_id) return std::unexpected(std::string("signature: made with another key"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("signature: cannot read " + path.string());
  std::vector<char> chunk(1 << 16);
  bool ok = false;
  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                                static_cast<unsigned long long>(in.gcount()));
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    ok = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data()) == 0;
  } else {
    std::vector<unsigned char> whole;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      whole.insert(whole.end(), chunk.begin(), chunk.begin() + in.gcount());
    }
    ok = crypto_sign_verify_detached(sig.signature.data(), whole.data(), whole.size(), key.key.data()) == 0;
  }
  if (!ok) return std::unexpected(std::string("signature: does not match the package"));
  // The trusted comment is signed together with the signature itself.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("signature: trusted comment altered"));
  }
  return sig.trusted_comment;
}

}  // namespace talvenor::updater
