/*
 * Keeps a log of logins and file operations for each device in a JSON file, with a keyed tag on
 * each new row when a key is available. The public functions do nothing useful until a Log has
 * installed its state. Writers get the settings and the key first, then under the store mutex load
 * the file if needed, add their row, trim the log and rewrite the whole file. Readers share the
 * same loading step, which also checks the contents once a key is there.
 */
#include "identity/audit.h"

#include "identity/audit_internal.h"
#include "base/clock.h"
#include "base/fs_util.h"
#include "base/paths.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>

TLOG_TARGET("audit");

namespace talvenor::identity::audit {

using namespace detail;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Limits the history of clearings; add_clear drops the oldest beyond it.
constexpr std::size_t kMaxClears = 100;

Store& g() { return store(); }

fs::path file_path() { return base::config_dir() / "device_audit.json"; }

}  // namespace

namespace detail {

// Null while no Log is installed, so the entry points that touch the store test this first.
Log::State* current() { return base::Installed<Log::State>::current(); }

// Dereferences without a test: callers must know that a state is installed.
Store& store() { return current()->store; }

// An injected clock must return seconds; the default divides milliseconds, so 1999 ms reads as 1.
std::uint64_t now_secs() {
  const auto& clock = g().clock;
  return clock ? clock() : base::now_ms() / 1000;
}

// Takes the two locks one after the other, not nested, so a reader may briefly see the new
// integrity state beside the old header.
void publish(const IntegrityState& s, FileHeader h) {
  {
    std::lock_guard lock(g().integrity_mutex);
    g().integrity = s;
  }
  std::lock_guard lock(g().header_mutex);
  g().header = std::move(h);
}

}  // namespace detail

namespace {

// A missing file gives an empty log. A readable one is taken as the current format or, failing
// that, as a bare devices map; anything else is set aside as corrupt. With a key the result is
// verified; without one the state is published as "unavailable".
Loaded read_from_disk(const std::optional<std::string>& key) {
  Loaded loaded;
  const fs::path path = file_path();
  auto text = base::read_file(path);
  if (text) {
    // With exceptions off, broken text gives a discarded value that the checks below can handle.
    const json doc = json::parse(*text, nullptr, false);
    if (!parse_file(doc, loaded)) {
      // parse_file may have filled in a part before it failed, so the attempt starts over from an
      // empty log.
      loaded = Loaded{};
      if (auto legacy = devices_of(doc); !doc.is_discarded() && legacy) {
        loaded.devices = std::move(*legacy);
        loaded.found = Loaded::Found::Legacy;
      } else {
        fs::path aside = path;
        // The time in seconds keeps earlier set-aside files apart, as in
        // device_audit.corrupt-1700000000.
        aside.replace_extension("corrupt-" + std::to_string(now_secs()));
        std::error_code ec;
        fs::rename(path, aside, ec);
        LOG_ERROR("[audit] device_audit.json bozuk -> \"{}\" olarak yedeklendi", aside.string());
        loaded.corrupt = true;
      }
    }
  }
  if (key) {
    verify(loaded, *key);
  } else {
    IntegrityState s;
    s.key = "unavailable";
    s.header_tampered = loaded.corrupt;
    log_state(s);
    FileHeader h;
    // The header read from the file is kept so that a later write without the key can put the same
    // version, number and tag back.
    if (loaded.found == Loaded::Found::File) {
      h = FileHeader{loaded.file_kca, loaded.file_kid, loaded.version, loaded.seq, loaded.file_hm};
    }
    publish(s, std::move(h));
  }
  return loaded;
}

// With the store's mutex held: the log loaded, and checked as soon as a key
// is there (also when the key arrived after the load).
void write_to_disk(Loaded& log, const std::optional<std::string>& key);

// Loads once and then serves the copy in memory. The reference leads into the store, so it may be
// used only while the caller holds the store mutex.
Loaded& loaded_log(const std::optional<std::string>& key) {
  if (!g().store) g().store = read_from_disk(key);
  if (key && !g().store->verified) {
    verify(*g().store, *key);
    // An untagged map taken over by a new key is sealed at once, so that
    // the next start finds a tagged file under a key it knows.
    if (g().store->found == Loaded::Found::Legacy && !key_facts().found) write_to_disk(*g().store, key);
  }
  return *g().store;
}

// Without the key the file keeps its own header (version and tag) and goes
// without list tags: the next start with the key reports the lists it could
// not seal.
void write_to_disk(Loaded& log, const std::optional<std::string>& key) {
  const fs::path path = file_path();
  // A failed write is silent, but the rows stay in memory, and the next write that succeeds
  // carries them because it writes the whole log.
  if (auto r = base::ensure_private_dir(path.parent_path()); !r) return;
  FileHeader h;
  {
    // Nested inside the store mutex held by the caller. Code holding the header mutex must
    // therefore not go on to take the store mutex.
    std::lock_guard lock(g().header_mutex);
    h = g().header;
  }
  const std::uint64_t version = key ? kVersion : h.version;
  // Without the key the file keeps its own number, as it keeps its tag.
  const std::uint64_t seq = key ? log.seq + 1 : h.seq;
  std::string list_tag;
  const ordered_json file = file_json(log, h, version, seq, key, list_tag);
  if (!base::write_file_atomic(path, file.dump())) return;
  if (key) {
    log.seq = seq;
    // Follows the file write, so the anchor is not given a number whose write failed.
    write_anchor(Anchor{seq, std::move(list_tag)});
  }
}

void add_clear(Loaded& log, ClearEvent::What what, std::string uuid, const std::optional<std::string>& key) {
  ClearEvent e;
  e.t = now_secs();
  e.what = what;
  e.uuid = std::move(uuid);
  // Tagged last, because the text is built from the filled-in event.
  if (key) e.m = mac16(*key, clear_text(e));
  log.clears.push_back(std::move(e));
  if (log.clears.size() > kMaxClears) {
    log.clears.erase(log.clears.begin(), log.clears.begin() + static_cast<std::ptrdiff_t>(log.clears.size() - kMaxClears));
  }
}

// Rows are appended as they happen, so the last row of each list stands for its newest. The first
// login counts when the lists are empty; a bucket with nothing in it gives 0 and goes first.
std::uint64_t latest_activity(const DeviceAudit& d) {
  std::uint64_t t = d.first ? d.first->t : 0;
  if (!d.l.empty()) t = std::max(t, d.l.back().t);
  if (!d.f.empty()) t = std::max(t, d.f.back().t);
  return t;
}

// Whole buckets of the least recently active devices go until the compact
// devices map fits; the last device always stays.
void enforce_size_cap(std::map<std::string, DeviceAudit>& devices, std::uint64_t max_kb, bool tagged) {
  // Zero means no limit.
  if (max_kb == 0) return;
  // A huge setting saturates instead of wrapping to a small limit that would empty the log.
  const std::uint64_t limit =
      max_kb > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                : max_kb * 1024;
  // The compact map's length: braces, commas and each "id":bucket.
  std::map<std::string, std::uint64_t> sizes;
  std::uint64_t total = 2;
  for (const auto& [id, d] : devices) {
    // A tagged list adds ,"lm":"<16 hex digits>".
    const std::uint64_t n = json(id).dump().size() + 1 + to_json(d).dump().size() + (tagged ? 24 : 0);
    sizes[id] = n;
    total += n;
  }
  if (!devices.empty()) total += devices.size() - 1;
  // Two buckets of 600 and 500 bytes make 2 + 600 + 500 + 1 = 1103, above a limit of 1 KB.
  // Dropping the first takes off 601 and leaves 502, which fits.
  while (devices.size() >= 2 && total > limit) {
    auto oldest = devices.begin();
    for (auto it = devices.begin(); it != devices.end(); ++it) {
      // The strict comparison leaves a tie with the smaller id, which is then dropped.
      if (latest_activity(it->second) < latest_activity(oldest->second)) oldest = it;
    }
    // The extra byte is the comma that goes with the bucket. This must precede the erase, which
    // invalidates `oldest`.
    total -= sizes[oldest->first] + 1;
    devices.erase(oldest);
  }
}

identity::audit::AuditConfig config() { return settings::load_settings()->audit; }

template <class T>
void cap_rows(std::vector<T>& rows, std::uint64_t max) {
  // A setting of zero still keeps the newest row; with five rows and a maximum of three, the first
  // two go.
  const std::uint64_t n = max == 0 ? 1 : max;
  if (rows.size() > n) rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - n));
}

}  // namespace


void log_login(const std::string& device_id, std::uint8_t x, std::uint8_t a,
               const std::vector<talvenor::devices::accept_policy::ConnectionKind>& kinds) {
  if (!current()) return;
  const auto cfg = config();
  // Tested before init_key, so a log that is off does not set up a key from here.
  if (device_id.empty() || !cfg.enabled) return;
  init_key();
  const auto key = available_key();
  LoginEntry row;
  row.t = now_secs();
  row.x = x;
  row.a = a;
  std::uint8_t k = 0;
  // A bit set: 2 for VPN, 1 for other kinds. Both together give 3, repeats change nothing and an
  // empty list gives 0.
  for (auto kind : kinds) k |= kind == talvenor::devices::accept_policy::ConnectionKind::Vpn ? 2 : 1;
  row.k = k;
  std::lock_guard lock(g().store_mutex);
  auto& log = loaded_log(key);
  auto& bucket = log.devices[device_id];
  // The first login is kept outside the list, so the row cap cannot push it out. Its tag is made
  // with the `first` flag set, and the copy is taken before the list row gets its own tag.
  if (!bucket.first) {
    bucket.first = row;
    if (key) bucket.first->m = mac16(*key, login_text(device_id, true, row));
  }
  if (key) row.m = mac16(*key, login_text(device_id, false, row));
  bucket.l.push_back(std::move(row));
  cap_rows(bucket.l, cfg.max_login_per_device);
  // May erase buckets, so `bucket` must not be used after this.
  enforce_size_cap(log.devices, cfg.max_file_size_kb, key.has_value());
  write_to_disk(log, key);
}

void log_fm(const std::string& device_id, FmOperation operation, const std::string& path, bool denied) {
  if (!current()) return;
  const auto cfg = config();
  if (device_id.empty() || !cfg.enabled) return;
  init_key();
  const auto key = available_key();
  FmEntry row;
  row.t = now_secs();
  // Stored one higher than the enumerator, so an operation with value 0 is written as 1. The
  // filter in get_filtered compares with this stored form.
  row.o = static_cast<std::uint8_t>(static_cast<std::uint8_t>(operation) + 1);
  row.p = path;
  row.r = denied ? 1 : 0;
  if (key) row.m = mac16(*key, fm_text(device_id, row));
  std::lock_guard lock(g().store_mutex);
  auto& log = loaded_log(key);
  auto& bucket = log.devices[device_id];
  bucket.f.push_back(std::move(row));
  cap_rows(bucket.f, cfg.max_fm_per_device);
  enforce_size_cap(log.devices, cfg.max_file_size_kb, key.has_value());
  write_to_disk(log, key);
}

namespace {
// The common start of the readers: the key when the log is on, then the log.
std::optional<std::string> reader_start() {
  // With the log off no key is set up for reading, but one that is already available is still
  // used.
  if (config().enabled) init_key();
  return available_key();
}
}  // namespace

std::optional<DeviceAudit> get(const std::string& device_id) {
  if (!current()) return std::nullopt;
  const auto key = reader_start();
  std::lock_guard lock(g().store_mutex);
  auto& log = loaded_log(key);
  auto it = log.devices.find(device_id);
  if (it == log.devices.end()) return std::nullopt;
  // Returns a copy, so the caller can use it after the lock is gone.
  return it->second;
}

// Filters the copy made by get, leaving the stored log as it was. `since` is inclusive: a row at
// exactly that time stays. `op` applies to file operations and is ignored for "login". An unknown
// kind gives an empty record, while none means the device is unknown.
std::optional<DeviceAudit> get_filtered(const std::string& device_id, std::optional<std::uint8_t> op,
                                        const std::optional<std::string>& kind, std::optional<std::uint64_t> since) {
  auto bucket = get(device_id);
  if (!bucket) return std::nullopt;
  DeviceAudit& d = *bucket;
  auto drop_before = [&](auto& rows) {
    if (since) std::erase_if(rows, [&](const auto& e) { return e.t < *since; });
  };
  auto only_op = [&] {
    if (op) std::erase_if(d.f, [&](const FmEntry& e) { return e.o != *op; });
  };
  auto first_since = [&] {
    if (since && d.first && d.first->t < *since) d.first.reset();
  };
  if (!kind) {
    drop_before(d.l);
    first_since();
    drop_before(d.f);
    only_op();
  } else if (*kind == "login") {
    d.f.clear();
    drop_before(d.l);
    first_since();
  } else if (*kind == "fm") {
    d.l.clear();
    d.first.reset();
    drop_before(d.f);
    only_op();
  } else {
    d.l.clear();
    d.f.clear();
    d.first.reset();
  }
  return d;
}

IntegrityState integrity() {
  if (!current()) return IntegrityState{};
  const auto key = reader_start();
  std::vector<ClearEvent> clears;
  {
    // This lock must be released before the integrity mutex is taken. Loading may publish a new
    // state, which takes that same mutex, so holding it across the load would deadlock.
    std::lock_guard lock(g().store_mutex);
    clears = loaded_log(key).clears;
  }
  std::lock_guard lock(g().integrity_mutex);
  IntegrityState s = g().integrity;
  s.clears = std::move(clears);
  return s;
}

// Does the loading and checking ahead of time, so that later calls find the log in memory.
void warm() {
  if (!current()) return;
  const auto key = reader_start();
  std::lock_guard lock(g().store_mutex);
  (void)loaded_log(key);
}

// A log that is off records nothing, its clearing included: switching it
// off was its last record.
void flush() {
  if (!current()) return;
  const bool on = config().enabled;
  init_key();
  const auto key = available_key();
  std::lock_guard lock(g().store_mutex);
  // Loaded even though the devices are about to go: the sequence number and the earlier clear
  // events must carry over into the new file.
  auto& log = loaded_log(key);
  log.devices.clear();
  if (on) add_clear(log, ClearEvent::What::Cleared, {}, key);
  write_to_disk(log, key);
}

// The removal is recorded even when the device had no rows.
void remove(const std::string& device_id) {
  if (!current()) return;
  const bool on = config().enabled;
  init_key();
  const auto key = available_key();
  std::lock_guard lock(g().store_mutex);
  auto& log = loaded_log(key);
  log.devices.erase(device_id);
  if (on) add_clear(log, ClearEvent::What::DeviceRemoved, device_id, key);
  write_to_disk(log, key);
}

void note_switched_off() {
  if (!current()) return;
  // Must be called while the setting is still on; after the switch it would record nothing.
  if (!config().enabled) return;
  init_key();
  const auto key = available_key();
  std::lock_guard lock(g().store_mutex);
  auto& log = loaded_log(key);
  add_clear(log, ClearEvent::What::SwitchedOff, {}, key);
  write_to_disk(log, key);
}

std::uint64_t file_size_kb() {
  std::error_code ec;
  const auto size = fs::file_size(file_path(), ec);
  if (ec) return 0;
  // Rounds up: 1 byte gives 1 and 1025 bytes give 2. A size that cannot be read gives 0.
  return (static_cast<std::uint64_t>(size) + 1023) / 1024;
}

namespace {
// Fills in the key opener and the clock before the state is installed, so no caller finds it
// without them.
std::unique_ptr<Log::State> make_state(LogOptions options) {
  auto s = std::make_unique<Log::State>();
  s->key.opener = std::move(options.key_store);
  s->store.clock = std::move(options.clock);
  return s;
}
}  // namespace

Log::Log(LogOptions options) : state_(make_state(std::move(options))), installed_(*state_) {}

// Once no caller reaches it, the anchor's writer writes out what is pending
// and is joined with the state.
Log::~Log() = default;

namespace testing {

// These wrappers give tests the texts and tags that the log itself uses, so expected values come
// from the same code.
std::string login_text(std::string_view device_id, bool first, const LoginEntry& e) {
  return detail::login_text(device_id, first, e);
}
std::string fm_text(std::string_view device_id, const FmEntry& e) { return detail::fm_text(device_id, e); }
std::string header_text(std::string_view kid, std::optional<std::uint64_t> kca, std::uint64_t version,
                        std::uint64_t seq) {
  return detail::header_text(kid, kca, version, seq);
}
std::string mac16(const std::string& key, std::string_view text) { return detail::mac16(key, text); }

}  // namespace testing

}  // namespace talvenor::identity::audit
