// What the application's URI scheme serves: a pluggable lookup from path to bytes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::webview {

struct Asset {
  std::string bytes;
  std::string mime_type;  // e.g. "text/html"; sent as the Content-Type
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

// Called on the main thread with the request's path exactly as it stands in
// the address ("/css/base.css", percent-encoding kept, no query or fragment).
// std::nullopt answers 404.
using AssetProvider = std::function<std::optional<Asset>(std::string_view path)>;

}  // namespace talvenor::webview
