// The media handlers of a track on their own: the receive sequence, the NACK
// generator and responder, the report scheduler, the REMB estimate and the
// pacer.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <unistd.h>

#include "nack.h"
#include "pacer.h"
#include "receive_sequence.h"
#include "remb.h"
#include "reports.h"
#include "rtcp.h"
#include "rtp_packet.h"

namespace talvenor::webrtc::detail {
namespace {

using namespace std::chrono_literals;
using Kind = ReceiveSequence::Arrival::Kind;
using Clock = std::chrono::steady_clock;

// The steps run in order on one ReceiveSequence, so each expected kind depends on the packets
// before it. A changed row can alter the result of the rows after it.
TEST(ReceiveSequence, ClassifiesArrivalsAndCountsWraps) {
  ReceiveSequence r;
  const struct {
    std::uint32_t ssrc;
    std::uint16_t sequence;
    Kind kind;
    std::uint16_t missing;
  } steps[] = {
      {7, 65533, Kind::first, 0},  {7, 65534, Kind::next, 0},       {7, 65534, Kind::duplicate, 0},
      {7, 1, Kind::gap, 2},        {7, 65535, Kind::late, 0},        {7, 600, Kind::jump, 0},
      {8, 40, Kind::first, 0},     {8, 41, Kind::next, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "ssrc " << s.ssrc << " sequence " << s.sequence);
    const auto a = r.on_packet(s.ssrc, s.sequence);
    EXPECT_EQ(a.kind, s.kind);
    EXPECT_EQ(a.missing, s.missing);
    // Sequence 1 follows 65534, so 65535 and 0 are missing: two numbers, starting before the wrap.
    // The extended count becomes 65536 + 1 = 0x10001.
    if (s.sequence == 1) {
      EXPECT_EQ(a.first_missing, 65535);
      EXPECT_EQ(r.extended_highest(), 0x10001u) << "one wrap";
    }
  }
  EXPECT_EQ(r.ssrc(), 8u);
  // The change from SSRC 7 to 8 replaces the base and drops the wrap, so the extended highest is a
  // plain 41 again.
  EXPECT_EQ(r.base(), 40);
  EXPECT_EQ(r.extended_highest(), 41u) << "a new stream starts a new count";
}

TEST(NackGenerator, AsksAtOnceThenOnTheIntervalUpToTheLimitAndForgetsWhatArrived) {
  ReceiveSequence r;
  NackGenerator g;
  const NackGeneratorOptions options{100ms, 0};
  // Time is passed in by hand as offsets from one fixed point, so no round waits for a real clock.
  const auto t0 = Clock::time_point{} + 1h;
  // The arrival is recorded before due() is asked with the same time, and r.highest() is read
  // after on_packet has updated it. A gap can thus be asked for in the call that reveals it.
  auto arrive = [&](std::uint16_t seq, Clock::time_point at) {
    g.on_arrival(r.on_packet(1, seq), seq, at);
    return g.due(at, options, r.highest());
  };
  EXPECT_TRUE(arrive(10, t0).empty());
  EXPECT_EQ(arrive(14, t0), (std::vector<std::uint16_t>{11, 12, 13}));
  EXPECT_TRUE(arrive(15, t0 + 50ms).empty()) << "not due yet";
  EXPECT_TRUE(arrive(12, t0 + 60ms).empty()) << "a late packet asks for nothing";
  // 12 arrived at 60 ms and has left the list. 11 and 13 were first asked for at 0 ms, so 100 ms
  // is their second request.
  EXPECT_EQ(g.due(t0 + 100ms, options, r.highest()), (std::vector<std::uint16_t>{11, 13}));
  // Two requests have gone out already, at 0 and 100 ms. Starting at round 2 therefore brings each
  // number to exactly kMaxNacksPerPacket, after which the generator drops it.
  for (int round = 2; round < NackGenerator::kMaxNacksPerPacket; ++round) {
    EXPECT_EQ(g.due(t0 + round * 100ms, options, r.highest()).size(), 2u) << "round " << round;
  }
  EXPECT_TRUE(g.due(t0 + 2s, options, r.highest()).empty()) << "asked ten times each";
  EXPECT_TRUE(g.empty());

  // The newest missing ones wait a round when they may only be reordered;
  // a jump forgets everything.
  const NackGeneratorOptions skip{100ms, 2};
  g.on_arrival(r.on_packet(1, 20), 20, t0 + 3s);
  // The highest goes from 15 to 20, which leaves 16 to 19 missing. The option's 2 holds back the
  // newest two numbers, 18 and 19.
  EXPECT_EQ(g.due(t0 + 3s, skip, r.highest()), (std::vector<std::uint16_t>{16, 17}));
  g.on_arrival(r.on_packet(1, 2000), 2000, t0 + 3s);
  EXPECT_TRUE(g.empty());
}

TEST(NackGenerator, OrdersRequestsAcrossTheWrap) {
  ReceiveSequence r;
  NackGenerator g;
  const auto t0 = Clock::time_point{} + 1h;
  g.on_arrival(r.on_packet(1, 65533), 65533, t0);
  g.on_arrival(r.on_packet(1, 2), 2, t0);
  // The list follows stream order, with 65534 and 65535 ahead of 0 and 1. A plain numeric sort
  // would put the newest numbers first.
  EXPECT_EQ(g.due(t0, NackGeneratorOptions{}, r.highest()), (std::vector<std::uint16_t>{65534, 65535, 0, 1}));
}

TEST(NackResponder, AnswersFromTheCacheUntilTheSlotIsReused) {
  NackResponder responder;
  auto packet = [](std::uint16_t seq) { return build_rtp(96, false, seq, 0, 5, std::vector<std::uint8_t>{1, 2, 3}); };
  // One cache size above 7 falls in the slot of 7, so remembering it overwrites that packet, while
  // 8 keeps its own slot.
  const std::uint16_t reused = 7 + NackResponder::kCacheSize;
  for (std::uint16_t seq : {std::uint16_t{7}, std::uint16_t{8}, reused}) responder.remember(seq, packet(seq));
  // Answers come in the order asked, and numbers that aren't cached are skipped without a
  // placeholder. Four requests therefore give two packets, 8 and then the reused one.
  const std::uint16_t asked[] = {8, 7, reused, 9};
  const auto resend = responder.answer(asked);
  ASSERT_EQ(resend.size(), 2u) << "7 gave its slot to a newer packet; 9 was never sent";
  EXPECT_EQ(resend[0], packet(8));
  EXPECT_EQ(resend[1], packet(reused));
  EXPECT_TRUE(NackResponder{}.answer(asked).empty());
}

TEST(ReportScheduler, ReceiverReportsTheIntervalsLossAndSenderReportsWhatWasSent) {
  ReportScheduler reports;
  ReceiveSequence received;
  TrackStats stats;
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_TRUE(reports.build(1, received, stats, 0, t0).empty()) << "nothing sent or received";

  received.on_packet(9, 100);
  reports.restart(0);
  // 100 to 111 spans 12 numbers and the stats say 10 arrived, so 2 are lost. The fraction is in
  // 1/256 units: 512 / 12 gives 42 in integer division.
  received.on_packet(9, 111);  // 12 expected, 10 arrived
  stats.packets_received = 10;
  // The middle 32 bits are the low half of the seconds and the high half of the fraction, here
  // 0x56789abc. That is the form in which a report block names the sender report it answers.
  const std::uint64_t sr_ntp = std::uint64_t{0x12345678} << 32 | 0x9abc0000u;
  reports.on_sender_report(sr_ntp, t0);
  auto parsed = rtcp::parse(reports.build(1, received, stats, 0, t0 + 500ms));
  ASSERT_TRUE(parsed);
  ASSERT_EQ((*parsed)[0].type, rtcp::Parsed::Type::receiver_report);
  ASSERT_EQ((*parsed)[0].reports.size(), 1u);
  const auto block = (*parsed)[0].reports[0];
  EXPECT_EQ(block.ssrc, 9u);
  EXPECT_EQ(block.highest_sequence, 111u);
  EXPECT_EQ(block.cumulative_lost, 2);
  EXPECT_EQ(block.fraction_lost, (2 << 8) / 12);
  EXPECT_EQ(block.last_sr, ntp_middle(sr_ntp));
  EXPECT_EQ(block.delay_since_last_sr, 0x8000u) << "half a second in 1/65536 s";
  // The remote answers 0.25 s later with our middle time: the round trip is
  // what it did not spend holding the report.
  EXPECT_DOUBLE_EQ(*ReportScheduler::round_trip_ms(block, block.last_sr + 0x8000 + 0x4000), 250.0);
  // A default block names no sender report, so there is nothing to measure from and the result is
  // empty, not zero.
  EXPECT_FALSE(ReportScheduler::round_trip_ms(rtcp::ReportBlock{}, 5));

  // Loss is taken per interval: the counters move from 12 expected and 10 received to 14 and 12.
  // The two packets lost earlier must not show in this fraction again.
  received.on_packet(9, 113);  // 2 more expected, 2 arrived
  stats.packets_received = 12;
  stats.packets_sent = 4;
  stats.bytes_sent = 400;
  // Once something has been sent, build() gives a sender report with the block inside it. The SSRC
  // noted here wins over the 1 passed to build().
  reports.on_sent(0x77, 9000);
  parsed = rtcp::parse(reports.build(1, received, stats, 0, t0 + 1s));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0].type, rtcp::Parsed::Type::sender_report);
  EXPECT_EQ((*parsed)[0].sender_ssrc, 0x77u) << "the SSRC on the wire, not the negotiated one";
  ASSERT_EQ((*parsed)[0].reports.size(), 1u);
  EXPECT_EQ((*parsed)[0].reports[0].fraction_lost, 0) << "no loss in this interval";
}

TEST(RembEstimator, GrowsOnACleanPathCutsOnHeavyLossAndKeepsAFloor) {
  RembEstimator remb;
  TrackStats stats;
  auto t = Clock::time_point{} + 1h;
  EXPECT_FALSE(remb.estimate(stats, t)) << "the first call only takes the counters";
  // Each call adds one second of traffic to running totals, as the estimator works on the
  // difference between calls. value() needs an estimate, so the baseline call above has to come
  // first.
  auto period = [&](std::uint64_t bytes, std::uint64_t packets, std::uint64_t lost) {
    stats.bytes_received += bytes;
    stats.packets_received += packets;
    stats.packets_lost += lost;
    t += 1s;
    return remb.estimate(stats, t).value();
  };
  EXPECT_EQ(period(125'000, 100, 0), 1'620'000u) << "1 Mbit/s with room to grow";
  // The same 1 Mbit/s raises the estimate by 8 percent: 1,620,000 x 1.08 = 1,749,600.
  EXPECT_EQ(period(125'000, 100, 0), 1'749'600u);
  EXPECT_EQ(period(125'000, 97, 3), 1'749'600u) << "some loss holds the estimate";
  // 20 of 100 packets are lost. The result is nine tenths of the 1 Mbit/s received in this second,
  // not a share of the earlier estimate.
  EXPECT_EQ(period(125'000, 80, 20), 900'000u) << "heavy loss cuts below the rate";
  // 100 bytes in a second is 800 bit/s with 99 percent loss, so the floor decides the result.
  EXPECT_EQ(period(100, 1, 99), static_cast<std::uint64_t>(RembEstimator::kMinimum));
}

// A keyframe of 100 packets: the burst leaves at once, the rest is spread
// over the queue limit at most, in order; a stopped pacer sends nothing more.
TEST(Pacer, SpreadsABurstWithinTheQueueLimitInOrder) {
  boost::asio::io_context io;
  rt::ManualClock clock(io);
  std::vector<std::pair<std::uint16_t, rt::TimePoint>> sent;
  PacingOptions options;
  options.burst_bytes = 12000;
  options.min_rate_bps = 8'000'000;  // 1 MB/s
  options.max_queue_delay = 30ms;
  // The callback reads the packet's number back from its first two bytes and notes the manual
  // time. Order and spacing can then be checked after the run.
  auto pacer = std::make_shared<Pacer>(options, clock, io.get_executor(), [&](std::span<const std::uint8_t> p) {
    sent.emplace_back(static_cast<std::uint16_t>(p[0] << 8 | p[1]), clock.now());
  });
  const auto frame = [](std::uint16_t first, int count) {
    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < count; ++i) {
      std::vector<std::uint8_t> p(1200, 0);
      const auto n = static_cast<std::uint16_t>(first + i);
      p[0] = static_cast<std::uint8_t>(n >> 8);
      p[1] = static_cast<std::uint8_t>(n);
      packets.push_back(std::move(p));
    }
    return packets;
  };
  const auto start = clock.now();
  pacer->enqueue(frame(0, 100));
  // poll() runs only what is ready and the manual clock stands still, so just the 12000-byte burst
  // leaves: ten packets of 1200 bytes.
  io.poll();
  EXPECT_EQ(sent.size(), 10u) << "the burst allowance goes at once";
  pacer->enqueue(frame(100, 5));  // behind the backlog, not beside it
  // The 90 packets left are 108,000 bytes, which would take 108 ms at 1 MB/s. Finishing within
  // these 40 steps needs the queue limit to raise the rate.
  for (int i = 0; i < 40 && sent.size() < 105; ++i) clock.advance(1ms);
  ASSERT_EQ(sent.size(), 105u);
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i].first, i) << "out of order";
  EXPECT_LE(sent.back().second - start, 35ms) << "nothing waits much longer than the queue limit";
  EXPECT_GE(sent[60].second - start, 10ms) << "the backlog was spread, not sent at once";
  EXPECT_GT(pacer->waits(), 0u);

  pacer->enqueue(frame(200, 100));
  io.poll();
  // Stopping with a backlog discards it: the queue reads zero bytes and 100 ms more of clock time
  // sends nothing.
  pacer->stop();
  const auto before = sent.size();
  clock.advance(100ms);
  EXPECT_EQ(sent.size(), before);
  EXPECT_EQ(pacer->queued_bytes(), 0u);
  pacer->enqueue(frame(300, 1));
  io.poll();
  EXPECT_EQ(sent.size(), before) << "a stopped pacer refuses packets";
}

// More than the burst allowance handed over from a handler on the pacer's own
// executor, as a track's sending coroutine does: the drain it schedules must
// not be entered in place, under the lock the enqueue holds. A self-deadlock
// here ends the child on its alarm.
TEST(PacerDeathTest, AnEnqueueOnItsOwnExecutorSendsTheWholeBacklog) {
  // The threadsafe style runs the test binary again for the child, rather than continuing from a
  // fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if all 100 packets were sent. A child killed by the alarm ends by
  // signal, not by exit code, so it fails the check too.
  EXPECT_EXIT(
      {
        alarm(10);
        boost::asio::io_context io;
        rt::ManualClock clock(io);
        std::size_t sent = 0;
        PacingOptions options;
        options.burst_bytes = 12000;
        options.min_rate_bps = 8'000'000;
        options.max_queue_delay = 30ms;
        auto pacer = std::make_shared<Pacer>(options, clock, io.get_executor(),
                                             [&](std::span<const std::uint8_t>) { ++sent; });
        boost::asio::post(io, [&] { pacer->enqueue(std::vector<std::vector<std::uint8_t>>(100, std::vector<std::uint8_t>(1200))); });
        io.poll();
        for (int i = 0; i < 40 && sent < 100; ++i) clock.advance(1ms);
        std::_Exit(sent == 100 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(PacingBudget, RateRisesWithTheBacklog) {
  PacingOptions options;
  options.min_rate_bps = 8'000'000;
  PacingBudget budget(options);
  // Rates are in bytes per second: 8,000,000 bit/s / 8 = 1,000,000. With no backlog the configured
  // minimum applies.
  EXPECT_DOUBLE_EQ(budget.rate(0, 20ms), 1'000'000.0);
  EXPECT_DOUBLE_EQ(budget.rate(100'000, 20ms), 5'000'000.0) << "100 KB must drain within 20 ms";
  // A deadline already passed is treated as 1 ms: 100,000 bytes / 0.001 s = 100,000,000. This
  // keeps the divisor from being zero or negative.
  EXPECT_DOUBLE_EQ(budget.rate(100'000, -5ms), 100'000'000.0) << "late: within a millisecond";
}

}  // namespace
}  // namespace talvenor::webrtc::detail
