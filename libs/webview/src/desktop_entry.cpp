// Text of the desktop entry that makes the program the handler of its URL schemes.
#include "talvenor/webview/desktop_entry.h"

#include <string_view>

namespace talvenor::webview {
namespace {

// Escapes of a desktop entry string value.
std::string escape_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

bool needs_quotes(std::string_view arg) {
  if (arg.empty()) return true;
  return arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

}  // namespace

std::string quote_exec_argument(const std::string& arg) {
  std::string out;
  const bool quote = needs_quotes(arg);
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";  // a lone % would start a field code
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

std::string desktop_entry_text(const DesktopEntry& entry) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + escape_value(entry.name) + "\n";
  if (!entry.comment.empty()) text += "Comment=" + escape_value(entry.comment) + "\n";
  // The Exec value is quoted for the argument split first, then escaped as a string.
  text += "Exec=" + escape_value(quote_exec_argument(entry.exec_path) + " %u") + "\n";
  if (!entry.icon.empty()) text += "Icon=" + escape_value(entry.icon) + "\n";
  text += "Terminal=false\n";
  if (!entry.schemes.empty()) {
    text += "MimeType=";
    for (const auto& scheme : entry.schemes) text += "x-scheme-handler/" + escape_value(scheme) + ";";
    text += "\n";
  }
  return text;
}

}  // namespace talvenor::webview
