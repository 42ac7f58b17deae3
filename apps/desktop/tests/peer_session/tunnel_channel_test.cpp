// The "vpn" channel of a host peer session: opened only for a tunnel kind,
// unordered and without retransmissions, its messages handed to the
// tunnel's seam; a plain peer connection on 127.0.0.1 is the viewer.
#include "peer_session/host_peer.h"

#include "../host_session/fixture.h"
#include "peer_session/media_config.h"
#include "support/peer_pair.h"
#include "support/runtime.h"
#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace talvenor::peer_session {
namespace {

using namespace std::chrono_literals;
using webrtc::testing::eventually;

class RecordingTunnel final : public TunnelChannelHandler {
 public:
  void on_tunnel_open(const std::string& key, const std::shared_ptr<webrtc::DataChannel>&) override {
    std::lock_guard lock(mu);
    events.push_back("open " + key);
  }
  void on_tunnel_message(const std::string& key, const webrtc::DataChannelMessage& message) override {
    std::lock_guard lock(mu);
    events.push_back("message " + key + " " + std::string(message.text()));
  }
  void on_tunnel_close(const std::string& key) override {
    std::lock_guard lock(mu);
    events.push_back("close " + key);
  }
  bool saw(const std::string& event) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), event) != events.end();
  }

  std::mutex mu;
  std::vector<std::string> events;
};

// A host session and a viewer connected to it, with the channels the viewer saw.
struct Connected {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<webrtc::DataChannel>> channels;
  std::shared_ptr<PeerSession> session;
  std::shared_ptr<webrtc::PeerConnection> viewer;
  std::atomic<bool> relaying{true};
  std::thread relay;

  ~Connected() {
    relaying.store(false);
    if (relay.joinable()) relay.join();
    if (session) session->close();
    if (viewer) viewer->close();
  }

  std::shared_ptr<webrtc::DataChannel> channel(const std::string& label) {
    std::lock_guard lock(mu);
    auto it = channels.find(label);
    return it == channels.end() ? nullptr : it->second;
  }
};

void connect(Connected& c, webrtc::testing::Runtime& rt, HostSetup setup) {
  auto [out_tx, out_rx] = rt::unbounded<SignalingOut>();
  setup.signaling_out = std::move(out_tx);
  setup.include_loopback = true;
  auto made = PeerSession::new_host(rt.executor(), std::move(setup));
  ASSERT_TRUE(made) << made.error().to_string();
  c.session = *made;
  auto config = webrtc::testing::loopback_config();
  apply_media_configuration(config, std::nullopt);
  c.viewer = webrtc::PeerConnection::create(rt.executor(), config).value();
  c.viewer->on_ice_candidate([session = c.session](std::optional<webrtc::IceCandidateInit> candidate) {
    if (candidate) (void)session->add_ice_candidate(*candidate);
  });
  c.viewer->on_data_channel([&c](std::shared_ptr<webrtc::DataChannel> channel) {
    std::lock_guard lock(c.mu);
    c.channels[channel->label()] = channel;
  });
  auto offer = out_rx.blocking_recv(10s, rt::real_clock());
  ASSERT_TRUE(offer && offer->kind == SignalingOut::Kind::Offer);
  ASSERT_TRUE(c.viewer->set_remote_description({webrtc::SdpType::offer, offer->text}));
  auto answer = c.viewer->create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(c.viewer->set_local_description(*answer));
  ASSERT_TRUE(c.session->apply_answer(answer->sdp));
  c.relay = std::thread([&c, rx = std::move(out_rx)]() mutable {
    while (c.relaying.load()) {
      auto item = rx.blocking_recv(50ms, rt::real_clock());
      if (!item || item->kind != SignalingOut::Kind::Ice) continue;
      if (auto candidate = webrtc::candidate_from_json(item->text)) (void)c.viewer->add_ice_candidate(*candidate);
    }
  });
}

TEST(TunnelChannel, OnlyATunnelKindOpensItAndItsMessagesReachTheSeam) {
  log::testing::CaptureLogs logs("info");
  webrtc::testing::Runtime rt{2};
  host_session::testing::StateFixture fixture;
  {
    Connected general;
    HostSetup setup;
    setup.key = "plain";
    setup.peer_device_id = "plain";
    setup.server = fixture.state;
    connect(general, rt, std::move(setup));
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return general.channel("control") && general.channel("file"); }));
    EXPECT_FALSE(general.session->has_tunnel_channel());
    EXPECT_FALSE(general.channel("vpn"));
  }

  auto tunnel = std::make_shared<RecordingTunnel>();
  Connected vpn;
  HostSetup setup;
  setup.key = "tunnelled";
  setup.peer_device_id = "tunnelled";
  setup.server = fixture.state;
  setup.kinds = {"general", "vpn"};
  setup.tunnel = tunnel;
  connect(vpn, rt, std::move(setup));
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(vpn.session->has_tunnel_channel());
  EXPECT_TRUE(logs.contains("[VPN] kanal olusturuldu (tunnelled): sirasiz + guvenilmez"));
  ASSERT_TRUE(eventually([&] { return vpn.channel("vpn") && vpn.channel("control"); }));
  auto channel = vpn.channel("vpn");
  EXPECT_FALSE(channel->ordered());
  EXPECT_EQ(channel->max_retransmits(), 0);
  ASSERT_TRUE(eventually([&] { return tunnel->saw("open tunnelled"); }));
  ASSERT_TRUE(eventually([&] { return channel->state() == webrtc::DataChannelState::open; }));
  ASSERT_TRUE(channel->send(std::string_view("packet-1")));
  EXPECT_TRUE(eventually([&] { return tunnel->saw("message tunnelled packet-1"); }));

  // The session's end takes the tunnel channel with it.
  vpn.session->close();
  EXPECT_TRUE(eventually([&] { return tunnel->saw("close tunnelled"); }));
  EXPECT_TRUE(eventually([&] { return channel->state() == webrtc::DataChannelState::closed; }));
}

}  // namespace
}  // namespace talvenor::peer_session
