#include "rtp/fu_assembler.h"
#include "rtp/loss_detector.h"

#include <gtest/gtest.h>

namespace talvenor::rtp {
namespace {

using loss_detector::LossDetector;
using loss_detector::PushResult;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

struct Step {
  std::uint16_t seq;
  int at_ms;
  PushResult result;
  std::size_t pending_after;
};

void run(const char* name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  LossDetector d;
  const reassembler::Instant t0{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(d.push(s.seq, t0 + milliseconds(s.at_ms)), s.result) << "step " << i << " seq " << s.seq;
    EXPECT_EQ(d.pending(), s.pending_after) << "step " << i;
  }
}

TEST(LossDetector, Sequences) {
  run("wrap in order", {{65534, 0, {}, 0}, {65535, 1, {}, 0}, {0, 2, {}, 0}, {1, 3, {}, 0}});
  run("holes filled in time", {{100, 0, {}, 0}, {103, 1, {}, 2}, {102, 50, {}, 1}, {101, 99, {}, 0}});
  run("holes expire with the first packet 100 ms on",
      {{100, 0, {}, 0}, {103, 0, {}, 2}, {104, 99, {}, 2}, {105, 100, {2, 0}, 0}, {101, 150, {}, 0}});
  run("gap of 50 tracked, 51 not", {{100, 0, {}, 0}, {151, 0, {}, 50}});
  run("gap of 51 is large", {{100, 0, {}, 0}, {152, 0, {0, 51}, 0}, {153, 1, {}, 0}});
  run("pending plus gap above 128 is large",
      {{100, 0, {}, 0}, {150, 0, {}, 49}, {200, 1, {}, 98}, {203, 2, {}, 100}, {233, 3, {0, 29}, 100}});
  run("pending plus gap of 128 is tracked",
      {{100, 0, {}, 0}, {150, 0, {}, 49}, {200, 1, {}, 98}, {203, 2, {}, 100}, {232, 3, {}, 128}});
  run("duplicates and old packets change nothing", {{10, 0, {}, 0}, {10, 1, {}, 0}, {5, 2, {}, 0}, {11, 3, {}, 0}});
  run("a late packet does not move last back", {{10, 0, {}, 0}, {13, 0, {}, 2}, {11, 1, {}, 1}, {14, 2, {}, 1}});
}

TEST(LossDetector, LostFlagIsReadOnce) {
  LossDetector d;
  const reassembler::Instant t0{};
  d.push(1, t0);
  d.push(100, t0);  // large gap
  EXPECT_TRUE(d.take_lost());
  EXPECT_FALSE(d.take_lost());
  d.push(102, t0);
  d.push(103, t0 + milliseconds(100));  // 101 expires
  EXPECT_TRUE(d.take_lost());
  EXPECT_FALSE(d.take_lost());
}

Bytes frag(std::uint8_t b) { return Bytes{b, b}; }

TEST(FuAssembler, OutOfOrderFragmentsJoinInSequenceOrder) {
  fu_assembler::FuAssembler fu(1 << 20);
  const Bytes header = {0x65};
  EXPECT_FALSE(fu.start(10));
  fu.push_fragment(10, frag(10), false);
  EXPECT_FALSE(fu.try_complete(header));
  fu.push_fragment(11, frag(11), false);
  fu.push_fragment(13, frag(13), true);
  EXPECT_FALSE(fu.try_complete(header));  // 12 missing
  fu.push_fragment(11, frag(0xEE), false);  // a repeat is ignored
  EXPECT_FALSE(fu.try_complete(header));
  fu.push_fragment(12, frag(12), false);
  EXPECT_EQ(fu.try_complete(header), (Bytes{0x65, 10, 10, 11, 11, 12, 12, 13, 13}));
  EXPECT_FALSE(fu.active());
  EXPECT_FALSE(fu.try_complete(header));
}

TEST(FuAssembler, WrapsAroundSequenceNumbers) {
  fu_assembler::FuAssembler fu(1 << 20);
  fu.start(65535);
  fu.push_fragment(1, frag(1), true);
  fu.push_fragment(65535, frag(9), false);
  fu.push_fragment(0, frag(0), false);
  EXPECT_EQ(fu.try_complete({}), (Bytes{9, 9, 0, 0, 1, 1}));
}

TEST(FuAssembler, StrayFragments) {
  fu_assembler::FuAssembler fu(1 << 20);
  // Without an active unit, fragments are ignored.
  fu.push_fragment(5, frag(5), false);
  fu.push_fragment(6, frag(6), true);
  EXPECT_FALSE(fu.try_complete({}));
  // A start that finds no fragments throws nothing away; one that does, says so.
  EXPECT_FALSE(fu.start(7));
  EXPECT_FALSE(fu.start(8));
  fu.push_fragment(8, frag(8), false);
  EXPECT_TRUE(fu.start(20));
}

TEST(FuAssembler, FragmentsPastTheEndAreNotJoined) {
  fu_assembler::FuAssembler fu(1 << 20);
  fu.start(10);
  fu.push_fragment(10, frag(10), false);
  fu.push_fragment(12, frag(12), true);
  fu.push_fragment(14, frag(14), false);  // middle of the next unit, arrived before its start
  fu.push_fragment(11, frag(11), false);
  EXPECT_EQ(fu.try_complete({}), (Bytes{10, 10, 11, 11, 12, 12}));
}

TEST(FuAssembler, EndJustBeforeStartDoesNotCompleteEmpty) {
  fu_assembler::FuAssembler fu(1 << 20);
  fu.start(20);
  fu.push_fragment(20, frag(20), false);
  fu.push_fragment(19, frag(19), true);  // the end of the unit before, late
  EXPECT_FALSE(fu.try_complete(Bytes{0x41}));
  fu.push_fragment(21, frag(21), true);
  EXPECT_EQ(fu.try_complete({}), (Bytes{20, 20, 21, 21}));
}

TEST(FuAssembler, BoundedUnit) {
  fu_assembler::FuAssembler fu(10);
  fu.start(1);
  EXPECT_EQ(fu.push_fragment(1, Bytes(6, 1), false), fu_assembler::PushOutcome::Stored);
  EXPECT_EQ(fu.push_fragment(2, Bytes(4, 2), false), fu_assembler::PushOutcome::Stored);
  EXPECT_EQ(fu.push_fragment(3, Bytes(1, 3), true), fu_assembler::PushOutcome::Overflow);
  EXPECT_FALSE(fu.active());
  EXPECT_FALSE(fu.start(4));  // nothing left to throw away
  fu.push_fragment(4, Bytes(10, 4), true);
  EXPECT_EQ(fu.try_complete({}), Bytes(10, 4));
}

}  // namespace
}  // namespace talvenor::rtp
