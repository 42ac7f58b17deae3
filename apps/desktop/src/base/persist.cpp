/*
 * Stores JSON documents as cache files that carry a checksum over salt, entry name and content.
 * save runs encode and an atomic write; load reads the file, lets decode check it, and deletes a
 * file that fails the check. The document is kept as a string inside an outer object, so the
 * checksum covers its exact bytes. The cache is best effort: load reports any failure as absence,
 * and save and remove report nothing.
 */
#include "base/persist.h"

#include "base/digest.h"
#include "base/fs_util.h"
#include "base/paths.h"
#include "talvenor/log/log.h"

TLOG_TARGET("core::persist");

namespace talvenor::base::persist {
namespace {

// 30 bytes, unlike the session file's salt; fixed across builds.
constexpr std::string_view kSalt = "talvenor.cache.document.v1.tag";
// The salt enters every checksum, so after a change to it each stored entry would fail its check
// and be deleted on its next load.
static_assert(kSalt.size() == 30);

// Entry names are the program's own ("app_config", "notify_last", ...): a
// name that could leave the cache directory is a slip and reads as absent.
bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Does not check the name itself; load, save and remove call plain_name before they come here.
std::filesystem::path cache_path(std::string_view name) {
  return config_dir() / "cache" / (std::string(name) + ".json");
}

std::string compute_sig(std::string_view name, std::string_view data) {
  std::string bytes(kSalt);
  bytes += name;
  bytes += data;
  return sha256_hex(bytes);
}

std::expected<std::string, std::string> encode(std::string_view name, const nlohmann::json& value) {
  std::string data;
  try {
    // Strict handling throws on a string that is not valid UTF-8, which becomes the error result
    // instead of a silently altered document.
    data = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  nlohmann::ordered_json file;
  file["data"] = data;
  file["sig"] = compute_sig(name, data);
  return file.dump();
}

std::optional<nlohmann::json> decode(std::string_view name, std::string_view text) {
  auto file = nlohmann::json::parse(text, nullptr, false);
  // A failed parse yields a discarded value rather than an exception; that is no object either, so
  // this one test covers both cases.
  if (!file.is_object()) return std::nullopt;
  auto d = file.find("data");
  auto s = file.find("sig");
  if (d == file.end() || s == file.end() || !d->is_string() || !s->is_string()) return std::nullopt;
  const std::string& data = d->get_ref<const std::string&>();
  // Compared over the stored string as it is, before it is parsed; dumping a parsed value again
  // might not give the same bytes.
  if (s->get_ref<const std::string&>() != compute_sig(name, data)) return std::nullopt;
  auto value = nlohmann::json::parse(data, nullptr, false);
  // A stored JSON null is not discarded: it comes back as an optional that holds null, distinct
  // from nullopt.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> load(std::string_view name) {
  if (!plain_name(name)) return std::nullopt;
  auto text = read_file(cache_path(name));
  if (!text) return std::nullopt;
  if (auto value = decode(name, *text)) return value;
  LOG_WARN("[Persist] kopya imzasi tutmadi, dusuruldu: {}", name);
  // With the damaged file gone, the next load finds nothing and returns without a second warning.
  remove(name);
  return std::nullopt;
}

void save(std::string_view name, const nlohmann::json& value) {
  if (!plain_name(name)) return;
  auto text = encode(name, value);
  // A value that cannot be encoded leaves the earlier copy in place.
  if (!text) return;
  std::error_code ec;
  std::filesystem::create_directories(cache_path(name).parent_path(), ec);
  (void)write_file_atomic(cache_path(name), *text);
}

void remove(std::string_view name) {
  if (!plain_name(name)) return;
  std::error_code ec;
  std::filesystem::remove(cache_path(name), ec);
}

}  // namespace talvenor::base::persist
