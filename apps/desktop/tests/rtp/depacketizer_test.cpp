#include "rtp/h264.h"
#include "rtp/h265.h"

#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

namespace talvenor::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using reassembler::EncodedFrame;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct ManualClock {
  reassembler::Instant now{};
  reassembler::MonotonicClock fn() {
    return [this] { return now; };
  }
};

// Feeds packets with consecutive sequence numbers unless told otherwise.
class Feeder {
 public:
  explicit Feeder(reassembler::NalReassembler& r) : r_(r) {}
  std::vector<EncodedFrame> send(const Bytes& payload) { return at(seq_++, payload); }
  std::vector<EncodedFrame> at(std::uint16_t seq, const Bytes& payload) {
    seq_ = static_cast<std::uint16_t>(seq + 1);
    return r_.push_packet({seq, payload});
  }
  void skip(int n) { seq_ = static_cast<std::uint16_t>(seq_ + n); }
  std::uint16_t next() const { return seq_; }

 private:
  reassembler::NalReassembler& r_;
  std::uint16_t seq_ = 1000;
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kStart = {0, 0, 0, 1};

// ---- H.264 ----------------------------------------------------------------

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xA6};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kP = {0x41, 0x9A, 0x02};

Bytes stap_a(std::initializer_list<Bytes> units) {
  Bytes out = {0x78};
  for (const auto& u : units) {
    out.push_back(static_cast<std::uint8_t>(u.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// FU-A fragments of `unit`, `pieces` of them.
std::vector<Bytes> fu_a(const Bytes& unit, std::size_t pieces) {
  std::vector<Bytes> out;
  const std::size_t body = unit.size() - 1;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = 1 + body * i / pieces, to = 1 + body * (i + 1) / pieces;
    std::uint8_t header = unit[0] & 0x1F;
    if (i == 0) header |= 0x80;
    if (i + 1 == pieces) header |= 0x40;
    Bytes p = {static_cast<std::uint8_t>((unit[0] & 0xE0) | 28), header};
    p.insert(p.end(), unit.begin() + static_cast<std::ptrdiff_t>(from), unit.begin() + static_cast<std::ptrdiff_t>(to));
    out.push_back(std::move(p));
  }
  return out;
}

Bytes big(std::uint8_t header, std::size_t n) {
  Bytes b(n, 0x5A);
  b[0] = header;
  return b;
}

class H264 : public ::testing::Test {
 protected:
  ManualClock clock;
  h264::H264Reassembler r{clock.fn()};
  Feeder feed{r};
  log::testing::CaptureLogs logs;

  void send_parameter_sets() { EXPECT_TRUE(feed.send(stap_a({kSps, kPps})).empty()); }
  std::vector<EncodedFrame> send_fu(const Bytes& unit, std::size_t pieces) {
    std::vector<EncodedFrame> frames;
    for (const auto& p : fu_a(unit, pieces)) {
      auto f = feed.send(p);
      frames.insert(frames.end(), f.begin(), f.end());
    }
    return frames;
  }
};

TEST_F(H264, IdrWaitsForParameterSets) {
  EXPECT_TRUE(feed.send(kIdr).empty());
  send_parameter_sets();
  const auto frames = feed.send(kIdr);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_EQ(frames[0].data, cat({kStart, kSps, kStart, kPps, kStart, kIdr}));
  const auto p = feed.send(kP);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_FALSE(p[0].keyframe);
  EXPECT_EQ(p[0].data, cat({kStart, kP}));
  EXPECT_TRUE(logs.contains("[rtp::h264] frame #1: 25 byte, idr=true (RTP #3, 0ms)"));
}

TEST_F(H264, SingleParameterSetsReplaceTheCache) {
  feed.send(kSps);
  feed.send(kPps);
  const Bytes newer_pps = {0x68, 0xEE};
  feed.send(newer_pps);
  const auto frames = feed.send(kIdr);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, cat({kStart, kSps, kStart, newer_pps, kStart, kIdr}));
}

TEST_F(H264, FragmentedUnitsReorderedAfterTheirStart) {
  send_parameter_sets();
  const Bytes idr = big(0x65, 40);
  const auto parts = fu_a(idr, 4);
  const std::uint16_t s = feed.next();
  EXPECT_TRUE(feed.at(s, parts[0]).empty());
  EXPECT_TRUE(feed.at(s + 1, parts[1]).empty());
  EXPECT_TRUE(feed.at(s + 3, parts[3]).empty());
  const auto frames = feed.at(s + 2, parts[2]);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, cat({kStart, kSps, kStart, kPps, kStart, idr}));
  EXPECT_FALSE(r.needs_keyframe());
}

TEST_F(H264, StapAWithIdrAndMalformedEntries) {
  // Entries after one that runs past the payload are not read.
  auto frames = feed.send(cat({stap_a({kSps, kPps, kIdr}), {0x00, 0x40, 0x41}}));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keyframe);
  // A zero size ends the packet.
  frames = feed.send(cat({{0x78, 0x00, 0x00}, {0x00, 0x03}, kP}));
  EXPECT_TRUE(frames.empty());
}

TEST_F(H264, MalformedPacketsMakeNothing) {
  send_parameter_sets();
  const std::vector<Bytes> junk = {
      {}, {0x7C}, {0x78}, {0x78, 0x00}, {0x78, 0x00, 0x05, 0x41}, {0x00, 1, 2}, {0x79, 1, 2}, {0x7D, 0, 1}, {0x7F},
      {0x7C, 0x05, 0xAA},  // FU-A middle fragment with no unit open
  };
  for (const auto& p : junk) EXPECT_TRUE(feed.send(p).empty());
  // Still in step: the cache and the stream are untouched.
  EXPECT_EQ(feed.send(kIdr).size(), 1u);
  EXPECT_FALSE(r.needs_keyframe());
  EXPECT_FALSE(r.pli_was_loss());
}

TEST_F(H264, SecondStartThrowsTheUnfinishedUnitAwayAndWaitsForAKeyframe) {
  send_parameter_sets();
  EXPECT_EQ(feed.send(kIdr).size(), 1u);
  const auto first = fu_a(big(0x41, 30), 3);
  feed.send(first[0]);
  feed.send(first[1]);  // its end never comes
  EXPECT_TRUE(send_fu(big(0x41, 30), 3).empty());  // throws the first away, then held back
  EXPECT_TRUE(feed.send(kP).empty());
  EXPECT_FALSE(r.needs_keyframe());  // one fragmented unit alone weighs 1
  const auto frames = feed.send(kIdr);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_TRUE(logs.contains("[rtp::h264] referans-bekleme bitti: 2 delta atildi, IDR geldi"));
  EXPECT_EQ(feed.send(kP).size(), 1u);
  EXPECT_FALSE(r.pli_was_loss());  // the sequence numbers had no hole
}

TEST_F(H264, LossesAskForAKeyframe) {
  send_parameter_sets();
  feed.send(kIdr);
  feed.skip(60);
  EXPECT_TRUE(feed.send(kP).empty());  // large gap: waiting
  EXPECT_TRUE(logs.contains("[rtp::h264] SEQ-KAYIP (dev blok): eksik 60 paket - PLI istenecek"));
  EXPECT_TRUE(r.pli_was_loss());
  EXPECT_FALSE(r.pli_was_loss());
  EXPECT_TRUE(r.needs_keyframe());
  EXPECT_FALSE(r.needs_keyframe());  // the answer reset the count

  feed.skip(2);
  feed.send(kP);
  clock.now += milliseconds(100);
  feed.send(kP);
  EXPECT_TRUE(logs.contains("[rtp::h264] SEQ-KAYIP: 2 paket reorder penceresinde gelmedi - PLI istenecek"));
  EXPECT_TRUE(r.needs_keyframe());
}

// A loss found on the packet that completes a fragmented unit must still
// reach the next keyframe poll.
TEST_F(H264, CompletedFragmentedUnitKeepsTheLossCount) {
  send_parameter_sets();
  feed.send(kIdr);
  feed.skip(1);  // the packet before the unit goes missing
  const auto parts = fu_a(big(0x41, 30), 3);
  feed.send(parts[0]);
  feed.send(parts[1]);
  clock.now += milliseconds(150);
  EXPECT_TRUE(feed.send(parts[2]).empty());  // the hole expires, then the unit completes (held back)
  EXPECT_TRUE(r.needs_keyframe());
}

TEST_F(H264, KeyframeClearsTheLossCount) {
  send_parameter_sets();
  const auto unfinished = fu_a(big(0x41, 30), 3);
  feed.send(unfinished[0]);
  send_fu(big(0x41, 30), 3);  // loss count 1
  feed.send(kIdr);            // repairs it
  feed.send(unfinished[0]);
  send_fu(big(0x41, 30), 3);  // loss count 1 again, not 2
  EXPECT_FALSE(r.needs_keyframe());
}

TEST_F(H264, NoKeyframeForThirtySeconds) {
  send_parameter_sets();
  feed.send(kIdr);
  for (int i = 0; i < 4; ++i) feed.send(kP);
  clock.now += seconds(40);
  EXPECT_FALSE(r.needs_keyframe());  // 5 frames so far: too early to judge
  feed.send(kP);
  EXPECT_TRUE(r.needs_keyframe());
  EXPECT_TRUE(r.needs_keyframe());  // and on every poll until one arrives
  feed.send(stap_a({kSps, kPps, kIdr}));
  EXPECT_FALSE(r.needs_keyframe());
  clock.now += seconds(29) + milliseconds(999);
  EXPECT_FALSE(r.needs_keyframe());
  clock.now += milliseconds(1);
  EXPECT_TRUE(r.needs_keyframe());
}

TEST_F(H264, OversizedFragmentedUnitIsDropped) {
  send_parameter_sets();
  feed.send(kIdr);
  const Bytes chunk(60000, 0x11);
  Bytes start = {0x7C, 0x81};
  start.insert(start.end(), chunk.begin(), chunk.end());
  Bytes middle = {0x7C, 0x01};
  middle.insert(middle.end(), chunk.begin(), chunk.end());
  feed.send(start);
  for (std::size_t held = chunk.size(); held <= reassembler::kMaxUnitBytes; held += chunk.size()) feed.send(middle);
  EXPECT_EQ(logs.count("sinirini asti"), 1u);
  for (int i = 0; i < 3; ++i) feed.send(middle);  // ignored: the unit is gone
  EXPECT_EQ(logs.count("sinirini asti"), 1u);
  EXPECT_TRUE(r.needs_keyframe());
  EXPECT_TRUE(feed.send(kP).empty());  // waiting for a keyframe
  EXPECT_EQ(feed.send(kIdr).size(), 1u);
}

// ---- H.265 ----------------------------------------------------------------

const Bytes kVps = {0x40, 0x01, 0x0C};
const Bytes kHSps = {0x42, 0x01, 0x01};
const Bytes kHPps = {0x44, 0x01, 0xC1};
const Bytes kIdrW = {0x26, 0x01, 0xAF, 0x10};   // type 19
const Bytes kTrail = {0x02, 0x01, 0xD0, 0x22};  // type 1

Bytes ap(std::initializer_list<Bytes> units) {
  Bytes out = {0x60, 0x01};
  for (const auto& u : units) {
    out.push_back(static_cast<std::uint8_t>(u.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::vector<Bytes> fu(const Bytes& unit, std::size_t pieces) {
  std::vector<Bytes> out;
  const std::uint8_t type = (unit[0] >> 1) & 0x3F;
  const std::size_t body = unit.size() - 2;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = 2 + body * i / pieces, to = 2 + body * (i + 1) / pieces;
    std::uint8_t header = type;
    if (i == 0) header |= 0x80;
    if (i + 1 == pieces) header |= 0x40;
    Bytes p = {static_cast<std::uint8_t>((unit[0] & 0x81) | (49 << 1)), unit[1], header};
    p.insert(p.end(), unit.begin() + static_cast<std::ptrdiff_t>(from), unit.begin() + static_cast<std::ptrdiff_t>(to));
    out.push_back(std::move(p));
  }
  return out;
}

class H265 : public ::testing::Test {
 protected:
  ManualClock clock;
  h265::H265Reassembler r{clock.fn()};
  Feeder feed{r};
  log::testing::CaptureLogs logs;
};

TEST_F(H265, IrapCarriesTheParameterSets) {
  auto frames = feed.send(kIdrW);
  ASSERT_EQ(frames.size(), 1u);  // an empty buffer still makes a keyframe
  EXPECT_EQ(frames[0].data, cat({kStart, kIdrW}));
  EXPECT_TRUE(frames[0].keyframe);

  const Bytes sps2 = {0x42, 0x01, 0x02};
  for (const auto& u : {kVps, kHSps, kHPps, sps2}) EXPECT_TRUE(feed.send(u).empty());
  frames = feed.send(kIdrW);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, cat({kStart, kVps, kStart, kHSps, kStart, kHPps, kStart, sps2, kStart, kIdrW}));

  feed.send(ap({kVps, kHSps, kHPps}));  // a new VPS starts the buffer over
  frames = feed.send(kTrail);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].keyframe);
  EXPECT_EQ(frames[0].data, cat({kStart, kTrail}));
  frames = feed.send(kIdrW);
  EXPECT_EQ(frames.at(0).data, cat({kStart, kVps, kStart, kHSps, kStart, kHPps, kStart, kIdrW}));
  EXPECT_TRUE(logs.contains("[rtp::h265] RTP #1: 0ms, 4byte"));
  EXPECT_TRUE(logs.contains("[rtp::h265] frame #1: 8 byte, idr=true (RTP #1, 0ms) t="));
}

TEST_F(H265, KeyframeTypes) {
  struct Case {
    std::uint8_t type;
    bool frame, keyframe;
  };
  const std::vector<Case> cases = {{0, true, false},  {1, true, false},  {16, true, false}, {19, true, true},
                                   {20, true, true},  {21, true, true},  {31, true, false}, {35, false, false},
                                   {39, false, false}, {47, false, false}, {50, false, false}, {63, false, false}};
  for (const auto& c : cases) {
    const auto frames = feed.send({static_cast<std::uint8_t>(c.type << 1), 0x01, 0xAA});
    ASSERT_EQ(frames.size(), c.frame ? 1u : 0u) << int(c.type);
    if (c.frame) {
      EXPECT_EQ(frames[0].keyframe, c.keyframe) << int(c.type);
    }
  }
}

TEST_F(H265, FragmentsRebuildTheHeader) {
  feed.send(ap({kVps, kHSps, kHPps}));
  const Bytes idr = big(0x26, 50);
  Bytes unit = idr;
  unit[1] = 0x01;
  const auto parts = fu(unit, 5);
  std::vector<EncodedFrame> frames;
  const std::uint16_t s = feed.next();
  for (const std::size_t i : {0, 2, 1, 4, 3}) {
    auto f = feed.at(static_cast<std::uint16_t>(s + i), parts[i]);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, cat({kStart, kVps, kStart, kHSps, kStart, kHPps, kStart, unit}));
}

TEST_F(H265, AggregationPacketLimits) {
  // An entry below 2 bytes, or one that runs past the end, stops the packet.
  EXPECT_TRUE(feed.send(cat({{0x60, 0x01, 0x00, 0x01, 0x02}, {0x00, 0x04}, kTrail})).empty());
  EXPECT_EQ(feed.send(cat({ap({kTrail}), {0x00, 0x09, 0x02}})).size(), 1u);
  EXPECT_TRUE(feed.send({0x60, 0x01, 0x00, 0x04}).empty());  // shorter than 5 bytes
  EXPECT_EQ(feed.send(ap({kTrail, kTrail})).size(), 2u);
  EXPECT_TRUE(feed.send({0x62, 0x01}).empty());  // FU shorter than 3 bytes
  EXPECT_TRUE(feed.send({0x02}).empty());        // shorter than a header
  EXPECT_FALSE(r.needs_keyframe());
}

TEST_F(H265, UnfinishedUnitAsksForAKeyframeAtOnce) {
  feed.send(kIdrW);
  const auto first = fu(big(0x02, 30), 3);
  feed.send(first[0]);
  for (const auto& p : fu(big(0x02, 30), 3)) EXPECT_TRUE(feed.send(p).empty());
  EXPECT_TRUE(logs.contains("[rtp::h265] FU tamamlanamadi (eksik paket) - kare atildi, PLI istenecek"));
  EXPECT_TRUE(r.needs_keyframe());
  EXPECT_TRUE(logs.contains("[rtp::h265] PLI tetiklendi (fu_drop=2, idr_gap=0ms)"));
  EXPECT_FALSE(r.needs_keyframe());
  EXPECT_TRUE(feed.send(kTrail).empty());
  EXPECT_EQ(feed.send(kIdrW).size(), 1u);
  EXPECT_TRUE(logs.contains("[rtp::h265] referans-bekleme bitti: 2 delta atildi, IDR geldi"));
}

TEST_F(H265, IrapClearsTheLossCount) {
  feed.send(kIdrW);
  feed.skip(80);
  feed.send(kTrail);
  EXPECT_TRUE(logs.contains("[rtp::h265] SEQ-KAYIP (dev blok): eksik 80 paket - PLI istenecek"));
  EXPECT_EQ(feed.send(kIdrW).size(), 1u);
  EXPECT_FALSE(r.needs_keyframe());
  EXPECT_TRUE(r.pli_was_loss());
}

TEST_F(H265, ParameterSetsAreBounded) {
  const Bytes sps(1000, 0x42);
  for (int i = 0; i < 4; ++i) feed.send(sps);  // 4 x 1004 bytes fit
  EXPECT_FALSE(r.needs_keyframe());
  feed.send(sps);
  EXPECT_EQ(logs.count("parametre setleri 4096 bayt sinirini asti"), 1u);
  feed.send(sps);
  EXPECT_EQ(logs.count("sinirini asti"), 1u);
  EXPECT_TRUE(r.needs_keyframe());
  feed.send(kVps);
  const auto frames = feed.send(kIdrW);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, cat({kStart, kVps, kStart, kIdrW}));
}

}  // namespace
}  // namespace talvenor::rtp
