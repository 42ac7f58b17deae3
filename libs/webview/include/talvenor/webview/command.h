// A page's command call as the native side sees it, and the one-shot answer to it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>

namespace talvenor::webview {

// The answer slot of one call. Copies share the slot; the first resolve or
// reject from any thread answers the page, every later one is refused. When
// the last copy goes away unanswered the page's call is rejected with
// "no_answer", so a lost reply never leaves a promise pending for ever.
class Reply {
 public:
  // Receives the finished answer envelope; called at most once, on any thread.
  using Deliver = std::function<void(std::string envelope)>;

  Reply() = default;
  explicit Reply(Deliver deliver);

  // Success with a JSON value (null for a command with nothing to return).
  // Returns false if the call had been answered already.
  bool resolve(const nlohmann::json& value) const;
  // Failure with a JSON value: a code string, an object such as {"code": ...}, or null.
  bool reject(const nlohmann::json& error) const;
  // The same for records whose members keep their order.
  bool resolve_ordered(const nlohmann::ordered_json& value) const;
  bool reject_ordered(const nlohmann::ordered_json& error) const;

  bool answered() const;
  bool valid() const { return state_ != nullptr; }

  // The envelope text the page script decodes: {"ok":value} or {"err":value}.
  static std::string envelope(bool ok, const nlohmann::json& value);
  static std::string envelope_ordered(bool ok, const nlohmann::ordered_json& value);

 private:
  struct State;
  bool answer(bool ok, const nlohmann::json& value) const;
  bool deliver_text(std::string envelope) const;
  std::shared_ptr<State> state_;
};

struct CommandRequest {
  std::string window_label;  // the window whose page called
  std::string page_uri;      // the page's address when it called
  std::string command;       // exactly as the page wrote it
  std::string args_json;     // the argument object as JSON text ("{}" when none)
};

// Runs on the main thread. Return false when the command is unknown: the
// framework then rejects the call with its not-found text. A handler that
// returns true answers through `reply` now or later (copy it to keep it).
using CommandHandler = std::function<bool(const CommandRequest& request, Reply& reply)>;

}  // namespace talvenor::webview
