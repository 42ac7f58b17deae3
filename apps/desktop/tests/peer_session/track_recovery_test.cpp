// The video track after its writer dropped a frame: the host peer session
// with the real screen engine on Xvfb, a bare viewer connection on
// 127.0.0.1 that decodes what the track carries, and a screen change that
// arrives while the session's runtime cannot run the writes, so that the
// frame showing it is dropped. The screen stays still afterwards: only a
// keyframe the host sends by itself can bring the change to the viewer.
#include "peer_session/host_peer.h"

#include "host_rig.h"
#include "media_fixture.h"
#include "support/video_stream.h"
#include "peer_session/media_config.h"
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <libavcodec/codec_id.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace talvenor::peer_session {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::HostRig;
using webrtc::testing::eventually;

constexpr unsigned kW = 320, kH = 240;
constexpr std::uint32_t kBefore = 0x2050a0, kAfter = 0xe0c020;

// Access units of the track from its first keyframe on.
class TrackFrames {
 public:
  void push(const webrtc::RtpPacket& p) {
    std::lock_guard lock(mu_);
    auto unit = depacketizer_.push(p.sequence_number, p.payload, p.marker);
    if (!unit) return;
    const bool key = starts_with_idr(*unit);
    if (units_.empty() && !key) return;
    if (key) ++keyframes_;
    units_.push_back(std::move(*unit));
    cv_.notify_all();
  }
  std::vector<std::vector<std::uint8_t>> units() {
    std::lock_guard lock(mu_);
    return units_;
  }
  int keyframes() {
    std::lock_guard lock(mu_);
    return keyframes_;
  }
  int damaged() {
    std::lock_guard lock(mu_);
    return depacketizer_.damaged();
  }

 private:
  static bool starts_with_idr(const std::vector<std::uint8_t>& unit) {
    for (auto nal : test_media::nal_units(unit)) {
      if (!nal.empty() && (nal[0] & 0x1f) == 5) return true;
    }
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  webrtc::testing::H264Depacketizer depacketizer_;
  std::vector<std::vector<std::uint8_t>> units_;
  int keyframes_ = 0;
};

// The centre of the last decoded picture is near `rgb`.
bool centre_shows(TrackFrames& frames, std::uint32_t rgb) {
  auto picture = test_media::decode_last_rgb(AV_CODEC_ID_H264, frames.units());
  if (!picture) return false;
  const auto* px = picture->at(picture->width / 2, picture->height / 2);
  for (int c = 0; c < 3; ++c) {
    if (std::abs(int(px[c]) - int((rgb >> (16 - 8 * c)) & 0xff)) > 24) return false;
  }
  return true;
}

TEST(TrackRecovery, AChangeWhoseFrameTheWriterDroppedReachesTheViewersPicture) {
  HostRig rig(kW, kH, "peer-track-recovery");
  rig.painter.fill(0, 0, kW, kH, kBefore);
  rig.painter.move_pointer(kW - 1, kH - 1);
  rig.start();
  webrtc::testing::Runtime viewer_rt{2};

  // The viewer: a bare connection with the program's media tables, which
  // asks for nothing by itself.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<webrtc::DataChannel> control;
  bool started = false;
  TrackFrames frames;
  auto config = webrtc::testing::loopback_config();
  apply_media_configuration(config, std::nullopt);
  auto viewer = webrtc::PeerConnection::create(viewer_rt.executor(), config).value();
  struct Close {
    std::shared_ptr<webrtc::PeerConnection> pc;
    ~Close() { pc->close(); }
  } close_viewer{viewer};

  auto [out_tx, out_rx] = rt::unbounded<SignalingOut>();
  HostSetup setup;
  setup.capabilities = wire::WireCapabilities::parse(R"({"codecs":["h264","jpeg"]})").value();
  setup.key = "viewer-track";
  setup.peer_device_id = "viewer-track";
  setup.engine = rig.host->engine();
  setup.server = rig.fixture.state;
  setup.signaling_out = std::move(out_tx);
  setup.include_loopback = true;
  auto made = PeerSession::new_host(rig.runtime.executor(), std::move(setup));
  ASSERT_TRUE(made) << made.error().to_string();
  auto session = *made;
  struct CloseSession {
    std::shared_ptr<PeerSession> s;
    ~CloseSession() { s->close(); }
  } close_session{session};
  auto writer = session->track_writer();
  ASSERT_TRUE(writer);

  viewer->on_ice_candidate([session](std::optional<webrtc::IceCandidateInit> c) {
    if (c) (void)session->add_ice_candidate(*c);
  });
  viewer->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> channel) {
    if (channel->label() != "control") return;
    channel->on_message([&](webrtc::DataChannelMessage m) {
      std::lock_guard lock(mu);
      if (Json::parse(m.text(), nullptr, false).value("type", "") == "screenShareStarted") started = true;
      cv.notify_all();
    });
    channel->on_open([&] { cv.notify_all(); });
    std::lock_guard lock(mu);
    control = channel;
    cv.notify_all();
  });
  std::optional<std::string> offer;
  std::vector<std::string> early;
  while (!offer) {
    auto item = out_rx.blocking_recv(20s, rt::real_clock());
    ASSERT_TRUE(item) << "no offer";
    if (item->kind == SignalingOut::Kind::Offer) offer = item->text;
    else early.push_back(item->text);
  }
  ASSERT_TRUE(viewer->set_remote_description({webrtc::SdpType::offer, *offer}));
  auto answer = viewer->create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(viewer->set_local_description(*answer));
  ASSERT_TRUE(session->apply_answer(answer->sdp));
  for (const auto& c : early) {
    if (auto candidate = webrtc::candidate_from_json(c)) (void)viewer->add_ice_candidate(*candidate);
  }
  auto receiver = viewer->transceivers().at(0);
  receiver->on_rtp([&](webrtc::RtpPacket p) { frames.push(p); });
  ASSERT_TRUE(eventually(
      [&] {
        while (auto item = out_rx.try_recv()) {
          if (item->kind != SignalingOut::Kind::Ice) continue;
          if (auto c = webrtc::candidate_from_json(item->text)) (void)viewer->add_ice_candidate(*c);
        }
        std::lock_guard lock(mu);
        return control && control->state() == webrtc::DataChannelState::open;
      },
      60s))
      << "\"control\" did not open";

  const Json share = {{"type", "startScreenShare"}, {"touchpadWidth", kW}, {"touchpadHeight", kH},
                      {"scaleFactor", 1.0}, {"quality", 70}, {"fps", 30}, {"fullScreen", true},
                      {"capabilities", {{"codecs", {"h264", "jpeg"}}}}};
  ASSERT_TRUE(control->send(share.dump()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started; }));
  }
  ASSERT_TRUE(eventually([&] { return centre_shows(frames, kBefore); }, 30s)) << "the first picture";

  // A fresh keyframe first, so that the frame of the change is an inter
  // frame however long the start took.
  const int keyframes = frames.keyframes();
  ASSERT_TRUE(eventually(
      [&] {
        (void)receiver->request_keyframe();
        return eventually([&] { return frames.keyframes() > keyframes; }, 1s);
      },
      30s));

  // Both workers of the host's runtime held: the writes pile up behind them
  // until the writer drops what is not a keyframe.
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool release = false;
  std::atomic<int> held{0};
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& flag;
    ~Release() {
      {
        std::lock_guard lock(mu);
        flag = true;
      }
      cv.notify_all();
    }
  };
  {
    Release releaser{hold_mu, hold_cv, release};
    for (int i = 0; i < 2; ++i) {
      boost::asio::post(rig.runtime.executor(), [&] {
        held.fetch_add(1);
        std::unique_lock lock(hold_mu);
        hold_cv.wait(lock, [&] { return release; });
      });
    }
    ASSERT_TRUE(eventually([&] { return held.load() == 2; }, 30s));
    ASSERT_TRUE(eventually([&] { return writer->pending() >= WebRtcTrackWriter::kDropBacklog; }, 30s))
        << "the writes back up";
    const auto dropped = writer->dropped_total();
    rig.painter.fill(0, 0, kW, kH, kAfter);
    // A few captures after the change, its frame among the dropped ones.
    ASSERT_TRUE(eventually([&] { return writer->dropped_total() >= dropped + 5; }, 30s));
  }

  EXPECT_TRUE(eventually([&] { return centre_shows(frames, kAfter); }, 30s))
      << "the viewer's picture never showed the change (" << frames.units().size() << " frames, "
      << frames.keyframes() << " keyframes)";
  EXPECT_EQ(frames.damaged(), 0) << "nothing was lost on the way";
}

}  // namespace
}  // namespace talvenor::peer_session
