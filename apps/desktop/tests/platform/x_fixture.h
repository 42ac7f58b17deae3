// A private Xvfb and a small X client that records the events it receives:
// a full-screen window with the keyboard focus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace talvenor::test {

class Xvfb {
 public:
  Xvfb();  // throws when it cannot start within a deadline
  ~Xvfb();
  const std::string& name() const { return name_; }
  // Runs setxkbmap on this display; true on success.
  bool set_layout(const std::string& layout) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A window manager (openbox) on a display, running until destroyed.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display);  // throws when it does not come up
  ~WindowManager();

 private:
  pid_t pid_ = -1;
};

// Reads window state the way a pager would, for checking what the window
// manager did.
class XProbe {
 public:
  explicit XProbe(const std::string& display);
  ~XProbe();
  unsigned long active_window() const;
  // WM_STATE: 1 normal, 3 iconic; 0 when unset.
  long wm_state(unsigned long window) const;
  bool has_net_state(unsigned long window, const char* state) const;
  std::vector<unsigned long> client_list() const;
  // Polls `done` until it holds or the deadline passes.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds deadline = std::chrono::seconds(5));

 private:
  ::_XDisplay* dpy_ = nullptr;
};

struct XEventRecord {
  std::string kind;  // "key", "press", "release", "motion"
  std::string text;  // typed character (UTF-8) for keys
  unsigned button = 0;
  int x = 0;
  int y = 0;
  unsigned state = 0;
};

class EventRecorder {
 public:
  explicit EventRecorder(const std::string& display);
  ~EventRecorder();

  std::vector<XEventRecord> events() const;
  // The characters of the key presses received so far.
  std::string typed() const;
  // Waits until `done` holds for the events, or the deadline passes.
  bool wait_for(const std::function<bool(const std::vector<XEventRecord>&)>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  bool wait_typed(const std::string& text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  void clear();

 private:
  void run();
  struct Impl;
  Impl* impl_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<XEventRecord> events_;
  std::jthread thread_;
};

}  // namespace talvenor::test
