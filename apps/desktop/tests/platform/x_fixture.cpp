#include "x_fixture.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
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

}  // namespace talvenor::test
