// SRTP and SRTCP (libsrtp2) keyed from the DTLS-SRTP exporter (RFC 5764).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "talvenor/webrtc/error.h"

struct srtp_ctx_t_;

namespace talvenor::webrtc::detail {

enum class SrtpProfile { aes128_cm_sha1_80, aead_aes_128_gcm };

// Profile from OpenSSL's name ("SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM").
std::expected<SrtpProfile, Error> srtp_profile_from_name(std::string_view name);
// Bytes of exporter output the profile needs: two keys and two salts.
std::size_t srtp_keying_material_length(SrtpProfile profile);

class SrtpTransport {
 public:
  // `material` is the exporter output laid out client key, server key,
  // client salt, server salt; `is_client` is this side's DTLS role.
  static std::expected<std::unique_ptr<SrtpTransport>, Error> create(SrtpProfile profile,
                                                                    std::span<const std::uint8_t> material,
                                                                    bool is_client);
  ~SrtpTransport();
  SrtpTransport(const SrtpTransport&) = delete;
  SrtpTransport& operator=(const SrtpTransport&) = delete;

  // Each returns a new buffer; the input is never changed. Thread-safe.
  std::expected<std::vector<std::uint8_t>, Error> protect_rtp(std::span<const std::uint8_t> packet);
  std::expected<std::vector<std::uint8_t>, Error> protect_rtcp(std::span<const std::uint8_t> packet);
  std::expected<std::vector<std::uint8_t>, Error> unprotect_rtp(std::span<const std::uint8_t> packet);
  std::expected<std::vector<std::uint8_t>, Error> unprotect_rtcp(std::span<const std::uint8_t> packet);

  SrtpProfile profile() const { return profile_; }

 private:
  SrtpTransport(SrtpProfile profile) : profile_(profile) {}
  SrtpProfile profile_;
  std::mutex mu_;  // libsrtp sessions are not thread-safe
  srtp_ctx_t_* outbound_ = nullptr;
  srtp_ctx_t_* inbound_ = nullptr;
};

// RTCP packet types sit where an RTP marker+payload type would (RFC 5761).
inline bool is_rtcp(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= 2 && datagram[1] >= 192 && datagram[1] <= 223;
}

}  // namespace talvenor::webrtc::detail
