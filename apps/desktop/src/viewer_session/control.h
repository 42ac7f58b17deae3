// Operations on a viewer session by its target: messages to the host (key
// translation applied), closing and disconnecting, heartbeats, latency lines
// of the page, and the close of every session at program exit.
#pragma once

#include "viewer_session/handle.h"

#include "talvenor/rt/channel.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace talvenor::viewer_session {

class ViewerSessions;

// Commands for the task that owns the viewer sessions (the signaling client's
// connection broker); it completes a disconnect's reply once the session is gone.
struct SendInputCommand {
  std::string target;
  std::string message;
};
struct DisconnectCommand {
  std::string target;
  std::optional<rt::OneshotSender<bool>> reply;
};
using ViewerCommand = std::variant<SendInputCommand, DisconnectCommand>;
using ViewerCommandSender = rt::Sender<ViewerCommand>;

// How the owner of the sessions carries out one command: input goes to the
// target's session, a disconnect tears the target down and answers.
void apply_command(ViewerSessions& sessions, ViewerCommand command);

namespace viewer_control {

// "signaling_not_connected" while no owner has put its sender in place.
std::expected<ViewerCommandSender, std::string> command_sender(ViewerSessions& sessions);

// Translated for the host's system and queued in order; "channel_error" when
// the queue is closed (the rest of the messages are then dropped).
std::expected<void, std::string> send(ViewerSessions& sessions, const std::string& target, std::string_view message);
std::expected<void, std::string> heartbeat(ViewerSessions& sessions, const std::string& target, SubscriberId id);
void close_session(ViewerSessions& sessions, const std::string& target);
// Mutes or unmutes the local playback of the target's audio; nothing goes to
// the host. "session_not_found" without a session.
std::expected<void, std::string> set_audio_muted(ViewerSessions& sessions, const std::string& target, bool muted);
// Waits at most `wait` for the owner's confirmation; a late one is no error.
boost::asio::awaitable<std::expected<void, std::string>> disconnect(std::shared_ptr<ViewerSessions> sessions,
                                                                     std::string target,
                                                                     std::chrono::milliseconds wait = std::chrono::seconds(3));
// Line breaks to blanks, the first 300 characters, logged.
std::string lat_line(std::string_view line);
void lat_log(std::string_view line);
// After every teardown: `publish_status`, and for one that signaling did not
// start itself, a Disconnect of the target to signaling, which tells the host.
void notify_teardowns(const std::shared_ptr<ViewerSessions>& sessions, std::function<void()> publish_status);
// For the exit path: blocks the calling thread (never a runtime thread) at most `timeout`.
void disconnect_all_blocking(ViewerSessions& sessions, std::chrono::milliseconds timeout);

}  // namespace viewer_control
}  // namespace talvenor::viewer_session
