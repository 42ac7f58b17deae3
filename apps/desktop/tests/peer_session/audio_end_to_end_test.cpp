// Audio from the host's sink to the viewer's, through two real sessions: the
// program's host (with its capture child, a second process) pairs a LAN
// viewer whose media end is the program's own viewer session; the viewer asks
// for audio, the host adds its Opus track by renegotiation, and a tone that
// another program plays on the host is heard on the viewer's sink. One
// private PulseAudio daemon holds both sides' sinks: the host's tone plays
// on "tv_host", the viewer plays on the default "tv_view".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>

#include "../lan/client.h"
#include "../support/tone_wav.h"
#include "audio/engine.h"
#include "audio/state.h"
#include "audio/helper.h"
#include "audio/helper/record_stream.h"
#include "host_rig.h"
#include "platform/pulse_client.h"
#include "process.h"
#include "support/runtime.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"
#include "viewer_session/state.h"

namespace talvenor::peer_session {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using webrtc::testing::eventually;

// Used both to write the tone and to look for it in the recording, so the two cannot drift apart.
constexpr double kToneHz = 440.0;

void write_tone(const std::filesystem::path& path, int seconds) { test::write_tone_wav(path, seconds, kToneHz); }

// The first control message of a type that the viewer published.
class ControlLog : public viewer_session::ViewerEventSink {
 public:
  std::string name() const override { return "audio-e2e-events"; }
  // Keeps the events under the lock, so the test can poll has() while sessions publish. The log is
  // not emptied: an event that came before the first poll is still found.
  std::expected<void, viewer_session::SinkError> deliver(const viewer_session::ViewerEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    return {};
  }
  bool has(viewer_session::ViewerEventKind kind) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e.kind == kind) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<viewer_session::ViewerEvent> events_;
};

class AudioEndToEnd : public ::testing::Test {
 protected:
  viewer_session::State viewer_state;  // the hub the viewer publishes to; outlives the rig
  audio::State audio_state;  // the engine the host's sessions register with; outlives the rig
  void SetUp() override {
    const auto socket = (dir_.path() / "native").string();
    // -n skips the default configuration, so the daemon has just the modules loaded here. HOME and
    // the runtime directory point into the temporary directory, which keeps it apart from the
    // user's own daemon.
    daemon_ = std::make_unique<test::Child>(
        "/usr/bin/pulseaudio",
        std::vector<std::string>{"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                 "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                 "--load=module-null-sink sink_name=tv_view", "--load=module-null-sink sink_name=tv_host"},
        std::map<std::string, std::string>{{"HOME", dir_.path().string()},
                                           {"XDG_RUNTIME_DIR", dir_.path().string()},
                                           {"PATH", "/usr/bin:/bin"}});
    server_ = "unix:" + socket;
    // Both sessions, and the capture child they start, reach this daemon.
    setenv("PULSE_SERVER", server_.c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!client_ && std::chrono::steady_clock::now() < deadline) {
      client_ = platform::pulse::Client::connect("test", 1s);
      if (!client_) std::this_thread::sleep_for(50ms);  // daemon start-up poll
    }
    ASSERT_TRUE(client_) << "pulseaudio did not come up";
    // The viewer plays on the default sink and the test records that sink's monitor, so a
    // different default would make the recording silent.
    ASSERT_TRUE(eventually([&] {
      auto sink = client_->default_sink();
      return sink && sink->name == "tv_view";
    })) << "the viewer's sink is the default";
    write_tone(dir_.path() / "tone.wav", 60);
  }
  void TearDown() override {
    // The clients go before the daemon they are connected to. GoogleTest calls this even after a
    // fatal failure in SetUp(), so the daemon may be missing.
    player_.reset();
    client_.reset();
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->wait(10s);
    }
  }
  void play_tone_on_host() {
    // The sink is named explicitly: on the default one the tone would be recorded directly,
    // without passing through the sessions.
    player_ = std::make_unique<test::Child>(
        "/usr/bin/paplay", std::vector<std::string>{"-d", "tv_host", (dir_.path() / "tone.wav").string()},
        std::map<std::string, std::string>{{"HOME", dir_.path().string()}, {"PULSE_SERVER", server_},
                                           {"PATH", "/usr/bin:/bin"}});
  }

  test::TempDir dir_;
  std::string server_;
  std::unique_ptr<test::Child> daemon_;
  std::unique_ptr<test::Child> player_;
  std::unique_ptr<platform::pulse::Client> client_;
};

TEST_F(AudioEndToEnd, ATonePlayedOnTheHostIsHeardOnTheViewersSink) {
  std::mutex heard_mu;
  std::vector<float> heard;  // tv_view's monitor, left channel
  auto view_sink = client_->default_sink();
  ASSERT_TRUE(view_sink);
  auto recorder = audio::helper::RecordStream::open(
      *client_, view_sink->monitor_source, std::nullopt,
      [&](std::span<const float> samples) {
        std::lock_guard lock(heard_mu);
        // The samples are interleaved left and right, so every second one is the left channel. The
        // bound drops an incomplete pair at the end.
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) heard.push_back(samples[i]);
      },
      {}, true);
  ASSERT_TRUE(recorder);
  play_tone_on_host();

  testing::HostRig host(320, 240, "audio-e2e");
  host.painter.fill(0, 0, 320, 240, 0x204080);
  host.start();
  webrtc::testing::Runtime viewer_rt{2};
  auto events = std::make_shared<ControlLog>();
  // Added before the session is opened, so that its Connected event cannot be missed.
  viewer_session::hub()->add_sink(events);
  auto sessions = viewer_session::ViewerSessions::create(viewer_rt.executor(), rt::default_clock());
  auto handle = sessions->open("host", {"general"});
  std::shared_ptr<viewer_session::ViewerSession> viewer;
  std::mutex cand_mu;
  // Filled by the session's callback and sent by pump(), which leaves the WebSocket to the test's
  // thread alone.
  std::vector<std::string> local_candidates;

  lan::testing::ViewerClient ws;
  // Tried again until the host's port accepts connections.
  ASSERT_TRUE(eventually([&] { return ws.connect("127.0.0.1", host.fixture.state->ws_port(), 200ms); }));
  const Json caps{{"codecs", {"h264", "jpeg"}}, {"hostState", false}, {"audio", true}, {"audioOnDemand", true}};
  ws.send(Json{{"type", "pair"},
               {"deviceName", "Tablet"},
               {"pin", host.fixture.state->pin()},
               {"deviceId", "viewer-audio"},
               {"capabilities", caps}}
              .dump());
  ASSERT_TRUE(ws.next_of("pairResponse").value()["success"].get<bool>());
  auto offer = ws.next_of("offer", 10s);
  ASSERT_TRUE(offer);
  viewer_session::SessionOptions options;
  options.include_loopback = true;
  options.address_filter = [](const webrtc::LocalAddress& a) { return a.loopback && a.address == "127.0.0.1"; };
  auto made = viewer_session::ViewerSession::create(
      sessions, "host", options,
      [&](std::string candidate) {
        std::lock_guard lock(cand_mu);
        local_candidates.push_back(std::move(candidate));
      },
      handle->frame_bus());
  ASSERT_TRUE(made);
  viewer = *made;
  sessions->attach("host", viewer);
  EXPECT_EQ((*offer)["sdp"].get<std::string>().find("m=audio"), std::string::npos) << "no audio before it is asked";
  auto answer = viewer->set_remote_offer((*offer)["sdp"].get<std::string>());
  ASSERT_TRUE(answer);
  ws.send(Json{{"type", "answer"}, {"sdp", *answer}}.dump());

  // The WebSocket carries the candidates both ways and every later offer.
  bool renegotiated = false;
  // Handles messages until the socket has been quiet for 50 ms, then sends the candidates gathered
  // meanwhile. Nothing else reads the socket from here on, so each wait below has to call this, or
  // later offers and candidates would go unanswered.
  auto pump = [&] {
    for (;;) {
      auto m = ws.next(50ms);
      if (!m) break;
      if (m->binary) continue;
      auto j = Json::parse(m->data, nullptr, false);
      const auto type = j.value("type", "");
      if (type == "ice") {
        auto c = webrtc::candidate_from_json(j["candidate"].get<std::string>());
        if (c) (void)viewer->add_remote_candidate(*c);
      } else if (type == "offer") {
        const auto sdp = j["sdp"].get<std::string>();
        // The first offer was taken before this loop, so an offer seen here is a later one and
        // must carry the Opus track.
        EXPECT_NE(sdp.find("m=audio"), std::string::npos);
        EXPECT_NE(sdp.find("opus/48000/2"), std::string::npos);
        auto again = viewer->set_remote_offer(sdp);
        EXPECT_TRUE(again);
        if (again) ws.send(Json{{"type", "answer"}, {"sdp", *again}}.dump());
        renegotiated = true;
      }
    }
    std::vector<std::string> mine;
    {
      std::lock_guard lock(cand_mu);
      // Swapped out under the lock and sent after it is released, so the session's callback is not
      // held up by the network.
      mine.swap(local_candidates);
    }
    for (auto& c : mine) ws.send(Json{{"type", "ice"}, {"candidate", c}}.dump());
  };
  ASSERT_TRUE(eventually([&] {
    pump();
    return events->has(viewer_session::ViewerEventKind::Connected);
  }));

  ASSERT_TRUE(viewer->send_input(Json{{"type", "setAudioEnabled"}, {"enabled", true}}.dump()));
  ASSERT_TRUE(eventually(
      [&] {
        pump();
        return renegotiated;
      },
      30s))
      << "the host offers its Opus track";

  // Two seconds of the tone on the viewer's sink.
  auto loud = [&] {
    std::lock_guard lock(heard_mu);
    std::size_t n = 0;
    // The comparison adds 1 or 0. A sine falls below the threshold around its zero crossings, so
    // the count grows somewhat more slowly than the number of samples.
    for (float f : heard) n += std::fabs(f) > 0.1f;
    return n;
  };
  const bool arrived = eventually(
      [&] {
        pump();
        // 96000 samples are two seconds at the 48000 per second that power_at() also assumes.
        return loud() >= 96000;
      },
      90s);
  // Ends the recording before its samples are analysed; the callback refers to locals of this
  // test.
  recorder->reset();
  ASSERT_TRUE(arrived) << "heard " << loud() << " loud samples on the viewer's sink";
  std::vector<float> left;
  {
    std::lock_guard lock(heard_mu);
    left = heard;
  }
  // Correlates the recording with a cosine and a sine of the given frequency. Using both makes the
  // result independent of the tone's phase. The sum is not normalised, so values are only
  // comparable with one another.
  auto power_at = [&](double hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
      const double t = 2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0;
      re += left[i] * std::cos(t);
      im += left[i] * std::sin(t);
    }
    return re * re + im * im;
  };
  const double at_tone = power_at(kToneHz);
  // Half and double the tone are among the others, so a signal played at the wrong speed would
  // fail too.
  for (double other : {220.0, 330.0, 550.0, 880.0, 1000.0}) EXPECT_GT(at_tone, 10 * power_at(other)) << other;
  EXPECT_LE(handle->audio().stats().buffered_ms, 150u);

  // Turning audio off stops the host's capture child.
  ASSERT_TRUE(viewer->send_input(Json{{"type", "setAudioEnabled"}, {"enabled", false}}.dump()));
  EXPECT_TRUE(eventually([&] {
    pump();
    // The supervisor is created on demand, so the pointer can be null.
    auto* s = audio::engine()->supervisor_if_created();
    return s && s->state().kind == audio::supervisor::CaptureState::Kind::Idle;
  }));

  // The session is closed and released before the registry that lists it, and the event sink is
  // removed last, under the name ControlLog::name() returns.
  viewer->close();
  viewer.reset();
  sessions.reset();
  viewer_session::hub()->remove_sink("audio-e2e-events");
}

}  // namespace
}  // namespace talvenor::peer_session

// The host's capture child is this program started again, as the desktop
// program starts itself.
int main(int argc, char** argv) {
  // Checked before anything else, so the child neither runs the tests nor creates a home
  // directory.
  if (argc >= 2 && std::string_view(argv[1]) == "--audio-helper") {
    talvenor::audio::helper::helper_main(argc >= 3 ? argv[2] : "");
    return 0;
  }
  // The process id in the name keeps test programs that run at the same time apart.
  const auto home = std::filesystem::temp_directory_path() / ("talvenor-test-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(home);
  return rc;
}
