// The viewer's "hello", byte for byte.
#include "host_session/hello.h"

#include "platform/host.h"

#include <gtest/gtest.h>

namespace talvenor::host_session {
namespace {

using codec::CodecFamily;
constexpr auto J = CodecFamily::Jpeg;
constexpr auto H4 = CodecFamily::H264;
constexpr auto H5 = CodecFamily::H265;

constexpr std::string_view kActions =
    R"({"power":["sleep","lock","shutdown","restart","logout","wake","screenOff","screenOn","closeAll"],)"
    R"("system":["missionControl","appExpose","showDesktop","spacePrev","spaceNext","launchpad","spotlight"]})";

screen_engine::orchestrator::HostList all_usable() { return {{true, false, H5}, {true, false, H4}, {true, false, J}}; }

TEST(Hello, HelloForAViewerWithClipboard) {
  HelloInputs in{std::string(kActions), {}, all_usable(), ClipboardState{true, std::nullopt}};
  EXPECT_EQ(hello_message(in),
            std::string(R"({"actions":)") + std::string(kActions) +
                R"(,"capabilities":["viewerFeedback","qualityMode","encoderBackend"],)"
                R"("features":{"clipboardProtocol":true,"clipboard_sync":true,"file_manager":true,)"
                R"("screen_share":true,"transferResume":true},"lanAddrs":[],"os":"linux","protocolVersion":2,)"
                R"("supportedCodecs":[{"codec":"h265","maxHeight":4320,"maxWidth":7680},)"
                R"({"codec":"h264","maxHeight":2304,"maxWidth":4096},)"
                R"({"codec":"jpeg","maxHeight":4294967295,"maxWidth":4294967295}],"type":"hello"})");
}

TEST(Hello, HelloFeaturesCodecsAndAddresses) {
  HelloInputs in{"{}", {"192.168.1.20", "10.0.0.5"}, {{false, false, H5}, {true, true, H4}, {false, false, J}},
                 ClipboardState{false, "device"}};
  const std::string text = hello_message(in);
  EXPECT_NE(text.find(R"("features":{"clipboardProtocol":true,"clipboardReason":"device","clipboard_sync":false,)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("lanAddrs":["192.168.1.20","10.0.0.5"])"), std::string::npos);
  EXPECT_NE(text.find(R"("supportedCodecs":[{"codec":"h264","maxHeight":2304,"maxWidth":4096}])"), std::string::npos);

  in.clipboard.reset();  // no device id: synchronisation on, no reason
  in.host = {};
  const std::string bare = hello_message(in);
  EXPECT_NE(bare.find(R"("features":{"clipboardProtocol":true,"clipboard_sync":true,"file_manager":true,)"),
            std::string::npos);
  EXPECT_NE(bare.find(R"("supportedCodecs":[])"), std::string::npos);
}

TEST(Hello, HostActionsAreTheOnesHelloCarries) {
  EXPECT_EQ(platform::host_actions_json(), kActions);
}

}  // namespace
}  // namespace talvenor::host_session
