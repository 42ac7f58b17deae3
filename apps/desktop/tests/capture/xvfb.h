// A private X server for one test binary, plus a client that draws on its root
// window and moves the pointer through XTest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::capture::test {

class Xvfb {
 public:
  // Starts Xvfb on a free display number with one screen of this size.
  Xvfb(unsigned width, unsigned height);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Draws on the root window; every call is synchronous with the server.
class Painter {
 public:
  explicit Painter(const std::string& display);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // 0xRRGGBB
  void fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb);
  void point(int x, int y, std::uint32_t rgb);
  // Through XTest, as a user's mouse would.
  void move_pointer(int x, int y);
  // Where the pointer is on the root window.
  std::pair<int, int> pointer() const;

 private:
  void* dpy_ = nullptr;
};

// The top-left width x height of the root window as packed RGB.
std::vector<std::uint8_t> grab_root_rgb(const std::string& display, unsigned width, unsigned height);

}  // namespace talvenor::capture::test
