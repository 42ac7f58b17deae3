/*
 * Encrypts and decrypts RTP and RTCP packets with two libsrtp sessions, one per direction, keyed
 * from a single block of DTLS exporter output. create() checks the block's length, cuts it into
 * the local and the remote key, and builds both sessions. The four packet methods differ only in
 * session, libsrtp function, spare room and minimum size, and all go through run(), which works on
 * a copy under the transport's mutex.
 */
#include "srtp_transport.h"

#include <srtp2/srtp.h>

#include <cstring>

#include <fmt/format.h>

#include "talvenor/log/log.h"

namespace talvenor::webrtc::detail {
namespace {

TLOG_TARGET(talvenor::log::kSrtpTarget);

constexpr std::size_t kKeyLength = 16;

// GCM takes a 12-byte salt, counter mode a 14-byte one. Both the expected length of the material
// and the offsets in create() follow from this.
std::size_t salt_length(SrtpProfile profile) {
  return profile == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
}

// libsrtp is initialised once per process. The status is kept beside the flag, so a failure is
// reported by every later create() too.
std::once_flag g_init_once;
srtp_err_status_t g_init_status = srtp_err_status_ok;

Error srtp_error(std::string_view what, srtp_err_status_t status) {
  return Error{ErrorCode::crypto, fmt::format("{} failed (libsrtp status {})", what, static_cast<int>(status))};
}

// Sets the cipher and tag only; create() fills in the key, SSRC type and window. The libsrtp
// defaults used for counter mode are AES-128 with an 80-bit HMAC-SHA1 tag, for RTP and RTCP alike.
void set_policy(srtp_policy_t& policy, SrtpProfile profile) {
  if (profile == SrtpProfile::aead_aes_128_gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  }
}

}  // namespace

// An unknown name is an error, not a fallback: both ends must use the profile that DTLS
// negotiated.
std::expected<SrtpProfile, Error> srtp_profile_from_name(std::string_view name) {
  if (name == "SRTP_AES128_CM_SHA1_80") return SrtpProfile::aes128_cm_sha1_80;
  if (name == "SRTP_AEAD_AES_128_GCM") return SrtpProfile::aead_aes_128_gcm;
  return std::unexpected(Error{ErrorCode::crypto, fmt::format("unsupported SRTP profile {}", name)});
}

std::size_t srtp_keying_material_length(SrtpProfile profile) {
  // Counter mode needs 2 * (16 + 14) = 60 bytes, GCM 2 * (16 + 12) = 56.
  return 2 * (kKeyLength + salt_length(profile));
}

std::expected<std::unique_ptr<SrtpTransport>, Error> SrtpTransport::create(
    SrtpProfile profile, std::span<const std::uint8_t> material, bool is_client) {
  std::call_once(g_init_once, [] { g_init_status = srtp_init(); });
  if (g_init_status != srtp_err_status_ok) return std::unexpected(srtp_error("srtp_init", g_init_status));
  const std::size_t salt = salt_length(profile);
  // Must come before key_of, which copies from fixed offsets without checking them.
  if (material.size() != srtp_keying_material_length(profile)) {
    return std::unexpected(Error{ErrorCode::invalid_argument,
                                 fmt::format("SRTP keying material of {} bytes, want {}", material.size(),
                                             srtp_keying_material_length(profile))});
  }
  // Key and salt of each role, concatenated as libsrtp wants them.
  auto key_of = [&](bool client) {
    std::vector<std::uint8_t> key(kKeyLength + salt);
    // In counter mode the client's key is bytes 0-15 and its salt 32-45; the server's key is bytes
    // 16-31 and its salt 46-59.
    std::memcpy(key.data(), material.data() + (client ? 0 : kKeyLength), kKeyLength);
    std::memcpy(key.data() + kKeyLength, material.data() + 2 * kKeyLength + (client ? 0 : salt), salt);
    return key;
  };
  // Each side sends with the key of its own DTLS role and receives with the other's. Swapped,
  // every packet would fail authentication at the peer.
  std::vector<std::uint8_t> local_key = key_of(is_client);
  std::vector<std::uint8_t> remote_key = key_of(!is_client);

  // Owns the sessions from the start, so if the inbound one cannot be made, the destructor frees
  // the outbound one.
  std::unique_ptr<SrtpTransport> transport(new SrtpTransport(profile));
  auto make = [&](srtp_ctx_t_** ctx, std::vector<std::uint8_t>& key, srtp_ssrc_type_t type)
      -> std::expected<void, Error> {
    srtp_policy_t policy;
    // The policy is a plain C struct; fields not set below must be zero, not stack garbage.
    std::memset(&policy, 0, sizeof policy);
    set_policy(policy, profile);
    // A wildcard type lets one session serve every SSRC of its direction, so streams need not be
    // announced.
    policy.ssrc.type = type;
    policy.key = key.data();
    // Large enough for late packets and NACK resends of a high-rate video stream.
    policy.window_size = 1024;
    // The NACK responder sends a packet again with its original sequence number.
    policy.allow_repeat_tx = 1;
    policy.next = nullptr;
    srtp_err_status_t status = srtp_create(ctx, &policy);
    if (status != srtp_err_status_ok) return std::unexpected(srtp_error("srtp_create", status));
    return {};
  };
  if (auto r = make(&transport->outbound_, local_key, ssrc_any_outbound); !r) return std::unexpected(r.error());
  if (auto r = make(&transport->inbound_, remote_key, ssrc_any_inbound); !r) return std::unexpected(r.error());
  LOG_DEBUG("[SRTP] keyed as DTLS {} with {}", is_client ? "client" : "server",
            profile == SrtpProfile::aead_aes_128_gcm ? "AEAD_AES_128_GCM" : "AES128_CM_SHA1_80");
  return transport;
}

SrtpTransport::~SrtpTransport() {
  // Null when create() failed before this session was made.
  if (outbound_) srtp_dealloc(outbound_);
  if (inbound_) srtp_dealloc(inbound_);
}

namespace {

using Protect = srtp_err_status_t (*)(srtp_t, void*, int*);

std::expected<std::vector<std::uint8_t>, Error> run(std::mutex& mu, srtp_t ctx, Protect fn,
                                                    std::span<const std::uint8_t> packet, std::size_t room,
                                                    std::size_t min_size, std::string_view what) {
  if (packet.size() < min_size) {
    return std::unexpected(Error{ErrorCode::invalid_argument, fmt::format("{}: packet of {} bytes is too short",
                                                                          what, packet.size())});
  }
  // libsrtp works in place. Protecting appends a tag, so the buffer needs spare room behind the
  // packet; unprotecting only shrinks it and passes 0.
  std::vector<std::uint8_t> buffer(packet.size() + room);
  std::memcpy(buffer.data(), packet.data(), packet.size());
  int length = static_cast<int>(packet.size());
  srtp_err_status_t status;
  {
    // One mutex covers both directions; only the libsrtp call is inside it, not the allocation and
    // copy.
    std::lock_guard lock(mu);
    status = fn(ctx, buffer.data(), &length);
  }
  // Replayed packets and those that fail authentication also end here, as an error rather than an
  // empty buffer.
  if (status != srtp_err_status_ok) return std::unexpected(srtp_error(what, status));
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> SrtpTransport::protect_rtp(std::span<const std::uint8_t> packet) {
  // 12 bytes is the fixed RTP header.
  return run(mu_, outbound_, srtp_protect, packet, SRTP_MAX_TRAILER_LEN, 12, "srtp_protect");
}

std::expected<std::vector<std::uint8_t>, Error> SrtpTransport::protect_rtcp(std::span<const std::uint8_t> packet) {
  // SRTCP also appends a 4-byte word with the encryption flag and packet index, hence the extra
  // room. The minimum of 8 is the RTCP header with the sender's SSRC.
  return run(mu_, outbound_, srtp_protect_rtcp, packet, SRTP_MAX_TRAILER_LEN + 4, 8, "srtp_protect_rtcp");
}

std::expected<std::vector<std::uint8_t>, Error> SrtpTransport::unprotect_rtp(std::span<const std::uint8_t> packet) {
  return run(mu_, inbound_, srtp_unprotect, packet, 0, 12, "srtp_unprotect");
}

std::expected<std::vector<std::uint8_t>, Error> SrtpTransport::unprotect_rtcp(
    std::span<const std::uint8_t> packet) {
  return run(mu_, inbound_, srtp_unprotect_rtcp, packet, 0, 8, "srtp_unprotect_rtcp");
}

}  // namespace talvenor::webrtc::detail
