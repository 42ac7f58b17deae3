// The module catalog: pages and items from the cloud, signature checks,
// two in-memory caches with their integrity-tagged cache files, the offline
// catalog, and the items' icons embedded as data URIs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::modules::catalog {

// One path segment of a store address: every byte outside the unreserved set,
// and a segment that is only dots, percent-encoded.
std::string percent_segment(std::string_view text);

using Json = nlohmann::json;
using PublicKey = std::array<unsigned char, 32>;

// The store's verification key: the build's, unless a test set another.
PublicKey store_key();
void set_store_key(const PublicKey& key);
// The four printable characters the cloud puts first in every signed message.
inline constexpr std::string_view kSignatureTag = "TVS1";

// ---- IPC bodies ----
// {"items", "page", "hasMore", "contentUnavailable"?} or an error code.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> store_catalog(
    std::optional<std::uint32_t> page, bool force);
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> store_item_detail(std::string key,
                                                                                            bool force);

// ---- For the operations ----
enum class Tri { Yes, No, Unknown };
// (item, stale) or "store_item_not_found", "signature_invalid", "catalog_unavailable".
boost::asio::awaitable<std::expected<std::pair<Json, bool>, std::string>> verified_item_with_state(std::string key,
                                                                                                   bool force);
Tri requires_confirmation(std::string_view key);
Tri min_app_version_ok(std::string_view key);
bool version_lt(std::string_view a, std::string_view b);
std::optional<Json> cached_index_item(std::string_view key);

// ---- Signatures ----
std::expected<void, std::string> verify_item_payload(const PublicKey& key, const Json& item);
bool verify_store_signature(const PublicKey& key, std::string_view item_key, std::int64_t version,
                            std::string_view payload, std::string_view signature);
// The text the cloud signs for one item.
std::string signed_message(std::string_view item_key, std::int64_t version, std::string_view payload);

// ---- Lifecycle ----
void restore_from_disk();
void on_language_changed();
boost::asio::awaitable<void> refresh_on_focus();

// ---- Icons ----
void embed_icons(std::vector<Json>& items);
std::vector<std::string> apply_known_icons(const std::vector<std::pair<std::string, std::string>>& known,
                                           std::vector<Json>& items);
void seed_icon_map(const std::vector<Json>& items);
std::optional<std::string> icon_mime(std::string_view content_type);
void apply_icon_to_caches(const std::string& address, const std::string& data_uri);
boost::asio::awaitable<void> download_icon(std::string address);

// ---- Cache files: JSON bound to its entry name by an HMAC-SHA-256 under a
// random key of this installation ("cache/.key"); a bad tag reads as no
// cache (logged, file deleted).
void save_cache(std::string_view name, const Json& value);
std::optional<Json> load_cache(std::string_view name);

namespace testing {
// Ages every cached entry past its freshness.
void make_stale();
}  // namespace testing

}  // namespace talvenor::modules::catalog
