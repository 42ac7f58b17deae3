/*
 * Converts the audit log between its JSON form and the in-memory Loaded, in both directions.
 * Reading goes from parse_file down through devices, buckets and rows, and is strict: one
 * malformed known field or row fails the whole parse, while unknown keys are ignored. Tags are
 * only collected here; verify() compares them afterwards. Writing goes through file_json, which
 * reuses the to_json row writers and computes the header and list tags itself, so a key name or a
 * rule for leaving a member out has to change on both sides together.
 */
#include "identity/audit_internal.h"

#include <limits>

namespace talvenor::identity::audit {

using nlohmann::json;
using nlohmann::ordered_json;

namespace detail {
namespace {

// An absent optional member succeeds and leaves `out` as it was, but one that is present must be a
// non-negative integer: null, -1 and 1.0 all fail.
template <class T>
bool read_uint(const json& o, const char* key, bool required, std::optional<T>& out) {
  auto it = o.find(key);
  if (it == o.end()) return !required;
  if (!it->is_number_unsigned()) return false;
  const auto v = it->get<std::uint64_t>();
  // Checked before the cast, which would wrap: 300 read into a uint8 would otherwise become 44, a
  // different but plausible code.
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

// A missing or null tag is no parse error. The row stays untagged, and check_tags decides whether
// it counts as legacy or as "missing_mac".
bool read_tag(const json& o, std::optional<std::string>& out) {
  auto it = o.find("m");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The dereferences below rely on `required` being true for t, x and a. Codes are checked for width
// only, so an `a` of 9 loads as it stands.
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

// Absent members leave their part empty, so `{}` is a valid device without rows. The bucket's own
// "lm" is left to devices_of, since DeviceAudit has no field for it.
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

std::optional<std::vector<ClearEvent>> clears_of(const json& o) {
  if (!o.is_array()) return std::nullopt;
  std::vector<ClearEvent> out;
  for (const auto& row : o) {
    if (!row.is_object()) return std::nullopt;
    std::optional<std::uint64_t> t;
    std::optional<std::uint8_t> what;
    ClearEvent e;
    if (!read_uint(row, "t", true, t) || !read_uint(row, "e", true, what) || !read_tag(row, e.m)) return std::nullopt;
    // Keeps the cast below within the enum. A 4 let through would be reported as "switched_off",
    // the fallback in to_json(IntegrityState).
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
    // "f" is optional because file_json writes it for RolledBack only; a FileMissing row reads
    // back with a found sequence of 0.
    if (!read_uint(row, "t", true, t) || !read_uint(row, "e", true, what) || !read_uint(row, "f", false, found) ||
        !read_uint(row, "x", true, expected)) {
      return std::nullopt;
    }
    if (*what < 1 || *what > 2) return std::nullopt;
    out.push_back(TamperEvent{*t, static_cast<TamperEvent::What>(*what), found.value_or(0), *expected});
  }
  return out;
}

}  // namespace

// `list_tags` may be null when the caller has no use for the tags. On failure it can already hold
// the tags of devices read before the bad one.
std::optional<std::map<std::string, DeviceAudit>> devices_of(const json& o,
                                                             std::map<std::string, std::string>* list_tags) {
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

// On false, `out` may be partly filled, but `found` is untouched because it is set last; fill a
// fresh Loaded and drop it on failure.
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
  // A file without "seq" counts as 0, so under an anchor at 7 check_file reports it as rolled
  // back, provided its header tag matches.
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

// Rows are written with the tags they already hold, so they must be tagged before this call.
// Without a key the old header tag is passed through, no list tags are written and `list_tag`
// keeps the caller's value.
ordered_json file_json(const Loaded& log, const FileHeader& h, std::uint64_t version, std::uint64_t seq,
                       const std::optional<std::string>& key, std::string& list_tag) {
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
      // Covers the rows in their current order, so any change to a device's rows needs this
      // recomputed; rebuilding the whole file does that.
      list_tags[id] = mac16(*key, list_text(id, d));
      bucket["lm"] = list_tags[id];
    }
    devices[id] = std::move(bucket);
  }
  file["devices"] = std::move(devices);
  // Left out when empty, which parse_file reads back as an empty list.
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
  if (key) {
    // Built over the device list tags just written, so it must come after the device loop.
    // check_tags repeats it from the tags as loaded, and the caller gets it because check_file
    // compares the anchor's copy with the file's "lm" when the sequence numbers are equal.
    list_tag = mac16(*key, file_text(list_tags, log.clears, log.tampers));
    file["lm"] = list_tag;
  }
  return file;
}

}  // namespace detail

ordered_json to_json(const LoginEntry& e) {
  ordered_json j;
  j["t"] = e.t;
  j["x"] = e.x;
  j["a"] = e.a;
  // Omitted rather than written as null: read_uint refuses a null "k", and the whole file would
  // then fail to load.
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
  // Set to an array up front so that a device without logins still gets `[]`; bucket_of accepts a
  // missing list but not a null one.
  j["l"] = ordered_json::array();
  for (const auto& e : d.l) j["l"].push_back(to_json(e));
  j["f"] = ordered_json::array();
  for (const auto& e : d.f) j["f"].push_back(to_json(e));
  return j;
}

}  // namespace talvenor::identity::audit
