// The settings store: the cache, the file, the write lock, and the look-ups
// most subsystems need.
#include "settings/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/fs_util.h"
#include "base/paths.h"
#include "talvenor/log/log.h"
#include "vpn/policy.h"

TLOG_TARGET("talvenor_desktop::settings");

namespace talvenor::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "settings.json";

// One address per live thread, to tell who holds the write lock.
thread_local const char this_thread_marker = 0;

}  // namespace

// ---- WriteLock --------------------------------------------------------------

void WriteLock::lock() {
  if (held_by_this_thread()) {
    throw std::logic_error("settings::WRITE_LOCK taken again by the thread that holds it");
  }
  mutex_.lock();
  owner_.store(&this_thread_marker, std::memory_order_relaxed);
}

void WriteLock::unlock() {
  owner_.store(nullptr, std::memory_order_relaxed);
  mutex_.unlock();
}

bool WriteLock::held_by_this_thread() const {
  // Only this thread can store its own marker, so a relaxed load is exact for it.
  return owner_.load(std::memory_order_relaxed) == &this_thread_marker;
}

// ---- Store ------------------------------------------------------------------

Store::Store(DirSource config_dir, WriteLock& write_lock)
    : config_dir_(std::move(config_dir)), write_lock_(write_lock) {}

fs::path Store::file_path() const { return config_dir_() / kFileName; }

std::shared_ptr<const AppSettings> Store::load() {
  // One short critical section: after the first fill this only copies a
  // pointer, and a saver never waits behind a stream of readers.
  std::lock_guard guard(cache_mutex_);
  if (!cache_) cache_ = std::make_shared<const AppSettings>(read_from_disk());
  return cache_;
}

std::expected<void, SaveError> Store::save(const AppSettings& doc) {
  return commit(std::make_shared<const AppSettings>(doc));
}

std::expected<void, SaveError> Store::commit(std::shared_ptr<const AppSettings> doc) {
  auto written = write_to_disk(*doc);
  if (!written) LOG_WARN("[Settings] settings.json kaydedilemedi: {}", written.error().detail);
  {
    std::lock_guard guard(cache_mutex_);
    cache_ = std::move(doc);
  }
  // After the cache: whoever sees the new generation reads the new document.
  vpn::policy::PERMISSION_GEN.fetch_add(1, std::memory_order_seq_cst);
  return written;
}

AppSettings Store::read_from_disk() {
  const fs::path path = file_path();
  std::string problem;
  ClosedSwitches closed;
  if (auto text = base::read_file(path)) {
    auto doc = read_document(*text);
    if (doc) {
      migrate_legacy(*doc);
      return std::move(*doc);
    }
    problem = doc.error().text();
    closed = closed_switches(*text);
  } else {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) problem = text.error();
  }

  AppSettings defaults = AppSettings::defaults();
  // A reset never opens the host more than the unreadable file did.
  if (closed.pairing_off) defaults.allow_pairing = false;
  if (closed.discovery_off) defaults.discovery_enabled = false;
  if (!problem.empty()) {
    // The file may hold per-device permissions someone wants back; never
    // write the defaults over it.
    if (auto moved = base::move_aside_bad(path); !moved) {
      LOG_WARN("[Settings] settings.json okunamadi ({}) ve kenara alinamadi: {}; varsayilanlarla devam ediliyor",
               problem, moved.error());
      return defaults;
    }
    LOG_WARN("[Settings] settings.json okunamadi ({}); settings.json.bad olarak saklandi, varsayilanlar yaziliyor",
             problem);
  }
  if (auto written = write_to_disk(defaults); !written) {
    LOG_WARN("[Settings] varsayilan settings.json yazilamadi: {}", written.error().detail);
  }
  return defaults;
}

std::expected<void, SaveError> Store::write_to_disk(const AppSettings& doc) {
  const fs::path dir = config_dir_();
  if (auto made = base::ensure_private_dir(dir); !made) return std::unexpected(SaveError{made.error()});
  if (auto written = base::write_file_atomic(dir / kFileName, file_text(doc)); !written) {
    return std::unexpected(SaveError{written.error()});
  }
  return {};
}

// ---- The store in use ---------------------------------------------------------

std::shared_ptr<const AppSettings> load_settings() { return store()->load(); }

std::expected<void, SaveError> save_settings(const AppSettings& doc) { return store()->save(doc); }

namespace {

DeviceSettings current_entry(std::string_view device_id) { return device_entry(*load_settings(), device_id); }

}  // namespace

bool device_fm_allowed(std::string_view device_id) { return current_entry(device_id).file_manager; }
bool device_clipboard_allowed(std::string_view device_id) { return current_entry(device_id).clipboard; }
bool device_clipboard_history_allowed(std::string_view device_id) {
  return current_entry(device_id).clipboard_history;
}
bool device_key_forwarding_allowed(std::string_view device_id) {
  return current_entry(device_id).key_forwarding;
}
bool device_vpn_internet_allowed(std::string_view device_id) { return current_entry(device_id).vpn_internet; }
talvenor::devices::accept_policy::KindPermission device_vpn_permission(std::string_view device_id) {
  return current_entry(device_id).vpn;
}

// ---- Language -----------------------------------------------------------------

std::string resolve_language_value(std::string_view value, std::optional<std::string_view> preferred_tag) {
  if (value != "auto") return std::string(value);
  std::string tag(preferred_tag.value_or(""));
  for (char& c : tag) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string primary = tag.substr(0, tag.find_first_of("_-"));
  for (const char* known : {"tr", "en", "fr", "de", "es"}) {
    if (primary == known) return primary;
  }
  return "en";
}

std::string resolve_language_value(std::string_view value) {
  if (value != "auto") return std::string(value);
  const auto tag = preferred_language_tag();
  return resolve_language_value(value, tag ? std::optional<std::string_view>(*tag) : std::nullopt);
}

std::optional<std::string> preferred_language_tag() {
  auto non_empty = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string_view(v);
  };
  // LANGUAGE is already a list of languages, most preferred first.
  if (auto list = non_empty("LANGUAGE")) {
    size_t start = 0;
    while (start <= list->size()) {
      const size_t end = std::min(list->find(':', start), list->size());
      if (end > start) {
        std::string tag(list->substr(start, end - start));
        std::replace(tag.begin(), tag.end(), '_', '-');
        return tag;
      }
      start = end + 1;
    }
  }
  // A locale name: language[_territory][.codeset][@modifier].
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto locale = non_empty(name)) {
      std::string tag(locale->substr(0, locale->find_first_of(".@")));
      if (tag.empty()) continue;
      std::replace(tag.begin(), tag.end(), '_', '-');
      return tag;
    }
  }
  return std::nullopt;
}

}  // namespace talvenor::settings
