// The power queries on Linux.
#include "power/power.h"

#include "talvenor/log/log.h"

#include <gio/gio.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

TLOG_TARGET("talvenor_desktop::power");

namespace talvenor::power {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// The caller may hold a session's thread: logind answers at once or not at all.
constexpr int kCallTimeoutMs = 500;

std::uint64_t read_clock(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

class LinuxQueries final : public SystemQueries {
 public:
  explicit LinuxQueries(std::optional<std::string> bus_address) : bus_address_(std::move(bus_address)) {}
  ~LinuxQueries() override {
    if (bus_) g_object_unref(bus_);
  }

  std::uint64_t monotonic_ns() override { return read_clock(CLOCK_MONOTONIC); }
  std::uint64_t continuous_ns() override { return read_clock(CLOCK_BOOTTIME); }

  Awake fully_awake() override {
    GDBusConnection* bus = connection();
    if (!bus) return Awake::unknown;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kLogind, kLogindPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kLogindManager, "PreparingForSleep"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
      LOG_DEBUG("[Power] uyku hazirligi okunamadi: {}", error ? error->message : "?");
      g_clear_error(&error);
      return Awake::unknown;
    }
    Awake answer = Awake::unknown;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      answer = g_variant_get_boolean(value) ? Awake::no : Awake::yes;
    }
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return answer;
  }

  bool wake_on_lan() override { return any_wakes_on_magic_packet(read_interfaces_wol()); }

 private:
  // A new reference, or none when there is no bus to ask.
  GDBusConnection* connection() {
    std::lock_guard lock(mutex_);
    if (bus_ && g_dbus_connection_is_closed(bus_)) {
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (!bus_) {
      GError* error = nullptr;
      bus_ = bus_address_
                 ? g_dbus_connection_new_for_address_sync(
                       bus_address_->c_str(),
                       static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                       nullptr, nullptr, &error)
                 : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
      if (!bus_) {
        LOG_DEBUG("[Power] sistem veri yolu yok: {}", error ? error->message : "?");
        g_clear_error(&error);
        return nullptr;
      }
    }
    return G_DBUS_CONNECTION(g_object_ref(bus_));
  }

  std::optional<std::string> bus_address_;
  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace

std::shared_ptr<SystemQueries> linux_queries(std::optional<std::string> bus_address) {
  return std::make_shared<LinuxQueries>(std::move(bus_address));
}

bool any_wakes_on_magic_packet(const std::vector<InterfaceWol>& interfaces) {
  for (const auto& i : interfaces) {
    if (i.loopback || !i.up || !i.wol_options) continue;
    if ((*i.wol_options & WAKE_MAGIC) != 0) return true;
  }
  return false;
}

std::vector<InterfaceWol> read_interfaces_wol() {
  std::vector<InterfaceWol> out;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  if (struct if_nameindex* names = if_nameindex()) {
    for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
      InterfaceWol entry;
      entry.name = n->if_name;
      ifreq request{};
      std::strncpy(request.ifr_name, n->if_name, IFNAMSIZ - 1);
      if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        entry.loopback = (request.ifr_flags & IFF_LOOPBACK) != 0;
        entry.up = (request.ifr_flags & IFF_UP) != 0;
      }
      ethtool_wolinfo wol{};
      wol.cmd = ETHTOOL_GWOL;
      ifreq query{};
      std::strncpy(query.ifr_name, n->if_name, IFNAMSIZ - 1);
      query.ifr_data = reinterpret_cast<char*>(&wol);
      if (::ioctl(fd, SIOCETHTOOL, &query) == 0) entry.wol_options = wol.wolopts;
      out.push_back(std::move(entry));
    }
    if_freenameindex(names);
  }
  ::close(fd);
  return out;
}

}  // namespace talvenor::power
