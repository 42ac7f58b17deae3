/*
 * Works from the command declarations in the contract: a window's label becomes one bit, and a
 * command is open to that window when its windows mask holds the same bit. The two command lists
 * are filtered from the same masks, so they agree with window_may_call.
 */
#include "core/window_policy.h"

#include "commands/contract.h"

#include <vector>

namespace talvenor::core {
namespace {

std::vector<std::string_view> allowed_to(unsigned window) {
  std::vector<std::string_view> out;
  for (const auto& c : commands::contract::commands()) {
    if ((c.windows & window) != 0) out.push_back(c.name);
  }
  return out;
}

unsigned window_of(std::string_view label) {
  if (label == kMainWindow) return commands::contract::kWindowMain;
  if (label == kTrayPopup) return commands::contract::kWindowTray;
  // The bare prefix "viewer-" has no id after it, so it falls through to 0 and may call nothing.
  if (label.size() > kViewerPrefix.size() && label.starts_with(kViewerPrefix)) return commands::contract::kWindowViewer;
  return 0;
}

}  // namespace

std::span<const std::string_view> tray_popup_commands() {
  // Built at the first call and kept until the program ends, so the returned span stays valid.
  static const std::vector<std::string_view> names = allowed_to(commands::contract::kWindowTray);
  return names;
}

std::span<const std::string_view> viewer_window_commands() {
  static const std::vector<std::string_view> names = allowed_to(commands::contract::kWindowViewer);
  return names;
}

bool window_may_call(std::string_view label, std::string_view command) {
  const unsigned window = window_of(label);
  const commands::contract::Command* c = commands::contract::find(command);
  return window != 0 && c != nullptr && (c->windows & window) != 0;
}

}  // namespace talvenor::core
