// ICE between two network namespaces joined by a veth pair, with the address
// filter leaving one local address out of gathering.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <map>
#include <regex>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/peer_pair.h"
#include "support/video_stream.h"

namespace talvenor::webrtc {
namespace {

using namespace testing;

int run(const std::vector<std::string>& argv) {
  ChildProcess p(argv);
  return p.started() ? p.wait(10s) : -1;
}

// What a command prints; the command is the test's own, never a peer's text.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

class NetnsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    a_ = fmt::format("tvw-a-{}", getpid());
    b_ = fmt::format("tvw-b-{}", getpid());
    ASSERT_EQ(run({"ip", "netns", "add", a_}), 0);
    ASSERT_EQ(run({"ip", "netns", "add", b_}), 0);
    ASSERT_EQ(run({"ip", "link", "add", "tvw0", "netns", a_, "type", "veth", "peer", "name", "tvw1", "netns", b_}), 0);
    for (const auto& [ns, dev, first, second] :
         {std::tuple{a_, "tvw0", "10.77.0.1/24", "10.77.1.1/24"}, std::tuple{b_, "tvw1", "10.77.0.2/24", "10.77.1.2/24"}}) {
      ASSERT_EQ(run({"ip", "-n", ns, "addr", "add", first, "dev", dev}), 0);
      ASSERT_EQ(run({"ip", "-n", ns, "addr", "add", second, "dev", dev}), 0);
      ASSERT_EQ(run({"ip", "-n", ns, "link", "set", dev, "up"}), 0);
      ASSERT_EQ(run({"ip", "-n", ns, "link", "set", "lo", "up"}), 0);
    }
    // The veth carrier comes up a moment after both ends are set up.
    ASSERT_TRUE(eventually([&] { return running_in(a_, "tvw0") && running_in(b_, "tvw1"); }, 10s));
  }

  static bool running_in(const std::string& ns, const std::string& dev) {
    bool running = false;
    std::thread t([&] {
      int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
      ifaddrs* list = nullptr;
      if (getifaddrs(&list) != 0) return;
      for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (it->ifa_name && dev == it->ifa_name && (it->ifa_flags & IFF_RUNNING)) running = true;
      }
      freeifaddrs(list);
    });
    t.join();
    return running;
  }

  void TearDown() override {
    if (!a_.empty()) run({"ip", "netns", "del", a_});
    if (!b_.empty()) run({"ip", "netns", "del", b_});
  }

  // The connection's ICE thread is started inside `ns` and stays there.
  std::shared_ptr<PeerConnection> create_in(const std::string& ns, Configuration config) {
    std::shared_ptr<PeerConnection> pc;
    std::thread t([&] {
      int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
      pc = PeerConnection::create(rt_.executor(), std::move(config)).value();
    });
    t.join();
    return pc;
  }

  Runtime rt_;
  std::string a_, b_;
};

TEST_F(NetnsPair, ConnectsOverVethAndTheFilterLeavesAnAddressOut) {
  Configuration ca;
  ca.ipv4_only = true;
  ca.address_filter = [](const LocalAddress& a) { return a.address != "10.77.1.1"; };
  Configuration cb;
  cb.ipv4_only = true;
  // Declared before the connections, which call into them until they go.
  std::mutex mu;
  std::vector<std::string> a_candidates;
  Latch<bool> a_done;
  Latch<std::string> got;
  Latch<bool> open;
  auto a = create_in(a_, ca);
  auto b = create_in(b_, cb);
  ASSERT_TRUE(a && b);
  auto pair = std::make_unique<Pair>(a, b);
  a.reset();
  b.reset();
  pair->a->on_ice_candidate([&mu, &a_candidates, &a_done, link = pair->to_b](std::optional<IceCandidateInit> c) {
    if (!c) {
      a_done.set(true);
      return;
    }
    {
      std::lock_guard lock(mu);
      a_candidates.push_back(c->candidate);
    }
    link->deliver(*c);
  });
  auto channel = pair->a->create_data_channel("control").value();
  pair->b->on_data_channel([&](std::shared_ptr<DataChannel> c) {
    c->on_message([&](DataChannelMessage m) { got.set(std::string(m.text())); });
  });
  channel->on_open([&] { open.set(true); });
  auto error = negotiate(*pair);
  ASSERT_FALSE(error) << *error;
  ASSERT_EQ(pair->a_connected.wait(), true);
  ASSERT_TRUE(a_done.wait());
  {
    std::lock_guard lock(mu);
    bool has_kept = false;
    for (const auto& c : a_candidates) {
      EXPECT_EQ(c.find("10.77.1.1"), std::string::npos) << "filtered address gathered: " << c;
      EXPECT_EQ(c.find("127.0.0.1"), std::string::npos) << "loopback gathered: " << c;
      has_kept = has_kept || c.find(" 10.77.0.1 ") != std::string::npos;
    }
    EXPECT_TRUE(has_kept);
  }
  auto selected = pair->a->selected_candidate_pair();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->local.address, "10.77.0.1");
  EXPECT_TRUE(selected->remote.address == "10.77.0.2" || selected->remote.address == "10.77.1.2")
      << selected->remote.address;
  ASSERT_TRUE(open.wait());
  ASSERT_TRUE(channel->send("across namespaces"));
  EXPECT_EQ(got.wait(), "across namespaces");
  pair->a->close();
  pair->b->close();
}

// 5% of the sender's datagrams are dropped once media flows; the receiver's
// NACKs and the sender's packet cache repair the stream without a keyframe.
TEST_F(NetnsPair, NackRepairKeepsVideoDecodableUnderFivePercentLoss) {
  Configuration config;
  config.ipv4_only = true;
  config.video_codecs = {RtpCodec{102, "H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f",
                                  {"nack", "nack pli"}}};
  // Declared before the connections, which call into them until they go.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint16_t, RtpPacket> by_sequence;  // duplicates collapse
  auto a = create_in(a_, config);
  auto b = create_in(b_, config);
  ASSERT_TRUE(a && b);
  auto pair = std::make_unique<Pair>(a, b);
  a.reset();
  b.reset();
  TransceiverInit init;
  init.direction = Direction::sendonly;
  auto sender = pair->a->add_transceiver(MediaKind::video, init).value();
  auto error = negotiate(*pair);
  ASSERT_FALSE(error) << *error;
  auto receiver = pair->b->transceivers().at(0);
  receiver->on_rtp([&](RtpPacket p) {
    std::lock_guard lock(mu);
    by_sequence[p.sequence_number] = std::move(p);
    cv.notify_all();
  });
  ASSERT_EQ(pair->a_connected.wait(), true);
  ASSERT_EQ(pair->b_connected.wait(), true);

  // An access unit delimiter starts the stream so the receiver knows where it begins.
  const std::vector<std::uint8_t> delimiter = {0, 0, 0, 1, 0x09, 0xf0};
  ASSERT_TRUE(sender->send_sample(delimiter, 10ms));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !by_sequence.empty(); }));
  }
  const std::uint16_t base = by_sequence.begin()->first;
  ASSERT_EQ(run({"ip", "netns", "exec", a_, "nft", "add", "table", "inet", "tvloss"}), 0);
  ASSERT_EQ(run({"ip", "netns", "exec", a_, "nft", "add", "chain", "inet", "tvloss", "out",
                 "{ type filter hook output priority 0; }"}), 0);
  ASSERT_EQ(run({"ip", "netns", "exec", a_, "nft", "add", "rule", "inet", "tvloss", "out", "numgen", "random", "mod",
                 "100", "<", "5", "drop"}), 0);

  auto options = VideoOptions::of(VideoCodec::h264, 150, 1000);
  options.width = 640;
  options.height = 360;
  auto stream = encode_synthetic(options);
  ASSERT_TRUE(stream) << stream.error();
  const std::size_t judged = 120;  // the rest keeps packets flowing for the last NACK rounds
  std::uint16_t last_judged = base;
  for (std::size_t i = 0; i < stream->access_units.size(); ++i) {
    ASSERT_TRUE(sender->send_sample(stream->access_units[i], 16667us));
    if (i + 1 == judged) last_judged = static_cast<std::uint16_t>(base + sender->stats().packets_sent - 1);
    std::this_thread::sleep_for(8ms);
  }
  const std::size_t want = static_cast<std::uint16_t>(last_judged - base);
  auto complete = [&] {
    for (std::uint16_t s = static_cast<std::uint16_t>(base + 1); s != static_cast<std::uint16_t>(last_judged + 1); ++s) {
      if (!by_sequence.contains(s)) return false;
    }
    return true;
  };
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, complete)) << "missing packets among " << want;
  }
  EXPECT_GT(receiver->stats().packets_lost, 0u) << "the loss rule did not bite";
  EXPECT_GT(sender->stats().packets_resent, 0u);

  H264Depacketizer depacketizer;
  std::vector<std::vector<std::uint8_t>> frames;
  {
    std::lock_guard lock(mu);
    // In sequence order, as a jitter buffer hands them on.
    for (std::uint16_t s = static_cast<std::uint16_t>(base + 1); s != static_cast<std::uint16_t>(last_judged + 1); ++s) {
      auto it = by_sequence.find(s);
      if (it == by_sequence.end()) continue;
      if (auto unit = depacketizer.push(s, it->second.payload, it->second.marker)) frames.push_back(std::move(*unit));
    }
  }
  EXPECT_EQ(depacketizer.damaged(), 0);
  auto decoded = decode(VideoCodec::h264, frames);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_GE(decoded->pictures.size(), judged - 1);
  EXPECT_EQ(decoded->send_errors, 0);
  EXPECT_EQ(decoded->corrupt_frames, 0);
  pair->a->close();
  pair->b->close();
}


// With `disconnected_after`, a link that carries nothing for that long is
// "disconnected", and "connected" again once packets return, well before
// the agent's consent expiry would fail it; a quiet but working link, kept
// busy by the heartbeats, never looks lost.
TEST_F(NetnsPair, AQuietLinkIsDisconnectedUntilItsPacketsComeBack) {
  Configuration config;
  config.ipv4_only = true;
  config.disconnected_after = 2500ms;
  auto a = create_in(a_, config);
  auto b = create_in(b_, config);
  ASSERT_TRUE(a && b);
  auto pair = std::make_unique<Pair>(a, b);
  a.reset();
  b.reset();
  Latch<bool> open;
  std::mutex mu;
  std::vector<std::string> got;
  auto channel = pair->a->create_data_channel("control").value();
  pair->b->on_data_channel([&](std::shared_ptr<DataChannel> c) {
    c->on_message([&](DataChannelMessage m) {
      std::lock_guard lock(mu);
      got.emplace_back(m.text());
    });
  });
  channel->on_open([&] { open.set(true); });
  auto error = negotiate(*pair);
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(open.wait());
  const auto states = [&] {
    std::lock_guard lock(pair->mu);
    return std::pair{pair->a_states, pair->b_states};
  };
  std::this_thread::sleep_for(6s);
  const auto idle = states();
  EXPECT_EQ(idle.first.back(), PeerConnectionState::connected);
  EXPECT_EQ(std::count(idle.first.begin(), idle.first.end(), PeerConnectionState::disconnected), 0);
  EXPECT_EQ(std::count(idle.second.begin(), idle.second.end(), PeerConnectionState::disconnected), 0);

  const auto nft = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", a_, "nft"});
    return run(args);
  };
  ASSERT_EQ(nft({"add", "table", "inet", "tvcut"}), 0);
  for (const char* hook : {"input", "output"}) {
    ASSERT_EQ(nft({"add", "chain", "inet", "tvcut", hook,
                   fmt::format("{{ type filter hook {} priority 0; policy drop; }}", hook)}), 0);
  }
  (void)channel->send("sent while cut");
  const bool lost = eventually([&] { return pair->a->connection_state() == PeerConnectionState::disconnected; }, 10s);
  ASSERT_EQ(nft({"delete", "table", "inet", "tvcut"}), 0);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(eventually([&] {
    return pair->a->connection_state() == PeerConnectionState::connected &&
           pair->b->connection_state() == PeerConnectionState::connected;
  }, 10s));
  ASSERT_TRUE(channel->send("after"));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return got == std::vector<std::string>{"sent while cut", "after"};
  }, 20s));
  const auto after = states();
  EXPECT_EQ(std::count(after.first.begin(), after.first.end(), PeerConnectionState::failed), 0);
  EXPECT_EQ(after.first.back(), PeerConnectionState::connected);
  pair->a->close();
  pair->b->close();
}

// SCTP packets fill DTLS records of nearly 16 KiB only where both ends of
// the selected pair are addresses of this host (so the path is its
// loopback) and the peer said it takes them; over a veth of MTU 1500 to
// another namespace they stay at 1200 bytes, which no IP fragmentation
// touches. Counted by nftables on the sending namespace's output, before
// any fragmentation.
TEST_F(NetnsPair, LargePacketsOnlyWhereBothEndsAreThisHost) {
  struct Case {
    const char* name;
    bool same_host;
    bool answer_says_size;
    bool large;
  };
  for (const Case& c : {Case{"both in one namespace", true, true, true},
                        Case{"one namespace, the answer silent on the size", true, false, false},
                        Case{"across the veth", false, true, false}}) {
    SCOPED_TRACE(c.name);
    const auto nft = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"ip", "netns", "exec", a_, "nft"});
      return run(args);
    };
    ASSERT_EQ(nft({"add", "table", "inet", "tvsize"}), 0);
    ASSERT_EQ(nft({"add", "chain", "inet", "tvsize", "out", "{ type filter hook output priority 0; }"}), 0);
    // Rule order gives the counters' order in the listing below.
    ASSERT_EQ(nft({"add", "rule", "inet", "tvsize", "out", "meta", "l4proto", "udp", "counter"}), 0);
    ASSERT_EQ(nft({"add", "rule", "inet", "tvsize", "out", "meta", "l4proto", "udp", "meta", "length", "gt", "1300",
                   "counter"}), 0);
    ASSERT_EQ(nft({"add", "rule", "inet", "tvsize", "out", "meta", "l4proto", "udp", "meta", "length", "gt", "16500",
                   "counter"}), 0);

    Configuration config;
    config.ipv4_only = true;
    constexpr std::size_t kMessage = 60000, kCount = 64;
    // Declared before the connections, which call into them until they go.
    std::atomic<std::size_t> received{0};
    Latch<bool> open, done;
    auto a = create_in(a_, config);
    auto b = create_in(c.same_host ? a_ : b_, config);
    ASSERT_TRUE(a && b);
    auto pair = std::make_unique<Pair>(a, b);
    a.reset();
    b.reset();
    auto channel = pair->a->create_data_channel("bulk").value();
    channel->on_open([&] { open.set(true); });
    pair->b->on_data_channel([&](std::shared_ptr<DataChannel> ch) {
      ch->on_message([&](DataChannelMessage m) {
        if (m.data.size() == kMessage && m.data.front() == 0x5a && m.data.back() == 0x5a &&
            ++received == kCount) {
          done.set(true);
        }
      });
    });
    auto error = negotiate(*pair, [&](std::string& answer) {
      if (c.answer_says_size) return;
      // As from a peer that knows no such attribute.
      answer = std::regex_replace(answer, std::regex("a=x-max-sctp-packet:[0-9]+\r\n"), "");
    });
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(open.wait());
    auto selected = pair->a->selected_candidate_pair();
    ASSERT_TRUE(selected);
    // Namespace a holds 10.77.0.1 and 10.77.1.1, namespace b the ".2" ones.
    EXPECT_EQ(selected->remote.address.ends_with(".1"), c.same_host) << selected->remote.address;
    const std::vector<std::uint8_t> payload(kMessage, 0x5a);
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(channel->send(payload));
    ASSERT_TRUE(done.wait());

    const std::string listing = output_of(fmt::format("ip netns exec {} nft list chain inet tvsize out", a_));
    std::vector<std::uint64_t> packets;
    const std::regex counter("packets ([0-9]+)");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), counter); it != std::sregex_iterator(); ++it) {
      packets.push_back(std::stoull((*it)[1]));
    }
    ASSERT_EQ(packets.size(), 3u) << listing;
    EXPECT_GT(packets[0], 0u) << "no UDP counted";
    if (c.large) {
      // 3.75 MB in packets of 16 KB is a few hundred of them.
      EXPECT_GT(packets[1], 200u) << listing;
    } else {
      EXPECT_EQ(packets[1], 0u) << listing;
    }
    EXPECT_EQ(packets[2], 0u) << "a datagram over one DTLS record: " << listing;
    pair->a->close();
    pair->b->close();
    pair.reset();
    ASSERT_EQ(nft({"delete", "table", "inet", "tvsize"}), 0);
  }
}

}  // namespace
}  // namespace talvenor::webrtc
