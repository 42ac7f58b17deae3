// libx264/libx265 streams packetized by GStreamer's payloaders, delivered with
// loss, reordering and duplicates, reassembled here and decoded by FFmpeg.
#include "codec/registry.h"
#include "gst_packetizer.h"
#include "media_fixture.h"
#include "rtp/h264.h"
#include "rtp/h265.h"

#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>

namespace talvenor::codec {
// Test names print the family by its wire word.
void PrintTo(CodecFamily family, std::ostream* os) { *os << wire_name(family); }
}  // namespace talvenor::codec

namespace talvenor::rtp {
namespace {

using test_media::CodecFamily;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr std::size_t kFrames = 60;
constexpr int kGop = 20;

enum class Kind { Single, Aggregate, FuStart, FuMiddle, FuEnd };

Kind kind_of(CodecFamily family, const Bytes& p) {
  const bool h264 = family == CodecFamily::H264;
  const unsigned type = h264 ? (p[0] & 0x1F) : ((p[0] >> 1) & 0x3F);
  if (type == (h264 ? 24u : 48u)) return Kind::Aggregate;
  if (type != (h264 ? 28u : 49u)) return Kind::Single;
  const std::uint8_t fu = p[h264 ? 1 : 2];
  if (fu & 0x80) return Kind::FuStart;
  if (fu & 0x40) return Kind::FuEnd;
  return Kind::FuMiddle;
}

bool is_slice(CodecFamily family, std::span<const std::uint8_t> unit) {
  if (family == CodecFamily::H264) {
    const unsigned t = unit[0] & 0x1F;
    return t == 1 || t == 5;
  }
  return ((unit[0] >> 1) & 0x3F) < 32;
}

// An aggregate holding only parameter sets or SEI can be repeated harmlessly.
bool aggregate_without_slice(CodecFamily family, const Bytes& p) {
  std::size_t pos = family == CodecFamily::H264 ? 1 : 2;
  while (pos + 2 <= p.size()) {
    const std::size_t size = (std::size_t{p[pos]} << 8) | p[pos + 1];
    if (size == 0 || pos + 2 + size > p.size()) break;
    if (is_slice(family, std::span(p).subspan(pos + 2, size))) return false;
    pos += 2 + size;
  }
  return true;
}

struct Source {
  CodecFamily family;
  test_media::EncodedStream stream;
  std::vector<test_media::RtpPacketCopy> packets;
  std::vector<std::size_t> au_of_packet;
  std::map<Bytes, std::size_t> au_of_slice;
  std::map<std::size_t, std::uint64_t> reference;  // decoded pictures of the encoder's own stream
};

std::expected<Source, std::string> make_source(CodecFamily family) {
  Source s;
  s.family = family;
  auto stream = test_media::encode_synthetic(test_media::EncodeOptions::of(family, kFrames, kGop));
  if (!stream) return std::unexpected(stream.error());
  s.stream = std::move(*stream);
  auto packets = test_media::packetize(family, s.stream);
  if (!packets) return std::unexpected(packets.error());
  s.packets = std::move(*packets);
  const std::uint32_t ts0 = s.packets.front().timestamp;
  for (const auto& p : s.packets) s.au_of_packet.push_back((static_cast<std::uint32_t>(p.timestamp - ts0) + 1500) / 3000);
  for (std::size_t i = 0; i < s.stream.access_units.size(); ++i) {
    for (const auto unit : test_media::nal_units(s.stream.access_units[i])) {
      if (is_slice(family, unit)) s.au_of_slice[Bytes(unit.begin(), unit.end())] = i;
    }
  }
  auto reference = test_media::decode(static_cast<int>(codec::registry::for_family(family).decoder_id()),
                                      s.stream.access_units);
  if (!reference) return std::unexpected(reference.error());
  s.reference = std::move(reference->pictures);
  return s;
}

struct Outcome {
  std::vector<reassembler::EncodedFrame> frames;
  std::vector<std::size_t> indices;        // picture index of each frame
  std::vector<std::size_t> pli_deliveries;  // positions in the delivery order at which a PLI went out
  bool loss_reported = false;
};

// Feeds the packets in `order` (indices into the source's packets) the way the
// viewer session does: push, then poll for a keyframe request at most every 500 ms.
Outcome deliver(const Source& s, const std::vector<std::size_t>& order) {
  Outcome out;
  reassembler::Instant now{};
  // The descriptors' depacketizers, on a clock the test drives from the RTP timestamps.
  std::unique_ptr<reassembler::NalReassembler> r;
  if (s.family == CodecFamily::H264) {
    r = std::make_unique<h264::H264Reassembler>([&now] { return now; });
  } else {
    r = std::make_unique<h265::H265Reassembler>([&now] { return now; });
  }
  std::optional<reassembler::Instant> last_pli;
  const std::uint32_t ts0 = s.packets.front().timestamp;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto& p = s.packets[order[k]];
    now = reassembler::Instant{} + std::chrono::microseconds(std::uint64_t{p.timestamp - ts0} * 1000 / 90);
    for (auto& f : r->push_packet({p.seq, p.payload})) {
      const auto units = test_media::nal_units(f.data);
      const auto slice = units.back();
      const auto hit = s.au_of_slice.find(Bytes(slice.begin(), slice.end()));
      out.indices.push_back(hit == s.au_of_slice.end() ? SIZE_MAX : hit->second);
      out.frames.push_back(std::move(f));
    }
    if (!last_pli || now - *last_pli >= milliseconds(500)) {
      if (r->needs_keyframe()) {
        out.pli_deliveries.push_back(k);
        last_pli = now;
        out.loss_reported |= r->pli_was_loss();
      }
    }
  }
  return out;
}

std::vector<std::size_t> all_packets(const Source& s) {
  std::vector<std::size_t> order(s.packets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}

std::vector<Bytes> frame_bytes(const Outcome& o) {
  std::vector<Bytes> v;
  for (const auto& f : o.frames) v.push_back(f.data);
  return v;
}

// Every frame that came out, decoded in order, must give the encoder's own
// picture for that index.
void expect_decodes_like_the_source(const Source& s, const Outcome& o, const std::set<std::size_t>& exact) {
  auto decoded = test_media::decode(static_cast<int>(codec::registry::for_family(s.family).decoder_id()),
                                    frame_bytes(o), o.indices);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->send_errors, 0);
  for (const std::size_t i : exact) {
    ASSERT_TRUE(decoded->pictures.contains(i)) << "picture " << i << " missing";
    EXPECT_EQ(decoded->pictures.at(i), s.reference.at(i)) << "picture " << i;
  }
}

std::set<std::size_t> range_set(std::size_t from, std::size_t to) {
  std::set<std::size_t> out;
  for (std::size_t i = from; i < to; ++i) out.insert(i);
  return out;
}

std::size_t first_packet_of(const Source& s, std::size_t au) {
  for (std::size_t i = 0; i < s.au_of_packet.size(); ++i) {
    if (s.au_of_packet[i] == au) return i;
  }
  return SIZE_MAX;
}

class RealStream : public ::testing::TestWithParam<CodecFamily> {
 protected:
  static void SetUpTestSuite() {
    for (const auto family : {CodecFamily::H264, CodecFamily::H265}) {
      auto s = make_source(family);
      ASSERT_TRUE(s) << s.error();
      sources_[family] = std::move(*s);
    }
  }
  const Source& source() { return sources_.at(GetParam()); }
  log::testing::CaptureLogs logs{"info"};

  static inline std::map<CodecFamily, Source> sources_;
};

TEST_P(RealStream, CleanStreamComesOutWhole) {
  const Source& s = source();
  std::map<Kind, int> kinds;
  for (const auto& p : s.packets) ++kinds[kind_of(s.family, p.payload)];
  ASSERT_GT(kinds[Kind::FuStart], 0);
  ASSERT_GT(kinds[Kind::FuMiddle], 0);
  ASSERT_GT(kinds[Kind::Aggregate], 0);
  ASSERT_GT(s.packets.front().seq, s.packets.back().seq) << "the stream should cross the sequence wrap";

  const Outcome o = deliver(s, all_packets(s));
  std::vector<std::size_t> expected(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) expected[i] = i;
  EXPECT_EQ(o.indices, expected);
  for (std::size_t i = 0; i < o.frames.size(); ++i) EXPECT_EQ(o.frames[i].keyframe, s.stream.keyframe[i]) << i;
  const Bytes opener = s.family == CodecFamily::H264 ? Bytes{0, 0, 0, 1, 0x67} : Bytes{0, 0, 0, 1, 0x40, 0x01};
  EXPECT_TRUE(std::equal(opener.begin(), opener.end(), o.frames.at(0).data.begin()));
  EXPECT_TRUE(o.pli_deliveries.empty());
  expect_decodes_like_the_source(s, o, range_set(0, kFrames));
}

TEST_P(RealStream, ReorderedAndRepeatedFragmentsChangeNothing) {
  const Source& s = source();
  std::vector<std::size_t> order;
  std::size_t i = 0;
  int repeats = 0;
  while (i < s.packets.size()) {
    const Kind k = kind_of(s.family, s.packets[i].payload);
    if (k == Kind::FuStart) {
      std::size_t end = i + 1;
      while (end < s.packets.size() && kind_of(s.family, s.packets[end].payload) != Kind::FuEnd) ++end;
      // Start first, the rest of the unit backwards, then two of its fragments again.
      order.push_back(i);
      for (std::size_t j = end; j > i; --j) order.push_back(j);
      order.push_back(end);
      order.push_back(i + 1);
      repeats += 2;
      i = end + 1;
    } else {
      order.push_back(i);
      if (k == Kind::Aggregate && aggregate_without_slice(s.family, s.packets[i].payload)) {
        order.push_back(i);
        ++repeats;
      }
      ++i;
    }
  }
  ASSERT_GT(repeats, 40);
  const Outcome clean = deliver(s, all_packets(s));
  const Outcome shuffled = deliver(s, order);
  EXPECT_EQ(frame_bytes(shuffled), frame_bytes(clean));
  EXPECT_TRUE(shuffled.pli_deliveries.empty());
  EXPECT_FALSE(logs.contains("SEQ-KAYIP"));
}

TEST_P(RealStream, LostFragmentHoldsFramesBackUntilTheNextKeyframe) {
  const Source& s = source();
  std::size_t dropped = SIZE_MAX;
  for (std::size_t i = 0; i < s.packets.size() && dropped == SIZE_MAX; ++i) {
    if (s.au_of_packet[i] == 5 && kind_of(s.family, s.packets[i].payload) == Kind::FuMiddle) dropped = i;
  }
  ASSERT_NE(dropped, SIZE_MAX);
  auto order = all_packets(s);
  order.erase(order.begin() + static_cast<std::ptrdiff_t>(dropped));

  const Outcome o = deliver(s, order);
  std::set<std::size_t> expected = range_set(0, 5);
  expected.merge(range_set(kGop, kFrames));
  EXPECT_EQ(std::set<std::size_t>(o.indices.begin(), o.indices.end()), expected);
  EXPECT_TRUE(std::is_sorted(o.indices.begin(), o.indices.end()));
  // The keyframe request goes out soon after the loss, well before the periodic keyframe.
  ASSERT_FALSE(o.pli_deliveries.empty());
  EXPECT_GE(o.pli_deliveries.front(), dropped);
  EXPECT_LT(o.pli_deliveries.front(), first_packet_of(s, 9) - 1);
  EXPECT_TRUE(logs.contains("referans-bekleme bitti: 14 delta atildi, IDR geldi"));
  expect_decodes_like_the_source(s, o, expected);
}

TEST_P(RealStream, BurstLossAsksAtOnce) {
  const Source& s = source();
  const std::size_t from = first_packet_of(s, 25) + 1;
  auto order = all_packets(s);
  order.erase(order.begin() + static_cast<std::ptrdiff_t>(from), order.begin() + static_cast<std::ptrdiff_t>(from + 60));
  ASSERT_LT(s.au_of_packet[from + 60], 2u * kGop);

  const Outcome o = deliver(s, order);
  std::set<std::size_t> expected = range_set(0, 25);
  expected.merge(range_set(2 * kGop, kFrames));
  EXPECT_EQ(std::set<std::size_t>(o.indices.begin(), o.indices.end()), expected);
  ASSERT_FALSE(o.pli_deliveries.empty());
  EXPECT_EQ(o.pli_deliveries.front(), from);  // the first packet after the burst
  EXPECT_TRUE(o.loss_reported);
  EXPECT_TRUE(logs.contains("SEQ-KAYIP (dev blok): eksik 60 paket - PLI istenecek"));
  expect_decodes_like_the_source(s, o, expected);
}

// Random loss: frames come out in order and once; every keyframe that arrived
// whole comes out; every frame whose references all arrived decodes exactly.
TEST_P(RealStream, RandomLoss) {
  const Source& s = source();
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::bernoulli_distribution lose(0.02);
    std::vector<std::size_t> order;
    std::vector<bool> au_whole(kFrames, true);
    for (std::size_t i = 0; i < s.packets.size(); ++i) {
      if (lose(rng)) {
        au_whole[s.au_of_packet[i]] = false;
      } else {
        order.push_back(i);
      }
    }
    const Outcome o = deliver(s, order);
    EXPECT_TRUE(std::is_sorted(o.indices.begin(), o.indices.end()));
    EXPECT_EQ(std::set<std::size_t>(o.indices.begin(), o.indices.end()).size(), o.indices.size());
    std::set<std::size_t> out(o.indices.begin(), o.indices.end());
    std::set<std::size_t> exact;
    bool chain_whole = false;
    for (std::size_t i = 0; i < kFrames; ++i) {
      if (s.stream.keyframe[i]) chain_whole = true;
      chain_whole = chain_whole && au_whole[i];
      if (s.stream.keyframe[i] && au_whole[i]) {
        EXPECT_TRUE(out.contains(i)) << "keyframe " << i;
      }
      if (chain_whole && out.contains(i)) exact.insert(i);
    }
    if (std::find(au_whole.begin(), au_whole.end(), false) != au_whole.end()) {
      EXPECT_FALSE(o.pli_deliveries.empty());
    }
    expect_decodes_like_the_source(s, o, exact);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealStream, ::testing::Values(CodecFamily::H264, CodecFamily::H265),
                         [](const auto& info) { return std::string(codec::wire_name(info.param)); });

}  // namespace
}  // namespace talvenor::rtp
