// Clipboard latency on a private Xvfb: from another client's copy to the
// "clipboardChanged" a host session would send, and to the one a viewer
// receives over a host peer session's "control" channel (the watcher's
// 500 ms period left out: the check runs every millisecond here), and
// reading a 10 MiB copy of another client through the selection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/history.h"
#include "clipboard/host.h"
#include "clipboard/state.h"
#include "clipboard/watcher.h"
#include "clipboard/x11_pasteboard.h"
#include "host_session/fixture.h"
#include "peer_session/viewer_peer.h"

// Starts a virtual X server and opens two pasteboards on it, one acting as the foreign program
// that copies and one installed as the host's own. The main thread drives the watcher by hand, so
// each timing runs from a write on the first pasteboard to the moment the event, the viewer's
// message or the text read back is there. The installed pasteboard and the clipboard state are
// shared by all three measurements. They are given up before the server is killed.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace talvenor::clipboard;

// Lets the server pick a free display: with -displayfd it writes the number and a newline to the
// pipe once it is ready, so "99" comes back as ":99". The result is empty on failure, and the
// caller must stop and reap the process left in pid.
std::string start_xvfb(pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::string fd = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "640x480x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or a server that dies early would never show as
  // end of file and the loop would sit out its 10 s poll.
  close(fds[1]);
  if (rc != 0) return {};
  std::string number;
  char c = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  pid_t xvfb = -1;
  const auto display = start_xvfb(xvfb);
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  {
    State clipboard_state;  // the history the watcher writes
    auto other = os::open_x11_pasteboard(display);
    auto host = os::open_x11_pasteboard(display);
    if (!other || !host) return 1;
    os::install(host);
    set_baseline();
    const talvenor::settings::ClipboardConfig config;
    // Starting from the newest id means only entries added from here on count as events; each
    // event then moves the mark forward.
    std::uint64_t announced = history::latest_id();
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      const auto start = Clock::now();
      other->write_text("copy number " + std::to_string(i));
      for (;;) {
        // take_in runs only when the tick reports a change, and the event is looked up after it,
        // so one pass can go from copy to event.
        if (watch_tick(config)) take_in(config);
        if (auto event = changed_event_after(announced, "viewer")) {
          announced = event->first;
          break;
        }
        // A round that gives up still adds its 10 s to the samples, so a lost event shows in the
        // percentiles.
        if (Clock::now() - start > std::chrono::seconds(10)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("selection change to clipboardChanged (without the 500 ms poll): p50 %.2f ms  p95 %.2f ms\n",
                percentile(ms, 0.5), percentile(ms, 0.95));

    {
      talvenor::host_session::testing::StateFixture state;
      talvenor::rt::Runtime host_rt{talvenor::rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
      talvenor::webrtc::testing::Runtime viewer_rt{2};
      talvenor::peer_session::HostSetup setup;
      setup.key = "bench-viewer";
      setup.peer_device_id = setup.key;
      setup.server = state.state;
      // Declared after both runtimes, so the peer that uses them is destroyed first.
      talvenor::peer_session::testing::ViewerPeer viewer(host_rt, viewer_rt, std::move(setup));
      (void)viewer.wait_type("hello");
      std::vector<double> session_ms;
      for (int i = 0; i < 100; ++i) {
        // Earlier messages are cleared before the clock starts, so the last round's
        // clipboardChanged cannot end this one.
        viewer.forget();
        const auto start = Clock::now();
        other->write_text("session copy " + std::to_string(i));
        bool seen = false;
        while (!seen && Clock::now() - start < std::chrono::seconds(10)) {
          if (watch_tick(config)) take_in(config);
          // The zero timeout only looks at what has arrived; waiting here would hold up the ticks,
          // which run on this same thread.
          seen = viewer.wait_for([](const auto& j) { return j.value("type", "") == "clipboardChanged"; },
                                 std::chrono::seconds(0))
                     .has_value();
          if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        session_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::printf("selection change to the viewer's clipboardChanged over a host peer session: p50 %.2f ms  p95 %.2f ms\n",
                  percentile(session_ms, 0.5), percentile(session_ms, 0.95));
    }

    const std::string big(10u * 1024 * 1024, 'x');
    std::vector<double> trip;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      other->write_text(big);
      const auto text = host->read_text();
      // The time covers the write as well as the read; the size check and its print come after the
      // clock is read.
      trip.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (i == 0) std::printf("10 MiB copy read back whole: %s\n", text && text->text.size() == big.size() ? "yes" : "no");
    }
    std::printf("10 MiB write and read: p50 %.1f ms\n", percentile(trip, 0.5));
    // Uninstalled while the pasteboard and the state still exist, as both end with this block.
    os::install(nullptr);
  }
  // The pasteboards are closed by now, so the server goes last; waitpid then reaps it.
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return 0;
}
