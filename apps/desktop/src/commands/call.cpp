#include "commands/call.h"

#include <mutex>
#include <vector>

namespace talvenor::commands {
namespace {

// Slots that must never be answered stay here until the process ends, so the
// framework never rejects them as lost.
std::mutex open_mutex;
std::vector<webview::Reply>& kept_open() {
  static auto* replies = new std::vector<webview::Reply>();
  return *replies;
}

}  // namespace

void Call::leave_unanswered() {
  if (left_unanswered_) return;
  left_unanswered_ = true;
  std::lock_guard lock(open_mutex);
  kept_open().push_back(reply);
}

void deliver(Call& call, Outcome outcome) {
  if (call.left_unanswered()) return;
  if (!outcome) {
    call.reply.reject(outcome.error());
    return;
  }
  try {
    (void)outcome->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    call.reply.reject(std::string(e.what()));
    return;
  }
  call.reply.resolve_ordered(*outcome);
}

}  // namespace talvenor::commands
