/*
 * Runs an OpenSSL DTLS 1.2 session over a datagram transport that it reaches through callbacks.
 * Incoming datagrams are written to a memory BIO and drive_locked() advances the handshake or
 * reads records; outgoing ones leave through a custom BIO that calls send_datagram. A timer
 * repeats lost handshake flights. The session and its state are guarded by mu_, so state changes
 * and decrypted records are collected under the lock and passed on by report() after it is
 * released. The remote fingerprint has to be set before start(), since the handshake checks the
 * peer's certificate against it.
 */
#include "dtls_transport.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "certificate.h"
#include "glib_loop.h"
#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_webrtc::dtls");

namespace talvenor::webrtc::detail {

namespace {

// Limits what a peer can make us store before start(); datagrams beyond it are dropped and left to
// the peer's retransmission.
constexpr std::size_t kMaxEarlyDatagrams = 64;
constexpr unsigned kLinkMtu = 1200;
// Plaintext limit of one record; it sizes the read buffer and is the largest payload send()
// accepts.
constexpr std::size_t kMaxRecord = 16384;
constexpr std::size_t kSpareRecords = 8;
constexpr unsigned kInitialTimeoutUs = 400'000;  // then doubled, as OpenSSL does
constexpr unsigned kMaxTimeoutUs = 60'000'000;
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
// Ephemeral key exchange throughout, with suites for both ECDSA and RSA certificates.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

// Slot under which each SSL keeps its DtlsTransport, so that the static verify callback can find
// the object. It is allocated once per process, on first use.
int ssl_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // Writes go straight out, so there is nothing to flush, but OpenSSL takes a zero here as a
    // failure and would not finish its flight.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kLinkMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  // OpenSSL refuses to write to a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

// OpenSSL passes 0 for the first wait. The waits run 400 ms, 800 ms, 1.6 s and so on up to 51.2 s,
// then stay at 60 s; doubling the cap still fits in 32 bits.
unsigned int timer_callback(SSL*, unsigned int previous_us) {
  if (previous_us == 0) return kInitialTimeoutUs;
  return std::min(previous_us * 2, kMaxTimeoutUs);
}

}  // namespace

std::string_view dtls_state_name(DtlsState state) {
  switch (state) {
    case DtlsState::new_: return "new";
    case DtlsState::connecting: return "connecting";
    case DtlsState::connected: return "connected";
    case DtlsState::closed: return "closed";
    case DtlsState::failed: return "failed";
  }
  return "unknown";
}

// Called by OpenSSL from inside the handshake, SSL_write and SSL_shutdown, so mu_ is held:
// send_datagram must not call back into this object. The full length is reported whatever happens
// below, which makes a failed send look like a lost packet; during the handshake the timer makes
// up for it.
int DtlsTransport::bio_write(BIO* bio, const char* data, int length) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (self && self->callbacks_.send_datagram && length > 0) {
    self->callbacks_.send_datagram({reinterpret_cast<const std::uint8_t*>(data),
                                    static_cast<std::size_t>(length)});
  }
  return length;
}

// Ignores OpenSSL's own verdict on the chain and decides by the fingerprint of the peer's own
// certificate, at depth 0. Returning 0 makes the handshake fail. It runs within drive_locked(), so
// the fingerprint fields are read under mu_, which must not be locked again here.
int DtlsTransport::verify_callback(int, X509_STORE_CTX* store) {
  // The certificate is self-signed by design; what binds it to the peer is the
  // fingerprint the peer sent through signaling.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, ssl_index()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!self || !cert) return 0;
  auto actual = fingerprint(cert, self->remote_algorithm_);
  if (!actual || !fingerprints_equal(*actual, self->remote_fingerprint_)) {
    // Remembered so that drive_locked() can log the real cause and not a general certificate
    // error.
    self->fingerprint_mismatch_ = true;
    return 0;
  }
  return 1;
}

DtlsTransport::DtlsTransport(std::shared_ptr<GlibLoop> loop, std::shared_ptr<Certificate> certificate,
                             Callbacks callbacks)
    : loop_(std::move(loop)), certificate_(std::move(certificate)), callbacks_(std::move(callbacks)) {}

std::expected<std::shared_ptr<DtlsTransport>, Error> DtlsTransport::create(
    std::shared_ptr<GlibLoop> loop, std::shared_ptr<Certificate> certificate, Callbacks callbacks) {
  std::shared_ptr<DtlsTransport> dtls(
      new DtlsTransport(std::move(loop), std::move(certificate), std::move(callbacks)));
  // On failure the destructor releases whatever init_ssl() had created by then, which is why it
  // tests both pointers.
  if (auto ok = dtls->init_ssl(); !ok) return std::unexpected(ok.error());
  return dtls;
}

std::expected<void, Error> DtlsTransport::init_ssl() {
  // One BIO method serves all transports and lives as long as the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "talvenor-ice");
    BIO_meth_set_write(m, &DtlsTransport::bio_write);
    BIO_meth_set_ctrl(m, &bio_ctrl);
    BIO_meth_set_create(m, &bio_create);
    return m;
  }();
  // Errors left on this thread by earlier OpenSSL calls would otherwise turn up in the messages
  // built by fail.
  ERR_clear_error();
  auto fail = [](std::string_view what) {
    return std::unexpected(Error{ErrorCode::crypto, fmt::format("{}: {}", what, openssl_error_text())});
  };
  ctx_ = SSL_CTX_new(DTLS_method());
  if (!ctx_) return fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx_, certificate_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, certificate_->key()) != 1) {
    return fail("certificate");
  }
  if (SSL_CTX_set_cipher_list(ctx_, kCiphers) != 1) return fail("cipher list");
  if (SSL_CTX_set1_groups_list(ctx_, "X25519:P-256:P-384") != 1) return fail("groups");
  // Returns 0 on success, unlike its neighbours.
  if (SSL_CTX_set_tlsext_use_srtp(ctx_, kSrtpProfiles) != 0) return fail("DTLS-SRTP profiles");
  // Asking for the peer's certificate is what makes the verify callback run when we are the
  // server; a client that sends none is refused.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &DtlsTransport::verify_callback);
  SSL_CTX_set_read_ahead(ctx_, 1);

  ssl_ = SSL_new(ctx_);
  if (!ssl_) return fail("SSL_new");
  // A plain pointer is enough here and in the BIO below, as this object owns the SSL and frees it
  // in its destructor.
  SSL_set_ex_data(ssl_, ssl_index(), this);
  rbio_ = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(method);
  if (!rbio_ || !wbio) return fail("BIO_new");
  // An empty memory BIO must mean "try again later". As an end of file it would end the session
  // whenever no datagram is waiting.
  BIO_set_mem_eof_return(rbio_, -1);
  BIO_set_data(wbio, this);
  // The SSL owns both BIOs from here on; rbio_ remains as a borrowed pointer for feeding datagrams
  // in.
  SSL_set_bio(ssl_, rbio_, wbio);
  // Keeps OpenSSL from asking the BIO for an MTU, so the fixed value set below stays in force.
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_, kLinkMtu);
  DTLS_set_link_mtu(ssl_, kLinkMtu);
  DTLS_set_timer_cb(ssl_, &timer_callback);
  return {};
}

DtlsTransport::~DtlsTransport() {
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
  if (ctx_) SSL_CTX_free(ctx_);
}

void DtlsTransport::set_remote_fingerprint(std::string algorithm, std::string value) {
  std::lock_guard lock(mu_);
  remote_algorithm_ = std::move(algorithm);
  remote_fingerprint_ = std::move(value);
}

void DtlsTransport::start(DtlsRole role) {
  std::vector<std::vector<std::uint8_t>> data;
  std::optional<DtlsState> change;
  {
    std::lock_guard lock(mu_);
    // Only the first call has an effect, and none does after close().
    if (state_ != DtlsState::new_) return;
    role_ = role;
    LOG_DEBUG("[DTLS] handshake as {}", role == DtlsRole::client ? "client" : "server");
    if (role == DtlsRole::client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
    set_state_locked(DtlsState::connecting, change);
    // As a client this sends the first flight; as a server it finds no input yet and waits.
    drive_locked(data, change);
    // A memory BIO keeps no datagram boundaries, so each datagram is processed before the next is
    // written. The loop ends early if one of them closes or fails the session, and the rest is
    // discarded.
    while (!early_.empty() && (state_ == DtlsState::connecting || state_ == DtlsState::connected)) {
      auto datagram = std::move(early_.front());
      early_.pop_front();
      BIO_write(rbio_, datagram.data(), static_cast<int>(datagram.size()));
      drive_locked(data, change);
    }
    early_.clear();
  }
  report(std::move(data), change);
}

void DtlsTransport::handle_datagram(std::span<const std::uint8_t> datagram) {
  std::vector<std::vector<std::uint8_t>> data;
  std::optional<DtlsState> change;
  {
    std::lock_guard lock(mu_);
    // The peer may begin before our role is settled, so its first datagrams are kept for start().
    if (state_ == DtlsState::new_) {
      if (early_.size() < kMaxEarlyDatagrams) early_.emplace_back(datagram.begin(), datagram.end());
      return;
    }
    if (state_ != DtlsState::connecting && state_ != DtlsState::connected) return;
    BIO_write(rbio_, datagram.data(), static_cast<int>(datagram.size()));
    drive_locked(data, change);
  }
  report(std::move(data), change);
}

// Records the change for report(). If several happen under one lock, the last one wins: a start()
// that goes through connecting to connected reports just connected.
void DtlsTransport::set_state_locked(DtlsState state, std::optional<DtlsState>& change) {
  if (state_ == state) return;
  state_ = state;
  change = state;
}

void DtlsTransport::drive_locked(std::vector<std::vector<std::uint8_t>>& data,
                                 std::optional<DtlsState>& change) {
  // SSL_get_error() also looks at the thread's error queue, so an old entry could make a harmless
  // "want read" look fatal.
  ERR_clear_error();
  if (state_ == DtlsState::connecting) {
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
      // The verify callback has checked the fingerprint; a peer that sent no
      // certificate at all cannot get here (FAIL_IF_NO_PEER_CERT).
      const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
      LOG_INFO("[DTLS] handshake done ({}, {}, srtp {})", SSL_get_version(ssl_), SSL_get_cipher_name(ssl_),
               profile ? profile->name : "none");
      loop_->cancel_timeout(timer_id_);
      timer_id_ = 0;
      // No return here: application records may already be waiting behind the last handshake
      // message, and the loop below picks them up.
      set_state_locked(DtlsState::connected, change);
    } else {
      int err = SSL_get_error(ssl_, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        if (fingerprint_mismatch_) {
          LOG_WARN("[DTLS] remote certificate does not match the SDP fingerprint");
        } else {
          LOG_WARN("[DTLS] handshake failed: {}", openssl_error_text());
        }
        loop_->cancel_timeout(timer_id_);
        timer_id_ = 0;
        set_state_locked(DtlsState::failed, change);
        return;
      }
      // The flight just sent or received may have changed OpenSSL's deadline, so our timer is set
      // again after each step.
      schedule_timer_locked();
      return;
    }
  }
  if (state_ != DtlsState::connected) return;
  // One record at most per read; a fresh 16 KiB buffer per record cost more
  // than the decryption (allocation, zeroing, page faults).
  if (read_buffer_.empty()) read_buffer_.resize(kMaxRecord);
  // Reads until OpenSSL wants more input, as one datagram can carry several records. Those read
  // before a close or a failure stay in data and are still delivered.
  for (;;) {
    int n = SSL_read(ssl_, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
    if (n > 0) {
      // Reused: a fresh buffer per record had the allocator grow and trim
      // its heap, with page faults, for every one.
      if (spare_.empty()) {
        data.emplace_back();
      } else {
        data.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
      // assign() keeps the capacity of a recycled buffer, so it allocates only when the record is
      // larger than the buffer has room for.
      data.back().assign(read_buffer_.begin(), read_buffer_.begin() + n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    if (err == SSL_ERROR_ZERO_RETURN) {
      LOG_INFO("[DTLS] peer sent close_notify");
      set_state_locked(DtlsState::closed, change);
    } else {
      LOG_WARN("[DTLS] connection failed: {}", openssl_error_text());
      set_state_locked(DtlsState::failed, change);
    }
    return;
  }
}

void DtlsTransport::schedule_timer_locked() {
  timeval tv{};
  // Anything but 1 means OpenSSL has no deadline running, so there is nothing to wait for.
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  // Rounds down: 399,900 µs becomes 399 ms. If the timer fires a little early,
  // DTLSv1_handle_timeout() does nothing and returns 0, and on_timer() arms it again.
  auto delay = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  loop_->cancel_timeout(timer_id_);
  // The weak pointer keeps a pending timer from prolonging the transport's life.
  timer_id_ = loop_->add_timeout(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_timer();
  });
}

void DtlsTransport::on_timer() {
  std::optional<DtlsState> change;
  {
    std::lock_guard lock(mu_);
    // Cleared first, so that no later cancel names a timeout that has already run.
    timer_id_ = 0;
    // The handshake may have ended, or close() may have run, while this call was waiting for the
    // lock.
    if (state_ != DtlsState::connecting) return;
    ERR_clear_error();
    // Resends the last flight if its deadline has passed; a negative result means OpenSSL has
    // given up or could not send.
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      LOG_WARN("[DTLS] handshake timed out");
      set_state_locked(DtlsState::failed, change);
    } else {
      LOG_DEBUG("[DTLS] retransmitting handshake flight");
      schedule_timer_locked();
    }
  }
  report({}, change);
}

// Must be called without mu_, as the callbacks may call send() or state(), which lock it. The
// buffers go back to spare_ after the callbacks, so on_data has to copy whatever it wants to keep.
void DtlsTransport::report(std::vector<std::vector<std::uint8_t>> data, std::optional<DtlsState> change) {
  // State first: data after "connected" must find the layer above ready.
  if (change && callbacks_.on_state) callbacks_.on_state(*change);
  if (callbacks_.on_data) {
    for (const auto& d : data) callbacks_.on_data(d);
  }
  if (data.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& d : data) {
    // Buffers beyond the limit are freed, so a burst of records does not hold on to its memory.
    if (spare_.size() >= kSpareRecords) break;
    spare_.push_back(std::move(d));
  }
}

std::expected<void, Error> DtlsTransport::send(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (state_ != DtlsState::connected) {
    return std::unexpected(Error{ErrorCode::not_connected, "DTLS is not connected"});
  }
  // OpenSSL ends the connection on a record over its limit: refuse it here.
  if (data.size() > kMaxRecord) {
    return std::unexpected(Error{ErrorCode::message_too_large,
                                 fmt::format("{} bytes do not fit one DTLS record", data.size())});
  }
  ERR_clear_error();
  // The encrypted record leaves through bio_write() before this returns, still under the lock.
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (n <= 0) return std::unexpected(Error{ErrorCode::crypto, openssl_error_text()});
  return {};
}

std::expected<std::vector<std::uint8_t>, Error> DtlsTransport::export_keying_material(
    std::string_view label, std::optional<std::span<const std::uint8_t>> context,
    std::size_t length) const {
  std::lock_guard lock(mu_);
  if (state_ != DtlsState::connected) {
    return std::unexpected(Error{ErrorCode::not_connected, "DTLS handshake not done"});
  }
  if (length == 0) return std::unexpected(Error{ErrorCode::invalid_argument, "zero length"});
  std::vector<std::uint8_t> out(length);
  std::string label_text(label);
  ERR_clear_error();
  // A missing context and an empty one are different inputs and give different keys in DTLS 1.2,
  // so the last argument tells them apart.
  int ok = SSL_export_keying_material(ssl_, out.data(), out.size(), label_text.c_str(), label_text.size(),
                                      context ? context->data() : nullptr, context ? context->size() : 0,
                                      context ? 1 : 0);
  if (ok != 1) return std::unexpected(Error{ErrorCode::crypto, openssl_error_text()});
  return out;
}

std::optional<std::string> DtlsTransport::srtp_profile() const {
  std::lock_guard lock(mu_);
  if (state_ != DtlsState::connected) return std::nullopt;
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
  if (!profile) return std::nullopt;
  return std::string(profile->name);
}

std::optional<DtlsRole> DtlsTransport::role() const {
  std::lock_guard lock(mu_);
  return role_;
}

DtlsState DtlsTransport::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Sends close_notify if connected and does not wait for the peer's answer. The new state is not
// reported through on_state; from then on incoming datagrams are ignored and send() is refused. An
// earlier failure stays visible as failed.
void DtlsTransport::close() {
  std::lock_guard lock(mu_);
  loop_->cancel_timeout(timer_id_);
  timer_id_ = 0;
  if (state_ == DtlsState::connected) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  if (state_ != DtlsState::failed) state_ = DtlsState::closed;
}

}  // namespace talvenor::webrtc::detail
