// The host peer session with the real screen engine, its connection inside
// one network namespace and a viewer inside another, joined by a veth pair
// whose host end drops 5% of what it sends: the viewer's NACKs and the
// host's packet cache keep the H.264 track decodable, and a picture-loss
// indication brings a keyframe.
#include "peer_session/host_peer.h"

#include "host_rig.h"
#include "peer_session/media_config.h"
#include "support/child_process.h"
#include "support/runtime.h"
#include "support/video_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

namespace talvenor::peer_session {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using webrtc::testing::ChildProcess;
using webrtc::testing::eventually;
using testing::HostRig;

int run(const std::vector<std::string>& argv) {
  ChildProcess p(argv);
  return p.started() ? p.wait(10s) : -1;
}

// Runs `fn` on a thread that entered the namespace: a connection made there
// gathers, and keeps its ICE thread, inside it.
template <typename Fn>
bool in_namespace(const std::string& ns, Fn&& fn) {
  bool entered = false;
  std::thread t([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// A packetization-mode-1 payload that starts a keyframe: its parameter sets
// or its IDR slice, alone, first in an aggregate or as a first fragment.
bool starts_idr(const std::vector<std::uint8_t>& payload) {
  const auto key = [](std::uint8_t nal) {
    const std::uint8_t type = nal & 0x1F;
    return type == 5 || type == 7;
  };
  if (payload.empty()) return false;
  const std::uint8_t type = payload[0] & 0x1F;
  if (type == 28) return payload.size() > 1 && (payload[1] & 0x80) && key(payload[1]);
  if (type == 24) return payload.size() > 3 && key(payload[3]);
  return key(payload[0]);
}

class NetnsLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    a_ = fmt::format("tvp-a-{}", getpid());
    b_ = fmt::format("tvp-b-{}", getpid());
    if (run({"ip", "netns", "add", a_}) != 0) {
      a_.clear();
      GTEST_SKIP() << "network namespaces cannot be created here";
    }
    ASSERT_EQ(run({"ip", "netns", "add", b_}), 0);
    ASSERT_EQ(run({"ip", "link", "add", "tvp0", "netns", a_, "type", "veth", "peer", "name", "tvp1", "netns", b_}), 0);
    for (const auto& [ns, dev, address] : {std::tuple{a_, "tvp0", "10.78.0.1/24"}, std::tuple{b_, "tvp1", "10.78.0.2/24"}}) {
      ASSERT_EQ(run({"ip", "-n", ns, "addr", "add", address, "dev", dev}), 0);
      ASSERT_EQ(run({"ip", "-n", ns, "link", "set", dev, "up"}), 0);
    }
    // The veth carrier comes up a moment after both ends are set up; ICE
    // gathers only on running interfaces.
    ASSERT_TRUE(eventually([&] { return running_in(a_, "tvp0") && running_in(b_, "tvp1"); }, 10s));
  }

  static bool running_in(const std::string& ns, const std::string& dev) {
    bool running = false;
    in_namespace(ns, [&] {
      ifaddrs* list = nullptr;
      if (getifaddrs(&list) != 0) return;
      for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (it->ifa_name && dev == it->ifa_name && (it->ifa_flags & IFF_RUNNING)) running = true;
      }
      freeifaddrs(list);
    });
    return running;
  }
  void TearDown() override {
    if (!a_.empty()) run({"ip", "netns", "del", a_});
    if (!b_.empty()) run({"ip", "netns", "del", b_});
  }

  std::string a_, b_;
};

TEST_F(NetnsLoss, VideoStaysDecodableThroughNacksAndAPliBringsAKeyframe) {
  HostRig rig(320, 240, "peer-netns");
  rig.painter.fill(0, 0, 320, 240, 0x303030);
  rig.start();
  // Moving content, so that every picture codes something.
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    capture::test::Painter p(rig.server.name());
    for (int i = 0; painting.load(); ++i) {
      p.fill(0, 0, 320, 240, 0x303030);
      p.fill((i * 7) % 280, (i * 3) % 200, 40, 40, 0xE0A020);
      p.fill(300 - (i * 5) % 280, 100, 20, 60, 0x20A0E0);
      std::this_thread::sleep_for(30ms);
    }
  });
  struct StopPainter {
    std::atomic<bool>& flag;
    std::thread& t;
    ~StopPainter() {
      flag.store(false);
      t.join();
    }
  } stop_painter{painting, painter};

  webrtc::testing::Runtime viewer_rt{2};
  // Declared before the connections, which call into them until they go.
  std::mutex mu;
  std::condition_variable cv;
  // By extended sequence number, so that a wrap keeps the order; duplicates collapse.
  std::map<std::int64_t, webrtc::RtpPacket> by_sequence;
  std::optional<std::int64_t> newest;
  std::vector<std::string> control_texts;
  std::shared_ptr<webrtc::DataChannel> control;

  auto [out_tx, out_rx] = rt::unbounded<SignalingOut>();
  HostSetup setup;
  setup.capabilities = wire::WireCapabilities::parse(R"({"codecs":["h264","jpeg"]})").value();
  setup.key = "viewer-ns";
  setup.peer_device_id = "viewer-ns";
  setup.engine = rig.host->engine();
  setup.server = rig.fixture.state;
  setup.signaling_out = std::move(out_tx);
  std::shared_ptr<PeerSession> session;
  ASSERT_TRUE(in_namespace(a_, [&] {
    auto made = PeerSession::new_host(rig.runtime.executor(), std::move(setup));
    if (made) session = *made;
  }));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->has_video_track());

  webrtc::Configuration config;
  config.ipv4_only = true;
  apply_media_configuration(config, NackSetting{});
  std::shared_ptr<webrtc::PeerConnection> viewer;
  ASSERT_TRUE(in_namespace(b_, [&] { viewer = webrtc::PeerConnection::create(viewer_rt.executor(), config).value(); }));
  viewer->on_ice_candidate([session](std::optional<webrtc::IceCandidateInit> c) {
    if (c) (void)session->add_ice_candidate(*c);
  });
  viewer->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> channel) {
    if (channel->label() != "control") return;
    channel->on_message([&](webrtc::DataChannelMessage m) {
      std::lock_guard lock(mu);
      control_texts.emplace_back(m.text());
      cv.notify_all();
    });
    std::lock_guard lock(mu);
    control = channel;
  });

  // The host's offer and candidates, in the order its signaling path sends them.
  auto offer = out_rx.blocking_recv(10s, rt::real_clock());
  ASSERT_TRUE(offer && offer->kind == SignalingOut::Kind::Offer);
  ASSERT_TRUE(viewer->set_remote_description({webrtc::SdpType::offer, offer->text}));
  auto answer = viewer->create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(viewer->set_local_description(*answer));
  ASSERT_TRUE(session->apply_answer(answer->sdp));
  std::atomic<bool> relaying{true};
  std::thread relay([&] {
    while (relaying.load()) {
      auto item = out_rx.blocking_recv(100ms, rt::real_clock());
      if (!item || item->kind != SignalingOut::Kind::Ice) continue;
      if (auto c = webrtc::candidate_from_json(item->text)) (void)viewer->add_ice_candidate(*c);
    }
  });
  struct StopRelay {
    std::atomic<bool>& flag;
    std::thread& t;
    ~StopRelay() {
      flag.store(false);
      t.join();
    }
  } stop_relay{relaying, relay};

  auto receiver = viewer->transceivers().at(0);
  receiver->on_rtp([&](webrtc::RtpPacket p) {
    std::lock_guard lock(mu);
    std::int64_t ext = p.sequence_number;
    if (newest) {
      ext = *newest + static_cast<std::int16_t>(static_cast<std::uint16_t>(p.sequence_number - *newest));
    }
    newest = std::max(newest.value_or(ext), ext);
    by_sequence[ext] = std::move(p);
    cv.notify_all();
  });
  const auto has_text = [&](std::string_view type) {
    for (const auto& t : control_texts) {
      if (Json::parse(t, nullptr, false).value("type", "") == type) return true;
    }
    return false;
  };
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return control && has_text("hello"); })) << "no hello across namespaces";
  }
  const Json share = {{"type", "startScreenShare"}, {"touchpadWidth", 320}, {"touchpadHeight", 240},
                      {"scaleFactor", 1.0}, {"quality", 70}, {"fps", 30}, {"fullScreen", true},
                      {"capabilities", {{"codecs", {"h264", "jpeg"}}}}};
  ASSERT_TRUE(control->send(share.dump()));
  // The first picture whole before the loss starts: it is where decoding begins.
  std::int64_t base = 0;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return has_text("screenShareStarted"); }));
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] {
      if (by_sequence.empty()) return false;
      for (std::int64_t s = by_sequence.begin()->first;; ++s) {
        auto it = by_sequence.find(s);
        if (it == by_sequence.end()) return false;
        if (it->second.marker) return true;
      }
    }));
    base = by_sequence.begin()->first;
    ASSERT_TRUE(starts_idr(by_sequence.begin()->second.payload)) << "the stream starts with a keyframe";
  }
  ASSERT_EQ(run({"ip", "netns", "exec", a_, "nft", "add", "table", "inet", "tvloss"}), 0);
  ASSERT_EQ(run({"ip", "netns", "exec", a_, "nft", "add", "chain", "inet", "tvloss", "out",
                 "{ type filter hook output priority 0; }"}), 0);
  ASSERT_EQ(run({"ip", "netns", "exec", a_, "nft", "add", "rule", "inet", "tvloss", "out", "numgen", "random", "mod",
                 "100", "<", "5", "drop"}), 0);

  // Enough of the lossy stream to judge: a few hundred packets, ending at
  // the end of a picture.
  std::int64_t last = 0;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] {
      for (auto it = by_sequence.rbegin(); it != by_sequence.rend(); ++it) {
        if (it->first - base < 300) break;
        if (it->second.marker) {
          last = it->first;
          return true;
        }
      }
      return false;
    })) << by_sequence.size() << " packets";
  }
  const auto complete = [&] {
    for (std::int64_t s = base; s <= last; ++s) {
      if (!by_sequence.contains(s)) return false;
    }
    return true;
  };
  {
    // Repairs wait on both machines' threads, which a loaded machine may
    // hold back for seconds; the deadline only bounds a failure.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 90s, complete)) {
      std::vector<std::int64_t> missing;
      for (std::int64_t s = base; s <= last && missing.size() < 20; ++s) {
        if (!by_sequence.contains(s)) missing.push_back(s - base);
      }
      const auto stats = receiver->stats();
      ADD_FAILURE() << "lost packets were not all repaired: " << missing.size() << "+ missing (offsets from the start: "
                    << fmt::format("{}", fmt::join(missing, ",")) << "), " << stats.nacks_sent << " NACKs sent, "
                    << stats.packets_lost << " lost, " << stats.packets_rejected << " rejected";
    }
  }
  EXPECT_GT(receiver->stats().packets_lost, 0u) << "the loss rule did not bite";
  EXPECT_GT(receiver->stats().nacks_sent, 0u);

  webrtc::testing::H264Depacketizer depacketizer;
  std::vector<std::vector<std::uint8_t>> frames;
  {
    std::lock_guard lock(mu);
    for (std::int64_t s = base; s <= last; ++s) {
      auto it = by_sequence.find(s);
      if (it == by_sequence.end()) continue;
      if (auto unit = depacketizer.push(it->second.sequence_number, it->second.payload, it->second.marker)) {
        frames.push_back(std::move(*unit));
      }
    }
  }
  EXPECT_EQ(depacketizer.damaged(), 0);
  ASSERT_GE(frames.size(), 10u);
  auto decoded = webrtc::testing::decode(webrtc::testing::VideoCodec::h264, frames);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_GE(decoded->pictures.size(), frames.size() - 1);
  EXPECT_EQ(decoded->send_errors, 0);
  EXPECT_EQ(decoded->corrupt_frames, 0);

  // A picture-loss indication, still through the lossy link, brings a keyframe.
  std::int64_t asked_after = 0;
  {
    std::lock_guard lock(mu);
    asked_after = by_sequence.rbegin()->first;
  }
  const auto keyframe_after = [&] {
    for (auto it = by_sequence.upper_bound(asked_after); it != by_sequence.end(); ++it) {
      if (starts_idr(it->second.payload)) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(
      [&] {
        (void)receiver->request_keyframe();
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 1s, keyframe_after);
      },
      90s))
      << "no keyframe after the PLI";

  session->close();
  viewer->close();
  EXPECT_TRUE(eventually([&] { return !rig.host->engine()->has_client("viewer-ns"); }));
}

}  // namespace
}  // namespace talvenor::peer_session
