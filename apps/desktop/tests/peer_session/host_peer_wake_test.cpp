// What wakes a host peer session's router at once: a change of what plays,
// of a display or of the output asks the input thread for the status without
// waiting for the status timer, whose clock here never moves.
#include "viewer_peer.h"

#include "../host_session/fixture.h"
#include "monitors/monitors.h"
#include "monitors/state.h"
#include "now_playing/now_playing.h"
#include "now_playing/state.h"
#include "talvenor/rt/clock.h"

#include <gtest/gtest.h>

namespace talvenor::peer_session {
namespace {

using namespace std::chrono_literals;

TEST(HostPeerWake, NowPlayingDisplayAndOutputChangesAskForTheStatusAtOnce) {
  now_playing::State playing;  // the router waits on these states' signals
  monitors::State layer;
  rt::ManualClock clock;
  host_session::testing::StateFixture fixture{host_session::testing::StateFixture::Options{.clock = &clock}};
  rt::Runtime host_rt{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  webrtc::testing::Runtime viewer_rt{2};
  HostSetup setup;
  setup.key = "dev";
  setup.peer_device_id = "dev";
  setup.server = fixture.state;
  testing::ViewerPeer viewer(host_rt, viewer_rt, std::move(setup));
  ASSERT_TRUE(viewer.host);

  // The next status question within `limit`, answered with `volume`; other
  // commands are answered empty.
  auto answer_status = [&](std::chrono::milliseconds limit, std::uint32_t volume) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto command = viewer.input().blocking_recv(20ms);
      if (!command) continue;
      const bool status = std::holds_alternative<wire::GetStatus>(command->message);
      if (command->reply) {
        std::optional<std::string> text;
        if (status) text = testing::Json{{"type", "status"}, {"volume", volume}, {"muted", false}}.dump();
        (void)command->reply->send(input::Outcome(std::move(text)));
      }
      if (status) return true;
    }
    return false;
  };
  // Whatever the opening asked is out of the way.
  while (answer_status(500ms, 1)) {
  }

  std::uint32_t volume = 10;
  for (rt::Notify* wake : {now_playing::wake_signal().get(), monitors::status_wake().get()}) {
    SCOPED_TRACE(wake == now_playing::wake_signal().get() ? "now playing" : "display or output");
    // A wake reaches only a router that waits: it is repeated until one did.
    bool asked = false;
    for (int i = 0; i < 100 && !asked; ++i) {
      wake->notify_waiters();
      asked = answer_status(50ms, volume);
    }
    ASSERT_TRUE(asked);
    EXPECT_TRUE(viewer.wait_for([&](const testing::Json& j) { return j.value("volume", 0u) == volume; }, 20s))
        << "the answer reaches the viewer";
    ++volume;
  }
}

}  // namespace
}  // namespace talvenor::peer_session
