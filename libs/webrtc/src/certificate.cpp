/*
 * Makes an EC key with an X.509 certificate signed by it, and renders and compares certificate
 * digests. generate() hands key and certificate to a Certificate as soon as both exist, fills in
 * the fields, signs, and stores the SHA-256 fingerprint last. OpenSSL failures come back as Error
 * values whose text is taken from the library's per-thread error queue.
 */
#include "certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

namespace talvenor::webrtc::detail {

namespace {

constexpr long kValidDays = 30;

// Matches without regard to case, so "SHA-256" and "sha-256" pick the same digest. Null for any
// other name, which fingerprint() turns into invalid_sdp.
const EVP_MD* digest_for(std::string_view algorithm) {
  std::string name(algorithm);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// ERR_get_error() removes the entry it returns, oldest first, so the loop leaves the queue empty
// and a later failure does not report these errors again.
std::string openssl_error_text() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

// Takes over the caller's reference to both objects without adding one; the destructor releases
// them.
Certificate::Certificate(EVP_PKEY* key, X509* cert) : key_(key), cert_(cert) {}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::expected<std::shared_ptr<Certificate>, Error> Certificate::generate() {
  auto fail = [](std::string_view what) {
    return std::unexpected(Error{ErrorCode::crypto, fmt::format("{}: {}", what, openssl_error_text())});
  };
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail("EC key generation");
  X509* cert = X509_new();
  if (!cert) {
    EVP_PKEY_free(key);
    return fail("X509_new");
  }
  // From here the shared_ptr frees key and certificate on every early return; before it, the key
  // has to be freed by hand. The constructor is private, which rules out std::make_shared.
  auto result = std::shared_ptr<Certificate>(new Certificate(key, cert));

  std::uint8_t serial_bytes[8];
  std::uint8_t name_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1 || RAND_bytes(name_bytes, sizeof name_bytes) != 1) {
    return fail("RAND_bytes");
  }
  serial_bytes[0] &= 0x7f;  // a positive serial
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  // Writes into the serial number the certificate already owns, so only the BIGNUM is left to
  // free; BN_free() accepts null.
  bool ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  std::string common_name;
  for (auto b : name_bytes) common_name += fmt::format("{:02x}", b);
  X509_NAME* name = X509_get_subject_name(cert);
  // The version field counts from zero, so 2 means X.509 v3. The chain stops at the first failure,
  // and signing has to stay last because the signature covers the fields set before it. Subject
  // and issuer get the same name, as a self-signed certificate requires.
  ok = ok && X509_set_version(cert, 2) &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) &&
       X509_set_issuer_name(cert, name) &&
       // Back-dated a day so that a peer with a slow clock accepts it.
       X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600) &&
       X509_gmtime_adj(X509_getm_notAfter(cert), kValidDays * 24 * 3600) &&
       X509_set_pubkey(cert, key) && X509_sign(cert, key, EVP_sha256()) > 0;
  if (!ok) return fail("self-signed certificate");
  result->fingerprint_ = fingerprint(cert, "sha-256").value_or("");
  return result;
}

std::expected<std::string, Error> fingerprint(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = digest_for(algorithm);
  if (!md) {
    return std::unexpected(
        Error{ErrorCode::invalid_sdp, fmt::format("unsupported fingerprint hash \"{}\"", algorithm)});
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!X509_digest(cert, md, digest, &length)) {
    return std::unexpected(Error{ErrorCode::crypto, openssl_error_text()});
  }
  std::string out;
  // Two digits and a colon per byte: a 32-byte SHA-256 digest needs 95 characters of the 96
  // reserved, as the first pair has no colon before it.
  out.reserve(length * 3);
  for (unsigned i = 0; i < length; ++i) {
    if (i) out.push_back(':');
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

bool fingerprints_equal(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::toupper(x) == std::toupper(y);
         });
}

}  // namespace talvenor::webrtc::detail
