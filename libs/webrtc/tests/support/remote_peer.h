// The two data-channel cases every external peer program is run through: it
// answers our offer, and it offers to us.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/interop.h"

namespace talvenor::webrtc::testing {

// Media tables as a browser offers them: H.264 in several profiles and both
// packetization modes, H.265 and Opus, with the usual feedback; NACKs and
// transport-wide feedback on.
inline Configuration remote_media_config() {
  const std::vector<std::string> feedback = {"goog-remb", "ccm fir", "nack", "nack pli"};
  auto h264 = [&](std::uint8_t pt, int mode, std::string_view profile_level_id) {
    return RtpCodec{pt, "H264", 90000, 0,
                    fmt::format("level-asymmetry-allowed=1;packetization-mode={};profile-level-id={}", mode,
                                profile_level_id),
                    feedback};
  };
  Configuration config = loopback_config();
  config.audio_codecs = {RtpCodec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}},
                         RtpCodec{0, "PCMU", 8000, 0, "", {}}};
  config.video_codecs = {h264(102, 1, "42001f"), h264(127, 0, "42001f"), h264(125, 1, "42e01f"),
                         h264(108, 0, "42e01f"), h264(123, 1, "640032"), RtpCodec{126, "H265", 90000, 0, "", feedback}};
  config.audio_extensions.clear();
  config.video_extensions = {{1, "urn:3gpp:video-orientation"}};
  config.nack_generator = NackGeneratorOptions{};
  config.nack_responder = true;
  config.transport_cc_feedback = true;
  return config;
}

// The first entry of `name` among `negotiated` that a sample track can send
// in fragments (H.264 needs packetization mode 1).
inline std::optional<std::uint8_t> fragmenting_payload_type(const std::vector<RtpCodec>& negotiated,
                                                            std::string_view name) {
  for (const auto& c : negotiated) {
    if (c.name != name) continue;
    if (name == "H264" && c.fmtp.find("packetization-mode=1") == std::string::npos) continue;
    return c.payload_type;
  }
  return std::nullopt;
}

class RemotePeerTest : public ::testing::Test {
 protected:
  // The peer program's command line for a signaling URL and a role ("answer" or "offer").
  virtual std::vector<std::string> peer_command(const std::string& url, const std::string& role) = 0;
  virtual std::string peer_name() const = 0;
  virtual std::size_t binary_size() const = 0;

  void start(const std::string& role) {
    peer_ = std::make_unique<ChildProcess>(peer_command(fmt::format("ws://127.0.0.1:{}", server_.port()), role));
    ASSERT_TRUE(peer_->started());
    ASSERT_TRUE(server_.wait_connected(60s)) << peer_name() << " never reached the signaling server";
  }

  void finish() {
    server_.send({{"type", "quit"}});
    EXPECT_EQ(peer_->wait(30s), 0);
  }

  void answers_our_offer() {
    start("answer");
    InteropSession s(rt_, server_);
    auto channel = s.pc().create_data_channel("control").value();
    s.wire(channel);
    s.send_offer();
    s.pump([&] { return s.opened().is_set() || !s.errors.empty(); }, 45s);
    ASSERT_TRUE(s.errors.empty()) << s.errors.front();
    ASSERT_TRUE(s.opened().is_set()) << "the data channel did not open";
    EXPECT_EQ(s.connected().wait(), true);
    exchange_with_echo_peer(s, channel, peer_name(), "control", binary_size());
    finish();
  }

  void offers_to_us() {
    start("offer");
    InteropSession s(rt_, server_);
    s.pump([&] { return s.opened().is_set() || !s.errors.empty(); }, 45s);
    ASSERT_TRUE(s.errors.empty()) << s.errors.front();
    auto channel = s.opened().wait();
    ASSERT_TRUE(channel && *channel);
    EXPECT_EQ((*channel)->label(), "chat");
    EXPECT_EQ(s.connected().wait(), true);
    exchange_with_echo_peer(s, *channel, peer_name(), "chat", binary_size());
    finish();
  }

  Runtime rt_;
  SignalingServer server_;
  std::unique_ptr<ChildProcess> peer_;
};

}  // namespace talvenor::webrtc::testing
