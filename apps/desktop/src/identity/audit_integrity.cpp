#include "identity/audit_internal.h"

#include "talvenor/log/log.h"

#include <algorithm>

TLOG_TARGET("audit");

namespace talvenor::identity::audit {

using nlohmann::ordered_json;

namespace detail {
namespace {

constexpr std::size_t kMaxTampers = 20;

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

}  // namespace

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

namespace {

// The row, clear, list and file tags of a file under this key; untagged
// rows from before the key's creation (`kca`) count as legacy.
void check_tags(const Loaded& loaded, const std::string& key, std::optional<std::uint64_t> kca, IntegrityState& s) {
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
  if (loaded.version < 2) return;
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

// A file with a header; the key's creation time its rows are judged by.
std::optional<std::uint64_t> check_file(Loaded& loaded, const std::string& key, const std::string& kid,
                                        const KeyFacts& facts, IntegrityState& s) {
  if (loaded.file_kid != kid) {
    s.key = "key_changed";
    s.prev_kid = loaded.file_kid;
    s.legacy_rows = strip_tags(loaded.devices, loaded.clears);
    // Another key's records of tampering cannot be told from forged ones.
    loaded.tampers.clear();
    return now_secs();
  }
  std::optional<std::uint64_t> kca = loaded.file_kca;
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
    const bool other =
        loaded.seq == anchor.seq && !(loaded.file_list_tag && same_tag(*loaded.file_list_tag, anchor.list_tag));
    if (older || other) {
      s.rolled_back = true;
      s.found_seq = loaded.seq;
      s.expected_seq = anchor.seq;
    }
  }
  check_tags(loaded, key, kca, s);
  return kca;
}

// A rollback or loss found now is recorded in the log; otherwise what an
// earlier start recorded stays reported, the latest of each kind.
void carry_tampers(Loaded& loaded, IntegrityState& s) {
  if (s.rolled_back) {
    loaded.tampers.push_back(TamperEvent{now_secs(), TamperEvent::What::RolledBack, s.found_seq, s.expected_seq});
  } else if (s.file_missing) {
    loaded.tampers.push_back(TamperEvent{now_secs(), TamperEvent::What::FileMissing, 0, s.expected_seq});
  } else {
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
}

}  // namespace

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
      kca = check_file(loaded, key, kid, facts, s);
      break;
  }
  carry_tampers(loaded, s);
  if (facts.anchor) loaded.seq = std::max(loaded.seq, facts.anchor->seq);
  loaded.verified = true;
  log_state(s);
  publish(s, FileHeader{kca, kid, kVersion, loaded.seq, {}});
}

}  // namespace detail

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
  j["keyStore"] = s.key_store ? ordered_json(std::string(identity::secret_store::backend_name(*s.key_store))) : ordered_json(nullptr);
  // A key file beside the log seals it only against whoever cannot read the
  // configuration folder: someone who can may re-tag what they changed.
  j["tamperEvidentAgainst"] = !s.key_store                                        ? ordered_json(nullptr)
                              : *s.key_store == identity::secret_store::Backend::File ? ordered_json("no_config_dir_access")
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

}  // namespace talvenor::identity::audit
