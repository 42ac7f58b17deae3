#include "viewer_session/control.h"

#include "viewer_session/keys.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/timer.h"

TLOG_TARGET("talvenor_desktop::viewer_control");

namespace talvenor::viewer_session {

void apply_command(ViewerSessions& sessions, ViewerCommand command) {
  if (auto* input = std::get_if<SendInputCommand>(&command)) {
    auto session = sessions.session(input->target);
    if (!session) {
      LOG_WARN("[Viewer] girdi icin oturum yok: {}", input->target);
      return;
    }
    if (auto sent = session->send_input(input->message); !sent) {
      LOG_WARN("[Viewer] girdi gonderilemedi ({}): {}", input->target, sent.error());
    }
    return;
  }
  auto& disconnect = std::get<DisconnectCommand>(command);
  sessions.teardown(disconnect.target, nullptr, TeardownBy::signaling);
  if (disconnect.reply) (void)disconnect.reply->send(true);
}

namespace viewer_control {

std::expected<ViewerCommandSender, std::string> command_sender(ViewerSessions& sessions) {
  auto sender = sessions.command_sender();
  if (!sender) return std::unexpected(std::string("signaling_not_connected"));
  return std::move(*sender);
}

std::expected<void, std::string> send(ViewerSessions& sessions, const std::string& target, std::string_view message) {
  auto sender = command_sender(sessions);
  if (!sender) return std::unexpected(sender.error());
  std::optional<std::string> host_os;
  if (auto handle = sessions.find(target)) host_os = handle->host_os();
  // Queued here, in the caller's order, so input never overtakes itself.
  for (auto& text : to_host_messages(message, host_os)) {
    if (!sender->try_send(SendInputCommand{target, std::move(text)})) return std::unexpected(std::string("channel_error"));
  }
  return {};
}

std::expected<void, std::string> heartbeat(ViewerSessions& sessions, const std::string& target, SubscriberId id) {
  return sessions.heartbeat(target, id);
}

std::expected<void, std::string> set_audio_muted(ViewerSessions& sessions, const std::string& target, bool muted) {
  auto handle = sessions.find(target);
  if (!handle) return std::unexpected(std::string("session_not_found"));
  handle->audio().set_muted(muted);
  return {};
}

void notify_teardowns(const std::shared_ptr<ViewerSessions>& sessions, std::function<void()> publish_status) {
  std::weak_ptr<ViewerSessions> weak = sessions;
  sessions->on_teardown([weak, publish_status = std::move(publish_status)](const std::string& target, TeardownBy by) {
    if (publish_status) publish_status();
    if (by == TeardownBy::signaling) return;
    auto self = weak.lock();
    if (!self) return;
    // Without signaling there is no host to tell; the next run starts clean.
    if (auto sender = self->command_sender(); sender && !sender->try_send(DisconnectCommand{target, std::nullopt})) {
      LOG_WARN("[Viewer] kopus signaling'e iletilemedi: {}", target);
    }
  });
}

void close_session(ViewerSessions& sessions, const std::string& target) {
  LOG_INFO("[Viewer] session iptal: {}", target);
  sessions.teardown(target);
}

boost::asio::awaitable<std::expected<void, std::string>> disconnect(std::shared_ptr<ViewerSessions> sessions,
                                                                     std::string target, std::chrono::milliseconds wait) {
  LOG_INFO("[Viewer] baglanti kesiliyor: {}", target);
  auto sender = command_sender(*sessions);
  if (!sender) co_return std::unexpected(sender.error());
  auto [reply, answer] = rt::oneshot<bool>();
  if (!sender->try_send(DisconnectCommand{target, std::move(reply)})) co_return std::unexpected(std::string("channel_error"));
  auto got = co_await rt::timeout(wait, answer.recv(), sessions->clock());
  if (!got) {
    LOG_WARN("[Viewer] kopus onayi {} ms icinde gelmedi: {}", wait.count(), target);
  } else {
    LOG_INFO("[Viewer] temizlik tamamlandi: {}", target);
  }
  co_return std::expected<void, std::string>{};
}

std::string lat_line(std::string_view line) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size() && chars < 300;) {
    const auto b = static_cast<unsigned char>(line[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    len = std::min(len, line.size() - i);
    if (len == 1 && (line[i] == '\n' || line[i] == '\r')) {
      out.push_back(' ');
    } else {
      out.append(line.substr(i, len));
    }
    i += len;
    ++chars;
  }
  return out;
}

void lat_log(std::string_view line) { LOG_INFO("[LAT-JS] {}", lat_line(line)); }

void disconnect_all_blocking(ViewerSessions& sessions, std::chrono::milliseconds timeout) {
  const auto targets = sessions.targets();
  if (targets.empty()) return;
  LOG_INFO("[Viewer] cikis: {} oturum host'a bildiriliyor", targets.size());
  auto sender = sessions.command_sender();
  if (!sender) return;
  std::vector<rt::OneshotReceiver<bool>> replies;
  for (const auto& target : targets) {
    auto [reply, answer] = rt::oneshot<bool>();
    if (sender->try_send(DisconnectCommand{target, std::move(reply)})) replies.push_back(std::move(answer));
  }
  auto& clock = sessions.clock();
  const auto deadline = clock.now() + timeout;
  for (auto& r : replies) {
    const auto left = deadline - clock.now();
    bool late = left <= rt::Duration::zero();
    if (!late) {
      // A reply dropped by the other side counts as done.
      auto got = r.blocking_recv(left, clock);
      late = !got && got.error() == rt::RecvError::timed_out;
    }
    if (late) {
      LOG_WARN("[Viewer] cikis: kopus bildirimi {} ms icinde tamamlanmadi", timeout.count());
      return;
    }
  }
}

}  // namespace viewer_control
}  // namespace talvenor::viewer_session
