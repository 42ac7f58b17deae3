/*
 * Forks an Xvfb server, learns from a pipe which display number it picked, and points this
 * process's environment at that display. The window manager comes after that, because it inherits
 * DISPLAY. One helper starts both children and ties their lives to this process; another ends
 * them, politely first and by force after about two seconds. Tests must ask for the display before
 * any toolkit code opens one.
 */
#include "display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace talvenor::webview::test {
namespace {

// The children die with this process, even when a time-out kills it.
pid_t spawn(const std::vector<std::string>& argv, int display_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Read before the fork, so that the child can compare it with its parent at that moment.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come, so the child leaves
    // by itself.
    if (::getppid() != parent) ::_exit(127);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // Descriptor 3 is the one named to Xvfb by -displayfd.
    if (display_fd >= 0) ::dup2(display_fd, 3);  // dup2 clears close-on-exec
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  // -1 stands for a child never started. Passed to kill, it would signal every process this user
  // may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool has_window_manager(Display* dpy) {
  // True means the atom is not created, so None says that no client has named it yet.
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type, &format,
                                  &count, &after, &data) == Success &&
               count > 0;
  if (data) XFree(data);
  return found;
}

}  // namespace

VirtualDisplay::VirtualDisplay(bool window_manager) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                pipefd[1]);
  ::close(pipefd[1]);

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number ends with a newline and may arrive in pieces, such as "9" and then "9\n".
  while (number.empty() || number.back() != '\n') {
    pollfd p{pipefd[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0) break;
    char buf[16];
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  if (number.empty() || number.back() != '\n') {
    // No destructor runs for an object whose constructor throws, so the server is stopped here.
    stop(xvfb_);
    throw std::runtime_error("Xvfb did not report its display");
  }
  number.pop_back();
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);  // no session bus for dconf
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_SESSION_TYPE", "x11", 1);

  if (window_manager) {
    wm_ = spawn({"openbox", "--sm-disable"}, -1);
    Display* dpy = XOpenDisplay(name_.c_str());
    if (!dpy) throw std::runtime_error("cannot open " + name_);
    bool ready = false;
    // Up to 1000 tries 10 ms apart, about ten seconds.
    for (int i = 0; i < 1000 && !ready; ++i) {
      ready = has_window_manager(dpy);
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(dpy);
    if (!ready) throw std::runtime_error("openbox did not start");
  }
}

VirtualDisplay::~VirtualDisplay() {
  // The window manager is a client of the server, so it goes first.
  stop(wm_);
  stop(xvfb_);
}

const VirtualDisplay& display(bool window_manager) {
  static std::unique_ptr<VirtualDisplay> instance;
  // Only the first call's argument counts; later calls get the same display whatever they ask for.
  if (!instance) instance = std::make_unique<VirtualDisplay>(window_manager);
  return *instance;
}

}  // namespace talvenor::webview::test
