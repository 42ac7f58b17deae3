#include "identity/audit.h"

#include "identity/identity.h"
#include "settings/fs_util.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/thread_set.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <thread>

TLOG_TARGET("audit");

namespace talvenor::audit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Opens every canonical text: marks it as this log's.
constexpr char kTag[4] = {'T', 'V', 'A', 'L'};
constexpr std::string_view kService = "Talvenor";
constexpr std::string_view kAccount = "audit-hmac";
// Beside the key: the sequence number and list tag of the last file written,
// so that an older copy put back, or the file deleted, shows.
constexpr std::string_view kAnchorAccount = "audit-anchor";

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

std::optional<std::string> unhex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int half = 0; half < 2; ++half) {
      const char c = text[i * 2 + half];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out[i] = static_cast<char>(v);
  }
  return out;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// The file version is covered from version 2 on, so a file cannot be passed
// off as one from before the list tags; the sequence number from version 3.
std::string header_text(std::string_view kid, std::optional<std::uint64_t> kca, std::uint64_t version,
                        std::uint64_t seq = 0) {
  std::string out(kTag, 4);
  out.push_back('H');
  put_text(out, kid);
  put_u64(out, kca.value_or(0));
  if (version >= 2) {
    out.push_back('V');
    put_u64(out, version);
  }
  if (version >= 3) {
    out.push_back('S');
    put_u64(out, seq);
  }
  return out;
}

std::string login_text(std::string_view id, bool first, const LoginEntry& e) {
  std::string out(kTag, 4);
  out.push_back('1');
  out.push_back(first ? '\0' : '\1');
  put_text(out, id);
  put_u64(out, e.t);
  out.push_back(static_cast<char>(e.x));
  out.push_back(static_cast<char>(e.a));
  if (e.k) out.push_back(static_cast<char>(*e.k));
  return out;
}

std::string fm_text(std::string_view id, const FmEntry& e) {
  std::string out(kTag, 4);
  out.push_back('1');
  out.push_back('\2');
  put_text(out, id);
  put_u64(out, e.t);
  out.push_back(static_cast<char>(e.o));
  put_text(out, e.p);
  out.push_back(static_cast<char>(e.r));
  return out;
}

// A device's rows in their order: a row deleted, added or moved within the
// device changes it even where every row keeps its own tag.
std::string list_text(std::string_view id, const DeviceAudit& d) {
  std::string out(kTag, 4);
  out.push_back('L');
  put_text(out, id);
  out.push_back(d.first ? '\1' : '\0');
  if (d.first) put_text(out, login_text(id, true, *d.first));
  put_u32(out, static_cast<std::uint32_t>(d.l.size()));
  for (const auto& e : d.l) put_text(out, login_text(id, false, e));
  put_u32(out, static_cast<std::uint32_t>(d.f.size()));
  for (const auto& e : d.f) put_text(out, fm_text(id, e));
  return out;
}

std::string clear_text(const ClearEvent& e) {
  std::string out(kTag, 4);
  out.push_back('C');
  put_u64(out, e.t);
  out.push_back(static_cast<char>(e.what));
  put_text(out, e.uuid);
  return out;
}

// A rollback or deletion of the file found at a start, kept in the log so
// that the next write does not wipe out the evidence.
struct TamperEvent {
  enum class What : std::uint8_t { RolledBack = 1, FileMissing = 2 };
  std::uint64_t t = 0;
  What what = What::RolledBack;
  std::uint64_t found_seq = 0;
  std::uint64_t expected_seq = 0;
  friend bool operator==(const TamperEvent&, const TamperEvent&) = default;
};

std::string tamper_text(const TamperEvent& e) {
  std::string out(kTag, 4);
  out.push_back('R');
  put_u64(out, e.t);
  out.push_back(static_cast<char>(e.what));
  put_u64(out, e.found_seq);
  put_u64(out, e.expected_seq);
  return out;
}

// Which devices the log holds, with their list tags, its clear events and
// its records of tampering: a device's list deleted or an event taken out
// changes it. Without such records the text is what it was before them.
std::string file_text(const std::map<std::string, std::string>& list_tags, const std::vector<ClearEvent>& clears,
                      const std::vector<TamperEvent>& tampers) {
  std::string out(kTag, 4);
  out.push_back('D');
  put_u32(out, static_cast<std::uint32_t>(list_tags.size()));
  for (const auto& [id, tag] : list_tags) {
    put_text(out, id);
    put_text(out, tag);
  }
  put_u32(out, static_cast<std::uint32_t>(clears.size()));
  for (const auto& e : clears) put_text(out, clear_text(e));
  if (!tampers.empty()) {
    put_u32(out, static_cast<std::uint32_t>(tampers.size()));
    for (const auto& e : tampers) put_text(out, tamper_text(e));
  }
  return out;
}

std::string mac16(const std::string& key, std::string_view text) {
  unsigned char digest[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_auth_hmacsha256_final(&st, digest);
  return hex(digest, 8);
}

// Tags compared without leaking where they differ.
bool same_tag(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string key_id(const std::string& key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return hex(digest, 4);
}

// ---- the process-wide state -----------------------------------------------

// What the key's store said of the last file written.
struct Anchor {
  std::uint64_t seq = 0;
  std::string list_tag;
};

struct KeySlot {
  std::mutex mutex;
  bool initialised = false;
  std::optional<std::string> key;  // 32 bytes
  // The key was in the store already, not made by this process.
  bool found = false;
  std::optional<secret_store::Backend> backend;
  std::shared_ptr<secret_store::Store> store;
  std::optional<Anchor> anchor;
  std::function<std::unique_ptr<secret_store::Store>()> opener;
};

KeySlot& key_slot() {
  static auto* k = new KeySlot();
  return *k;
}

constexpr std::uint64_t kVersion = 3;
constexpr std::size_t kMaxClears = 100;
constexpr std::size_t kMaxTampers = 20;

struct Loaded {
  std::map<std::string, DeviceAudit> devices;
  std::vector<ClearEvent> clears;
  std::vector<TamperEvent> tampers;
  std::uint64_t version = kVersion;
  std::uint64_t seq = 0;  // of the file found, then of the last one written
  std::map<std::string, std::string> list_tags;  // as found in the file
  std::optional<std::string> file_list_tag;
  enum class Found { None, File, Legacy } found = Found::None;
  bool corrupt = false;
  std::string file_kid;
  std::optional<std::uint64_t> file_kca;
  std::string file_hm;
  // Checked under the key: at the load, or once the key arrived after it.
  bool verified = false;
};

struct FileHeader {
  std::optional<std::uint64_t> kca;
  std::string kid;
  std::uint64_t version = kVersion;
  std::uint64_t seq = 0;
  // Without a key the file's own tag is written back unchanged.
  std::string passthrough_hm;
};

// The anchor goes to the key's store off the writers' path: a Secret Service
// write may wait for an unlock. The newest value wins; one writer at a time.
struct AnchorWriter {
  std::mutex mutex;
  std::condition_variable idle;
  std::optional<Anchor> pending;
  bool busy = false;
  rt::ThreadSet threads;  // one writer at a time; each write is bounded by the store
};

struct Globals {
  AnchorWriter anchor_writer;
  std::mutex store_mutex;
  std::optional<Loaded> store;
  std::mutex integrity_mutex;
  IntegrityState integrity;
  std::mutex header_mutex;
  FileHeader header;
  std::mutex clock_mutex;
  std::function<std::uint64_t()> clock;
};

Globals& g() {
  static auto* s = new Globals();
  return *s;
}

std::uint64_t now_secs() {
  std::function<std::uint64_t()> clock;
  {
    std::lock_guard lock(g().clock_mutex);
    clock = g().clock;
  }
  return clock ? clock() : identity::now_ms() / 1000;
}

fs::path file_path() { return identity::config_dir() / "device_audit.json"; }

std::optional<Anchor> anchor_of(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  Anchor a;
  for (char c : text.substr(0, space)) {
    if (c < '0' || c > '9' || a.seq > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    a.seq = a.seq * 10 + static_cast<std::uint64_t>(c - '0');
  }
  a.list_tag = std::string(text.substr(space + 1));
  while (!a.list_tag.empty() && (a.list_tag.back() == '\n' || a.list_tag.back() == ' ')) a.list_tag.pop_back();
  if (space == 0 || a.list_tag.size() != 16) return std::nullopt;
  return a;
}

std::string anchor_text(const Anchor& a) { return std::to_string(a.seq) + " " + a.list_tag; }

void write_anchor(Anchor anchor) {
  std::shared_ptr<secret_store::Store> store;
  {
    auto& k = key_slot();
    std::lock_guard lock(k.mutex);
    store = k.store;
    k.anchor = anchor;
  }
  if (!store) return;
  auto& w = g().anchor_writer;
  {
    std::lock_guard lock(w.mutex);
    w.pending = std::move(anchor);
    if (w.busy) return;
    w.busy = true;
  }
  const bool started = w.threads.spawn("audit-anchor", [store, &w] {
    for (;;) {
      std::optional<Anchor> next;
      {
        std::lock_guard lock(w.mutex);
        if (!w.pending) {
          w.busy = false;
          w.idle.notify_all();
          return;
        }
        next = std::move(w.pending);
        w.pending.reset();
      }
      if (auto r = store->write(kService, kAnchorAccount, anchor_text(*next)); !r) {
        LOG_WARN("[audit] sira kaydi anahtar deposuna yazilamadi: {}", r.error());
      }
    }
  });
  if (!started) {
    std::lock_guard lock(w.mutex);
    w.busy = false;
    w.idle.notify_all();
  }
}

void drain_anchor_writer() {
  auto& w = g().anchor_writer;
  std::unique_lock lock(w.mutex);
  w.idle.wait(lock, [&] { return !w.busy; });
}

std::optional<std::string> load_or_create_key(secret_store::Store& store, bool& found) {
  auto read = store.read(kService, kAccount);
  if (!read) {
    LOG_WARN("[audit] anahtar deposu okunamadi, imzasiz mod: {}", read.error());
    return std::nullopt;
  }
  if (*read) {
    std::string value = **read;
    const auto begin = value.find_first_not_of(" \t\r\n");
    const auto end = value.find_last_not_of(" \t\r\n");
    value = begin == std::string::npos ? std::string() : value.substr(begin, end - begin + 1);
    // A malformed stored value is left alone: replacing it would orphan
    // every tag made under it.
    found = true;
    return unhex32(value);
  }
  if (sodium_init() < 0) return std::nullopt;
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  const std::string text = hex(bytes, sizeof bytes);
  std::string key(reinterpret_cast<const char*>(bytes), sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  if (auto w = store.write(kService, kAccount, text); !w) {
    LOG_WARN("[audit] anahtar deposuna yazilamadi, imzasiz mod: {}", w.error());
    return std::nullopt;
  }
  return key;
}

void init_key() {
  auto& k = key_slot();
  std::lock_guard lock(k.mutex);
  if (k.initialised) return;
  std::shared_ptr<secret_store::Store> store = k.opener ? k.opener() : secret_store::open_default();
  if (store) {
    k.key = load_or_create_key(*store, k.found);
    if (k.key) {
      k.backend = store->backend();
      k.store = store;
      auto anchor = store->read(kService, kAnchorAccount);
      if (!anchor) {
        LOG_WARN("[audit] sira kaydi okunamadi: {}", anchor.error());
      } else if (*anchor) {
        k.anchor = anchor_of(**anchor);
        if (!k.anchor) LOG_WARN("[audit] sira kaydi bozuk, yok sayildi");
      }
    }
  }
  k.initialised = true;
}

std::optional<std::string> available_key() {
  auto& k = key_slot();
  std::lock_guard lock(k.mutex);
  return k.initialised ? k.key : std::nullopt;
}

std::optional<secret_store::Backend> key_backend() {
  auto& k = key_slot();
  std::lock_guard lock(k.mutex);
  return k.backend;
}

struct KeyFacts {
  bool found = false;
  std::optional<Anchor> anchor;
};

KeyFacts key_facts() {
  auto& k = key_slot();
  std::lock_guard lock(k.mutex);
  return KeyFacts{k.found, k.anchor};
}

// ---- reading the file -------------------------------------------------------

template <class T>
bool read_uint(const json& o, const char* key, bool required, std::optional<T>& out) {
  auto it = o.find(key);
  if (it == o.end()) return !required;
  if (!it->is_number_unsigned()) return false;
  const auto v = it->get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

bool read_tag(const json& o, std::optional<std::string>& out) {
  auto it = o.find("m");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<LoginEntry> login_of(const json& o) {
  if (!o.is_object()) return std::nullopt;
  std::optional<std::uint64_t> t;
  std::optional<std::uint8_t> x, a;
  LoginEntry e;
  if (!read_uint(o, "t", true, t) || !read_uint(o, "x", true, x) || !read_uint(o, "a", true, a) ||
      !read_uint(o, "k", false, e.k) || !read_tag(o, e.m)) {
    return std::nullopt;
  }
  e.t = *t;
  e.x = *x;
  e.a = *a;
  return e;
}

std::optional<FmEntry> fm_of(const json& o) {
  if (!o.is_object()) return std::nullopt;
  std::optional<std::uint64_t> t;
  std::optional<std::uint8_t> op, r;
  FmEntry e;
  auto p = o.find("p");
  if (p == o.end() || !p->is_string()) return std::nullopt;
  if (!read_uint(o, "t", true, t) || !read_uint(o, "o", true, op) || !read_uint(o, "r", true, r) ||
      !read_tag(o, e.m)) {
    return std::nullopt;
  }
  e.t = *t;
  e.o = *op;
  e.r = *r;
  e.p = p->get<std::string>();
  return e;
}

std::optional<DeviceAudit> bucket_of(const json& o) {
  if (!o.is_object()) return std::nullopt;
  DeviceAudit d;
  if (auto first = o.find("first"); first != o.end()) {
    d.first = login_of(*first);
    if (!d.first) return std::nullopt;
  }
  if (auto l = o.find("l"); l != o.end()) {
    if (!l->is_array()) return std::nullopt;
    for (const auto& row : *l) {
      auto e = login_of(row);
      if (!e) return std::nullopt;
      d.l.push_back(std::move(*e));
    }
  }
  if (auto f = o.find("f"); f != o.end()) {
    if (!f->is_array()) return std::nullopt;
    for (const auto& row : *f) {
      auto e = fm_of(row);
      if (!e) return std::nullopt;
      d.f.push_back(std::move(*e));
    }
  }
  return d;
}

std::optional<std::map<std::string, DeviceAudit>> devices_of(const json& o,
                                                             std::map<std::string, std::string>* list_tags = nullptr) {
  if (!o.is_object()) return std::nullopt;
  std::map<std::string, DeviceAudit> out;
  for (const auto& [id, bucket] : o.items()) {
    auto d = bucket_of(bucket);
    if (!d) return std::nullopt;
    if (auto lm = bucket.find("lm"); lm != bucket.end()) {
      if (!lm->is_string()) return std::nullopt;
      if (list_tags) (*list_tags)[id] = lm->get<std::string>();
    }
    out.emplace(id, std::move(*d));
  }
  return out;
}

std::optional<std::vector<ClearEvent>> clears_of(const json& o) {
  if (!o.is_array()) return std::nullopt;
  std::vector<ClearEvent> out;
  for (const auto& row : o) {
    if (!row.is_object()) return std::nullopt;
    std::optional<std::uint64_t> t;
    std::optional<std::uint8_t> what;
    ClearEvent e;
    if (!read_uint(row, "t", true, t) || !read_uint(row, "e", true, what) || !read_tag(row, e.m)) return std::nullopt;
    if (*what < 1 || *what > 3) return std::nullopt;
    if (auto u = row.find("u"); u != row.end()) {
      if (!u->is_string()) return std::nullopt;
      e.uuid = u->get<std::string>();
    }
    e.t = *t;
    e.what = static_cast<ClearEvent::What>(*what);
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<TamperEvent>> tampers_of(const json& o) {
  if (!o.is_array()) return std::nullopt;
  std::vector<TamperEvent> out;
  for (const auto& row : o) {
    if (!row.is_object()) return std::nullopt;
    std::optional<std::uint64_t> t, found, expected;
    std::optional<std::uint8_t> what;
    if (!read_uint(row, "t", true, t) || !read_uint(row, "e", true, what) || !read_uint(row, "f", false, found) ||
        !read_uint(row, "x", true, expected)) {
      return std::nullopt;
    }
    if (*what < 1 || *what > 2) return std::nullopt;
    out.push_back(TamperEvent{*t, static_cast<TamperEvent::What>(*what), found.value_or(0), *expected});
  }
  return out;
}

bool parse_file(const json& doc, Loaded& out) {
  if (!doc.is_object()) return false;
  std::optional<std::uint64_t> v;
  if (!read_uint(doc, "v", true, v)) return false;
  auto kid = doc.find("kid");
  auto hm = doc.find("hm");
  if (kid == doc.end() || !kid->is_string() || hm == doc.end() || !hm->is_string()) return false;
  if (!read_uint(doc, "kca", false, out.file_kca)) return false;
  if (*v == 0) return false;
  out.version = *v;
  std::optional<std::uint64_t> seq;
  if (!read_uint(doc, "seq", false, seq)) return false;
  out.seq = seq.value_or(0);
  if (auto devices = doc.find("devices"); devices != doc.end()) {
    auto parsed = devices_of(*devices, &out.list_tags);
    if (!parsed) return false;
    out.devices = std::move(*parsed);
  }
  if (auto ev = doc.find("ev"); ev != doc.end()) {
    auto parsed = clears_of(*ev);
    if (!parsed) return false;
    out.clears = std::move(*parsed);
  }
  if (auto tv = doc.find("tv"); tv != doc.end()) {
    auto parsed = tampers_of(*tv);
    if (!parsed) return false;
    out.tampers = std::move(*parsed);
  }
  if (auto lm = doc.find("lm"); lm != doc.end()) {
    if (!lm->is_string()) return false;
    out.file_list_tag = lm->get<std::string>();
  }
  out.file_kid = kid->get<std::string>();
  out.file_hm = hm->get<std::string>();
  out.found = Loaded::Found::File;
  return true;
}

std::uint64_t strip_tags(std::map<std::string, DeviceAudit>& devices, std::vector<ClearEvent>& clears) {
  std::uint64_t rows = 0;
  for (auto& e : clears) {
    e.m.reset();
    ++rows;
  }
  for (auto& [id, d] : devices) {
    if (d.first) {
      d.first->m.reset();
      ++rows;
    }
    for (auto& e : d.l) e.m.reset();
    for (auto& e : d.f) e.m.reset();
    rows += d.l.size() + d.f.size();
  }
  return rows;
}

void log_state(const IntegrityState& s) {
  if (s.key == "ok" && !s.header_tampered && s.issues.empty() && !s.rolled_back && !s.file_missing) return;
  LOG_WARN("[audit] butunluk: key={} baslik-kurcali={} sorun={} legacy={}", s.key, s.header_tampered ? "true" : "false",
           s.issues.size(), s.legacy_rows);
  if (s.file_missing) LOG_WARN("[audit] butunluk: kayit dosyasi silinmis (son yazilan sira {})", s.expected_seq);
  if (s.rolled_back) {
    LOG_WARN("[audit] butunluk: kayit dosyasi eski bir kopyayla degistirilmis (sira {}, beklenen {})", s.found_seq,
             s.expected_seq);
  }
}

void publish(const IntegrityState& s, FileHeader h) {
  {
    std::lock_guard lock(g().integrity_mutex);
    g().integrity = s;
  }
  std::lock_guard lock(g().header_mutex);
  g().header = std::move(h);
}

// The checks of the file as it was loaded, under the key.
void verify(Loaded& loaded, const std::string& key) {
  IntegrityState s;
  s.key_store = key_backend();
  s.header_tampered = loaded.corrupt;
  const std::string kid = key_id(key);
  const auto facts = key_facts();
  std::optional<std::uint64_t> kca;
  switch (loaded.found) {
    case Loaded::Found::None:
      // A file was written under this key and is gone now.
      if (facts.anchor && !loaded.corrupt) {
        s.file_missing = true;
        s.expected_seq = facts.anchor->seq;
      }
      break;
    case Loaded::Found::Legacy:
      // Files have carried a header since before the key: an untagged map
      // under an existing key was written by someone else.
      if (facts.found) s.header_tampered = true;
      s.legacy_rows = strip_tags(loaded.devices, loaded.clears);
      kca = now_secs();
      break;
    case Loaded::Found::File:
      if (loaded.file_kid != kid) {
        s.key = "key_changed";
        s.prev_kid = loaded.file_kid;
        kca = now_secs();
        s.legacy_rows = strip_tags(loaded.devices, loaded.clears);
        // Another key's records of tampering cannot be told from forged ones.
        loaded.tampers.clear();
        break;
      }
      kca = loaded.file_kca;
      if (!same_tag(mac16(key, header_text(loaded.file_kid, loaded.file_kca, loaded.version, loaded.seq)),
                    loaded.file_hm)) {
        s.header_tampered = true;
        kca.reset();
      } else if (facts.anchor) {
        // The store holds the sequence number of the last file written: a
        // lower one, or the same with other rows, is an older copy put back.
        // A higher one is a file whose anchor was not written in time.
        const auto& anchor = *facts.anchor;
        const bool older = loaded.seq < anchor.seq;
        const bool other = loaded.seq == anchor.seq &&
                           !(loaded.file_list_tag && same_tag(*loaded.file_list_tag, anchor.list_tag));
        if (older || other) {
          s.rolled_back = true;
          s.found_seq = loaded.seq;
          s.expected_seq = anchor.seq;
        }
      }
      for (const auto& [id, d] : loaded.devices) {
        auto check = [&](const std::optional<std::string>& m, std::string_view text, std::string_view bucket,
                         std::uint64_t t) {
          if (m) {
            if (!same_tag(mac16(key, text), *m)) s.issues.push_back({id, std::string(bucket), t, "bad_mac"});
          } else if (kca && t <= *kca) {
            ++s.legacy_rows;
          } else {
            s.issues.push_back({id, std::string(bucket), t, "missing_mac"});
          }
        };
        if (d.first) check(d.first->m, login_text(id, true, *d.first), "first", d.first->t);
        for (const auto& e : d.l) check(e.m, login_text(id, false, e), "login", e.t);
        for (const auto& e : d.f) check(e.m, fm_text(id, e), "fm", e.t);
      }
      for (const auto& e : loaded.clears) {
        if (e.m) {
          if (!same_tag(mac16(key, clear_text(e)), *e.m)) s.issues.push_back({e.uuid, "clear", e.t, "bad_mac"});
        } else if (kca && e.t <= *kca) {
          ++s.legacy_rows;
        } else {
          s.issues.push_back({e.uuid, "clear", e.t, "missing_mac"});
        }
      }
      // Files from before the list tags have none to check.
      if (loaded.version >= 2) {
        for (const auto& [id, d] : loaded.devices) {
          auto tag = loaded.list_tags.find(id);
          if (tag == loaded.list_tags.end()) {
            s.issues.push_back({id, "list", 0, "missing_mac"});
          } else if (!same_tag(mac16(key, list_text(id, d)), tag->second)) {
            s.issues.push_back({id, "list", 0, "bad_mac"});
          }
        }
        if (!loaded.file_list_tag) {
          s.issues.push_back({"", "devices", 0, "missing_mac"});
        } else if (!same_tag(mac16(key, file_text(loaded.list_tags, loaded.clears, loaded.tampers)),
                             *loaded.file_list_tag)) {
          s.issues.push_back({"", "devices", 0, "bad_mac"});
        }
      }
      break;
  }
  if (s.rolled_back) {
    loaded.tampers.push_back(TamperEvent{now_secs(), TamperEvent::What::RolledBack, s.found_seq, s.expected_seq});
  } else if (s.file_missing) {
    loaded.tampers.push_back(TamperEvent{now_secs(), TamperEvent::What::FileMissing, 0, s.expected_seq});
  } else {
    // What an earlier start found stays reported: the latest of each kind.
    for (const auto& e : loaded.tampers) {
      if (e.what == TamperEvent::What::RolledBack) {
        s.rolled_back = true;
        s.found_seq = e.found_seq;
      } else {
        s.file_missing = true;
      }
      s.expected_seq = e.expected_seq;
    }
  }
  if (loaded.tampers.size() > kMaxTampers) {
    loaded.tampers.erase(loaded.tampers.begin(),
                         loaded.tampers.begin() + static_cast<std::ptrdiff_t>(loaded.tampers.size() - kMaxTampers));
  }
  if (facts.anchor) loaded.seq = std::max(loaded.seq, facts.anchor->seq);
  loaded.verified = true;
  log_state(s);
  publish(s, FileHeader{kca, kid, kVersion, loaded.seq, {}});
}

Loaded read_from_disk(const std::optional<std::string>& key) {
  Loaded loaded;
  const fs::path path = file_path();
  auto text = fs_util::read_file(path);
  if (text) {
    const json doc = json::parse(*text, nullptr, false);
    if (!parse_file(doc, loaded)) {
      loaded = Loaded{};
      if (auto legacy = devices_of(doc); !doc.is_discarded() && legacy) {
        loaded.devices = std::move(*legacy);
        loaded.found = Loaded::Found::Legacy;
      } else {
        fs::path aside = path;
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
  if (auto r = fs_util::ensure_private_dir(path.parent_path()); !r) return;
  FileHeader h;
  {
    std::lock_guard lock(g().header_mutex);
    h = g().header;
  }
  const std::uint64_t version = key ? kVersion : h.version;
  // Without the key the file keeps its own number, as it keeps its tag.
  const std::uint64_t seq = key ? log.seq + 1 : h.seq;
  ordered_json file;
  file["v"] = version;
  file["kid"] = h.kid;
  if (h.kca) file["kca"] = *h.kca;
  if (version >= 3) file["seq"] = seq;
  file["hm"] = key ? mac16(*key, header_text(h.kid, h.kca, version, seq)) : h.passthrough_hm;
  ordered_json devices = ordered_json::object();
  std::map<std::string, std::string> list_tags;
  for (const auto& [id, d] : log.devices) {
    ordered_json bucket = to_json(d);
    if (key) {
      list_tags[id] = mac16(*key, list_text(id, d));
      bucket["lm"] = list_tags[id];
    }
    devices[id] = std::move(bucket);
  }
  file["devices"] = std::move(devices);
  if (!log.clears.empty()) {
    ordered_json ev = ordered_json::array();
    for (const auto& e : log.clears) {
      ordered_json row;
      row["t"] = e.t;
      row["e"] = static_cast<std::uint8_t>(e.what);
      if (!e.uuid.empty()) row["u"] = e.uuid;
      if (e.m) row["m"] = *e.m;
      ev.push_back(std::move(row));
    }
    file["ev"] = std::move(ev);
  }
  if (!log.tampers.empty()) {
    ordered_json tv = ordered_json::array();
    for (const auto& e : log.tampers) {
      ordered_json row;
      row["t"] = e.t;
      row["e"] = static_cast<std::uint8_t>(e.what);
      if (e.what == TamperEvent::What::RolledBack) row["f"] = e.found_seq;
      row["x"] = e.expected_seq;
      tv.push_back(std::move(row));
    }
    file["tv"] = std::move(tv);
  }
  std::string list_tag;
  if (key) {
    list_tag = mac16(*key, file_text(list_tags, log.clears, log.tampers));
    file["lm"] = list_tag;
  }
  if (!fs_util::write_file_atomic(path, file.dump())) return;
  if (key) {
    log.seq = seq;
    write_anchor(Anchor{seq, std::move(list_tag)});
  }
}

void add_clear(Loaded& log, ClearEvent::What what, std::string uuid, const std::optional<std::string>& key) {
  ClearEvent e;
  e.t = now_secs();
  e.what = what;
  e.uuid = std::move(uuid);
  if (key) e.m = mac16(*key, clear_text(e));
  log.clears.push_back(std::move(e));
  if (log.clears.size() > kMaxClears) {
    log.clears.erase(log.clears.begin(), log.clears.begin() + static_cast<std::ptrdiff_t>(log.clears.size() - kMaxClears));
  }
}

std::uint64_t latest_activity(const DeviceAudit& d) {
  std::uint64_t t = d.first ? d.first->t : 0;
  if (!d.l.empty()) t = std::max(t, d.l.back().t);
  if (!d.f.empty()) t = std::max(t, d.f.back().t);
  return t;
}

// Whole buckets of the least recently active devices go until the compact
// devices map fits; the last device always stays.
void enforce_size_cap(std::map<std::string, DeviceAudit>& devices, std::uint64_t max_kb, bool tagged) {
  if (max_kb == 0) return;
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
  while (devices.size() >= 2 && total > limit) {
    auto oldest = devices.begin();
    for (auto it = devices.begin(); it != devices.end(); ++it) {
      if (latest_activity(it->second) < latest_activity(oldest->second)) oldest = it;
    }
    total -= sizes[oldest->first] + 1;
    devices.erase(oldest);
  }
}

audit::AuditConfig config() { return settings::load_settings()->audit; }

template <class T>
void cap_rows(std::vector<T>& rows, std::uint64_t max) {
  const std::uint64_t n = max == 0 ? 1 : max;
  if (rows.size() > n) rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - n));
}

}  // namespace

ordered_json to_json(const LoginEntry& e) {
  ordered_json j;
  j["t"] = e.t;
  j["x"] = e.x;
  j["a"] = e.a;
  if (e.k) j["k"] = *e.k;
  if (e.m) j["m"] = *e.m;
  return j;
}

ordered_json to_json(const FmEntry& e) {
  ordered_json j;
  j["t"] = e.t;
  j["o"] = e.o;
  j["p"] = e.p;
  j["r"] = e.r;
  if (e.m) j["m"] = *e.m;
  return j;
}

ordered_json to_json(const DeviceAudit& d) {
  ordered_json j;
  if (d.first) j["first"] = to_json(*d.first);
  j["l"] = ordered_json::array();
  for (const auto& e : d.l) j["l"].push_back(to_json(e));
  j["f"] = ordered_json::array();
  for (const auto& e : d.f) j["f"].push_back(to_json(e));
  return j;
}

ordered_json to_json(const IntegrityState& s) {
  ordered_json j;
  j["key"] = s.key;
  if (s.prev_kid) j["prevKid"] = *s.prev_kid;
  j["headerTampered"] = s.header_tampered;
  j["legacyRows"] = s.legacy_rows;
  j["issues"] = ordered_json::array();
  for (const auto& i : s.issues) {
    ordered_json o;
    o["uuid"] = i.uuid;
    o["bucket"] = i.bucket;
    o["t"] = i.t;
    o["detail"] = i.detail;
    j["issues"].push_back(std::move(o));
  }
  j["keyStore"] = s.key_store ? ordered_json(std::string(secret_store::backend_name(*s.key_store))) : ordered_json(nullptr);
  // A key file beside the log seals it only against whoever cannot read the
  // configuration folder: someone who can may re-tag what they changed.
  j["tamperEvidentAgainst"] = !s.key_store                                        ? ordered_json(nullptr)
                              : *s.key_store == secret_store::Backend::File ? ordered_json("no_config_dir_access")
                                                                            : ordered_json("no_keyring_access");
  j["rolledBack"] = s.rolled_back;
  j["fileMissing"] = s.file_missing;
  if (s.rolled_back || s.file_missing) {
    j["expectedSeq"] = s.expected_seq;
    if (s.rolled_back) j["foundSeq"] = s.found_seq;
  }
  j["clears"] = ordered_json::array();
  for (const auto& e : s.clears) {
    ordered_json o;
    o["t"] = e.t;
    o["what"] = e.what == ClearEvent::What::Cleared         ? "cleared"
                : e.what == ClearEvent::What::DeviceRemoved ? "device_removed"
                                                            : "switched_off";
    o["uuid"] = e.uuid;
    j["clears"].push_back(std::move(o));
  }
  return j;
}

void log_login(const std::string& device_id, std::uint8_t x, std::uint8_t a,
               const std::vector<accept_policy::ConnectionKind>& kinds) {
  const auto cfg = config();
  if (device_id.empty() || !cfg.enabled) return;
  init_key();
  const auto key = available_key();
  LoginEntry row;
  row.t = now_secs();
  row.x = x;
  row.a = a;
  std::uint8_t k = 0;
  for (auto kind : kinds) k |= kind == accept_policy::ConnectionKind::Vpn ? 2 : 1;
  row.k = k;
  std::lock_guard lock(g().store_mutex);
  auto& log = loaded_log(key);
  auto& bucket = log.devices[device_id];
  if (!bucket.first) {
    bucket.first = row;
    if (key) bucket.first->m = mac16(*key, login_text(device_id, true, row));
  }
  if (key) row.m = mac16(*key, login_text(device_id, false, row));
  bucket.l.push_back(std::move(row));
  cap_rows(bucket.l, cfg.max_login_per_device);
  enforce_size_cap(log.devices, cfg.max_file_size_kb, key.has_value());
  write_to_disk(log, key);
}

void log_fm(const std::string& device_id, FmOperation operation, const std::string& path, bool denied) {
  const auto cfg = config();
  if (device_id.empty() || !cfg.enabled) return;
  init_key();
  const auto key = available_key();
  FmEntry row;
  row.t = now_secs();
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
  if (config().enabled) init_key();
  return available_key();
}
}  // namespace

std::optional<DeviceAudit> get(const std::string& device_id) {
  const auto key = reader_start();
  std::lock_guard lock(g().store_mutex);
  auto& log = loaded_log(key);
  auto it = log.devices.find(device_id);
  if (it == log.devices.end()) return std::nullopt;
  return it->second;
}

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
  const auto key = reader_start();
  std::vector<ClearEvent> clears;
  {
    std::lock_guard lock(g().store_mutex);
    clears = loaded_log(key).clears;
  }
  std::lock_guard lock(g().integrity_mutex);
  IntegrityState s = g().integrity;
  s.clears = std::move(clears);
  return s;
}

void warm() {
  const auto key = reader_start();
  std::lock_guard lock(g().store_mutex);
  (void)loaded_log(key);
}

// A log that is off records nothing, its clearing included: switching it
// off was its last record.
void flush() {
  const bool on = config().enabled;
  init_key();
  const auto key = available_key();
  std::lock_guard lock(g().store_mutex);
  auto& log = loaded_log(key);
  log.devices.clear();
  if (on) add_clear(log, ClearEvent::What::Cleared, {}, key);
  write_to_disk(log, key);
}

void remove(const std::string& device_id) {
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
  return (static_cast<std::uint64_t>(size) + 1023) / 1024;
}

KeyState key_state() {
  auto& k = key_slot();
  std::lock_guard lock(k.mutex);
  if (!k.initialised) return KeyState::NotInitialised;
  return k.key ? KeyState::Key : KeyState::NoKey;
}

void set_key_store_opener(std::function<std::unique_ptr<secret_store::Store>()> opener) {
  auto& k = key_slot();
  std::lock_guard lock(k.mutex);
  k.opener = std::move(opener);
}

namespace testing {

void reset() {
  drain_anchor_writer();
  {
    auto& k = key_slot();
    std::lock_guard lock(k.mutex);
    k.initialised = false;
    k.key.reset();
    k.found = false;
    k.backend.reset();
    k.store.reset();
    k.anchor.reset();
  }
  {
    std::lock_guard lock(g().store_mutex);
    g().store.reset();
  }
  {
    std::lock_guard lock(g().integrity_mutex);
    g().integrity = IntegrityState{};
  }
  std::lock_guard lock(g().header_mutex);
  g().header = FileHeader{};
}

void set_clock(std::function<std::uint64_t()> seconds) {
  std::lock_guard lock(g().clock_mutex);
  g().clock = std::move(seconds);
}

std::string login_text(std::string_view device_id, bool first, const LoginEntry& e) {
  return audit::login_text(device_id, first, e);
}
std::string fm_text(std::string_view device_id, const FmEntry& e) { return audit::fm_text(device_id, e); }
std::string header_text(std::string_view kid, std::optional<std::uint64_t> kca, std::uint64_t version,
                        std::uint64_t seq) {
  return audit::header_text(kid, kca, version, seq);
}
std::string mac16(const std::string& key, std::string_view text) { return audit::mac16(key, text); }

}  // namespace testing

}  // namespace talvenor::audit
