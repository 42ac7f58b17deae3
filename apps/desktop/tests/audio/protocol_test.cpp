// The helper line protocol, the child's decision table and the supervisor's state machine.
#include <gtest/gtest.h>

#include "audio/helper.h"
#include "audio/helper_protocol.h"
#include "audio/supervisor.h"

namespace talvenor::audio {
namespace {

namespace hp = helper_protocol;
using hp::HelperEvent;

TEST(HelperProtocol, ParseTable) {
  const std::vector<std::pair<std::string, std::optional<HelperEvent>>> cases = {
      {"EVT started 48000 2 1\r\n", hp::Started{48000, 2, true}},
      {"EVT started 48000 2", hp::Started{48000, 2, false}},
      {"EVT started 48000 2 10", hp::Started{48000, 2, false}},
      {"EVT started +48000 2 1", hp::Started{48000, 2, true}},
      {"EVT started 48000 -2 1", std::nullopt},
      {"EVT started 0 0", hp::Started{0, 0, false}},
      {"EVT started ", std::nullopt},
      {"EVT started 070000 02", hp::Started{70000, 2, false}},
      {"EVT starting", hp::Starting{}},
      {"EVT listing\n", hp::Listing{}},
      {"EVT stopped\r\r\n", hp::Stopped{}},
      {"evt stopped", std::nullopt},
      {" EVT stopped", std::nullopt},
      {"EVT err ", hp::Err{""}},
      {"EVT err kaput", hp::Err{"kaput"}},
      {"EVT err", std::nullopt},
      {"EVT", std::nullopt},
      {"LOG ", hp::Log{""}},
      {"LOG", std::nullopt},
      {"PCM 48000 2 1048576", hp::Pcm{48000, 2, 1048576}},
      {"PCM 48000 2 1048577", std::nullopt},
      {"PCM 48000 2 0", std::nullopt},
      {"PCM 0 2 4", std::nullopt},
      {"PCM 48000 0 4", std::nullopt},
      {"PCM 48000  2 4", std::nullopt},
      {"PCM 48000 2 4 more", hp::Pcm{48000, 2, 4}},
      {"PCM 48000 70000 4", std::nullopt},
      {"PCM 4294967296 2 4", std::nullopt},
      {"PCM + 2 4", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(hp::parse_line(line), want) << line;
}

TEST(HelperProtocol, LinesFramesAndInterleave) {
  EXPECT_EQ(hp::event_line(hp::Err{"a\r\nb"}), "EVT err a  b\n");
  EXPECT_EQ(hp::event_line(hp::Started{44100, 2, true}), "EVT started 44100 2 1\n");
  const std::vector<float> samples{0.5f, -0.5f};
  const std::string frame = hp::encode_pcm_frame(48000, 2, samples);
  EXPECT_EQ(frame, std::string("PCM 48000 2 2\n") + std::string("\x00\x00\x00\x3F\x00\x00\x00\xBF", 8));
  EXPECT_EQ(hp::interleave(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5}), (std::vector<float>{1, 4, 2, 5}));
  EXPECT_TRUE(hp::interleave({}, std::vector<float>{1}).empty());
}

TEST(HelperProtocol, CommandGrammar) {
  using C = hp::CommandKind;
  const std::vector<std::pair<std::string, C>> cases = {
      {"start", C::Start},  {"  stop \t", C::Stop},  {"mute 1", C::MuteOn},  {"mute0", C::MuteOff},
      {"mute\t1", C::MuteOn}, {"mute   0", C::MuteOff}, {"mute", C::Unknown}, {"mute 2", C::Unknown},
      {"START", C::Unknown}, {"muted 1", C::Unknown}, {"", C::Unknown},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(hp::parse_command(line), want) << line;
}

TEST(HelperPlan, DecisionTable) {
  using I = helper::HelperInput;
  using A = helper::HelperAction;
  using IK = I::Kind;
  using AK = A::Kind;
  EXPECT_EQ(helper::plan(false, true, I{IK::Start}), (std::vector<A>{A{AK::StartProvider}}));
  EXPECT_EQ(helper::plan(false, false, I{IK::Start}), (std::vector<A>{A{AK::ReplyNoProvider}}));
  EXPECT_TRUE(helper::plan(true, true, I{IK::Start}).empty());
  EXPECT_EQ(helper::plan(true, true, I{IK::Stop}), (std::vector<A>{A{AK::StopProvider}, A{AK::ReplyStopped}}));
  EXPECT_EQ(helper::plan(false, true, I{IK::Stop}), (std::vector<A>{A{AK::ReplyStopped}}));
  EXPECT_EQ(helper::plan(true, true, I{IK::StdinClosed}), (std::vector<A>{A{AK::StopProvider}, A{AK::Exit}}));
  EXPECT_EQ(helper::plan(false, false, I{IK::StdinClosed}), (std::vector<A>{A{AK::Exit}}));
  EXPECT_EQ(helper::plan(true, true, I{IK::OutputChanged}), (std::vector<A>{A{AK::Reopen}}));
  EXPECT_TRUE(helper::plan(false, true, I{IK::StreamDropped}).empty());
  EXPECT_EQ(helper::plan(false, true, I{IK::Mute, true}), (std::vector<A>{A{AK::SetLocalMute, true}}));
  EXPECT_TRUE(helper::plan(true, false, I{IK::Mute, true}).empty());
  EXPECT_EQ(helper::choose_provider("sck", true), helper::ProviderChoice::Monitor);
  EXPECT_EQ(helper::choose_provider("", true), helper::ProviderChoice::Tap);
  EXPECT_EQ(helper::choose_provider("sck", false), helper::ProviderChoice::None);
}

// A provider that records its calls and fails its first `failures` starts.
class FakeProvider final : public helper::HelperProvider {
 public:
  std::string_view name() const override { return "fake"; }
  helper::StartResult start(helper::OnEvent, helper::OnPcm) override {
    ++starts;
    if (failures > 0) {
      --failures;
      return std::unexpected(std::string("yok"));
    }
    return std::pair<std::uint32_t, std::uint16_t>{44100, 2};
  }
  void stop() override { ++stops; }
  bool set_local_mute(bool m) override {
    const bool changed = m != mute;
    mute = m;
    return changed;
  }
  int starts = 0, stops = 0, failures = 0;
  bool mute = false;
};

TEST(HelperLoop, ReopenCoalescesQueuedOutputChangesUpToTheNextCommand) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  auto out = std::make_shared<helper::Out>(pipe_fds[1], [] {});
  auto inputs = std::make_shared<helper::InputQueue>();
  auto provider = std::make_unique<FakeProvider>();
  auto* fake = provider.get();
  helper::CommandLoop loop(std::move(provider), out, inputs, [] {});
  using IK = helper::HelperInput::Kind;
  for (auto k : {IK::Start, IK::OutputChanged, IK::OutputChanged, IK::OutputChanged, IK::Stop, IK::OutputChanged,
                 IK::StdinClosed}) {
    inputs->push(helper::HelperInput{k});
  }
  loop.run();
  close(pipe_fds[1]);
  std::string written;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  EXPECT_EQ(written,
            "EVT started 44100 2 0\nLOG yakalama yeniden acildi (44100Hz 2ch, deneme 1)\nEVT stopped\n");
  EXPECT_EQ(fake->starts, 2);  // the start and one reopen
}

TEST(HelperLoop, FailedReopenGivesUpAfterThreeAttempts) {
  FakeProvider p;
  p.failures = 5;
  int pauses = 0;
  auto r = helper::reopen(p, {}, {}, [&] { ++pauses; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "yakalama yeniden acilamadi (3 deneme): yok");
  EXPECT_EQ(pauses, 2);
  p.failures = 1;
  EXPECT_EQ(helper::reopen(p, {}, {}, [] {})->attempt, 2u);
}

namespace sv = supervisor;
using AK = sv::Action::Kind;
std::vector<AK> kinds(const std::vector<sv::Action>& actions) {
  std::vector<AK> k;
  for (const auto& a : actions) k.push_back(a.kind);
  return k;
}

TEST(SupervisorCore, StartRunStopAndFailures) {
  sv::Core c;
  EXPECT_TRUE(sv::Core::handle(c, sv::SetMute{true}).empty());  // no child yet: nothing sent
  auto a = sv::Core::handle(c, sv::Start{});
  EXPECT_EQ(kinds(a), (std::vector<AK>{AK::Spawn, AK::SendMute, AK::SendStart}));
  EXPECT_TRUE(a[1].mute);
  EXPECT_TRUE(sv::Core::handle(c, sv::Start{}).empty());
  const auto gen = c.generation;
  sv::Core::handle(c, sv::Helper{helper_protocol::Starting{}, gen});
  EXPECT_EQ(c.state.kind, sv::CaptureState::Kind::Starting);
  a = sv::Core::handle(c, sv::Helper{helper_protocol::Started{48000, 2, true}, gen});
  ASSERT_EQ(kinds(a), (std::vector<AK>{AK::Broadcast}));
  EXPECT_EQ(a[0].event, (sv::CaptureEvent{true, std::nullopt}));
  EXPECT_TRUE(c.self_mute);
  EXPECT_TRUE(sv::Core::handle(c, sv::Helper{helper_protocol::Started{48000, 2, false}, gen}).empty());
  EXPECT_FALSE(c.self_mute);
  a = sv::Core::handle(c, sv::Helper{helper_protocol::Err{"x"}, gen});
  EXPECT_EQ(kinds(a), (std::vector<AK>{AK::SendStop, AK::Broadcast}));
  EXPECT_EQ(c.state, (sv::CaptureState{sv::CaptureState::Kind::Failed, sv::kCaptureFailed}));
  sv::Core::handle(c, sv::Helper{helper_protocol::Stopped{}, gen});
  EXPECT_EQ(c.state.kind, sv::CaptureState::Kind::Failed);
  // From Failed with the child alive, a Start only asks again.
  EXPECT_EQ(kinds(sv::Core::handle(c, sv::Start{})), (std::vector<AK>{AK::SendStart}));
  EXPECT_EQ(kinds(sv::Core::handle(c, sv::Stop{})), (std::vector<AK>{AK::SendStop}));
  EXPECT_TRUE(sv::Core::handle(c, sv::Stop{}).empty());
  EXPECT_EQ(c.state.kind, sv::CaptureState::Kind::Stopping);
  EXPECT_TRUE(sv::Core::handle(c, sv::Deadline{}).size() == 1);  // Kill only
  EXPECT_EQ(c.state.kind, sv::CaptureState::Kind::Idle);
  EXPECT_FALSE(c.child_alive);
}

TEST(SupervisorCore, DeadlinesAndStaleChildren) {
  sv::Core c;
  sv::Core::handle(c, sv::Start{});
  // A provider that never says "starting" still meets the start deadline.
  auto a = sv::Core::handle(c, sv::Deadline{});
  EXPECT_EQ(kinds(a), (std::vector<AK>{AK::Kill, AK::Broadcast}));
  EXPECT_EQ(c.state, (sv::CaptureState{sv::CaptureState::Kind::Failed, sv::kCaptureUnavailable}));
  sv::Core::handle(c, sv::Start{});
  const auto gen = c.generation;
  sv::Core::handle(c, sv::Stop{});
  a = sv::Core::handle(c, sv::Start{});
  EXPECT_TRUE(a.empty());  // waits for "EVT stopped"
  a = sv::Core::handle(c, sv::Deadline{});
  EXPECT_EQ(kinds(a), (std::vector<AK>{AK::Kill, AK::Spawn, AK::SendMute, AK::SendStart}));
  // The killed child's end does not fail its successor.
  EXPECT_TRUE(sv::Core::handle(c, sv::HelperGone{gen}).empty());
  EXPECT_EQ(c.state.kind, sv::CaptureState::Kind::Preparing);
  EXPECT_TRUE(sv::Core::handle(c, sv::Helper{helper_protocol::Stopped{}, gen}).empty());
  // A late "stopped" of the current child in Preparing means idle.
  sv::Core::handle(c, sv::Helper{helper_protocol::Stopped{}, c.generation});
  EXPECT_EQ(c.state.kind, sv::CaptureState::Kind::Idle);
  a = sv::Core::handle(c, sv::HelperGone{c.generation});
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(c.child_alive);
  EXPECT_EQ(kinds(sv::Core::handle(c, sv::Start{})), (std::vector<AK>{AK::Spawn, AK::SendMute, AK::SendStart}));
}

}  // namespace
}  // namespace talvenor::audio
