#include "modules/catalog.h"
#include "modules/catalog_state.h"
#include "modules/state_parts.h"

#include "base/percent.h"
#include "app/app.h"
#include "cloud/http.h"
#include "modules/runtime.h"
#include "talvenor/log/log.h"

#include <sodium.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

TLOG_TARGET("modules::catalog");

namespace talvenor::modules::catalog {

namespace asio = boost::asio;
using namespace detail;

namespace {

PublicKey parse_key(std::string_view hex) {
  PublicKey key{};
  std::size_t len = 0;
  if (hex.size() != 64 || sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != 32) {
    return PublicKey{};
  }
  return key;
}



std::optional<std::string> key_of(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto k = item.find("key");
  if (k == item.end() || !k->is_string()) return std::nullopt;
  return k->get<std::string>();
}

// Items that do not verify are never kept, shown or installed.
std::vector<Json> verified_only(std::vector<Json> items) {
  std::vector<Json> out;
  for (auto& item : items) {
    if (verify_item_payload(store_key(), item)) {
      out.push_back(std::move(item));
    } else {
      LOG_WARN("[Store] oge imzasi GECERSIZ, reddedildi: {}", key_of(item).value_or(""));
    }
  }
  return out;
}

bool update_required(const Json& item) {
  auto min = item.find("min_app_version");
  return min != item.end() && min->is_string() && !min->get<std::string>().empty() &&
         version_lt(app::version(), min->get<std::string>());
}

struct Merged {
  std::vector<Json> items;
  std::vector<std::string> unknown;
};

std::optional<Json> merge_one(const Json& item, const std::vector<views::ModuleDescriptor>& descriptors,
                              std::vector<std::string>* unknown) {
  auto key = key_of(item);
  if (!key) return std::nullopt;
  const views::ModuleDescriptor* match = nullptr;
  for (const auto& d : descriptors) {
    if (d.key == *key) match = &d;
  }
  if (!match) {
    if (unknown) unknown->push_back(*key);
    return std::nullopt;
  }
  Json out = item;
  out["updateRequired"] = update_required(item);
  out["module"] = Json(views::to_json(*match));
  return out;
}

Merged merge_catalog(const std::vector<Json>& items, const std::vector<views::ModuleDescriptor>& descriptors) {
  Merged m;
  for (const auto& item : items) {
    if (auto merged = merge_one(item, descriptors, &m.unknown)) m.items.push_back(std::move(*merged));
  }
  return m;
}

bool present_locally(const views::ModuleDescriptor& d) {
  return !d.requires_install || (d.install_state && *d.install_state != views::InstallState::NotInstalled);
}

struct PageResult {
  std::vector<Json> items;
  bool has_more = false;
  bool unavailable = false;
};

}  // namespace

std::string percent_segment(std::string_view text) {
  // "." and ".." would name another path, so their dots go encoded.
  if (text == "." || text == "..") return base::percent_encode(text, "-_~");
  return base::percent_encode(text);
}

void detail::persist_index() {
  Json doc;
  {
    auto p = state_parts();
    std::lock_guard lock(p->pages_mutex);
    auto it = p->pages.find(1);
    if (it == p->pages.end()) return;
    doc = Json{{"items", it->second.items}, {"has_more", it->second.has_more}};
  }
  save_cache("store_index", doc);
}

void detail::persist_details() {
  Json doc = Json::object();
  {
    auto p = state_parts();
    std::lock_guard lock(p->items_mutex);
    for (const auto& [k, e] : p->items) doc[k] = e.item;
  }
  save_cache("store_details", doc);
}

namespace {

void store_page(std::uint32_t n, std::vector<Json> items, bool has_more) {
  {
    auto p = state_parts();
    std::lock_guard lock(p->pages_mutex);
    p->pages[n] = PageEntry{std::move(items), Stamp{}, has_more, false};
  }
  if (n == 1) persist_index();
}

std::optional<PageResult> cached_page(std::uint32_t n, bool accept_stale) {
  auto p = state_parts();
  std::lock_guard lock(p->pages_mutex);
  auto it = p->pages.find(n);
  if (it == p->pages.end() || (!accept_stale && !it->second.stamp.fresh())) return std::nullopt;
  return PageResult{it->second.items, it->second.has_more, it->second.restored};
}

asio::awaitable<std::optional<PageResult>> fetch_server_page(std::uint32_t n, bool force) {
  if (!force) {
    if (auto fresh = cached_page(n, false)) co_return fresh;
  }
  auto answer = co_await cloud::http::request_with_deadline(
      "GET", "/store/item?environment=1&page=" + std::to_string(n), std::nullopt, false, std::chrono::seconds(4));
  if (!answer) {
    LOG_WARN("[Store] katalog cekilemedi: {}", answer.error());
  } else if (auto data = cloud::http::data_of(*answer);
             data && data->is_object() && data->contains("items") && (*data)["items"].is_array()) {
    std::vector<Json> items = (*data)["items"].get<std::vector<Json>>();
    bool has_more = false;
    auto pag = data->find("pagination");
    if (pag != data->end() && pag->is_object() && pag->contains("has_more") && (*pag)["has_more"].is_boolean()) {
      has_more = (*pag)["has_more"].get<bool>();
    } else if (data->contains("has_more") && (*data)["has_more"].is_boolean()) {
      has_more = (*data)["has_more"].get<bool>();
    }
    items = verified_only(std::move(items));
    embed_icons(items);
    store_page(n, items, has_more);
    co_return PageResult{std::move(items), has_more, false};
  } else {
    LOG_WARN("[Store] katalog cevabi beklenen sekilde degil: status={}", answer->status);
  }
  if (auto cached = cached_page(n, true)) {
    cached->unavailable = true;
    co_return cached;
  }
  co_return std::nullopt;
}

std::optional<nlohmann::ordered_json> offline_catalog() {
  const auto descriptors = runtime::list_descriptors();
  std::vector<Json> items;
  for (const auto& d : descriptors) {
    if (present_locally(d)) items.push_back(Json{{"key", d.key}});
  }
  if (items.empty()) return std::nullopt;
  auto merged = merge_catalog(items, descriptors);
  if (merged.items.empty()) return std::nullopt;
  nlohmann::ordered_json out;
  out["items"] = merged.items;
  out["page"] = 1;
  out["hasMore"] = false;
  out["contentUnavailable"] = true;
  return out;
}

std::optional<Json> cached_item(std::string_view key, bool accept_stale) {
  auto p = state_parts();
  std::lock_guard lock(p->items_mutex);
  auto it = p->items.find(key);
  if (it == p->items.end() || (!accept_stale && !it->second.stamp.fresh())) return std::nullopt;
  return it->second.item;
}

std::expected<nlohmann::ordered_json, std::string> render_item(const Json& item, bool unavailable) {
  const auto descriptors = runtime::list_descriptors();
  std::vector<std::string> unknown;
  auto merged = merge_one(item, descriptors, &unknown);
  if (!merged) {
    if (!unknown.empty()) LOG_WARN("[Store] oge detayi yerelde kayitli degil: {}", unknown.front());
    return std::unexpected(std::string("store_item_not_found"));
  }
  nlohmann::ordered_json out(*merged);
  if (unavailable) out["contentUnavailable"] = true;
  return out;
}

}  // namespace

namespace detail {

PublicKey default_store_key() {
  if (const char* env = std::getenv("TALVENOR_STORE_KEY"); env && *env) return parse_key(env);
  return parse_key(TALVENOR_STORE_PUBLIC_KEY);
}

}  // namespace detail

PublicKey store_key() {
  auto p = state_parts();
  std::lock_guard lock(p->key_mutex);
  return p->store_key;
}

void set_store_key(const PublicKey& key) {
  auto p = state_parts();
  std::lock_guard lock(p->key_mutex);
  p->store_key = key;
}

std::string signed_message(std::string_view item_key, std::int64_t version, std::string_view payload) {
  std::string m(kSignatureTag);
  m += '|';
  m += item_key;
  m += '|';
  m += std::to_string(version);
  m += '|';
  m += payload;
  return m;
}

bool verify_store_signature(const PublicKey& key, std::string_view item_key, std::int64_t version,
                            std::string_view payload, std::string_view signature) {
  if (sodium_init() < 0) return false;
  unsigned char sig[crypto_sign_BYTES + 1];
  std::size_t len = 0;
  // The original alphabet with its padding, nothing ignored: a missing "="
  // or stray bits do not decode.
  if (sodium_base642bin(sig, sizeof sig, signature.data(), signature.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != crypto_sign_BYTES) {
    return false;
  }
  const auto message = signed_message(item_key, version, payload);
  // libsodium also refuses small-order and non-canonical keys and points,
  // which honest signatures never use.
  return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

std::expected<void, std::string> verify_item_payload(const PublicKey& key, const Json& item) {
  const auto invalid = std::unexpected(std::string("signature_invalid"));
  if (!item.is_object()) return invalid;
  // Every signed member must be there and of its type: an item without a
  // payload or a signature is not a verified item.
  auto k = item.find("key");
  auto v = item.find("version");
  auto p = item.find("payload");
  auto s = item.find("signature");
  if (k == item.end() || !k->is_string() || p == item.end() || !p->is_string() || s == item.end() ||
      !s->is_string() || v == item.end() || !v->is_number_integer()) {
    return invalid;
  }
  std::int64_t version = -1;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) version = static_cast<std::int64_t>(u);
  } else {
    version = v->get<std::int64_t>();
  }
  if (!verify_store_signature(key, k->get<std::string>(), version, p->get<std::string>(), s->get<std::string>())) {
    return invalid;
  }
  return {};
}

bool version_lt(std::string_view a, std::string_view b) {
  const auto parts = [](std::string_view text) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    while (true) {
      const auto dot = text.find('.', start);
      std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      while (!part.empty() && (part.front() == ' ' || (part.front() >= '\t' && part.front() <= '\r'))) {
        part.remove_prefix(1);
      }
      while (!part.empty() && (part.back() == ' ' || (part.back() >= '\t' && part.back() <= '\r'))) {
        part.remove_suffix(1);
      }
      if (part.starts_with('+')) part.remove_prefix(1);
      std::uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) value = 0;
      out.push_back(value);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  const auto pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const auto x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::optional<Json> cached_index_item(std::string_view key) {
  auto p = state_parts();
  std::lock_guard lock(p->pages_mutex);
  for (const auto& [n, page] : p->pages) {
    for (const auto& item : page.items) {
      if (key_of(item) == key) return item;
    }
  }
  return std::nullopt;
}

Tri requires_confirmation(std::string_view key) {
  auto item = cached_index_item(key);
  if (!item) return Tri::Unknown;
  auto rc = item->find("requires_confirmation");
  if (rc != item->end() && rc->is_boolean()) return rc->get<bool>() ? Tri::Yes : Tri::No;
  return Tri::Yes;
}

Tri min_app_version_ok(std::string_view key) {
  auto item = cached_index_item(key);
  if (!item) return Tri::Unknown;
  return update_required(*item) ? Tri::No : Tri::Yes;
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> store_catalog(std::optional<std::uint32_t> page,
                                                                                 bool force) {
  const std::uint32_t n = page.value_or(0) == 0 ? 1 : *page;
  auto fetched = co_await fetch_server_page(n, force);
  if (!fetched) {
    if (n == 1) {
      if (auto offline = offline_catalog()) co_return *offline;
    }
    co_return std::unexpected(std::string("catalog_unavailable"));
  }
  auto merged = merge_catalog(fetched->items, runtime::list_descriptors());
  for (const auto& key : merged.unknown) LOG_WARN("[Store] katalog ogesi yerelde kayitli degil, gizlendi: {}", key);
  nlohmann::ordered_json out;
  out["items"] = merged.items;
  out["page"] = n;
  out["hasMore"] = fetched->has_more;
  if (fetched->unavailable) out["contentUnavailable"] = true;
  co_return out;
}

asio::awaitable<std::expected<std::pair<Json, bool>, std::string>> verified_item_with_state(std::string key,
                                                                                            bool force) {
  if (!force) {
    if (auto fresh = cached_item(key, false)) co_return std::pair{std::move(*fresh), false};
  }
  auto answer = co_await cloud::http::request_with_deadline("GET", "/store/item/" + percent_segment(key), std::nullopt,
                                                            false, std::chrono::seconds(4));
  if (!answer) {
    LOG_WARN("[Store] oge detayi cekilemedi: {}", answer.error());
  } else if (answer->status == 404) {
    {
      auto p = state_parts();
      std::lock_guard lock(p->items_mutex);
      p->items.erase(key);
    }
    persist_details();
    co_return std::unexpected(std::string("store_item_not_found"));
  } else if (auto data = cloud::http::data_of(*answer)) {
    if (!verify_item_payload(store_key(), *data)) {
      LOG_WARN("[Store] oge imzasi GECERSIZ, reddedildi: {}", key);
      co_return std::unexpected(std::string("signature_invalid"));
    }
    std::vector<Json> one{*data};
    embed_icons(one);
    {
      auto p = state_parts();
      std::lock_guard lock(p->items_mutex);
      p->items[key] = ItemEntry{one.front(), Stamp{}};
    }
    persist_details();
    co_return std::pair{std::move(one.front()), false};
  } else {
    LOG_WARN("[Store] oge detayi beklenen sekilde degil: status={}", answer->status);
  }
  if (auto stale = cached_item(key, true)) co_return std::pair{std::move(*stale), true};
  co_return std::unexpected(std::string("catalog_unavailable"));
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> store_item_detail(std::string key, bool force) {
  auto fetched = co_await verified_item_with_state(key, force);
  if (fetched) co_return render_item(fetched->first, fetched->second);
  if (fetched.error() != "catalog_unavailable") co_return std::unexpected(fetched.error());
  if (auto item = cached_index_item(key)) co_return render_item(*item, true);
  if (const auto* m = runtime::find(key)) {
    if (present_locally(runtime::build_descriptor(*m))) co_return render_item(Json{{"key", key}}, true);
  }
  co_return std::unexpected(std::string("catalog_unavailable"));
}

void restore_from_disk() {
  if (auto index = load_cache("store_index"); index && index->is_object()) {
    auto items = index->find("items");
    bool cached = false;
    {
      auto p = state_parts();
      std::lock_guard lock(p->pages_mutex);
      cached = p->pages.contains(1);
    }
    if (items != index->end() && items->is_array() && !items->empty() && !cached) {
      auto list = verified_only(items->get<std::vector<Json>>());
      seed_icon_map(list);
      const bool has_more = index->contains("has_more") && (*index)["has_more"].is_boolean() &&
                            (*index)["has_more"].get<bool>();
      const auto count = list.size();
      {
        auto p = state_parts();
        std::lock_guard lock(p->pages_mutex);
        PageEntry e{std::move(list), Stamp{}, has_more, true};
        e.stamp.stale = true;
        p->pages.emplace(1, std::move(e));
      }
      LOG_INFO("[Store] katalog kopyasi diskten yuklendi ({} oge)", count);
    }
  }
  if (auto details = load_cache("store_details"); details && details->is_object()) {
    auto p = state_parts();
    std::lock_guard lock(p->items_mutex);
    for (const auto& [name, item] : details->items()) {
      if (!verify_item_payload(store_key(), item)) {
        LOG_WARN("[Store] diskteki detay kopyasinin imzasi tutmadi, atildi: {}", name);
        continue;
      }
      seed_icon_map({item});
      if (!p->items.contains(name)) {
        ItemEntry e{item, Stamp{}};
        e.stamp.stale = true;
        p->items.emplace(name, std::move(e));
      }
    }
  }
}

void on_language_changed() {
  testing::make_stale();
  app::emit("store:catalog_changed", nullptr);
}

asio::awaitable<void> refresh_on_focus() {
  std::optional<std::vector<Json>> before;
  if (auto cached = cached_page(1, true)) before = cached->items;
  auto fetched = co_await fetch_server_page(1, false);
  if (!fetched) co_return;
  {
    auto p = state_parts();
    std::lock_guard lock(p->pages_mutex);
    std::erase_if(p->pages, [](const auto& e) { return e.first != 1; });
  }
  if (!before || *before != fetched->items) app::emit("store:catalog_changed", nullptr);
}

namespace testing {

void make_stale() {
  {
    auto p = state_parts();
    std::lock_guard lock(p->pages_mutex);
    for (auto& [n, e] : p->pages) e.stamp.stale = true;
  }
  auto p = state_parts();
  std::lock_guard lock(p->items_mutex);
  for (auto& [k, e] : p->items) e.stamp.stale = true;
}

}  // namespace testing

}  // namespace talvenor::modules::catalog
