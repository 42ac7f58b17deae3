#include "viewer_engine/engine.h"
#include "viewer_engine/stream_request.h"

#include "viewer_session/control.h"
#include "viewer_session/registry.h"

#include "talvenor/log/testing.h"
#include "talvenor/rt/channel.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

namespace talvenor::viewer_engine {
namespace {

namespace vs = talvenor::viewer_session;

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions_ = vs::ViewerSessions::create(io_.get_executor());
    auto [tx, rx] = rt::unbounded<vs::ViewerCommand>();
    sessions_->set_command_sender(std::move(tx));
    rx_.emplace(std::move(rx));
    (void)sessions_->open("T", {"general"});
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    viewer_ = std::make_shared<ViewerHandle>();
    viewer_->target = "T";
    viewer_->label = "viewer-T";
    viewer_->control = std::make_shared<control::ControlWriter>(control::Fd(fds[0]));
    viewer_->sessions = sessions_;
    viewer_->executor = io_.get_executor();
    handler_ = make_handler(viewer_);
  }

  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto c = rx_->try_recv()) {
      if (auto* in = std::get_if<vs::SendInputCommand>(&*c)) out.push_back(in->message);
    }
    return out;
  }

  boost::asio::io_context io_;
  std::shared_ptr<vs::ViewerSessions> sessions_;
  std::optional<rt::Receiver<vs::ViewerCommand>> rx_;
  std::shared_ptr<ViewerHandle> viewer_;
  std::unique_ptr<control::ControlHandler> handler_;
};

TEST_F(HandlerTest, TheViewersStreamRequestIsRebuiltFromTheHeldChoices) {
  auto& c = viewer_->choices;
  c.adapted_fps->store(20);
  c.requested_fps->store(60);
  handler_->on_input(nlohmann::json::parse(R"({"type":"startScreenShare","fps":30,"preferredCodec":"h265","extra":1})"));
  EXPECT_EQ(c.requested_fps->load(), 30);
  EXPECT_EQ(c.adapted_fps->load(), 0);
  EXPECT_EQ(sent(), std::vector<std::string>{start_screen_share_message(30, "h265", false, 0)});

  struct Case {
    const char* message;
    std::uint8_t requested;
    std::optional<std::string> codec;
  };
  const Case cases[] = {
      {R"({"type":"startScreenShare","fps":300})", 255, "h265"},
      {R"({"type":"startScreenShare","fps":30.5})", 255, "h265"},
      {R"({"type":"startScreenShare","fps":-1})", 255, "h265"},
      {R"({"type":"startScreenShare","capabilities":{"preferredCodec":null}})", 255, std::nullopt},
      {R"({"type":"startScreenShare","preferredCodec":"vp9","lowLatency":true,"qualityMode":"minLatency"})", 255, "vp9"},
  };
  for (const auto& k : cases) {
    handler_->on_input(nlohmann::json::parse(k.message));
    EXPECT_EQ(c.requested_fps->load(), k.requested) << k.message;
    EXPECT_EQ(c.codec(), k.codec) << k.message;
    EXPECT_EQ(sent().size(), 1u) << k.message;
  }
  EXPECT_TRUE(c.low_latency->load());
  EXPECT_EQ(c.quality_mode->load(), 2);

  // The codec choice: only the four names, anything else is "auto".
  for (auto [choice, kept] : {std::pair{"hevc", true}, {"H264", false}, {"auto", false}, {"vp9", false}}) {
    handler_->on_codec(choice);
    EXPECT_EQ(c.codec().has_value(), kept) << choice;
    const auto msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(msgs[0])["fps"], 255);
  }
}

TEST_F(HandlerTest, InputIsForwardedInOrderAndDiagnosticsAreThinned) {
  log::testing::CaptureLogs logs;
  handler_->on_input(nlohmann::json::parse(R"({"y":2,"x":1})"));
  for (int i = 0; i < 21; ++i) handler_->on_input(nlohmann::json::parse(R"({"type":"keyPress","key":"a"})"));
  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 22u);
  EXPECT_EQ(msgs[0], R"({"x":1,"y":2})");
  EXPECT_EQ(logs.count("keyPress key=Some(\"a\") code=None"), 20u);

  const auto minute = [] { return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  const auto before = minute();
  for (int i = 0; i < 121; ++i) handler_->on_input(nlohmann::json::parse(R"({"type":"viewerDiag","line":"tick"})"));
  if (minute() == before) {
    EXPECT_EQ(logs.count("[Izleyici] tick"), 120u);
  }
  EXPECT_TRUE(sent().empty());

  handler_->on_stats(std::string(250, 'a') + "\r\n" + std::string(250, 'b'));
  EXPECT_TRUE(logs.contains("[LAT-VW] viewer-T: " + std::string(250, 'a') + "  " + std::string(48, 'b')));
  handler_->on_viewport(1920, 1080);
  EXPECT_EQ(viewer_->viewport->load(), 8246337209400ull);
  handler_->on_focus(true);
  EXPECT_TRUE(viewer_->focused.load());
}

}  // namespace
}  // namespace talvenor::viewer_engine
