#include "ui_assets/serve.h"

#include "base/percent.h"
#include "base/utf8.h"
#include "talvenor/log/logger.h"

#include <array>

TLOG_TARGET("talvenor_desktop::ui_assets");

namespace talvenor::ui_assets {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view content_type(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::string request_key(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = base::lossy_utf8(base::percent_decode(path));
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  return "/" + decoded;
}

std::optional<webview::Asset> serve(const AssetTable& table, std::string_view request_path) {
  const std::string key = request_key(request_path);
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto bytes = table.get(candidates[i]);
    if (!bytes) continue;
    if (i > 0) LOG_DEBUG("[Assets] {} bulunamadi, {} sunuluyor", key, candidates[i]);
    return webview::Asset{std::move(*bytes), std::string(content_type(candidates[i])), {}};
  }
  LOG_DEBUG("[Assets] {} bulunamadi, ana sayfa da yok", key);
  return std::nullopt;
}

webview::AssetProvider provider(const AssetTable& table) {
  return [&table](std::string_view path) { return serve(table, path); };
}

}  // namespace talvenor::ui_assets
