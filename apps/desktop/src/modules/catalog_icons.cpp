// Item icons embedded as data URIs, and the catalog's integrity-tagged
// cache files.
#include "base/fs_util.h"
#include "base/paths.h"
#include "base/persist.h"
#include "app/app.h"
#include "cloud/http.h"
#include "identity/secret_store.h"
#include "modules/catalog.h"
#include "modules/catalog_state.h"
#include "modules/state_parts.h"
#include "talvenor/log/log.h"

#include <sodium.h>

#include <mutex>
#include <set>

TLOG_TARGET("modules::catalog");

namespace talvenor::modules::catalog {

namespace asio = boost::asio;
using namespace detail;

namespace {

// Base64 turns three bytes into four characters, so an icon of 524288 bytes takes 699052
// characters in its data URI, repeated in each item that uses it.
constexpr std::size_t kIconLimit = 524288;

std::optional<std::string> icon_of(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("icon");
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// sodium_base64_encoded_len counts the closing NUL: three bytes give a buffer of five and four
// characters of text. The resize cuts at that NUL, which would otherwise end up inside the data
// URI.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

}  // namespace

// Fills in place the items whose address is known and returns the other addresses, each once and
// in order of first appearance. Items without a usable icon are passed over and keep what they
// have.
std::vector<std::string> apply_known_icons(const std::vector<std::pair<std::string, std::string>>& known,
                                           std::vector<Json>& items) {
  std::vector<std::string> missing;
  for (auto& item : items) {
    auto icon = icon_of(item);
    if (!icon) continue;
    bool found = false;
    for (const auto& [address, uri] : known) {
      if (address == *icon) {
        item["icon_data"] = uri;
        found = true;
        break;
      }
    }
    if (!found && std::ranges::find(missing, *icon) == missing.end()) missing.push_back(*icon);
  }
  return missing;
}

// Works on a copy of the icon map, so icons_mutex is not held while the items are rewritten. Icons
// still missing arrive later through download_icon, which updates the caches and not this vector.
void embed_icons(std::vector<Json>& items) {
  std::vector<std::pair<std::string, std::string>> known;
  {
    auto p = state_parts();
    std::lock_guard lock(p->icons_mutex);
    known.assign(p->icons.begin(), p->icons.end());
  }
  for (auto& address : apply_known_icons(known, items)) {
    bool first = false;
    {
      auto p = state_parts();
      std::lock_guard lock(p->attempts_mutex);
      // The insert succeeds for the first caller only, so two lists naming the same address start
      // one download. A failed download leaves the address in the set, and a later call here then
      // does not try it again.
      first = p->attempts.insert(address).second;
    }
    if (first) app::detach(download_icon(std::move(address)));
  }
}

// Takes over icons that items already carry, so that embed_icons need not download them. emplace
// keeps an entry that is already in the map.
void seed_icon_map(const std::vector<Json>& items) {
  auto p = state_parts();
  std::lock_guard lock(p->icons_mutex);
  for (const auto& item : items) {
    auto icon = icon_of(item);
    auto data = item.is_object() ? item.find("icon_data") : item.end();
    if (icon && data != item.end() && data->is_string()) p->icons.emplace(*icon, data->get<std::string>());
  }
}

// Drops the parameters and outer blanks, so "image/png; q=1" gives "image/png". Other types, such
// as "image/svg+xml", give none, and download_icon then skips the icon.
std::optional<std::string> icon_mime(std::string_view content_type) {
  auto value = content_type.substr(0, content_type.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  for (std::string_view ok : {"image/png", "image/jpeg", "image/webp"}) {
    if (value == ok) return std::string(ok);
  }
  return std::nullopt;
}

void apply_icon_to_caches(const std::string& address, const std::string& data_uri) {
  bool changed = false;
  const auto apply = [&](Json& item) {
    // An item without an icon yields an empty optional, which equals no address.
    if (icon_of(item) == address) {
      item["icon_data"] = data_uri;
      changed = true;
    }
  };
  {
    auto p = state_parts();
    std::lock_guard lock(p->pages_mutex);
    for (auto& [n, page] : p->pages) {
      for (auto& item : page.items) apply(item);
    }
  }
  {
    auto p = state_parts();
    std::lock_guard lock(p->items_mutex);
    for (auto& [k, entry] : p->items) apply(entry.item);
  }
  // With no cached item using the address, the cache files are not rewritten and no event is sent.
  // Both locks have been released by this point.
  if (!changed) return;
  persist_index();
  persist_details();
  app::emit("store:catalog_changed", nullptr);
}

// The address is taken by value because the detached coroutine can outlive the caller's string.
asio::awaitable<void> download_icon(std::string address) {
  auto asset = co_await cloud::http::download_asset(address, kIconLimit);
  if (!asset) {
    LOG_WARN("[Store] oge ikonu indirilemedi: {} ({})", address, asset.error());
    co_return;
  }
  auto mime = icon_mime(asset->content_type);
  if (!mime) {
    LOG_WARN("[Store] oge ikonu goruntu degil, atlandi: {} ({})", address, asset->content_type);
    co_return;
  }
  const std::string uri = "data:" + *mime + ";base64," + base64(asset->bytes);
  {
    auto p = state_parts();
    std::lock_guard lock(p->icons_mutex);
    // The map is filled before the caches are walked: a list embedded from here on finds the icon,
    // and entries cached earlier are reached by the call below.
    p->icons[address] = uri;
  }
  apply_icon_to_caches(address, uri);
}

// ---- Cache files ----

namespace {

constexpr std::size_t kKeyBytes = crypto_auth_hmacsha256_KEYBYTES;
constexpr std::string_view kKeyService = "Talvenor";
constexpr std::string_view kKeyAccount = "store-cache";

std::filesystem::path key_path() { return base::config_dir() / "cache" / "store.key"; }

std::string random_key() {
  std::string key(kKeyBytes, '\0');
  randombytes_buf(key.data(), key.size());
  return key;
}

// The key in the Secret Service, when one answers: a key file beside the
// caches could be read, and the caches re-tagged, by any process of the
// user. Looked up once per process; none when no Secret Service answers.
std::optional<std::string> keyring_key() {
  static std::once_flag once;
  static std::optional<std::string> held;
  std::call_once(once, [] {
    auto store = identity::secret_store::open_secret_service();
    if (!store) return;
    auto read = store->read(kKeyService, kKeyAccount);
    if (!read) {
      LOG_WARN("[Persist] onbellek anahtari anahtar deposundan okunamadi: {}", read.error());
      // Stops here without making a new key: writing one could replace a stored key that merely
      // could not be read, and the cache files tagged with it would no longer verify.
      return;
    }
    if (*read) {
      std::string bytes(kKeyBytes, '\0');
      std::size_t n = 0;
      // The length is checked as well, since shorter hex also decodes without error: 62 digits
      // would give 31 bytes where 32 are needed.
      if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), (*read)->data(), (*read)->size(),
                         nullptr, &n, nullptr) == 0 &&
          n == kKeyBytes) {
        held = std::move(bytes);
      } else {
        LOG_WARN("[Persist] anahtar deposundaki onbellek anahtari bozuk, yenisi yapiliyor");
      }
    }
    if (!held) {
      auto key = random_key();
      char hex[kKeyBytes * 2 + 1];
      sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(key.data()), key.size());
      // held is set only after the write succeeds. A key that was never stored would be gone in
      // the next process, and its tags could not be checked, so on failure cache_key falls back to
      // the file.
      if (auto w = store->write(kKeyService, kKeyAccount, hex); !w) {
        LOG_WARN("[Persist] onbellek anahtari anahtar deposuna yazilamadi: {}", w.error());
        return;
      }
      held = std::move(key);
    }
    // A key file left from before only invites re-tagging.
    std::error_code ec;
    std::filesystem::remove(key_path(), ec);
  });
  return held;
}

// The installation's own random key, made on first use: in the Secret
// Service where one answers, else a 0600 file beside the caches.
std::optional<std::string> cache_key() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. It must come before the random bytes are drawn.
  if (sodium_init() < 0) return std::nullopt;
  if (auto key = keyring_key()) return key;
  static std::mutex mutex;
  // Without the lock, two first callers could each make a key, and the file would keep only one of
  // them.
  std::lock_guard lock(mutex);
  // A file of the wrong length counts as no key and is replaced below.
  if (auto text = base::read_file(key_path()); text && text->size() == kKeyBytes) return *text;
  std::string key = random_key();
  std::error_code ec;
  std::filesystem::create_directories(key_path().parent_path(), ec);
  if (!base::write_file_atomic(key_path(), key)) return std::nullopt;
  return key;
}

// The entry name is part of the message, so a file copied over another entry's file fails the
// check there. The result is 64 hex digits.
std::string tag(const std::string& key, std::string_view name, std::string_view data) {
  std::string message(name);
  message += '\n';
  message += data;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(key.data()));
  char hex[sizeof mac * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return hex;
}

}  // namespace

void save_cache(std::string_view name, const Json& value) {
  auto key = cache_key();
  if (!key) return;
  std::string data;
  try {
    // Strict mode throws on text that is not valid UTF-8; nothing is written then and an earlier
    // cache file stays as it was.
    data = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return;
  }
  nlohmann::ordered_json file;
  // The JSON goes in as a string, so load_cache checks the very bytes that were tagged and does
  // not depend on a second dump coming out the same.
  file["data"] = data;
  file["sig"] = tag(*key, name, data);
  std::error_code ec;
  std::filesystem::create_directories(base::persist::cache_path(name).parent_path(), ec);
  (void)base::write_file_atomic(base::persist::cache_path(name), file.dump());
}

// A file that cannot be read returns none and is left alone. Each later failure, from a missing
// key to data that does not parse, leaves value empty and so removes the file.
std::optional<Json> load_cache(std::string_view name) {
  const auto path = base::persist::cache_path(name);
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  auto key = cache_key();
  std::optional<Json> value;
  auto file = Json::parse(*text, nullptr, false);
  if (key && file.is_object() && file.contains("data") && file["data"].is_string() && file.contains("sig") &&
      file["sig"].is_string()) {
    const auto& data = file["data"].get_ref<const std::string&>();
    const auto expected = tag(*key, name, data);
    const auto& got = file["sig"].get_ref<const std::string&>();
    // sodium_memcmp takes a single length for both sides, so the sizes must match first.
    if (got.size() == expected.size() && sodium_memcmp(got.data(), expected.data(), got.size()) == 0) {
      auto parsed = Json::parse(data, nullptr, false);
      // A stored JSON null is a valid value and comes back as such, distinct from no cache.
      if (!parsed.is_discarded()) value = std::move(parsed);
    }
  }
  if (!value) {
    LOG_WARN("[Persist] kopya imzasi tutmadi, dusuruldu: {}", name);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return value;
}

}  // namespace talvenor::modules::catalog
