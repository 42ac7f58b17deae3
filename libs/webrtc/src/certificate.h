// The DTLS identity of one peer connection: a fresh ECDSA P-256 key with a
// self-signed certificate, and certificate fingerprints as SDP writes them.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "talvenor/webrtc/error.h"

namespace talvenor::webrtc::detail {

class Certificate {
 public:
  static std::expected<std::shared_ptr<Certificate>, Error> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  EVP_PKEY* key() const { return key_; }
  X509* x509() const { return cert_; }
  // Upper-case hex pairs joined by colons.
  const std::string& sha256_fingerprint() const { return fingerprint_; }

 private:
  Certificate(EVP_PKEY* key, X509* cert);
  EVP_PKEY* key_;
  X509* cert_;
  std::string fingerprint_;
};

// Fingerprint of `cert` with a hash named as in SDP ("sha-256", "sha-1", ...).
std::expected<std::string, Error> fingerprint(X509* cert, std::string_view algorithm);

// Compares two fingerprints ignoring the case of the hex digits.
bool fingerprints_equal(std::string_view a, std::string_view b);

std::string openssl_error_text();

}  // namespace talvenor::webrtc::detail
