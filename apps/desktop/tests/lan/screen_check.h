// What a LAN test viewer checks on the host's screen: where the X pointer is
// and what a received frame shows.
#pragma once

#include <X11/Xlib.h>
#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::lan::testing {

// The pointer on the root window; (-1, -1) when the display cannot be opened.
inline std::pair<int, int> pointer(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return {-1, -1};
  Window root, child;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  return {rx, ry};
}

// RGB of a JPEG, with its size; empty when it does not decode.
inline std::vector<std::uint8_t> decode_jpeg(const std::string& jpeg, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  std::vector<std::uint8_t> rgb;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(tj, data, jpeg.size(), &w, &h, &sub, &space) == 0) {
    rgb.resize(std::size_t(w) * h * 3);
    if (tjDecompress2(tj, data, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) rgb.clear();
  }
  tjDestroy(tj);
  return rgb;
}

}  // namespace talvenor::lan::testing
