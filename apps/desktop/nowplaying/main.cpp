// The now-playing helper: reads the media players of the session bus (MPRIS)
// and prints one JSON line on standard output whenever what plays changes.
// It ends with status 0 when its standard input closes (the desktop program
// went away) and with status 2 when there is no session bus to read.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
// Cover files beyond this are not read.
constexpr std::size_t kMaxArtwork = 8 * 1024 * 1024;
constexpr int kCallTimeoutMs = 1000;

// Set in main before the callbacks are registered. Those run on the main loop's thread, as does
// everything else here, so these globals need no lock.
GDBusConnection* bus = nullptr;
std::string last_line;
// Source id of the waiting timer, 0 when none waits.
guint pending_report = 0;
// Players by unique name, with the order in which they last started playing
// (or appeared): the most recent playing one is what plays.
struct Player {
  std::string name;  // the well-known name
  // Taken from next_order, which only grows, so a higher value means a later start or appearance.
  std::uint64_t order = 0;
};
std::map<std::string, Player> players;
std::uint64_t next_order = 1;

void write_line(const std::string& text) {
  // The elapsed time is part of the line, so a report after a seek differs and is printed even
  // when the track is the same.
  if (text == last_line) return;
  last_line = text;
  std::string line = text + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// Blocks the main loop until the player answers, at most kCallTimeoutMs. Gives null on any
// failure; otherwise the caller owns the value and must unref it.
GVariant* get_property(const std::string& owner, const char* interface, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, owner.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Takes a reference of its own to the inner value, so the reply can go first.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<std::string> string_property(const std::string& owner, const char* interface, const char* name) {
  GVariant* value = get_property(owner, interface, name);
  if (!value) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

// Accepts several numeric types, so a length reads the same whether a player sends it signed or
// unsigned. Null or any other type gives none. The reference stays with the caller.
std::optional<double> number(GVariant* value) {
  if (!value) return std::nullopt;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return static_cast<double>(g_variant_get_int64(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) return static_cast<double>(g_variant_get_uint64(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(value);
  return std::nullopt;
}

// Only local files: nothing is fetched from the network.
std::optional<std::string> read_artwork(const std::string& url) {
  GError* error = nullptr;
  // Gives null for a URI with a scheme other than file, which is what keeps remote covers out.
  gchar* path = g_filename_from_uri(url.c_str(), nullptr, &error);
  if (!path) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  g_free(path);
  if (!in) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  // The last, short read fails but still leaves its bytes in gcount: a file of 100000 bytes comes
  // as 65536 and then 34464, and the next read with gcount 0 ends the loop.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Tested after each block, so memory stays within the limit plus one buffer even for a file
    // that never ends.
    if (bytes.size() > kMaxArtwork) return std::nullopt;
  }
  if (bytes.empty()) return std::nullopt;
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = encoded;
  g_free(encoded);
  return out;
}

// The player that plays now: the one that most recently started playing,
// else the most recent paused one; none when all are stopped.
std::optional<std::pair<std::string, std::string>> current_player(std::string& status) {
  std::optional<std::pair<std::string, std::string>> best;
  std::uint64_t best_order = 0;
  int best_rank = 0;
  for (const auto& [owner, player] : players) {
    const auto playback = string_property(owner, kPlayer, "PlaybackStatus").value_or("Stopped");
    // A player that does not answer counts as "Stopped" and is passed over.
    const int rank = playback == "Playing" ? 2 : playback == "Paused" ? 1 : 0;
    if (rank == 0) continue;
    // Rank goes before order: a playing one with order 3 beats a paused one with order 9, while of
    // two playing ones with orders 3 and 7 the second wins.
    if (rank > best_rank || (rank == best_rank && player.order > best_order)) {
      best = std::pair{owner, player.name};
      best_rank = rank;
      best_order = player.order;
      // Written together with best, so the caller's status belongs to the returned player; it
      // stays untouched when there is none.
      status = playback;
    }
  }
  return best;
}

// Reads everything from the bus again rather than keeping values from the signals. Each path ends
// in one write_line, with "null" when no player qualifies or its metadata is of no use.
void report() {
  std::string status;
  auto chosen = current_player(status);
  if (!chosen) {
    write_line("null");
    return;
  }
  const auto& [owner, name] = *chosen;
  GVariant* metadata = get_property(owner, kPlayer, "Metadata");
  if (!metadata || !g_variant_is_of_type(metadata, G_VARIANT_TYPE_VARDICT)) {
    if (metadata) g_variant_unref(metadata);
    write_line("null");
    return;
  }
  // A missing key or a value of another type gives an empty string. It reads metadata, so it must
  // not be called after the unref below.
  auto text_entry = [&](const char* key) -> std::string {
    GVariant* v = g_variant_lookup_value(metadata, key, nullptr);
    std::string out;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(v, nullptr);
    if (v) g_variant_unref(v);
    return out;
  };
  const std::string title = text_entry("xesam:title");
  std::string artist;
  if (GVariant* v = g_variant_lookup_value(metadata, "xesam:artist", nullptr)) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
      gsize count = 0;
      // Only the array is new; the strings still belong to v. Hence g_free rather than g_strfreev,
      // and v is released after the names are joined.
      const gchar** names = g_variant_get_strv(v, &count);
      for (gsize i = 0; i < count; ++i) artist += (i ? ", " : "") + std::string(names[i]);
      g_free(names);
    } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
      artist = g_variant_get_string(v, nullptr);
    }
    g_variant_unref(v);
  }
  GVariant* length = g_variant_lookup_value(metadata, "mpris:length", nullptr);
  const auto length_us = number(length);
  if (length) g_variant_unref(length);
  // Either one is enough: a track without a title is still reported if it has a length.
  if (title.empty() && !length_us) {
    g_variant_unref(metadata);
    write_line("null");
    return;
  }
  const bool playing = status == "Playing";
  GVariant* rate_value = get_property(owner, kPlayer, "Rate");
  const auto rate = number(rate_value);
  if (rate_value) g_variant_unref(rate_value);
  GVariant* position_value = get_property(owner, kPlayer, "Position");
  const auto position_us = number(position_value);
  if (position_value) g_variant_unref(position_value);
  // Names without the prefix never enter players, so the cut is in range:
  // "org.mpris.MediaPlayer2.demo" gives "demo".
  const std::string bundle = string_property(owner, kRoot, "DesktopEntry").value_or(name.substr(std::strlen(kPrefix)));
  const std::string app = string_property(owner, kRoot, "Identity").value_or(bundle);
  // MPRIS gives times in microseconds, the line has seconds: a position of 90500000 becomes 90.5.
  // A negative or missing position becomes 0; a missing or zero length becomes a null duration.
  nlohmann::json line = {
      {"title", title},
      {"artist", artist},
      {"album", text_entry("xesam:album")},
      {"bundle", bundle},
      {"app", app.empty() ? bundle : app},
      {"playing", playing},
      {"rate", rate.value_or(playing ? 1.0 : 0.0)},
      {"elapsed", std::max(0.0, position_us.value_or(0) / 1e6)},
      {"duration", length_us && *length_us > 0 ? nlohmann::json(*length_us / 1e6) : nlohmann::json()},
      {"artwork", nullptr},
  };
  const auto art_url = text_entry("mpris:artUrl");
  if (!art_url.empty()) {
    if (auto art = read_artwork(art_url)) line["artwork"] = *art;
  }
  g_variant_unref(metadata);
  // dump throws on text that is not valid UTF-8; such a track is reported as "null" and the helper
  // goes on.
  try {
    write_line(line.dump());
  } catch (const nlohmann::json::exception&) {
    write_line("null");
  }
}

// Changes come in bursts (several properties, a new player): one report for
// each burst.
gboolean report_now(gpointer) {
  // Cleared first: this source ends with the return, and a later signal must be able to start a
  // new timer.
  pending_report = 0;
  report();
  return G_SOURCE_REMOVE;
}

void schedule_report() {
  // The 20 ms count from the first change of a burst. Later ones do not push the timer back, so a
  // steady stream of signals cannot hold off the report.
  if (!pending_report) pending_report = g_timeout_add(20, report_now, nullptr);
}

void on_player_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                      GVariant* parameters, gpointer) {
  if (!sender) return;
  // Signals carry the sender's unique name, which is why players is keyed by owner. The
  // subscriptions take any sender, so this lookup is what drops those that are not players.
  auto it = players.find(sender);
  if (it == players.end()) return;
  // Seeked comes here too, with other parameters, so the name is checked before child 1 is read as
  // a dictionary.
  if (std::strcmp(signal, "PropertiesChanged") == 0) {
    GVariant* changed = nullptr;
    g_variant_get_child(parameters, 1, "@a{sv}", &changed);
    if (changed) {
      GVariant* status = g_variant_lookup_value(changed, "PlaybackStatus", G_VARIANT_TYPE_STRING);
      if (status) {
        // Only a change to "Playing" moves a player to the front; pausing keeps its place.
        if (std::strcmp(g_variant_get_string(status, nullptr), "Playing") == 0) it->second.order = next_order++;
        g_variant_unref(status);
      }
      g_variant_unref(changed);
    }
  }
  schedule_report();
}

void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer) {
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  // The strings are borrowed from parameters, so the map stores copies. An empty old owner means
  // the name is new, an empty new owner that it is gone.
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (!g_str_has_prefix(name, kPrefix)) return;
  // When a name passes from one process to another both steps apply: the old entry goes and a new
  // one gets a fresh order.
  if (old_owner && *old_owner) players.erase(old_owner);
  if (new_owner && *new_owner) players[new_owner] = Player{name, next_order++};
  schedule_report();
}

// Finds the players that were there before the helper; their order is that of the bus's list, as
// their start times are not known.
void list_players() {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!reply) return;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const gchar* name = nullptr;
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (!g_str_has_prefix(name, kPrefix)) continue;
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, nullptr);
    // The name may have left the bus since the list was made.
    if (!owner) continue;
    const gchar* unique = nullptr;
    g_variant_get(owner, "(&s)", &unique);
    players[unique] = Player{name, next_order++};
    g_variant_unref(owner);
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
}

gboolean on_stdin(gint fd, GIOCondition, gpointer loop) {
  char buffer[256];
  // Reading also uses up the input, so the watch does not fire again for the same bytes. The
  // content is ignored; end of file or an error stops the loop.
  const auto n = ::read(fd, buffer, sizeof(buffer));
  if (n <= 0) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "%s\n", error ? error->message : "no session bus");
    g_clear_error(&error);
    write_line(R"({"error":"MPRIS okunamadi"})");
    return 2;
  }
  // By default GLib ends the process when the shared bus connection closes.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Subscribed before list_players, so a player that appears in between is not missed; one seen by
  // both only overwrites its own entry.
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                     "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_name_owner_changed, nullptr, nullptr);
  g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kPath,
                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_player_signal, nullptr, nullptr);
  g_dbus_connection_signal_subscribe(bus, nullptr, kPlayer, "Seeked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_player_signal, nullptr, nullptr);
  list_players();
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, loop);
  // Gives the reader a first line at once, "null" if nothing plays, without waiting for a change.
  report();
  g_main_loop_run(loop);
  return 0;
}
