/*
 * Keeps, per host, the chosen local blocks and device addresses in one JSON file. Changes read the
 * whole book, edit one host's entry and write everything back, under one mutex, so other hosts'
 * entries survive. The book holds plain text; load and load_devices parse it into addresses and
 * skip what does not parse. Damaged content is moved aside and the readable part written back, and
 * failed writes are logged, not returned, by the functions that change an entry.
 */
#include "vpn/viewer/mappings.h"

#include "helper_proto/helper_proto.h"
#include "identity/identity.h"
#include "settings/fs_util.h"
#include "vpn/ip.h"

#include "talvenor/log/log.h"

#include <nlohmann/json.hpp>

#include <mutex>

TLOG_TARGET("talvenor_desktop::vpn::mappings");

namespace talvenor::vpn::viewer::mappings {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Not recursive: a function holding it must not call load, save or the device functions. write_all
// does not take it, because read_locked calls it while the lock is held.
std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

std::optional<net_info::Net> read_net(const std::string& text) {
  auto c = helper_proto::parse_cidr(text);
  if (!c) return std::nullopt;
  const net_info::Net n{0, c->prefix};
  return net_info::Net{c->address.value & n.mask(), c->prefix};
}

// contains comes first because operator[] on a const json must not be given a missing key.
bool is_string(const json& o, const char* k) { return o.contains(k) && o[k].is_string(); }

// Everything that reads, or nothing and false.
bool read_host(const json& v, HostEntry& out, std::size_t& dropped) {
  if (!v.is_object()) return false;
  if (v.contains("blocks")) {
    if (!v["blocks"].is_array()) return false;
    for (const auto& b : v["blocks"]) {
      if (b.is_object() && is_string(b, "remote") && is_string(b, "local")) {
        out.blocks.push_back({b["remote"].get<std::string>(), b["local"].get<std::string>()});
      } else {
        ++dropped;
      }
    }
  }
  if (v.contains("devices")) {
    // Blocks may already be in out when this fails; the caller then discards the whole entry.
    if (!v["devices"].is_array()) return false;
    for (const auto& d : v["devices"]) {
      if (d.is_object() && is_string(d, "mac") && is_string(d, "local") && d.contains("manual") &&
          d["manual"].is_boolean()) {
        out.devices.push_back({d["mac"].get<std::string>(), d["local"].get<std::string>(), d["manual"].get<bool>()});
      } else {
        ++dropped;
      }
    }
  }
  return true;
}

Book read_locked() {
  const auto file = path();
  auto text = fs_util::read_file(file);
  if (!text) return {};
  // The false turns exceptions off; bad JSON comes back as a discarded value, checked below.
  const json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    LOG_WARN("[VPN] esleme defteri okunamadi, bos sayiliyor: {}", doc.is_discarded() ? "gecersiz JSON" : "nesne degil");
    if (auto moved = fs_util::move_aside_bad(file); !moved) LOG_WARN("[VPN] bozuk defter kenara alinamadi: {}", moved.error());
    return {};
  }
  Book book;
  std::size_t dropped = 0;
  for (const auto& [host, value] : doc.items()) {
    HostEntry entry;
    if (read_host(value, entry, dropped)) {
      book.emplace(host, std::move(entry));
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    // Keep the damaged original for a person to look at, and the readable rest in place.
    LOG_WARN("[VPN] esleme defterinde {} bozuk kayit atlandi; asli .bad olarak saklandi", dropped);
    // The order matters: the readable rest is written only once the original has been moved, or it
    // would overwrite the one full copy. If the move fails the file stays as it is, and the next
    // read reports it again.
    if (auto moved = fs_util::move_aside_bad(file); !moved) {
      LOG_WARN("[VPN] bozuk defter kenara alinamadi: {}", moved.error());
    } else if (auto w = write_all(book); !w) {
      LOG_WARN("[VPN] esleme defteri yazilamadi: {}", w.error());
    }
  }
  return book;
}

void write_logged(const Book& book) {
  if (auto w = write_all(book); !w) LOG_WARN("[VPN] esleme defteri yazilamadi: {}", w.error());
}

}  // namespace

std::filesystem::path path() { return identity::config_dir() / "vpn_mappings.json"; }

Book read_all() { return read_locked(); }

std::expected<void, std::string> write_all(const Book& book) {
  ordered_json doc = ordered_json::object();
  for (const auto& [host, e] : book) {
    ordered_json h;
    h["blocks"] = ordered_json::array();
    for (const auto& b : e.blocks) h["blocks"].push_back(ordered_json{{"remote", b.remote}, {"local", b.local}});
    h["devices"] = ordered_json::array();
    for (const auto& d : e.devices) {
      h["devices"].push_back(ordered_json{{"mac", d.mac}, {"local", d.local}, {"manual", d.manual}});
    }
    doc[host] = std::move(h);
  }
  const auto file = path();
  // The directory has to exist before the file can be written. The atomic write keeps a reader
  // from finding half a book.
  if (auto dir = fs_util::ensure_private_dir(file.parent_path()); !dir) return std::unexpected(dir.error());
  return fs_util::write_file_atomic(file, doc.dump(2));
}

// An unknown host gives an empty list. A pair needs both networks to parse; one that fails is left
// out of the result but stays in the file.
std::vector<addr_alloc::Pair> load(const std::string& host) {
  std::lock_guard lock(file_lock());
  const auto book = read_locked();
  std::vector<addr_alloc::Pair> out;
  auto it = book.find(host);
  if (it == book.end()) return out;
  std::size_t dropped = 0;
  for (const auto& e : it->second.blocks) {
    auto r = read_net(e.remote), l = read_net(e.local);
    if (r && l) {
      out.push_back({*r, *l});
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) LOG_WARN("[VPN] esleme defterinde {} satir cozulemedi ({})", dropped, host);
  return out;
}

void save(const std::string& host, std::span<const addr_alloc::Pair> pairs) {
  std::lock_guard lock(file_lock());
  auto book = read_locked();
  // Starts from the stored entry so that the host's devices are kept; the blocks are replaced as a
  // whole, not merged.
  HostEntry entry = book.count(host) ? book[host] : HostEntry{};
  entry.blocks.clear();
  for (const auto& p : pairs) entry.blocks.push_back({p.remote.to_string(), p.local.to_string()});
  // A host with neither blocks nor devices leaves no empty entry behind, so saving an empty list
  // can remove it.
  if (entry.blocks.empty() && entry.devices.empty()) {
    book.erase(host);
  } else {
    book[host] = std::move(entry);
  }
  write_logged(book);
}

std::vector<Device> load_devices(const std::string& host) {
  std::lock_guard lock(file_lock());
  const auto book = read_locked();
  std::vector<Device> out;
  auto it = book.find(host);
  if (it == book.end()) return out;
  for (const auto& d : it->second.devices) {
    auto mac = devices::MacAddr::from_text(d.mac);
    auto addr = ip::parse_addr(d.local);
    // Entries with a bad MAC or address are skipped without a log line.
    if (mac && addr) out.push_back({*mac, ip::to_u32(*addr), d.manual});
  }
  return out;
}

void set_device(const std::string& host, const devices::MacAddr& mac, std::uint32_t local, bool manual) {
  std::lock_guard lock(file_lock());
  auto book = read_locked();
  // Creates the entry when the host is new, so a device can be saved before any block.
  auto& entry = book[host];
  const auto text = mac.to_text();
  // Removing the old entry first keeps one per MAC. The comparison is on text, in the form to_text
  // gives, which is also the form stored here.
  std::erase_if(entry.devices, [&](const DeviceEntry& d) { return d.mac == text; });
  entry.devices.push_back({text, ip::to_text(ip::from_u32(local)), manual});
  write_logged(book);
}

void clear_device(const std::string& host, const devices::MacAddr& mac) {
  std::lock_guard lock(file_lock());
  auto book = read_locked();
  if (auto it = book.find(host); it != book.end()) {
    const auto text = mac.to_text();
    std::erase_if(it->second.devices, [&](const DeviceEntry& d) { return d.mac == text; });
    // The host goes once its last device is removed, unless it still has blocks. An unknown host
    // changes nothing, though the book is written all the same.
    if (it->second.blocks.empty() && it->second.devices.empty()) book.erase(it);
  }
  write_logged(book);
}

}  // namespace talvenor::vpn::viewer::mappings
