#include "ui_assets/serve.h"

#include "talvenor/log/logger.h"

#include <array>

TLOG_TARGET("talvenor_desktop::ui_assets");

namespace talvenor::ui_assets {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Replaces each maximal invalid UTF-8 subsequence with U+FFFD.
std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) len = 1;
    else if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < s.size(); ++j) {
      const auto b = static_cast<unsigned char>(s[i + j]);
      const unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (j == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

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
  std::string decoded = lossy_utf8(percent_decode(path));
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
