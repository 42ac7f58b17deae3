// Which windows may call which of the framework's own commands ("plugin:<group>|<command>").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::webview {

class PermissionTable {
 public:
  // Grants `key` to windows whose label matches one of the glob patterns ("viewer-*").
  void allow(std::string key, std::vector<std::string> window_patterns);
  bool allows(std::string_view window_label, std::string_view key) const;
  bool empty() const { return grants_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> grants_;
};

// "Command <key> not allowed by ACL" and "Command <key> not found".
std::string not_allowed_text(std::string_view key);
std::string not_found_text(std::string_view key);

}  // namespace talvenor::webview
