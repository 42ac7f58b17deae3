// handle_message and the input thread over the in-memory host.
#include <gtest/gtest.h>

#include "input/input.h"
#include "platform/recording.h"

namespace talvenor::input {
namespace {

using Events = std::vector<std::string>;

wire::ClientMessage msg(const char* json) {
  auto m = wire::read_client_message(json);
  EXPECT_TRUE(m) << json;
  return m ? std::move(*m) : wire::ClientMessage{};
}

class FakeTouch final : public TouchRegistry {
 public:
  std::optional<TapMapping> mapping;
  std::vector<std::string> notes;
  void note(const std::string& origin, TouchKind kind, std::uint8_t click, double, double) override {
    notes.push_back(origin + ":" + std::to_string(static_cast<int>(kind)) + ":" +
                    std::to_string(click));
  }
  std::optional<TapMapping> tap_to_display(const std::string&, double, double) override {
    return mapping;
  }
};

class Input : public ::testing::Test {
 protected:
  platform::RecordingPlatform host;
  platform::Platform platform{host};
  FakeTouch touch;
  Services services{.platform = &platform, .touch = &touch};
};

TEST_F(Input, ActivityIsDeclaredForPointerAndKeysOnly) {
  struct Case {
    const char* json;
    Events expect;
  };
  const Case cases[] = {
      {R"({"type":"textInput","text":"a"})", {"char U+0061"}},
      {R"({"type":"keyPress","key":"Shift","code":"ShiftLeft"})", {"activity"}},
      {R"({"type":"mouseMove","dx":1,"dy":2})", {"activity", "move 1,2"}},
      {R"({"type":"scroll","dy":3,"dx":-1,"viewer":true})", {"activity", "scroll 1,-3 lines phase 0"}},
      {R"({"type":"mediaKey","key":"playPause"})", {"media 0"}},
      {R"({"type":"fmList"})", {}},
      {R"({"type":"clipboardGet","id":1})", {}},
      {R"({"type":"pong","ts":5})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    host.clear();
    host.set_pointer(0, 0);
    auto out = handle_message(services, msg(c.json), std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->has_value());
    EXPECT_EQ(host.events(), c.expect);
  }
}

TEST_F(Input, HostStateHearsOfActivityWithTheDeclaration) {
  int told = 0;
  services.on_activity = [&] { ++told; };
  for (const char* json : {R"({"type":"keyPress","key":"NoSuchKey"})", R"({"type":"textInput","text":"a"})",
                           R"({"type":"getStatus"})", R"({"type":"mouseMoveTo","x":0.5,"y":0.5})"}) {
    (void)handle_message(services, msg(json), std::nullopt);
  }
  EXPECT_EQ(told, 2);
}

TEST_F(Input, ErrorsPassThroughUnchanged) {
  auto out = handle_message(services, msg(R"({"type":"mouseClick","button":"middle"})"), "dev");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "bilinmeyen buton: middle");
  EXPECT_EQ(host.events(), (Events{"activity"}));
  EXPECT_EQ(touch.notes, (std::vector<std::string>{"dev:0:0"}));
}

TEST_F(Input, TapSteps) {
  host.set_display(3, {0, 0, 100, 100});
  const auto tap = [&](int click, std::optional<std::string> origin) {
    host.clear();
    touch.notes.clear();
    auto json = R"({"type":"mouseTapViewport","x":0.1,"y":0.2,"click":)" + std::to_string(click) + "}";
    return handle_message(services, msg(json.c_str()), origin);
  };
  // No mapping, then no origin: nothing beyond the activity.
  ASSERT_TRUE(tap(1, "dev"));
  EXPECT_EQ(host.events(), (Events{"activity"}));
  touch.mapping = TapMapping{3, 0.5, 0.25, 0, 0};
  ASSERT_TRUE(tap(1, std::nullopt));
  EXPECT_EQ(host.events(), (Events{"activity"}));

  ASSERT_TRUE(tap(1, "dev"));
  EXPECT_EQ(host.events(), (Events{"activity", "move 50,25", "hold 30", "left down 1", "hold 50",
                                   "left up 1"}));
  EXPECT_EQ(touch.notes, (std::vector<std::string>{"dev:3:1"}));
  ASSERT_TRUE(tap(0, "dev"));
  EXPECT_EQ(host.events(), (Events{"activity", "move 50,25"}));
  ASSERT_TRUE(tap(7, "dev"));
  EXPECT_EQ(host.events(), (Events{"activity", "move 50,25", "hold 30"}));
  EXPECT_EQ(touch.notes, (std::vector<std::string>{"dev:3:2"}));
}

TEST_F(Input, ThreadRunsCommandsInArrivalOrderWithReplies) {
  std::vector<rt::OneshotReceiver<Outcome>> replies;
  {
    InputThread thread(services);
    auto a = thread.sender();
    auto b = a;  // a second session's sender
    for (int i = 0; i < 20; ++i) {
      auto [tx, rx] = rt::oneshot<Outcome>();
      auto& sender = (i % 2 == 0) ? a : b;
      const auto json = R"({"type":"mouseMove","dx":1,"dy":)" + std::to_string(i) + "}";
      ASSERT_TRUE(sender.try_send(InputCommand{msg(json.c_str()), std::nullopt, std::move(tx)}));
      replies.push_back(std::move(rx));
    }
    // A reply nobody waits for is dropped; a failing command answers its error.
    {
      auto [tx, rx] = rt::oneshot<Outcome>();
      ASSERT_TRUE(a.try_send(InputCommand{msg(R"({"type":"mouseMove","dx":0,"dy":0})"), std::nullopt,
                                          std::move(tx)}));
    }
    auto [tx, rx] = rt::oneshot<Outcome>();
    ASSERT_TRUE(b.try_send(InputCommand{msg(R"({"type":"mediaKey","key":"mute"})"), "lan",
                                        std::move(tx)}));
    replies.push_back(std::move(rx));
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto out = replies[i].blocking_recv(std::chrono::seconds(5));
    ASSERT_TRUE(out) << i;
    if (i + 1 < replies.size()) {
      EXPECT_TRUE(*out);
    } else {
      ASSERT_FALSE(*out);
      EXPECT_EQ(out->error(), "bilinmeyen media key: mute");
    }
  }
  Events expect;
  int y = 0;
  for (int i = 0; i < 20; ++i) {
    y += i;
    expect.push_back("activity");
    expect.push_back("move " + std::to_string(i + 1) + "," + std::to_string(y));
  }
  expect.push_back("activity");
  expect.push_back("move 20," + std::to_string(y));
  auto got = host.events();
  got.resize(std::min(got.size(), expect.size()));
  EXPECT_EQ(got, expect);
}

TEST_F(Input, EndingSessionReleasesAHeldDrag) {
  InputThread thread(services);
  auto tx = thread.sender();
  auto [rtx, rrx] = rt::oneshot<Outcome>();
  ASSERT_TRUE(tx.try_send(InputCommand{msg(R"({"type":"mouseClick","button":"leftDown"})"),
                                       "dev", std::nullopt}));
  auto end = InputCommand::ending_session("dev");
  end.reply = std::move(rtx);
  ASSERT_TRUE(tx.try_send(std::move(end)));
  auto out = rrx.blocking_recv(std::chrono::seconds(5));
  ASSERT_TRUE(out);
  EXPECT_TRUE(*out);
  EXPECT_EQ(host.events(), (Events{"activity", "left down 1", "left up 1"}));
  EXPECT_FALSE(platform.drag_active());
}

}  // namespace
}  // namespace talvenor::input
