// DTLS 1.2 over the ICE transport (OpenSSL), with the DTLS-SRTP extension,
// the fingerprint check against the remote SDP and keying-material export.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "talvenor/webrtc/error.h"

namespace talvenor::webrtc::detail {

class Certificate;
class GlibLoop;

enum class DtlsRole { client, server };
enum class DtlsState { new_, connecting, connected, closed, failed };
std::string_view dtls_state_name(DtlsState state);

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
 public:
  struct Callbacks {
    // Sends one datagram on the transport below; any thread.
    std::function<void(std::span<const std::uint8_t>)> send_datagram;
    // The two below are called on the loop thread, without locks held.
    std::function<void(DtlsState)> on_state;
    // One decrypted record; the span lasts for the call only.
    std::function<void(std::span<const std::uint8_t>)> on_data;
  };

  static std::expected<std::shared_ptr<DtlsTransport>, Error> create(
      std::shared_ptr<GlibLoop> loop, std::shared_ptr<Certificate> certificate, Callbacks callbacks);
  ~DtlsTransport();

  // The remote fingerprint from SDP; must be set before start().
  void set_remote_fingerprint(std::string algorithm, std::string value);
  // Begins the handshake in `role`; loop thread. Datagrams that came earlier
  // are replayed.
  void start(DtlsRole role);
  // One datagram whose first byte is in the DTLS range; loop thread.
  void handle_datagram(std::span<const std::uint8_t> datagram);
  // Application data; any thread, once connected.
  std::expected<void, Error> send(std::span<const std::uint8_t> data);
  std::expected<std::vector<std::uint8_t>, Error> export_keying_material(
      std::string_view label, std::optional<std::span<const std::uint8_t>> context,
      std::size_t length) const;
  // Name of the negotiated DTLS-SRTP profile, if any.
  std::optional<std::string> srtp_profile() const;
  std::optional<DtlsRole> role() const;
  DtlsState state() const;
  // Sends close_notify and stops.
  void close();

 private:
  DtlsTransport(std::shared_ptr<GlibLoop> loop, std::shared_ptr<Certificate> certificate,
                Callbacks callbacks);
  std::expected<void, Error> init_ssl();
  // Both run with mu_ held and return what to report after unlocking.
  void drive_locked(std::vector<std::vector<std::uint8_t>>& data, std::optional<DtlsState>& change);
  void set_state_locked(DtlsState state, std::optional<DtlsState>& change);
  void schedule_timer_locked();
  void on_timer();
  void report(std::vector<std::vector<std::uint8_t>> data, std::optional<DtlsState> change);
  static int verify_callback(int preverify, X509_STORE_CTX* ctx);
  static int bio_write(BIO* bio, const char* data, int length);

  std::shared_ptr<GlibLoop> loop_;
  std::shared_ptr<Certificate> certificate_;
  Callbacks callbacks_;

  mutable std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  DtlsState state_ = DtlsState::new_;
  std::optional<DtlsRole> role_;
  std::string remote_algorithm_;
  std::string remote_fingerprint_;
  bool fingerprint_mismatch_ = false;
  std::deque<std::vector<std::uint8_t>> early_;  // datagrams before start()
  std::vector<std::uint8_t> read_buffer_;         // under mu_
  std::vector<std::vector<std::uint8_t>> spare_;  // emptied record buffers, under mu_
  unsigned timer_id_ = 0;
};

}  // namespace talvenor::webrtc::detail
