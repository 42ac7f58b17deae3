/*
 * Keeps the paired devices in a JSON file with an in-memory copy, and decides from them which
 * device or token counts as paired. Readers judge their own copy from load(), while writers change
 * such a copy and hand it to save(), which writes the file before it replaces the cache. Locks
 * nest in one direction: write_lock_ is taken first, and the cache or account mutex is held
 * briefly inside it. The functions at the end share one ledger per state and let the account
 * source be replaced while that ledger is in use.
 */
#include "devices/ledger.h"

#include <sodium.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs_util.h"
#include "base/hex.h"
#include "base/owner.h"
#include "base/paths.h"
#include "devices/state.h"
#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_desktop::devices");

namespace talvenor::devices {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kOriginPin = "pin";
constexpr std::string_view kOriginCloud = "cloud";

template <typename T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// The ordered JSON type keeps keys in the order they are assigned here, so the same list always
// gives the same text. A key added here needs a matching reader in from_json, or its value is lost
// at the next start.
ordered_json to_json(const PairedDevice& d) {
  ordered_json j;
  j["deviceId"] = d.device_id;
  j["deviceName"] = d.device_name;
  j["token"] = or_null(d.token);
  j["pairedAt"] = d.paired_at;
  j["lastConnected"] = d.last_connected;
  j["os"] = or_null(d.os);
  j["lastIp"] = or_null(d.last_ip);
  j["connectionCount"] = d.connection_count;
  j["origin"] = std::string(d.origin == PairingOrigin::Cloud ? kOriginCloud : kOriginPin);
  j["accountId"] = or_null(d.account_id);
  j["pairingId"] = or_null(d.pairing_id);
  j["deviceDbId"] = or_null(d.device_db_id);
  j["talvenorId"] = or_null(d.talvenor_id);
  j["statusId"] = d.status_id ? ordered_json(static_cast<unsigned>(*d.status_id)) : ordered_json(nullptr);
  j["failReasonId"] =
      d.fail_reason_id ? ordered_json(static_cast<unsigned>(*d.fail_reason_id)) : ordered_json(nullptr);
  j["deletePending"] = d.delete_pending;
  j["removeAll"] = d.remove_all;
  j["deletedAt"] = or_null(d.deleted_at);
  return j;
}

// Each reader: true when the key is missing/null (default kept) or read.
bool read_text(const json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

template <typename T>
bool read_unsigned(const json& o, const char* key, std::optional<T>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // The parser stores a whole number without a minus sign as unsigned, so -1, 1.0 and "1" are all
  // refused here.
  if (!it->is_number_unsigned()) return false;
  const auto v = it->get<std::uint64_t>();
  // Checked before the cast, which would wrap: a statusId of 256 would turn into 0 in its eight
  // bits. It is refused instead.
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

bool read_bool(const json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::optional<PairedDevice> from_json(const json& o) {
  if (!o.is_object()) return std::nullopt;
  PairedDevice d;
  auto id = o.find("deviceId");
  auto name = o.find("deviceName");
  if (id == o.end() || !id->is_string() || name == o.end() || !name->is_string()) return std::nullopt;
  d.device_id = id->get<std::string>();
  d.device_name = name->get<std::string>();
  std::optional<std::uint64_t> paired_at, last_connected;
  std::optional<std::uint32_t> count;
  std::optional<std::string> origin;
  // The chain stops at the first field of a wrong type. The fields read until then do no harm,
  // since the half-filled entry is dropped.
  bool ok = read_text(o, "token", d.token) && read_unsigned(o, "pairedAt", paired_at) &&
            read_unsigned(o, "lastConnected", last_connected) && read_text(o, "os", d.os) &&
            read_text(o, "lastIp", d.last_ip) && read_unsigned(o, "connectionCount", count) &&
            read_text(o, "origin", origin) && read_unsigned(o, "accountId", d.account_id) &&
            read_unsigned(o, "pairingId", d.pairing_id) && read_unsigned(o, "deviceDbId", d.device_db_id) &&
            read_text(o, "talvenorId", d.talvenor_id) && read_unsigned(o, "statusId", d.status_id) &&
            read_unsigned(o, "failReasonId", d.fail_reason_id) &&
            read_bool(o, "deletePending", d.delete_pending) && read_bool(o, "removeAll", d.remove_all) &&
            read_unsigned(o, "deletedAt", d.deleted_at);
  if (!ok) return std::nullopt;
  d.paired_at = paired_at.value_or(0);
  d.last_connected = last_connected.value_or(0);
  d.connection_count = count.value_or(0);
  // An entry without an origin keeps the default, Pin. An unknown word is refused rather than
  // taken as Pin, because a Pin entry is active without any signed-in account.
  if (origin) {
    if (*origin == kOriginCloud) {
      d.origin = PairingOrigin::Cloud;
    } else if (*origin != kOriginPin) {
      return std::nullopt;
    }
  }
  return d;
}

// Whole-text comparison that takes the same time wherever the texts differ.
bool same_token(std::string_view a, std::string_view b) {
  // The length is not hidden by this early return, but tokens from generate_token() all have the
  // same length, so it tells nothing about their digits.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string serialize_ledger(const std::vector<PairedDevice>& devices) {
  ordered_json array = ordered_json::array();
  for (const auto& d : devices) array.push_back(to_json(d));
  return array.dump(2);
}

std::optional<std::vector<PairedDevice>> parse_ledger(std::string_view text) {
  // The last argument turns exceptions off: broken text comes back as a discarded value, which the
  // next line tests.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<PairedDevice> out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
    auto d = from_json(item);
    // One bad entry fails the whole text. Skipping it instead would let the next save write the
    // list without it and lose that device for good.
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

std::string generate_token() {
  // Returns 0 the first time and 1 when the library is already initialised, so calling it for
  // every token is fine; only a negative result is a failure.
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe to do
  std::uint8_t bytes[64];
  randombytes_buf(bytes, sizeof bytes);
  std::string out = base::hex_encode(bytes);
  // Wipes the raw bytes from the stack with a call the optimiser does not remove, as it might a
  // plain memset.
  sodium_memzero(bytes, sizeof bytes);
  return out;
}

Ledger::Ledger(fs::path file, AccountSource current_account, NowMs now_ms)
    : file_(std::move(file)), current_account_(std::move(current_account)), now_ms_(std::move(now_ms)) {}

std::vector<PairedDevice> Ledger::read_file() {
  std::error_code ec;
  // A missing file is the normal first run: the list is empty and nothing is moved aside.
  if (!fs::exists(file_, ec)) return {};
  auto text = base::read_file(file_);
  if (text) {
    if (auto list = parse_ledger(*text)) return std::move(*list);
  }
  // Kept aside: the next save must not destroy tokens a person may recover.
  if (auto moved = base::move_aside_bad(file_); !moved) {
    LOG_WARN("[Identity] okunamayan paired_devices.json kenara alinamadi: {}", moved.error());
  } else {
    LOG_WARN("[Identity] paired_devices.json okunamadi, paired_devices.json.bad olarak saklandi");
  }
  return {};
}

std::vector<PairedDevice> Ledger::load() {
  {
    std::shared_lock lock(cache_mutex_);
    // The common path: many readers can copy the cache at once under the shared lock.
    if (cache_) return *cache_;
  }
  // Read with no cache lock held, so slow disk access does not block others. Two first callers may
  // both read the file; the one that locks second drops its list and returns the cached one.
  auto list = read_file();
  std::unique_lock lock(cache_mutex_);
  // A writer may have saved meanwhile: its list is newer than the file read.
  if (!cache_) cache_ = std::move(list);
  return *cache_;
}

// Replaces the whole file and cache with the given list. A caller that loaded its list before
// taking write_lock_ would overwrite changes saved in between.
void Ledger::save(const std::vector<PairedDevice>& devices) {
  if (auto r = base::ensure_private_dir(file_.parent_path()); !r) {
    LOG_WARN("[Identity] yapilandirma dizini olusturulamadi: {}", r.error());
  }
  if (auto r = base::write_file_atomic(file_, serialize_ledger(devices)); !r) {
    LOG_WARN("[Identity] paired_devices.json yazilamadi: {}", r.error());
    // A failed rename still moves the run on to the new state; a temporary
    // that could not be written leaves both file and cache as they were.
    if (!r.error().starts_with("rename ")) return;
  }
  std::unique_lock lock(cache_mutex_);
  cache_ = devices;
}

// A live entry with a token is active at once if it came from a PIN, even when signed out. A Cloud
// entry also needs its own account signed in: one with account 7 is active for current 7, but not
// for 8 or none.
bool Ledger::active(const PairedDevice& d, std::optional<std::uint64_t> current) const {
  if (!d.live() || !d.token) return false;
  if (d.origin == PairingOrigin::Pin) return true;
  return current && d.account_id && *d.account_id == *current;
}

std::string Ledger::pair_device(const std::string& device_id, const std::string& device_name,
                                const std::optional<std::string>& os) {
  auto token = generate_token();
  const auto now = now_ms_();
  std::lock_guard write(write_lock_);
  auto list = load();
  // Erases entries marked for deletion too, so pairing again cancels a pending removal. The
  // account, pairing and database ids of the old entry are not carried over.
  std::erase_if(list, [&](const PairedDevice& d) { return d.device_id == device_id; });
  PairedDevice d;
  d.device_id = device_id;
  d.device_name = device_name;
  d.token = token;
  d.paired_at = now;
  d.last_connected = now;
  d.os = os;
  d.connection_count = 1;
  list.push_back(std::move(d));
  save(list);
  return token;
}

TokenCheck Ledger::check_token(std::string_view token) {
  auto list = load();
  for (auto& d : list) {
    // The first entry holding the token decides the answer, and entries without a token are passed
    // over.
    if (!d.token || !same_token(*d.token, token)) continue;
    // Tested before the origin, so a marked entry is never Valid. remove_paired() clears the token
    // when it marks an entry, so this result needs a marked entry that still holds one, such as
    // one read from the file.
    if (d.delete_pending) return {TokenCheck::Kind::Deleted, std::nullopt};
    if (d.origin == PairingOrigin::Pin) return {TokenCheck::Kind::Valid, std::move(d)};
    const auto current = current_account_();
    if (current && d.account_id && *d.account_id == *current) return {TokenCheck::Kind::Valid, std::move(d)};
    // The token is right but its account is not the one signed in. Nothing is changed, so the same
    // token becomes Valid once that account is back.
    return {TokenCheck::Kind::Locked, std::nullopt};
  }
  return {TokenCheck::Kind::NotFound, std::nullopt};
}

bool Ledger::mentions_token(std::string_view content) {
  const auto list = load();
  return std::ranges::any_of(list, [&](const PairedDevice& d) {
    // An empty token would be found in any content, so it is skipped. The search goes by length
    // and therefore also works on content with zero bytes. Tokens of locked or marked entries
    // count as well.
    return d.token && !d.token->empty() &&
           ::memmem(content.data(), content.size(), d.token->data(), d.token->size()) != nullptr;
  });
}

bool Ledger::is_paired_active(std::string_view device_id) {
  // Asked once before the search, so every entry is measured against the same account.
  const auto current = current_account_();
  auto list = load();
  return std::ranges::any_of(list, [&](const PairedDevice& d) { return d.device_id == device_id && active(d, current); });
}

std::optional<std::string> Ledger::active_token(std::string_view device_id) {
  const auto current = current_account_();
  // The loop runs over a temporary copy that lives until it ends, so moving the token out leaves
  // the cache untouched.
  for (auto& d : load()) {
    if (d.device_id == device_id && active(d, current) && d.token && !d.token->empty()) return std::move(d.token);
  }
  return std::nullopt;
}

bool Ledger::same_account(std::string_view device_id, std::optional<std::uint64_t> remote,
                          std::optional<std::uint64_t> own) {
  // Two equal ids are enough without a look at the ledger. Otherwise a stored entry tied to the
  // own account can still prove it: with own 7 and no remote id, a live PIN entry with a token and
  // account 7 gives true, while a Cloud entry also needs 7 to be the current account.
  if (remote && own && *remote == *own) return true;
  if (!own) return false;
  const auto current = current_account_();
  auto list = load();
  return std::ranges::any_of(list, [&](const PairedDevice& d) {
    // own has a value here, so an entry without an account id compares unequal and is ruled out.
    if (d.device_id != device_id || d.account_id != own || !d.live() || !d.token) return false;
    return d.origin == PairingOrigin::Pin || current == own;
  });
}

// Issues a fresh token to a device that already has a live entry; it never creates one. The
// account source is called while write_lock_ is held, so that source must not call a writer of
// this ledger, which would deadlock.
GrantOutcome Ledger::try_grant_token(std::string_view device_id) {
  std::lock_guard write(write_lock_);
  auto list = load();
  auto it = std::ranges::find_if(list, [&](const PairedDevice& d) { return d.device_id == device_id && d.live(); });
  if (it == list.end()) return {GrantOutcome::Kind::NotPaired, {}, std::nullopt};
  if (it->origin == PairingOrigin::Cloud) {
    const auto current = current_account_();
    if (!current || !it->account_id || *it->account_id != *current) {
      return {GrantOutcome::Kind::AccountMismatch, {}, std::nullopt};
    }
  }
  auto token = generate_token();
  const auto now = now_ms_();
  // Overwrites any earlier token, which check_token() stops finding once the list is saved.
  it->token = token;
  // Moving the pairing time forward also protects the new grant: apply_remote_remove() ignores
  // commands dated before it.
  it->paired_at = now;
  it->last_connected = now;
  it->status_id = 2;
  it->fail_reason_id.reset();
  auto pairing_id = it->pairing_id;
  save(list);
  return {GrantOutcome::Kind::Granted, std::move(token), pairing_id};
}

bool Ledger::rename_paired(std::string_view device_id, const std::string& new_name) {
  std::lock_guard write(write_lock_);
  auto list = load();
  auto it = std::ranges::find_if(list, [&](const PairedDevice& d) { return d.device_id == device_id && d.live(); });
  const bool found = it != list.end();
  if (found) it->device_name = new_name;
  save(list);
  return found;
}

RemoveOutcome Ledger::remove_paired(std::string_view device_id, bool remove_all) {
  std::lock_guard write(write_lock_);
  auto list = load();
  // Marked entries are found too, unlike in rename_paired(), so that a second removal can finish
  // the first.
  auto it = std::ranges::find_if(list, [&](const PairedDevice& d) { return d.device_id == device_id; });
  RemoveOutcome outcome = RemoveOutcome::NotFound;
  if (it != list.end()) {
    // A PIN entry with neither a pairing nor an account id has no cloud side to tell, so it is
    // erased at once. Any other live entry stays as a mark.
    const bool never_reported = it->origin == PairingOrigin::Pin && !it->pairing_id && !it->account_id;
    if (never_reported || !it->live()) {
      list.erase(it);
      outcome = RemoveOutcome::Removed;
    } else {
      // Without its token the entry stops working at once, although it remains in the file with
      // the deletion details.
      it->token.reset();
      it->delete_pending = true;
      it->remove_all = remove_all;
      it->deleted_at = now_ms_();
      outcome = RemoveOutcome::MarkedForCloud;
    }
  }
  save(list);
  return outcome;
}

void Ledger::record_connection(std::string_view device_id, const std::string& address) {
  std::lock_guard write(write_lock_);
  auto list = load();
  auto it = std::ranges::find_if(list, [&](const PairedDevice& d) { return d.device_id == device_id && d.live(); });
  if (it != list.end()) {
    it->last_connected = now_ms_();
    // Stops at the largest 32-bit value, 4294967295, instead of wrapping to 0.
    if (it->connection_count < std::numeric_limits<std::uint32_t>::max()) ++it->connection_count;
    it->last_ip = address;
  }
  save(list);
}

void Ledger::update_last_connected(std::string_view device_id) {
  std::lock_guard write(write_lock_);
  auto list = load();
  auto it = std::ranges::find_if(list, [&](const PairedDevice& d) { return d.device_id == device_id && d.live(); });
  if (it != list.end()) it->last_connected = now_ms_();
  save(list);
}

bool Ledger::apply_remote_remove(std::string_view device_id, std::uint64_t command_time_ms) {
  std::lock_guard write(write_lock_);
  auto list = load();
  auto it = std::ranges::find_if(list, [&](const PairedDevice& d) { return d.device_id == device_id && d.live(); });
  bool removed = false;
  // A command older than the pairing was meant for an earlier one. For an entry paired at 5000, a
  // command from 4000 is ignored, and one from 5000, or with time 0, removes it.
  if (it != list.end() && (command_time_ms == 0 || command_time_ms >= it->paired_at)) {
    list.erase(it);
    removed = true;
  }
  save(list);
  return removed;
}

void Ledger::apply_reconcile(const std::vector<std::pair<std::string, bool>>& belongs, std::uint64_t account) {
  std::lock_guard write(write_lock_);
  auto list = load();
  for (const auto& [id, yes] : belongs) {
    auto it = std::ranges::find_if(list, [&](const PairedDevice& d) {
      // Cloud entries keep the account they were given; only live PIN entries are tied to the
      // account or freed from it.
      return d.device_id == id && d.live() && d.origin == PairingOrigin::Pin;
    });
    if (it == list.end()) continue;
    if (yes) {
      it->account_id = account;
    } else {
      // With the id gone, and no pairing id either, remove_paired() erases the entry outright
      // instead of marking it.
      it->account_id.reset();
    }
  }
  save(list);
}

// The change runs with write_lock_ held, and that mutex is not recursive: calling a writer such as
// pair_device() from inside would deadlock, while readers are fine. If the change throws, nothing
// is saved.
void Ledger::with_ledger(const std::function<void(std::vector<PairedDevice>&)>& change) {
  std::lock_guard write(write_lock_);
  auto list = load();
  change(list);
  save(list);
}

// What one state holds: the account source and the ledger, each behind its own mutex. They are
// separate because the ledger asks for the account long after it was made, without needing
// ledger_mutex.
struct Parts : std::enable_shared_from_this<Parts> {
  std::optional<std::uint64_t> account() {
    // The source runs under this lock, so it must not call current_account() or
    // set_current_account_source() for the same state. In return, a source being replaced has
    // finished any running call.
    std::lock_guard lock(account_mutex);
    return account_source ? account_source() : std::optional<std::uint64_t>{};
  }

  std::mutex account_mutex;
  Ledger::AccountSource account_source;  // none: not signed in
  std::mutex ledger_mutex;
  // Made at its first use, in the configuration directory of that moment.
  std::optional<Ledger> ledger;
};

namespace {

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace

void set_current_account_source(Ledger::AccountSource source) {
  auto parts = state_parts();
  std::lock_guard lock(parts->account_mutex);
  parts->account_source = std::move(source);
}

std::optional<std::uint64_t> current_account() { return state_parts()->account(); }

std::shared_ptr<Ledger> ledger() {
  auto parts = state_parts();
  std::lock_guard lock(parts->ledger_mutex);
  // The account callback given below holds a plain pointer on purpose: a shared one, stored inside
  // the parts themselves, would form a cycle and keep them from ever being freed.
  if (!parts->ledger) {
    // The ledger lives in its parts, which outlive whoever holds it.
    parts->ledger.emplace(base::config_dir() / "paired_devices.json", [p = parts.get()] { return p->account(); },
                          [] { return base::now_ms(); });
  }
  // Points at the ledger but shares ownership of the parts, so the ledger and its mutexes last as
  // long as a caller keeps the result.
  return std::shared_ptr<Ledger>(parts, &*parts->ledger);
}

}  // namespace talvenor::devices

// Instantiated here, where Parts is a complete type.
template class talvenor::base::Owner<talvenor::devices::Parts>;
