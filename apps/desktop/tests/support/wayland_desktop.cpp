/*
 * Brings up a headless GNOME session on Wayland for tests and drives a helper window inside it.
 * The constructor starts the parts in order of need, with the bus first and the portals last, and
 * mostly waits for a sign of life before going on; what Mutter reports becomes the environment of
 * later clients. The parts are stopped in reverse, and stray processes are found by the runtime
 * directory in their environment. WaylandWindow talks to its helper in lines: commands go to its
 * stdin, and its whole stdout is parsed again for each query.
 */
#include "wayland_desktop.h"

#include <dirent.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace talvenor::test {

namespace {

using namespace std::chrono_literals;

// Clients look this name up inside XDG_RUNTIME_DIR, so desktops with runtime directories of their
// own can share it.
constexpr const char* kWaylandName = "talvenor-wayland";

// Polls every 25 ms. The condition is tested before the clock, so even a zero deadline gives it
// one try and a last test follows the final sleep. The deadline does not cut short a call to
// `done` that is itself slow.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

// Opens a private connection that the caller must release with g_object_unref. The message-bus
// flag makes GLib send the Hello a bus demands before it accepts other calls.
GDBusConnection* connect_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    // The message belongs to the GError, so it is copied before the error is freed.
    const std::string why = error != nullptr ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("cannot reach the desktop's session bus: " + why);
  }
  return c;
}

// Asking the bus itself does not start an activatable service, as a call to the name could. A
// failed call counts as no owner, which lets a polling caller simply ask again.
bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return false;
  // The "b" format stores a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has != FALSE;
}

// Services the bus starts on demand (the portal's other backends, the
// permission store, dconf) see the displays only once they are known.
void update_activation_env(GDBusConnection* bus, const std::map<std::string, std::string>& vars) {
  // g_variant_new consumes the builder, and the call takes the floating value made from it, so
  // neither is freed here.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [k, v] : vars) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                            g_variant_new("(a{ss})", &b), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &error);
  if (r == nullptr) {
    const std::string why = error != nullptr ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("UpdateActivationEnvironment failed: " + why);
  }
  g_variant_unref(r);
}

// Returns the variables the process was started with, separated by NUL bytes. A process that has
// gone, or whose file may not be read, yields an empty string and so matches no desktop.
std::string read_environ(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whatever still runs with this desktop's runtime directory: the services the
// bus started for it and the children of its parts.
std::vector<pid_t> processes_of(const std::string& runtime_dir) {
  std::vector<pid_t> found;
  const std::string mark = std::string("XDG_RUNTIME_DIR=") + runtime_dir;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names made wholly of digits are processes. The test itself is left out, so stop_all
    // cannot signal it.
    if (end == e->d_name || *end != '\0' || pid == ::getpid()) continue;
    const std::string env = read_environ(static_cast<pid_t>(pid));
    std::size_t at = 0;
    // The mark must fill a whole variable, from the start or a NUL up to a NUL or the end. For the
    // directory /tmp/a, an entry ending in /tmp/ab is passed over.
    while ((at = env.find(mark, at)) != std::string::npos) {
      const bool starts = at == 0 || env[at - 1] == '\0';
      const std::size_t after = at + mark.size();
      if (starts && (after == env.size() || env[after] == '\0')) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      at = after;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

WaylandDesktop::WaylandDesktop(std::vector<MonitorSize> monitors,
                               const std::function<void(const std::string&)>& before_portals)
    : wayland_display_(kWaylandName) {
  if (monitors.empty()) throw std::invalid_argument("a desktop needs a monitor");
  // A runtime directory is meant to be accessible to its owner alone, so the mode is set outright
  // rather than added to.
  std::filesystem::permissions(runtime_dir_.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  // The destructor does not run for a constructor that throws, so the handler below has to stop
  // whatever already started.
  try {
    // Set before the first part starts, because own_env passes the address on only once it is
    // known.
    bus_address_ = "unix:path=" + (runtime_dir_.path() / "bus").string();
    Child& bus = start("dbus-daemon", "/usr/bin/dbus-daemon",
                       {"--session", "--nofork", "--print-address=2", "--address=" + bus_address_}, own_env());
    if (!bus.wait_for_stderr(bus_address_, 30s)) throw std::runtime_error("the session bus did not start");

    start("at-spi-bus-launcher", "/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"}, own_env());
    wait_for_bus_name("org.a11y.Bus", 30s);

    start("pipewire", "/usr/bin/pipewire", {}, own_env());
    // The socket file in the runtime directory is taken as the sign that PipeWire is up.
    if (!eventually([&] { return std::filesystem::exists(runtime_dir_.path() / "pipewire-0"); }, 30s)) {
      throw std::runtime_error("pipewire did not start");
    }
    start("wireplumber", "/usr/bin/wireplumber", {}, own_env());

    // Mutter wants /tmp/.X11-unix world-writable for Xwayland's socket; the
    // machine's may not be, and other tests' X servers live there. A private
    // mount of it serves this compositor alone (clients reach Xwayland by its
    // abstract socket).
    std::vector<std::string> args{"-m", "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec \"$@\"", "sh",
                                  "/usr/bin/mutter", "--headless", "--wayland", "--wayland-display", wayland_display_};
    // Each size adds one pair of arguments, such as --virtual-monitor 1920x1080, in the order
    // given.
    for (const MonitorSize& m : monitors) {
      args.push_back("--virtual-monitor");
      args.push_back(std::to_string(m.width) + "x" + std::to_string(m.height));
    }
    // unshare and then sh replace themselves by exec, so the Child's pid ends up being Mutter's
    // own and a signal to the part reaches the compositor. If the mount is refused, sh exits
    // without starting Mutter and the wait below fails early.
    Child& mutter = start("mutter", "/usr/bin/unshare", args, own_env());
    const std::string sign = "Using public X11 display :";
    if (!mutter.wait_for_stderr(sign, 60s)) throw std::runtime_error("mutter did not start");
    {
      const std::string err = mutter.stderr_so_far();
      // `at` lands on the colon that ends the sign, since X display names begin with it. A log
      // that reads "display :12" followed by a space gives ":12".
      const std::size_t at = err.find(sign) + sign.size() - 1;
      std::size_t end = at + 1;
      while (end < err.size() && std::isdigit(static_cast<unsigned char>(err[end]))) ++end;
      x_display_ = err.substr(at, end - at);
    }
    // The rest of the file's name is not known beforehand, so the directory is searched by prefix
    // until the file appears.
    if (!eventually([&] {
          for (const auto& e : std::filesystem::directory_iterator(runtime_dir_.path())) {
            if (e.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) {
              xauthority_ = e.path().string();
              return true;
            }
          }
          return false;
        }, 30s)) {
      throw std::runtime_error("mutter wrote no Xauthority");
    }
    // The GNOME portal backend relies on these two Mutter services for screen sharing and remote
    // input, so they must be there before it starts.
    wait_for_bus_name("org.gnome.Mutter.ScreenCast", 30s);
    wait_for_bus_name("org.gnome.Mutter.RemoteDesktop", 30s);
    {
      GDBusConnection* c = connect_bus(bus_address_);
      // The connection is a plain GLib reference, so it is released by hand on both the failing
      // and the normal path.
      try {
        update_activation_env(c, {{"DISPLAY", x_display_}, {"XAUTHORITY", xauthority_},
                                  {"WAYLAND_DISPLAY", wayland_display_}});
      } catch (...) {
        g_object_unref(c);
        throw;
      }
      g_object_unref(c);
    }

    // The bus and the compositor are up here but no portal has been started, so the caller can
    // still put names on the bus that the portals will find.
    if (before_portals) before_portals(bus_address_);
    // session_env needs the X display and authority file read above, which is why the portals
    // cannot start any earlier.
    start("xdg-desktop-portal-gnome", "/usr/libexec/xdg-desktop-portal-gnome", {}, session_env(own_env()));
    wait_for_bus_name("org.freedesktop.impl.portal.desktop.gnome", 30s);
    // The backend already owns its name when the frontend starts. With -r the frontend takes over
    // from an instance the bus may have started on demand.
    start("xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal", {"-r"}, session_env(own_env()));
    wait_for_bus_name("org.freedesktop.portal.Desktop", 30s);
  } catch (const std::exception& e) {
    // The logs are taken first, because stop_all destroys the parts that hold them.
    const std::string seen = logs();
    stop_all();
    throw std::runtime_error(std::string("the Wayland desktop did not come up: ") + e.what() + "\n" + seen);
  }
}

WaylandDesktop::~WaylandDesktop() { stop_all(); }

// Each Child sits behind a unique_ptr, so the returned reference stays valid while parts_ grows;
// it ends when stop_all removes the part. The order of calls here also fixes the order of
// stopping.
Child& WaylandDesktop::start(const std::string& name, const std::string& program,
                             const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  parts_.push_back(Part{name, std::make_unique<Child>(program, args, env)});
  return *parts_.back().child;
}

std::map<std::string, std::string> WaylandDesktop::own_env() const {
  std::map<std::string, std::string> env{
      {"HOME", home_.path().string()},
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"XDG_RUNTIME_DIR", runtime_dir_.path().string()},
      {"XDG_CURRENT_DESKTOP", "GNOME"},
      {"XDG_SESSION_TYPE", "wayland"},
      // The dialog's labels are matched in English.
      {"LANG", "C.UTF-8"},
      {"LC_ALL", "C.UTF-8"},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-system-bus").string()},
  };
  if (!bus_address_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  return env;
}

// Entries in `base` that name a display, bus or session are overwritten, while others such as HOME
// and PATH pass through. The result is complete only once the constructor has learned the X
// display and its authority file.
std::map<std::string, std::string> WaylandDesktop::session_env(std::map<std::string, std::string> base) const {
  base["WAYLAND_DISPLAY"] = wayland_display_;
  base["DISPLAY"] = x_display_;
  base["XAUTHORITY"] = xauthority_;
  base["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  base["XDG_RUNTIME_DIR"] = runtime_dir_.path().string();
  base["XDG_SESSION_TYPE"] = "wayland";
  base["XDG_CURRENT_DESKTOP"] = "GNOME";
  return base;
}

// Throws on the deadline, and the connection is released before that. It is used only by this
// wait.
void WaylandDesktop::wait_for_bus_name(const std::string& name, std::chrono::milliseconds deadline) {
  GDBusConnection* bus = connect_bus(bus_address_);
  const bool up = eventually([&] { return name_has_owner(bus, name); }, deadline);
  g_object_unref(bus);
  if (!up) throw std::runtime_error(name + " did not appear on the session bus");
}

std::string WaylandDesktop::logs() {
  std::string out;
  for (Part& p : parts_) {
    std::string err = p.child->stderr_so_far();
    constexpr std::size_t kTail = 2000;
    if (err.size() > kTail) err = err.substr(err.size() - kTail);
    out += "--- " + p.name + ":\n" + err + "\n";
  }
  return out;
}

// With no parts left only the final sweep runs, so a repeated call does no harm.
void WaylandDesktop::stop_all() {
  const std::string runtime = runtime_dir_.path().string();
  // The last part started goes first, so the portals end while the bus and the compositor they use
  // still run.
  while (!parts_.empty()) {
    Part& part = parts_.back();
    part.child->signal(SIGTERM);
    // A part's own children (the accessibility bus launcher's bus) would hold
    // its output open after it has gone: whatever is not a part still to stop
    // is told to end with it.
    std::vector<pid_t> keep;
    // The parts still waiting their turn are spared below; otherwise the first round would take
    // down the bus along with everything else.
    for (const Part& other : parts_) {
      if (&other != &part) keep.push_back(other.child->pid());
    }
    for (pid_t pid : processes_of(runtime)) {
      if (std::find(keep.begin(), keep.end(), pid) == keep.end()) ::kill(pid, SIGTERM);
    }
    // This wait lasts until the part's output ends, which is why strays holding the pipes were
    // signalled first.
    part.child->wait(5s);  // kills on the deadline
    parts_.pop_back();
  }
  // Bus-started services and Xwayland outlive their parents by a moment or for
  // good; they are this desktop's alone, marked by its runtime directory.
  for (int round = 0; round < 2; ++round) {
    const std::vector<pid_t> left = processes_of(runtime);
    if (left.empty()) break;
    // The first round asks with SIGTERM and allows up to 3 seconds; the second kills what is still
    // there.
    for (pid_t pid : left) ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
    eventually([&] { return processes_of(runtime).empty(); }, 3s);
  }
}

// Returns an empty string on success and otherwise the reason, ready for a failed expectation.
std::string WaylandDesktop::answer_dialog(Answer answer, std::chrono::milliseconds deadline) {
  const char* how = answer == Answer::share ? "share" : answer == Answer::share_view_only ? "share-view-only" : "cancel";
  // The helper is given the deadline in milliseconds and 30 seconds more to live, so it can report
  // its own timeout before being killed. A deadline of 10 s is passed as 10000, with the kill at
  // 40 s.
  const ProcessResult r = run_process(TALVENOR_PORTAL_DIALOG_ANSWERER, {how, std::to_string(deadline.count())},
                                      session_env(own_env()), deadline + 30s);
  if (!r.timed_out && !r.signaled && r.exit_code == 0) return {};
  return "the dialog was not answered: " + describe(r);
}

WaylandWindow::WaylandWindow(const WaylandDesktop& desktop, std::uint32_t left, std::uint32_t right, int monitor,
                             std::chrono::milliseconds deadline) {
  // The mask keeps six digits, which fit the buffer with their NUL: 0x12 becomes "000012". An
  // alpha byte would otherwise make eight digits and be cut off.
  auto hex = [](std::uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06x", v & 0xffffff);
    return std::string(buf);
  };
  auto env = desktop.session_env({{"HOME", desktop.runtime_dir().string()}, {"PATH", "/usr/bin:/bin"}});
  // session_env also sets DISPLAY, so GTK is told outright to use Wayland and not the X server.
  env["GDK_BACKEND"] = "wayland";
  env["NO_AT_BRIDGE"] = "1";
  // The final `true` opens the stdin pipe through which paint, patch, copy and paste send their
  // commands.
  child_ = std::make_unique<Child>(TALVENOR_WL_TEST_WINDOW,
                                   std::vector<std::string>{"--left", hex(left), "--right", hex(right), "--monitor",
                                                            std::to_string(monitor)},
                                   env, true);
  if (!child_->wait_for_stdout("ready ", deadline)) {
    throw std::runtime_error("the Wayland test window did not show: " + child_->stderr_so_far());
  }
  const std::string out = child_->stdout_so_far();
  // The 6 skips "ready " itself, so "ready 800 600" gives a width of 800 and a height of 600.
  std::istringstream line(out.substr(out.find("ready ") + 6));
  line >> width_ >> height_;
}

WaylandWindow::~WaylandWindow() {
  child_->signal(SIGTERM);
  child_->wait(5s);
}

// Returns once the command is written, without waiting for the window to be drawn.
void WaylandWindow::paint(std::uint32_t left, std::uint32_t right) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "paint %06x %06x\n", left & 0xffffff, right & 0xffffff);
  child_->write_stdin(buf);
}

void WaylandWindow::patch(unsigned x, unsigned y, unsigned width, unsigned height, std::uint32_t rgb) {
  // Four numbers of ten digits, the words around them and the NUL come to 58 bytes, so the longest
  // command fits.
  char buf[80];
  std::snprintf(buf, sizeof buf, "patch %u %u %u %u %06x\n", x, y, width, height, rgb & 0xffffff);
  child_->write_stdin(buf);
}

void WaylandWindow::copy(const std::string& text) {
  // Measured before the command is sent, so that only a "copied" printed afterwards counts and not
  // one from an earlier copy.
  const std::size_t before = child_->stdout_so_far().size();
  child_->write_stdin("copy " + text + "\n");
  eventually([&] { return child_->stdout_so_far().find("copied\n", before) != std::string::npos; }, 10s);
}

std::optional<std::string> WaylandWindow::paste(std::chrono::milliseconds deadline) {
  child_->write_stdin("paste\n");
  std::optional<std::string> got;
  eventually([&] {
    std::size_t n = 0;
    for (const WindowEvent& e : events()) {
      // Picks the clipboard line whose zero-based position equals the number of pastes already
      // answered. After two answered pastes the third such line is taken, so an old answer is not
      // returned again.
      if (e.kind == "clipboard" && n++ == pastes_seen_) got = e.fields.empty() ? "" : e.fields.front();
    }
    return got.has_value();
  }, deadline);
  if (got) ++pastes_seen_;
  return got;
}

// Returns the full history since the window started, not just what is new, so callers that want
// later events must count or compare.
std::vector<WindowEvent> WaylandWindow::events() {
  std::vector<WindowEvent> out;
  std::istringstream in(child_->stdout_so_far());
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written
    const std::size_t sp = line.find(' ');
    WindowEvent e;
    e.kind = line.substr(0, sp);
    // These lines answer the constructor and `copy`; they are not events of the window.
    if (e.kind == "ready" || e.kind == "copied") continue;
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    // The pasted text is kept whole, spaces included, while the last branch splits its line at
    // whitespace.
    if (e.kind == "clipboard") {
      e.fields.push_back(rest);
    } else if (e.kind == "key") {
      // "key NAME TEXT": the text may be a space.
      const std::size_t sp2 = rest.find(' ');
      // Only the first space separates name from text. For "key space" followed by two spaces, the
      // name is "space" and the text is a single space.
      e.fields.push_back(rest.substr(0, sp2));
      e.fields.push_back(sp2 == std::string::npos ? "" : rest.substr(sp2 + 1));
    } else {
      std::istringstream f(rest);
      std::string w;
      while (f >> w) e.fields.push_back(w);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Joins the text of the key events in order; a key without text adds an empty string.
std::string WaylandWindow::typed() {
  std::string text;
  for (const WindowEvent& e : events()) {
    if (e.kind == "key" && e.fields.size() >= 2) text += e.fields[1];
  }
  return text;
}

// `done` is given the whole history at each check, so events from before this call can satisfy it
// at once.
bool WaylandWindow::wait_for(const std::function<bool(const std::vector<WindowEvent>&)>& done,
                             std::chrono::milliseconds deadline) {
  return eventually([&] { return done(events()); }, deadline);
}

std::string WaylandWindow::describe() {
  return "window stdout:\n" + child_->stdout_so_far() + "\nwindow stderr:\n" + child_->stderr_so_far();
}

}  // namespace talvenor::test
