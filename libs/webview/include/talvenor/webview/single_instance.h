// One running copy per user: a lock file and a Unix socket in a private
// directory. A later copy hands its arguments to the first one and ends.
// Works without a session bus.
//
// Threads: one thread owns the object; `on_message` runs on the listener's own
// thread, which stop() joins, so it must not call stop() or block on its owner.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::webview {

struct InstanceMessage {
  std::vector<std::string> args;  // the later copy's arguments, program path first
  std::string cwd;
};

// The body a later copy sends, {"args": [text...], "cwd": text}; none when it
// is anything else.
std::optional<InstanceMessage> decode_instance_message(const std::string& body);

class SingleInstance {
 public:
  // Creates `dir` (0700) when missing and takes "<name>.lock" in it. The
  // copy that gets the lock is the primary; any other is secondary.
  static std::expected<SingleInstance, std::string> acquire(const std::filesystem::path& dir,
                                                            const std::string& name = "talvenor");

  // Whether a running copy holds "<name>.lock" in `dir` now (a probe that
  // takes nothing).
  static bool held_elsewhere(const std::filesystem::path& dir, const std::string& name = "talvenor");

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  bool is_primary() const;
  std::filesystem::path socket_path() const;

  // Secondary: sends the message to the primary and waits for its
  // acknowledgement, retrying while the primary is still starting.
  std::expected<void, std::string> hand_over(const InstanceMessage& message,
                                             std::chrono::milliseconds deadline = std::chrono::seconds(5));

  // Primary: binds the socket (0600) and delivers each message from a peer of
  // the same user to `on_message`, on a thread of its own.
  std::expected<void, std::string> listen(std::function<void(InstanceMessage)> on_message);

  // Stops listening, removes the socket and gives the lock up, so that a new
  // copy started after this one becomes the primary. Safe to call twice.
  void release();

 private:
  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::webview
