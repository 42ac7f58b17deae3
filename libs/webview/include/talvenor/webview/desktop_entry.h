// The desktop entry that registers the program as the handler of its URL schemes.
#pragma once

#include <string>
#include <vector>

namespace talvenor::webview {

struct DesktopEntry {
  std::string name;           // "Talvenor"
  std::string comment;        // optional
  std::string exec_path;      // absolute path of the program
  std::string icon;           // icon name or path; optional
  std::vector<std::string> schemes;  // {"talvenor"} gives MimeType=x-scheme-handler/talvenor;
};

// The file's text; the program receives the URL as its one argument (%u).
std::string desktop_entry_text(const DesktopEntry& entry);

// One Exec argument quoted as the desktop entry format requires.
std::string quote_exec_argument(const std::string& arg);

}  // namespace talvenor::webview
