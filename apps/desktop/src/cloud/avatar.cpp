#include "cloud/avatar.h"

#include "app/app.h"
#include "cloud/http.h"
#include "cloud/state_parts.h"
#include "talvenor/log/log.h"

#include <sodium.h>

#include <mutex>

TLOG_TARGET("talvenor_desktop::core::session");

namespace talvenor::cloud::avatar {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::optional<std::string> address_of(const json& user) {
  if (!user.is_object()) return std::nullopt;
  auto it = user.find("avatar");
  if (it == user.end() || !it->is_string()) return std::nullopt;
  const auto& a = it->get_ref<const std::string&>();
  if (!a.starts_with("https://")) return std::nullopt;
  return a;
}

asio::awaitable<void> fetch(std::string address, std::function<void()> arrived) {
  auto asset = co_await http::download_asset(address, kLimit);
  if (!asset) {
    LOG_WARN("[Session] profil resmi indirilemedi: {}", asset.error());
    co_return;
  }
  auto url = data_url(asset->content_type, asset->bytes);
  if (!url) {
    LOG_WARN("[Session] profil resmi goruntu degil: {}", asset->content_type);
    co_return;
  }
  {
    const auto held = state_parts();
    std::lock_guard lock(held->avatar.mutex);
    held->avatar.held[address] = std::move(*url);
  }
  arrived();
}

}  // namespace

std::optional<std::string> data_url(std::string_view content_type, std::string_view bytes) {
  auto type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (bytes.empty() || (lower != "image/png" && lower != "image/jpeg" && lower != "image/webp" && lower != "image/gif")) {
    return std::nullopt;
  }
  std::string encoded(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.find('\0'));
  return "data:" + lower + ";base64," + encoded;
}

json for_pages(const json& user, std::function<void()> arrived) {
  const auto address = address_of(user);
  if (!address) return user;
  bool first = false;
  {
    const auto held = state_parts();
    auto& cells = held->avatar;
    std::lock_guard lock(cells.mutex);
    if (auto it = cells.held.find(*address); it != cells.held.end()) {
      json out = user;
      out["avatar_data"] = it->second;
      return out;
    }
    first = cells.asked.insert(*address).second;
  }
  if (first) app::detach(fetch(*address, std::move(arrived)));
  return user;
}

}  // namespace talvenor::cloud::avatar
