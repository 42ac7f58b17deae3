// A private X display for one test binary: Xvfb on a free display number,
// optionally with a window manager, stopped when the binary ends.
#pragma once

#include <sys/types.h>

#include <string>

namespace talvenor::webview::test {

class VirtualDisplay {
 public:
  // Starts Xvfb (and openbox when `window_manager`), then points DISPLAY at it.
  explicit VirtualDisplay(bool window_manager);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::string name_;
};

// The test binary's display, started on first use.
const VirtualDisplay& display(bool window_manager);

}  // namespace talvenor::webview::test
