/*
 * Runs a private Xvfb as a child process and reaches it through ordinary X connections. The
 * constructor waits on a pipe until the server reports its display number, so the name can be used
 * as soon as construction ends; the destructor stops and reaps the child. Painter connects by that
 * name and syncs after drawing or moving the pointer, so a capture made afterwards on another
 * connection sees the result. The server has to outlive its clients.
 */
#include "xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace talvenor::capture::test {

Xvfb::Xvfb(unsigned width, unsigned height) {
  int fds[2];
  // Close-on-exec keeps both pipe ends from leaking into the server. A copy made by dup2 does not
  // carry the flag, which is how descriptor 3 gets through exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the death signal would never come. The parent's
    // pid was saved before the fork to detect this.
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::dup2(fds[1], 3);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((number.empty() || number.back() != '\n') && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 500) < 0) break;
    // A hang-up goes on to read as well: if the child exits without writing, read returns 0 and
    // the loop ends before the deadline.
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  // The newline marks a complete number, which may arrive in pieces. Without it the child is
  // reaped here, because the destructor does not run when a constructor throws.
  if (number.empty() || number.back() != '\n') {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not report its display");
  }
  number.pop_back();
  name_ = ":" + number;
}

Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  // Up to 500 waits of 10 ms give the server about five seconds to exit before it is killed.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

Painter::Painter(const std::string& display) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) throw std::runtime_error("cannot open " + display);
}

Painter::~Painter() { XCloseDisplay(static_cast<Display*>(dpy_)); }

void Painter::fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb) {
  auto* dpy = static_cast<Display*>(dpy_);
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XSetForeground(dpy, gc, rgb);
  XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, width, height);
  XFreeGC(dpy, gc);
  XSync(dpy, False);
}

void Painter::point(int x, int y, std::uint32_t rgb) { fill(x, y, 1, 1, rgb); }

void Painter::move_pointer(int x, int y) {
  auto* dpy = static_cast<Display*>(dpy_);
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XSync(dpy, False);
}

std::pair<int, int> Painter::pointer() const {
  auto* dpy = static_cast<Display*>(dpy_);
  Window root = 0, child = 0;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

std::vector<std::uint8_t> grab_root_rgb(const std::string& display, unsigned width, unsigned height) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) throw std::runtime_error("cannot open display " + display);
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, width, height, AllPlanes, ZPixmap);
  std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      // The shifts take red from the highest of the three bytes: 0x123456 is stored as 12, 34, 56.
      const unsigned long p = XGetPixel(img, int(x), int(y));
      auto* d = rgb.data() + (std::size_t(y) * width + x) * 3;
      d[0] = std::uint8_t(p >> 16);
      d[1] = std::uint8_t(p >> 8);
      d[2] = std::uint8_t(p);
    }
  }
  XDestroyImage(img);
  XCloseDisplay(dpy);
  return rgb;
}

}  // namespace talvenor::capture::test
