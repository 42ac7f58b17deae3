#include "identity/audit_internal.h"

#include "talvenor/log/log.h"

#include <sodium.h>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>

TLOG_TARGET("audit");

namespace talvenor::identity::audit {
namespace detail {
namespace {

constexpr std::string_view kService = "Talvenor";
constexpr std::string_view kAccount = "audit-hmac";
// Beside the key: the sequence number and list tag of the last file written,
// so that an older copy put back, or the file deleted, shows.
constexpr std::string_view kAnchorAccount = "audit-anchor";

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

std::optional<std::string> load_or_create_key(identity::secret_store::Store& store, bool& found) {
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

}  // namespace

KeySlot& key_slot() { return current()->key; }

AnchorWriter& anchor_writer() { return current()->anchor; }

void write_anchor(Anchor anchor) {
  std::shared_ptr<identity::secret_store::Store> store;
  {
    auto& k = key_slot();
    std::lock_guard lock(k.mutex);
    store = k.store;
    k.anchor = anchor;
  }
  if (!store) return;
  auto& w = anchor_writer();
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

void init_key() {
  auto& k = key_slot();
  std::lock_guard lock(k.mutex);
  if (k.initialised) return;
  std::shared_ptr<identity::secret_store::Store> store = k.opener ? k.opener() : identity::secret_store::open_default();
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

std::optional<identity::secret_store::Backend> key_backend() {
  auto& k = key_slot();
  std::lock_guard lock(k.mutex);
  return k.backend;
}

KeyFacts key_facts() {
  auto& k = key_slot();
  std::lock_guard lock(k.mutex);
  return KeyFacts{k.found, k.anchor};
}

}  // namespace detail

KeyState key_state() {
  if (!detail::current()) return KeyState::NotInitialised;
  auto& k = detail::key_slot();
  std::lock_guard lock(k.mutex);
  if (!k.initialised) return KeyState::NotInitialised;
  return k.key ? KeyState::Key : KeyState::NoKey;
}

}  // namespace talvenor::identity::audit
