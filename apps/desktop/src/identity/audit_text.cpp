#include "identity/audit_internal.h"
#include "base/hex.h"

#include <sodium.h>

#include <span>

namespace talvenor::identity::audit::detail {
namespace {

// Opens every canonical text: marks it as this log's.
constexpr char kTag[4] = {'T', 'V', 'A', 'L'};

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

std::string tamper_text(const TamperEvent& e) {
  std::string out(kTag, 4);
  out.push_back('R');
  put_u64(out, e.t);
  out.push_back(static_cast<char>(e.what));
  put_u64(out, e.found_seq);
  put_u64(out, e.expected_seq);
  return out;
}

}  // namespace

std::string hex(const unsigned char* bytes, std::size_t n) { return base::hex_encode(std::span<const std::uint8_t>(bytes, n)); }

std::optional<std::string> unhex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  return base::hex_decode(text);
}

std::string header_text(std::string_view kid, std::optional<std::uint64_t> kca, std::uint64_t version,
                        std::uint64_t seq) {
  std::string out(kTag, 4);
  out.push_back('H');
  put_text(out, kid);
  put_u64(out, kca.value_or(0));
  if (version >= 2) {
    out.push_back('V');
    put_u64(out, version);
  }
  if (version >= 3) {
    out.push_back('S');
    put_u64(out, seq);
  }
  return out;
}

std::string login_text(std::string_view id, bool first, const LoginEntry& e) {
  std::string out(kTag, 4);
  out.push_back('1');
  out.push_back(first ? '\0' : '\1');
  put_text(out, id);
  put_u64(out, e.t);
  out.push_back(static_cast<char>(e.x));
  out.push_back(static_cast<char>(e.a));
  if (e.k) out.push_back(static_cast<char>(*e.k));
  return out;
}

std::string fm_text(std::string_view id, const FmEntry& e) {
  std::string out(kTag, 4);
  out.push_back('1');
  out.push_back('\2');
  put_text(out, id);
  put_u64(out, e.t);
  out.push_back(static_cast<char>(e.o));
  put_text(out, e.p);
  out.push_back(static_cast<char>(e.r));
  return out;
}

std::string list_text(std::string_view id, const DeviceAudit& d) {
  std::string out(kTag, 4);
  out.push_back('L');
  put_text(out, id);
  out.push_back(d.first ? '\1' : '\0');
  if (d.first) put_text(out, login_text(id, true, *d.first));
  put_u32(out, static_cast<std::uint32_t>(d.l.size()));
  for (const auto& e : d.l) put_text(out, login_text(id, false, e));
  put_u32(out, static_cast<std::uint32_t>(d.f.size()));
  for (const auto& e : d.f) put_text(out, fm_text(id, e));
  return out;
}

std::string clear_text(const ClearEvent& e) {
  std::string out(kTag, 4);
  out.push_back('C');
  put_u64(out, e.t);
  out.push_back(static_cast<char>(e.what));
  put_text(out, e.uuid);
  return out;
}

std::string file_text(const std::map<std::string, std::string>& list_tags, const std::vector<ClearEvent>& clears,
                      const std::vector<TamperEvent>& tampers) {
  std::string out(kTag, 4);
  out.push_back('D');
  put_u32(out, static_cast<std::uint32_t>(list_tags.size()));
  for (const auto& [id, tag] : list_tags) {
    put_text(out, id);
    put_text(out, tag);
  }
  put_u32(out, static_cast<std::uint32_t>(clears.size()));
  for (const auto& e : clears) put_text(out, clear_text(e));
  if (!tampers.empty()) {
    put_u32(out, static_cast<std::uint32_t>(tampers.size()));
    for (const auto& e : tampers) put_text(out, tamper_text(e));
  }
  return out;
}

std::string mac16(const std::string& key, std::string_view text) {
  unsigned char digest[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_auth_hmacsha256_final(&st, digest);
  return hex(digest, 8);
}

bool same_tag(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string key_id(const std::string& key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return hex(digest, 4);
}

}  // namespace talvenor::identity::audit::detail
