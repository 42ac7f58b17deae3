#include "core/window_policy.h"

#include "core/contract.h"

#include <vector>

namespace talvenor::desktop::core {
namespace {

std::vector<std::string_view> allowed_to(unsigned window) {
  std::vector<std::string_view> out;
  for (const auto& c : contract::commands()) {
    if ((c.windows & window) != 0) out.push_back(c.name);
  }
  return out;
}

unsigned window_of(std::string_view label) {
  if (label == kMainWindow) return contract::kWindowMain;
  if (label == kTrayPopup) return contract::kWindowTray;
  if (label.size() > kViewerPrefix.size() && label.starts_with(kViewerPrefix)) return contract::kWindowViewer;
  return 0;
}

}  // namespace

std::span<const std::string_view> tray_popup_commands() {
  static const std::vector<std::string_view> names = allowed_to(contract::kWindowTray);
  return names;
}

std::span<const std::string_view> viewer_window_commands() {
  static const std::vector<std::string_view> names = allowed_to(contract::kWindowViewer);
  return names;
}

bool window_may_call(std::string_view label, std::string_view command) {
  const unsigned window = window_of(label);
  const contract::Command* c = contract::find(command);
  return window != 0 && c != nullptr && (c->windows & window) != 0;
}

}  // namespace talvenor::desktop::core
