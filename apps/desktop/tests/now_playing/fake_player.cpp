/*
 * Runs a D-Bus service on a thread of its own: the constructor starts that thread, which connects
 * to the given bus, registers two MPRIS interfaces, asks for the bus name and then runs a GLib
 * main loop. Property reads are answered there from fields that the test's thread changes through
 * the setters, with one mutex guarding them. A setter stores its value first and emits a signal
 * afterwards, so a client that reads back after the signal finds the new value. The destructor
 * ends the loop and joins the thread before it closes the connection.
 */
#include "fake_player.h"

#include "bus_name.h"

#include <gio/gio.h>

#include <atomic>
#include <stdexcept>

namespace talvenor::test {

struct FakePlayer::Handlers {
  // Reads the shared media, so both callers hold mutex_. Empty fields are left out instead of sent
  // empty: a Media with just a title gives the track id and the title. The track id is constant,
  // so two songs cannot be told apart by it.
  static GVariant* metadata(const Media& media) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path("/org/test/track/1"));
    if (!media.title.empty()) g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(media.title.c_str()));
    if (!media.artists.empty()) {
      std::vector<const char*> names;
      for (const auto& a : media.artists) names.push_back(a.c_str());
      // The length passed below is -1, which makes GLib look for a terminating null pointer.
      names.push_back(nullptr);
      g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_new_strv(names.data(), -1));
    }
    if (!media.album.empty()) g_variant_builder_add(&builder, "{sv}", "xesam:album", g_variant_new_string(media.album.c_str()));
    // Only an unset length is left out; a length of 0 would be sent.
    if (media.length_us) g_variant_builder_add(&builder, "{sv}", "mpris:length", g_variant_new_int64(*media.length_us));
    if (!media.art_url.empty()) g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(media.art_url.c_str()));
    return g_variant_builder_end(&builder);
  }

  static GVariant* get(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                       const gchar* property, GError** error, gpointer self_ptr) {
    auto* self = static_cast<FakePlayer*>(self_ptr);
    std::lock_guard lock(self->mutex_);
    // Recorded before the property name is looked at, so a read of an unknown property counts too.
    // last_reader_pid() later turns this bus name into a process id.
    if (sender) self->last_reader_ = sender;
    const std::string name = property;
    if (g_strcmp0(interface, "org.mpris.MediaPlayer2") == 0) {
      if (name == "Identity") return g_variant_new_string(self->identity_.c_str());
      if (name == "DesktopEntry") return g_variant_new_string(self->id_.c_str());
    } else {
      if (name == "PlaybackStatus") return g_variant_new_string(self->status_.c_str());
      if (name == "Metadata") return metadata(self->media_);
      if (name == "Position") return g_variant_new_int64(self->position_us_);
      if (name == "Rate") return g_variant_new_double(1.0);
    }
    // GDBus expects a getter that returns null to have set the error.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
    return nullptr;
  }

  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
};

FakePlayer::FakePlayer(const std::string& address, const std::string& id, const std::string& identity)
    : id_(id), identity_(identity) {
  std::string failure;
  // The thread captures this constructor's locals by reference, so the constructor must not leave
  // before the thread has finished with them. Setting the flag also publishes failure, bus_ and
  // loop_ to the waiting side.
  std::atomic<bool> ready{false};
  thread_ = std::thread([&] {
    context_ = g_main_context_new();
    // GDBus dispatches calls on the thread-default context of the thread that registers the
    // object. Without this push, property reads would not reach the loop below.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // An exception must not leave a thread function, so the message is handed over and the
    // constructor throws it.
    if (!bus_) {
      failure = error ? error->message : "no bus";
      g_clear_error(&error);
      ready = true;
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.mpris.MediaPlayer2'>"
        "<property name='Identity' type='s' access='read'/><property name='DesktopEntry' type='s' access='read'/>"
        "</interface><interface name='org.mpris.MediaPlayer2.Player'>"
        "<property name='PlaybackStatus' type='s' access='read'/><property name='Metadata' type='a{sv}' access='read'/>"
        "<property name='Position' type='x' access='read'/><property name='Rate' type='d' access='read'/>"
        "<signal name='Seeked'><arg type='x'/></signal></interface></node>",
        nullptr);
    // Only the property getter is filled in: the XML declares no methods and no writable
    // properties.
    static const GDBusInterfaceVTable vtable{nullptr, &Handlers::get, nullptr, {}};
    for (int i = 0; i < 2; ++i) {
      g_dbus_connection_register_object(bus_, "/org/mpris/MediaPlayer2", node->interfaces[i], &vtable, this, nullptr,
                                        nullptr);
    }
    g_dbus_node_info_unref(node);
    // The name is requested after the objects are registered, so a client that sees it appear
    // finds the properties there.
    const auto name = "org.mpris.MediaPlayer2." + id_;
    (void)::talvenor::test::own_bus_name(bus_, name.c_str());
    loop_ = g_main_loop_new(context_, FALSE);
    ready = true;
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
  });
  while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!failure.empty()) {
    // A std::thread that is still joinable when destroyed ends the process, and the destructor
    // does not run for an object whose constructor throws.
    thread_.join();
    throw std::runtime_error(failure);
  }
}

FakePlayer::~FakePlayer() {
  // The thread uses the context until it returns, so the join has to come before the references
  // are dropped.
  g_main_context_invoke(context_, &Handlers::quit, loop_);
  thread_.join();
  // Closing the connection gives up the name: the player vanishes.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  g_main_context_unref(context_);
}

void FakePlayer::announce(const std::vector<std::string>& names) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  {
    // Held only while the values are copied into the builder; the flush below can block, and
    // property reads need the same mutex.
    std::lock_guard lock(mutex_);
    for (const auto& name : names) {
      if (name == "Metadata") g_variant_builder_add(&changed, "{sv}", "Metadata", Handlers::metadata(media_));
      if (name == "PlaybackStatus") g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(status_.c_str()));
    }
  }
  // A null destination broadcasts the signal. g_variant_new() consumes the builder, and the null
  // for "as" becomes an empty list of invalidated properties.
  g_dbus_connection_emit_signal(bus_, nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", "org.mpris.MediaPlayer2.Player", &changed, nullptr), nullptr);
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

void FakePlayer::set_media(const Media& media) {
  {
    // The inner scope ends before announce(), which locks the same non-recursive mutex and would
    // deadlock otherwise.
    std::lock_guard lock(mutex_);
    media_ = media;
  }
  announce({"Metadata"});
}

void FakePlayer::set_status(const std::string& status) {
  {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  announce({"PlaybackStatus"});
}

void FakePlayer::set_position_us(long long position) {
  {
    // The stored position does not advance with time, even while the status is "Playing"; reads
    // return it until the next call.
    std::lock_guard lock(mutex_);
    position_us_ = position;
  }
  g_dbus_connection_emit_signal(bus_, nullptr, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", "Seeked",
                                g_variant_new("(x)", static_cast<gint64>(position)), nullptr);
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

int FakePlayer::last_reader_pid() const {
  std::string reader;
  {
    std::lock_guard lock(mutex_);
    reader = last_reader_;
  }
  // The result is -1 both when nobody has read a property yet and when the bus gives no answer,
  // for instance because the reader has left it.
  if (reader.empty()) return -1;
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", reader.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return -1;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<int>(pid);
}

}  // namespace talvenor::test
