// Grants of the framework's commands to windows, by label pattern.
#include "talvenor/webview/permissions.h"

#include <fnmatch.h>

#include <fmt/format.h>

namespace talvenor::webview {

// Adds to the key's earlier patterns instead of replacing them.
void PermissionTable::allow(std::string key, std::vector<std::string> window_patterns) {
  auto& patterns = grants_[std::move(key)];
  for (auto& p : window_patterns) patterns.push_back(std::move(p));
}

// A key without grants is refused. Patterns are shell globs: "main-*" admits "main-2" but not
// "main". The label is copied because fnmatch needs a terminated string, which a string_view does
// not promise.
bool PermissionTable::allows(std::string_view window_label, std::string_view key) const {
  auto it = grants_.find(key);
  if (it == grants_.end()) return false;
  const std::string label(window_label);
  for (const auto& pattern : it->second) {
    if (::fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
  }
  return false;
}

std::string not_allowed_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

std::string not_found_text(std::string_view key) { return fmt::format("Command {} not found", key); }

}  // namespace talvenor::webview
