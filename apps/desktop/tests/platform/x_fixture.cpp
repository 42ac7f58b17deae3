#include "x_fixture.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <stdexcept>

#include "process.h"

extern char** environ;

namespace talvenor::test {

Xvfb::Xvfb() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const std::string fd = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24",
                                   "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("Xvfb did not start");
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    if (read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb gave no display");
  }
  name_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool Xvfb::set_layout(const std::string& layout) const {
  auto r = run_process("/usr/bin/setxkbmap", {"-display", name_, layout}, {{"PATH", "/usr/bin:/bin"}},
                       std::chrono::seconds(10));
  return !r.signaled && !r.timed_out && r.exit_code == 0;
}

struct EventRecorder::Impl {
  Display* dpy = nullptr;
  Window window = 0;
  std::atomic<bool> stop{false};
};

EventRecorder::EventRecorder(const std::string& display) : impl_(new Impl) {
  impl_->dpy = XOpenDisplay(display.c_str());
  if (impl_->dpy == nullptr) throw std::runtime_error("recorder: no display");
  Display* dpy = impl_->dpy;
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | StructureNotifyMask;
  impl_->window = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, DisplayWidth(dpy, screen),
                                DisplayHeight(dpy, screen), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, impl_->window);
  XEvent ev;
  do {
    XWindowEvent(dpy, impl_->window, StructureNotifyMask, &ev);
  } while (ev.type != MapNotify);
  XSetInputFocus(dpy, impl_->window, RevertToParent, CurrentTime);
  XSync(dpy, False);
  thread_ = std::jthread([this] { run(); });
}

EventRecorder::~EventRecorder() {
  impl_->stop = true;
  if (thread_.joinable()) thread_.join();
  XCloseDisplay(impl_->dpy);
  delete impl_;
}

void EventRecorder::run() {
  Display* dpy = impl_->dpy;
  const int fd = ConnectionNumber(dpy);
  while (!impl_->stop) {
    if (XPending(dpy) == 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 50);
      continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    XEventRecord rec;
    switch (ev.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      case KeyPress: {
        char buf[32];
        KeySym sym = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        if (sym == NoSymbol) {
          // Xlib refreshes its keymap copy lazily; a key remapped just before
          // this press is read from the server's current map instead.
          if (XkbDescPtr xkb = XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd)) {
            unsigned used = 0;
            XkbTranslateKeyCode(xkb, static_cast<KeyCode>(ev.xkey.keycode), ev.xkey.state, &used, &sym);
            XkbFreeKeyboard(xkb, 0, True);
          }
        }
        if (IsModifierKey(sym) || sym == XK_ISO_Level3_Shift) continue;
        const std::uint32_t ch = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
        char utf8[8] = {};
        if (ch != 0) xkb_keysym_to_utf8(xkb_utf32_to_keysym(ch), utf8, sizeof utf8);
        const char* name = XKeysymToString(sym);
        rec = {"key", ch != 0 ? std::string(utf8) : std::string(name != nullptr ? name : "?"), 0, ev.xkey.x_root, ev.xkey.y_root,
               ev.xkey.state};
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        rec = {ev.type == ButtonPress ? "press" : "release", "", ev.xbutton.button,
               ev.xbutton.x_root, ev.xbutton.y_root, ev.xbutton.state};
        break;
      case MotionNotify:
        rec = {"motion", "", 0, ev.xmotion.x_root, ev.xmotion.y_root, ev.xmotion.state};
        break;
      default:
        continue;
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(rec));
    changed_.notify_all();
  }
}

std::vector<XEventRecord> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::string EventRecorder::typed() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& e : events_) {
    if (e.kind == "key") out += e.text;
  }
  return out;
}

bool EventRecorder::wait_for(const std::function<bool(const std::vector<XEventRecord>&)>& done,
                             std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return done(events_); });
}

bool EventRecorder::wait_typed(const std::string& text, std::chrono::milliseconds deadline) const {
  return wait_for(
      [&](const std::vector<XEventRecord>& evs) {
        std::string out;
        for (const auto& e : evs) {
          if (e.kind == "key") out += e.text;
        }
        return out.size() >= text.size();
      },
      deadline);
}

void EventRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

namespace {

std::vector<unsigned long> longs(Display* dpy, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, type, &actual, &format,
                         &n, &after, &data) == Success &&
      data != nullptr && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + n);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

WindowManager::WindowManager(const std::string& display) {
  std::vector<std::string> args = {"openbox", "--sm-disable"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string env_display = "DISPLAY=" + display;
  std::vector<std::string> env_strings = {env_display, "PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "openbox", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("openbox did not start");
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) throw std::runtime_error("window manager: no display");
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  bool up = XProbe::eventually([&] {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &n,
                       &after, &data);
    if (data) XFree(data);
    return n == 1;
  }, std::chrono::seconds(10));
  // The check window appears before openbox manages new windows: a window
  // mapped in between is never shown. Wait until a probe window is managed.
  if (up) {
    const Window probe = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    const Atom clients = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
    auto listed = [&] {
      for (auto w : longs(dpy, DefaultRootWindow(dpy), clients, XA_WINDOW)) {
        if (w == probe) return true;
      }
      return false;
    };
    up = false;
    for (int attempt = 0; attempt < 20 && !up; ++attempt) {
      XUnmapWindow(dpy, probe);
      XMapWindow(dpy, probe);
      XFlush(dpy);
      up = XProbe::eventually(listed, std::chrono::milliseconds(500));
    }
    XDestroyWindow(dpy, probe);
    XSync(dpy, False);
    up = up && XProbe::eventually([&] { return !listed(); });
  }
  XCloseDisplay(dpy);
  if (!up) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("openbox did not come up");
  }
}

WindowManager::~WindowManager() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

XProbe::XProbe(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  if (dpy_ == nullptr) throw std::runtime_error("probe: no display");
}

XProbe::~XProbe() { XCloseDisplay(dpy_); }


unsigned long XProbe::active_window() const {
  auto v = longs(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
  return v.empty() ? 0 : v[0];
}

long XProbe::wm_state(unsigned long window) const {
  auto v = longs(dpy_, window, XInternAtom(dpy_, "WM_STATE", False), XInternAtom(dpy_, "WM_STATE", False));
  return v.empty() ? 0 : static_cast<long>(v[0]);
}

bool XProbe::has_net_state(unsigned long window, const char* state) const {
  const unsigned long want = XInternAtom(dpy_, state, False);
  for (auto a : longs(dpy_, window, XInternAtom(dpy_, "_NET_WM_STATE", False), XA_ATOM)) {
    if (a == want) return true;
  }
  return false;
}

std::vector<unsigned long> XProbe::client_list() const {
  return longs(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_CLIENT_LIST", False), XA_WINDOW);
}

bool XProbe::eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // bounded poll of X state
  }
  return true;
}

}  // namespace talvenor::test
