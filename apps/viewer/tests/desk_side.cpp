/*
 * Plays the desktop program over plain sockets and looks at an X server from outside, without Qt.
 * A test constructs Desk, which listens at once, starts a viewer on its port and calls accept()
 * before it reads or sends. Received bytes collect in one buffer, from which read_line() cuts
 * lines and wait_for() picks one by its type. The X functions open their own connection for each
 * call and close it again, so they keep no state between calls.
 */
#include "desk_side.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <stdexcept>

namespace talvenor::viewer::test {

Desk::Desk() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0)
    throw std::runtime_error("listen");
  // The bind asked for port 0, so the port the system chose has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Desk::~Desk() {
  close_connection();
  ::close(listener_);
}

bool Desk::accept(std::chrono::milliseconds deadline) {
  pollfd p{listener_, POLLIN, 0};
  // Zero means the deadline passed and a negative value an error; both count as no viewer.
  if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

std::optional<std::string> Desk::read_line(std::chrono::milliseconds deadline) {
  // A fixed end time, so that data arriving in small pieces cannot stretch the wait.
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The buffer comes before the clock and the socket, so lines already received are still
    // returned after the deadline or after the connection closed.
    if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || conn_ < 0) return std::nullopt;
    pollfd p{conn_, POLLIN, 0};
    // After a timeout the next round finds no time left and returns; after an interrupted poll it
    // waits for the rest.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(conn_, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, std::size_t(n));
  }
}

std::optional<nlohmann::json> Desk::wait_for(const std::string& type, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    // Without exceptions, a line that is not JSON gives a discarded value, which is no object and
    // is skipped. Lines of other types are consumed too, so a later call cannot find them.
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) return j;
  }
  return std::nullopt;
}

void Desk::send(const nlohmann::json& line) {
  // The newline ends the message. dump() writes line breaks inside strings as escapes, so it is
  // the only one.
  const std::string s = line.dump() + "\n";
  (void)!::send(conn_, s.data(), s.size(), MSG_NOSIGNAL);
}

void Desk::close_connection() {
  if (conn_ >= 0) ::close(conn_);
  // Marks the connection as gone, so a second call does not close the same number again.
  conn_ = -1;
}

Screenshot Screenshot::take(const std::string& display) {
  Screenshot shot;
  Display* dpy = XOpenDisplay(display.c_str());
  // Without a display the screenshot stays 0x0 with no pixels, and count() gives 0.
  if (!dpy) return shot;
  const Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  XImage* image = XGetImage(dpy, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (image) {
    shot.width = attrs.width;
    shot.height = attrs.height;
    shot.pixels.resize(std::size_t(shot.width) * shot.height);
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x) shot.pixels[std::size_t(y) * shot.width + x] = XGetPixel(image, x, y) & 0xFFFFFF;
    XDestroyImage(image);
  }
  XCloseDisplay(dpy);
  return shot;
}

std::size_t Screenshot::count(std::uint32_t rgb, int tolerance) const {
  std::size_t n = 0;
  for (auto p : pixels) {
    bool near = true;
    // Channels are compared one by one. For 0xd02020 with tolerance 24, red may be 184 to 232 and
    // green and blue 8 to 56.
    for (int shift : {0, 8, 16}) near = near && std::abs(int((p >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) <= tolerance;
    n += near ? 1 : 0;
  }
  return n;
}

bool Screenshot::save_ppm(const std::string& path) const {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (auto p : pixels) {
    const char rgb[3] = {char((p >> 16) & 0xFF), char((p >> 8) & 0xFF), char(p & 0xFF)};
    out.write(rgb, 3);
  }
  return bool(out);
}

std::vector<std::string> x_window_classes(const std::string& display) {
  std::vector<std::string> out;
  Display* dpy = XOpenDisplay(display.c_str());
  // A readable entry instead of an empty list, so a failure message tells a missing display from
  // one without windows.
  if (dpy == nullptr) return {"(no X display)"};
  std::function<void(Window, int)> walk = [&](Window w, int depth) {
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint) != 0) {
      if (hint.res_class != nullptr) out.emplace_back(hint.res_class);
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    if (depth == 0) return;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n) != 0) {
      for (unsigned i = 0; i < n; ++i) walk(children[i], depth - 1);
      if (children != nullptr) XFree(children);
    }
  };
  // Depth 2 covers the root, its children and their children, where clients sit once a window
  // manager has put them in frames.
  walk(DefaultRootWindow(dpy), 2);
  XCloseDisplay(dpy);
  return out;
}

}  // namespace talvenor::viewer::test
