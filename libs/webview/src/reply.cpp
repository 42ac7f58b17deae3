// The one-shot answer slot of a page call.
#include "talvenor/webview/command.h"

#include <nlohmann/json.hpp>

#include <atomic>

namespace talvenor::webview {

// Shared by the copies of a Reply. When the last one goes unanswered, the destructor sends
// "no_answer", so the page is not left waiting.
struct Reply::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  ~State() {
    if (!done.exchange(true) && deliver) deliver(envelope(false, "no_answer"));
  }
  Deliver deliver;
  std::atomic<bool> done{false};
};

Reply::Reply(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

// Gives {"ok":value} or {"err":value}. Invalid UTF-8 is replaced instead of throwing, which a bad
// string would otherwise do in the middle of an answer.
std::string Reply::envelope(bool ok, const nlohmann::json& value) {
  nlohmann::json wrapped = nlohmann::json::object();
  wrapped[ok ? "ok" : "err"] = value;
  // ASCII only: the text crosses into script and nothing in it can end a line there.
  return wrapped.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Keeps object members in insertion order, where plain json sorts them by key.
std::string Reply::envelope_ordered(bool ok, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json wrapped = nlohmann::ordered_json::object();
  wrapped[ok ? "ok" : "err"] = value;
  return wrapped.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

bool Reply::deliver_text(std::string text) const {
  // The exchange settles races: of several threads answering at once, one sees false and delivers,
  // and the others return false.
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->deliver) state_->deliver(std::move(text));
  return true;
}

bool Reply::answer(bool ok, const nlohmann::json& value) const {
  // Only spares building the text for a call already answered; deliver_text makes the binding
  // decision.
  if (!state_ || state_->done.load()) return false;
  return deliver_text(envelope(ok, value));
}

bool Reply::resolve(const nlohmann::json& value) const { return answer(true, value); }
bool Reply::reject(const nlohmann::json& error) const { return answer(false, error); }
bool Reply::resolve_ordered(const nlohmann::ordered_json& value) const {
  if (!state_ || state_->done.load()) return false;
  return deliver_text(envelope_ordered(true, value));
}
bool Reply::reject_ordered(const nlohmann::ordered_json& error) const {
  if (!state_ || state_->done.load()) return false;
  return deliver_text(envelope_ordered(false, error));
}
bool Reply::answered() const { return state_ && state_->done.load(); }

}  // namespace talvenor::webview
