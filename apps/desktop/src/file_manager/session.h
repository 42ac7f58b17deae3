// One host session's side of the file manager: the per-device gate, the
// folder requests on worker threads, thumbnails, search, and the transfers
// whose bytes travel on the session's "file" channel. It speaks through a
// narrow channel interface, so any data channel can carry it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_manager/resume.h"
#include "file_manager/service.h"
#include "wire/client_message.h"

namespace talvenor::file_manager {

// A message channel as the file manager needs it. Sends may block for a
// bounded time and say whether the message was taken.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send_bytes(std::span<const std::uint8_t> bytes) = 0;
  virtual bool send_text(std::string_view text) = 0;
  virtual void close() = 0;
};

namespace frame {

inline constexpr std::uint8_t kKind = 1;
inline constexpr std::size_t kHeader = 13;
inline constexpr std::size_t kMaxHostPayload = 59'987;

struct View {
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> payload;
};

// Kind 1, the transfer id (u32) and offset (u64), both big-endian, then the
// payload.
std::vector<std::uint8_t> encode(std::uint32_t transfer_id, std::uint64_t offset, std::span<const std::uint8_t> payload);
// None for a message shorter than the header or of another kind.
std::optional<View> decode(std::span<const std::uint8_t> message);

}  // namespace frame

struct TransferLimits {
  // Bytes a download may run ahead of the viewer's last acknowledgement.
  std::uint64_t window = 0xFF'FFFF;
  // How long one chunk may wait for an acknowledgement.
  std::chrono::milliseconds stall = std::chrono::seconds(30);
  // Uploads and downloads one session may run at once; more are refused.
  std::size_t session_transfers = 16;
  // What one viewer may hold across its sessions: running downloads and
  // registered uploads, parked ones included.
  std::size_t device_transfers = 32;
  // Part files a session keeps open; the others are opened again on their
  // next frame.
  std::size_t open_upload_files = 4;
};

struct SessionContext {
  // Names the remote viewer; the same for all its sessions.
  std::string peer_key;
  // Unique to this session.
  resume::SessionToken token = 0;
  // Replies of requests (the session's outgoing control queue).
  ReplySink reply;
  // The final replies of transfers, sent by their own tasks.
  std::shared_ptr<Channel> control;
  std::shared_ptr<Channel> file;
  // The remote device's file-manager switch.
  std::function<bool()> device_allowed = [] { return true; };
  // One audit row: operation, path as requested, refused or not. Unset: the
  // service's recorder with `peer_key` as the device.
  std::function<void(FmOp, const std::string&, bool)> audit;
  TransferLimits limits;
};

class FmSession {
 public:
  FmSession(std::shared_ptr<FileManager> service, SessionContext context);
  // Parks what is unfinished and waits for the session's workers.
  ~FmSession();
  FmSession(const FmSession&) = delete;
  FmSession& operator=(const FmSession&) = delete;

  // Every file-manager request of the control channel; false for any other
  // message, which goes on to the session's other handlers.
  bool handle(const wire::ClientMessage& request);
  // Every message of the "file" channel, in arrival order.
  void on_file_message(std::span<const std::uint8_t> message);
  // The session is over: unfinished uploads are kept for a later session of
  // the same viewer, downloads end unanswered. Idempotent.
  void end();

  // Until no worker of this session runs; false when the limit passed.
  bool wait_idle(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A token no other session of this process has.
resume::SessionToken next_session_token();

}  // namespace talvenor::file_manager
