// The X11 CLIPBOARD selection as the pasteboard, through a connection and a
// thread of its own: XFixes owner changes drive the change counter, reads
// convert the selection (UTF8_STRING, text/uri-list), and a write takes
// ownership and serves the text to whoever asks.
#pragma once

#include <memory>
#include <string>

#include "clipboard/pasteboard.h"

namespace talvenor::clipboard::os {

// Refuses to read more than this from another client.
inline constexpr std::size_t kMaxSelectionBytes = 16u * 1024 * 1024;

// None when the display cannot be opened or has no XFixes.
std::shared_ptr<Pasteboard> open_x11_pasteboard(const std::string& display_name);

// "file:///a%20b" → "/a b"; anything but a local file URI is skipped.
std::vector<std::string> parse_uri_list(std::string_view text);

}  // namespace talvenor::clipboard::os
