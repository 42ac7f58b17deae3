// A recording stand-in for the running application, and a reply slot whose
// answer a test can read.
#pragma once

#include "commands/services.h"
#include "core/dispatcher.h"

#include "../support/contract_check.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::core::test {

struct FakeServices final : commands::AppServices {
  int restarts = 0;
  std::vector<int> quits;
  int reveals = 0;
  std::vector<std::string> pongs;
  std::vector<std::string> opened;
  std::optional<std::string> launch_error;
  bool popup = true;
  std::optional<commands::PopupFrame> frame;
  std::optional<double> primary_scale;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::vector<std::pair<std::int32_t, std::int32_t>> positions;
  std::string host = "desk-01";
  std::optional<std::string> ipv4 = "192.168.1.20";
  std::shared_ptr<host_session::ServerState> state;

  void restart() override { ++restarts; }
  void quit(int code) override { quits.push_back(code); }
  void show_main_window() override { ++reveals; }
  void ui_pong(std::string_view label) override { pongs.emplace_back(label); }
  std::expected<void, std::string> open_external(const std::string& uri) override {
    opened.push_back(uri);
    if (launch_error) return std::unexpected(*launch_error);
    return {};
  }
  bool popup_exists() override { return popup; }
  std::optional<commands::PopupFrame> popup_frame_at_icon(double) override { return frame; }
  std::optional<double> primary_scale_factor() override { return primary_scale; }
  void set_popup_size(std::uint32_t w, std::uint32_t h) override { sizes.emplace_back(w, h); }
  void set_popup_position(std::int32_t x, std::int32_t y) override { positions.emplace_back(x, y); }
  std::string host_name() override { return host; }
  std::optional<std::string> local_ipv4() override { return ipv4; }
  std::shared_ptr<host_session::ServerState> server_state() override { return state; }
  std::shared_ptr<screen_engine::ScreenEngine> screen_engine() override { return nullptr; }
};

// The envelopes a reply delivered, from any thread. The state is shared with
// the reply, so a late answer never reaches a finished test.
class Answers {
 public:
  webview::Reply reply() {
    return webview::Reply([state = state_](std::string envelope) {
      std::lock_guard lock(state->mutex);
      state->envelopes.push_back(nlohmann::json::parse(envelope));
      state->texts.push_back(std::move(envelope));
      state->changed.notify_all();
    });
  }
  // The first answer, waiting up to `limit` for it.
  std::optional<nlohmann::json> wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, limit, [&] { return !state_->envelopes.empty(); })) {
      return std::nullopt;
    }
    return state_->envelopes.front();
  }
  // The first answer's envelope as the page receives it.
  std::string text() {
    std::lock_guard lock(state_->mutex);
    return state_->texts.empty() ? std::string() : state_->texts.front();
  }
  std::size_t count() {
    std::lock_guard lock(state_->mutex);
    return state_->envelopes.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<nlohmann::json> envelopes;
    std::vector<std::string> texts;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs one call through `dispatcher`: whether it was handled, and its answer
// (none when it stayed unanswered for `limit`).
struct Dispatched {
  bool handled = false;
  std::optional<nlohmann::json> answer;
};

inline Dispatched dispatch(const Dispatcher& dispatcher, const std::string& command, const nlohmann::json& args,
                           const std::string& label = "main",
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  Answers answers;
  webview::Reply reply = answers.reply();
  const webview::CommandRequest request{label, "talvenor-app://localhost/index.html", command, args.dump()};
  Dispatched out;
  out.handled = dispatcher.dispatch(request, reply);
  reply = webview::Reply();  // only the dispatcher's copies are left
  if (out.handled) out.answer = answers.wait(limit);
  // Every answer a command test sees is held to the command's declaration.
  if (out.answer && test_contract::checking()) {
    EXPECT_TRUE(test_contract::answers_as_declared(command, *out.answer));
  }
  return out;
}

inline nlohmann::json ok_of(nlohmann::json value) { return nlohmann::json{{"ok", std::move(value)}}; }
inline nlohmann::json err_of(nlohmann::json value) { return nlohmann::json{{"err", std::move(value)}}; }

}  // namespace talvenor::core::test
