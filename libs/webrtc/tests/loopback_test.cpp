// Two of our peer connections on 127.0.0.1: ICE, DTLS, SCTP and data channels
// end to end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "support/peer_pair.h"

namespace talvenor::webrtc {
namespace {

using namespace testing;

// Collects messages from a channel's handler for the test thread to wait on; mu guards the vector
// between the two.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DataChannelMessage> messages;

  void push(DataChannelMessage m) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
    cv.notify_all();
  }
  // Waits for at least n messages since the start, as nothing is taken out of the inbox. Returns
  // false when the timeout passes first.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return messages.size() >= n; });
  }
};

[[maybe_unused]] std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  // The i * 7 part repeats every 256 bytes, and i >> 11 shifts it by one every 2048, so misplaced
  // blocks show up. With seed 3, index 0 gives 3, index 1 gives 10 and index 2048 gives 4.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 11));
  return out;
}

class Loopback : public PairTest {
 protected:
  // a offers with `label` already created, b answers; waits for both sides
  // to connect and the channel to open on both.
  void connect(const std::string& label = "control", DataChannelInit init = {}) {
    pair_ = make_pair(rt_);
    // Created before the offer, so that the offer already has a line for data channels.
    auto channel = pair_->a->create_data_channel(label, init);
    ASSERT_TRUE(channel) << channel.error().to_string();
    a_channel_ = *channel;
    watch(a_channel_, a_inbox_, a_open_);
    // Set before negotiation so that b's channel cannot arrive unseen. b_channel_ is stored before
    // watch() is called, so once b_open_ is set the test may use it.
    pair_->b->on_data_channel([this](std::shared_ptr<DataChannel> c) {
      b_channel_ = c;
      watch(c, b_inbox_, b_open_);
    });
    negotiate_and_connect();
    // A failed ASSERT inside negotiate_and_connect() returns only from that function; without this
    // check the waits below would still run.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(a_open_.wait());
    ASSERT_TRUE(b_open_.wait());
  }

  // The handlers keep references to inbox and open, so both must live as long as the handlers can
  // run. connect() passes fixture members, not locals.
  static void watch(const std::shared_ptr<DataChannel>& c, Inbox& inbox, Latch<bool>& open) {
    c->on_open([&open] { open.set(true); });
    c->on_message([&inbox](DataChannelMessage m) { inbox.push(std::move(m)); });
  }

  std::shared_ptr<DataChannel> a_channel_;
  std::shared_ptr<DataChannel> b_channel_;
  Inbox a_inbox_, b_inbox_;
  Latch<bool> a_open_, b_open_;
};

TEST_F(Loopback, ConnectsAndCarriesTextBinaryAndEmptyMessagesBothWays) {
  DataChannelInit init;
  init.protocol = "talvenor-ctl";
  connect("control", init);
  EXPECT_EQ(b_channel_->label(), "control");
  EXPECT_EQ(b_channel_->protocol(), "talvenor-ctl");
  EXPECT_TRUE(b_channel_->ordered());
  EXPECT_EQ(a_channel_->id(), b_channel_->id());

  auto pair = pair_->a->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
  EXPECT_NE(pair->local.port, 0);

  std::vector<std::uint8_t> bytes{0, 1, 2, 255};
  ASSERT_TRUE(a_channel_->send("hello"));
  ASSERT_TRUE(a_channel_->send(std::span<const std::uint8_t>(bytes)));
  // SCTP cannot carry a message of zero bytes, so data channels mark empty messages specially.
  // Both kinds must arrive with no data and still be told apart as text and binary.
  ASSERT_TRUE(a_channel_->send(""));
  ASSERT_TRUE(a_channel_->send(std::span<const std::uint8_t>()));
  // With four messages in and the channel ordered, indexes 0 to 3 below follow the order of the
  // sends.
  ASSERT_TRUE(b_inbox_.wait_for_count(4));
  EXPECT_EQ(b_inbox_.messages[0].text(), "hello");
  EXPECT_FALSE(b_inbox_.messages[0].binary);
  EXPECT_EQ(b_inbox_.messages[1].data, bytes);
  EXPECT_TRUE(b_inbox_.messages[1].binary);
  EXPECT_TRUE(b_inbox_.messages[2].data.empty());
  EXPECT_FALSE(b_inbox_.messages[2].binary);
  EXPECT_TRUE(b_inbox_.messages[3].data.empty());
  EXPECT_TRUE(b_inbox_.messages[3].binary);

  ASSERT_TRUE(b_channel_->send("back"));
  ASSERT_TRUE(a_inbox_.wait_for_count(1));
  EXPECT_EQ(a_inbox_.messages[0].text(), "back");
}


TEST_F(Loopback, MegabyteMessagesArriveWholeInBothDirections) {
  connect();
  auto big_a = pattern(1 << 20, 3);
  // Both messages are far larger than a packet and must be split and put together again. The odd
  // 17 bytes keep this size off a block boundary, and the different seeds keep the two contents
  // distinct.
  auto big_b = pattern((1 << 20) + 17, 9);
  ASSERT_TRUE(a_channel_->send(std::span<const std::uint8_t>(big_a)));
  ASSERT_TRUE(b_channel_->send(std::span<const std::uint8_t>(big_b)));
  // Sent behind the large message on an ordered channel, so it must arrive as the second one.
  ASSERT_TRUE(a_channel_->send("after"));
  ASSERT_TRUE(b_inbox_.wait_for_count(2));
  ASSERT_TRUE(a_inbox_.wait_for_count(1));
  EXPECT_EQ(b_inbox_.messages[0].data, big_a);
  EXPECT_EQ(b_inbox_.messages[1].text(), "after");
  EXPECT_EQ(a_inbox_.messages[0].data, big_b);
}

TEST_F(Loopback, HundredThousandSmallMessagesKeepTheirOrder) {
  connect();
  constexpr int kCount = 100'000;
  int sent = 0;
  // Send as fast as the buffer limit lets us; retry when it is full.
  while (sent < kCount) {
    // The text is the message's own number, so a lost, repeated or swapped message shows at its
    // index in the final loop.
    auto r = a_channel_->send(std::to_string(sent));
    if (r) {
      ++sent;
    } else {
      // Only a full buffer is a reason to try again. The refused message was not queued, so sent
      // stays put and the same number goes out next.
      ASSERT_EQ(r.error().code, ErrorCode::buffer_full) << r.error().to_string();
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(b_inbox_.wait_for_count(kCount, 60s));
  // Holds off a late push, which could move the vector's storage during the loop.
  std::lock_guard lock(b_inbox_.mu);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(b_inbox_.messages[i].text(), std::to_string(i)) << "at " << i;
}

TEST_F(Loopback, UnorderedChannelWithoutRetransmissionsDeliversOnLoopback) {
  DataChannelInit init;
  init.ordered = false;
  // A lost message is not sent again, so the count of 200 below relies on the loopback interface
  // losing none.
  init.max_retransmits = 0;
  connect("vpn", init);
  EXPECT_FALSE(b_channel_->ordered());
  EXPECT_EQ(b_channel_->max_retransmits(), 0);
  EXPECT_FALSE(b_channel_->max_packet_life_time());
  // Wait for the ACK so that the messages really travel unordered.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(a_channel_->send(fmt::format("p{}", i)));
  ASSERT_TRUE(b_inbox_.wait_for_count(200));
  // Arrival order is not promised here, so distinct texts are counted: 200 of them mean that none
  // of the 200 sent is missing.
  std::set<std::string> got;
  for (auto& m : b_inbox_.messages) got.insert(std::string(m.text()));
  EXPECT_EQ(got.size(), 200u);
}

TEST_F(Loopback, ChannelsOpenedLaterByEitherSideCarryTheirParameters) {
  connect();
  // The handlers share ownership of these latches, as they stay installed after the test body has
  // returned.
  auto at_a_ptr = std::make_shared<Latch<std::shared_ptr<DataChannel>>>();
  auto at_b_ptr = std::make_shared<Latch<std::shared_ptr<DataChannel>>>();
  auto& at_a = *at_a_ptr;
  auto& at_b = *at_b_ptr;
  pair_->a->on_data_channel([at_a_ptr](std::shared_ptr<DataChannel> c) { at_a_ptr->set(c); });
  pair_->b->on_data_channel([at_b_ptr](std::shared_ptr<DataChannel> c) { at_b_ptr->set(c); });

  DataChannelInit timed;
  timed.max_packet_life_time = 1500;
  timed.protocol = "p";
  auto from_b = pair_->b->create_data_channel("file", timed);
  ASSERT_TRUE(from_b);
  auto from_a = pair_->a->create_data_channel("second");
  ASSERT_TRUE(from_a);
  auto remote_of_b = at_a.wait();
  auto remote_of_a = at_b.wait();
  // The first half catches a wait that timed out, the second a null channel.
  ASSERT_TRUE(remote_of_b && *remote_of_b);
  ASSERT_TRUE(remote_of_a && *remote_of_a);
  EXPECT_EQ((*remote_of_b)->label(), "file");
  EXPECT_EQ((*remote_of_b)->max_packet_life_time(), 1500);
  EXPECT_EQ((*remote_of_b)->protocol(), "p");
  EXPECT_EQ((*remote_of_a)->label(), "second");
  // The answerer is the DTLS client: even ids for a's channels, odd for b's? The
  // parity follows the DTLS role, and the two sides must never collide.
  EXPECT_NE((*from_a)->id().value() % 2, (*from_b)->id().value() % 2);

  auto inbox_ptr = std::make_shared<Inbox>();  // outlives the body for the handler
  auto& inbox = *inbox_ptr;
  (*remote_of_b)->on_message([inbox_ptr](DataChannelMessage m) { inbox_ptr->push(std::move(m)); });
  // No open handler was set on this channel, so its state is polled before the first send.
  ASSERT_TRUE(eventually([&] { return (*from_b)->state() == DataChannelState::open; }));
  ASSERT_TRUE((*from_b)->send("over file"));
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.messages[0].text(), "over file");
}

TEST_F(Loopback, BufferedAmountGivesBackPressureAndTheLowEvent) {
  connect();
  auto lows_ptr = std::make_shared<std::atomic<int>>(0);  // the event may come until TearDown
  auto& lows = *lows_ptr;
  a_channel_->set_buffered_amount_low_threshold(64 * 1024);
  a_channel_->on_buffered_amount_low([lows_ptr] { ++*lows_ptr; });
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  std::size_t peak = 0;
  // The 40 chunks of 256 KiB make 10 MiB, which stays under the 16 MiB send limit even if nothing
  // drains, so each send must succeed.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(a_channel_->send(std::span<const std::uint8_t>(chunk)));
    peak = std::max(peak, a_channel_->buffered_amount());
  }
  // The low event needs the amount to fall from above the threshold down to it. A peak that never
  // passed 64 KiB would make the wait for the event meaningless.
  EXPECT_GT(peak, 64u * 1024) << "sends should queue faster than SCTP drains";
  ASSERT_TRUE(b_inbox_.wait_for_count(40, 60s));
  ASSERT_TRUE(eventually([&] { return lows.load() >= 1; }));
  EXPECT_EQ(a_channel_->buffered_amount(), 0u);

  // The send limit (16 MiB) refuses what would pass it and changes nothing.
  std::vector<std::uint8_t> huge(17 * 1024 * 1024);
  auto r = a_channel_->send(std::span<const std::uint8_t>(huge));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::message_too_large);  // above the peer's 4 MiB first
  // The message is refused as a whole, so no part of it counts as buffered.
  EXPECT_EQ(a_channel_->buffered_amount(), 0u);
}

TEST_F(Loopback, ExporterAgreesOnBothSidesAndDependsOnLabelAndContext) {
  // This connection never negotiates, so it has no DTLS session to derive keys from.
  auto early = PeerConnection::create(rt_.executor(), loopback_config()).value();
  auto before = early->export_keying_material("EXTRACTOR-x", std::nullopt, 32);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, ErrorCode::not_connected);

  connect();
  // Each side derives the bytes on its own from the shared DTLS session, the label and the
  // context; nothing is sent for it.
  auto a = pair_->a->export_keying_material("talvenor vpn datagram v1", std::nullopt, 64);
  auto b = pair_->b->export_keying_material("talvenor vpn datagram v1", std::nullopt, 64);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(*a, *b);
  // First only the label changes, then only the context, so each difference from a has a single
  // cause.
  auto other = pair_->a->export_keying_material("another label", std::nullopt, 64);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *a);
  std::vector<std::uint8_t> context{1, 2, 3};
  auto with_context = pair_->a->export_keying_material("talvenor vpn datagram v1", context, 64);
  auto with_context_b = pair_->b->export_keying_material("talvenor vpn datagram v1", context, 64);
  ASSERT_TRUE(with_context && with_context_b);
  EXPECT_NE(*with_context, *a);
  EXPECT_EQ(*with_context, *with_context_b);
}

TEST_F(Loopback, CustomEndpointEchoesDatagramsAndCountsDrops) {
  connect();
  // The first byte decides which protocol a datagram on the shared transport belongs to. 0x17 is
  // 23, inside the DTLS range of 20 to 63; 0x56, used below, is 86 and outside the DTLS, RTP and
  // STUN ranges.
  auto reserved = pair_->a->create_endpoint(0x17);  // DTLS
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().code, ErrorCode::unavailable);
  EXPECT_FALSE(pair_->a->create_endpoint(0x80));  // RTP
  EXPECT_FALSE(pair_->a->create_endpoint(0x01));  // STUN

  auto ea = pair_->a->create_endpoint(0x56);
  auto eb = pair_->b->create_endpoint(0x56, 4);
  ASSERT_TRUE(ea && eb);
  EXPECT_FALSE(pair_->a->create_endpoint(0x56)) << "one endpoint per first byte";

  // A datagram has to start with its endpoint's own byte, or the far side could not route it to
  // the matching endpoint. This one is refused before sending.
  std::vector<std::uint8_t> wrong{0x57, 1};
  EXPECT_EQ((*ea)->send(wrong).error().code, ErrorCode::invalid_argument);

  // b echoes everything it gets, from a coroutine on the runtime.
  boost::asio::co_spawn(
      rt_.executor(),
      [eb = *eb]() -> boost::asio::awaitable<void> {
        // Runs until receive() returns an error, which happens when the endpoint is closed.
        for (;;) {
          auto d = co_await eb->receive();
          if (!d) co_return;
          (*d)[1] ^= 0xff;
          (void)eb->send(*d);
        }
      },
      boost::asio::detached);
  std::vector<std::uint8_t> probe{0x56, 0x00, 0xaa, 0xbb};
  std::optional<std::vector<std::uint8_t>> echoed;
  // Datagrams are unreliable in principle: resend until one comes back.
  ASSERT_TRUE(eventually([&] {
    (void)(*ea)->send(probe);
    std::this_thread::sleep_for(20ms);
    echoed = (*ea)->try_receive();
    return echoed.has_value();
  }));
  // The echo flips the second byte, 0x00 to 0xff, which shows that it went through b's coroutine.
  // The first byte has to stay 0x56 for the way back.
  EXPECT_EQ(*echoed, (std::vector<std::uint8_t>{0x56, 0xff, 0xaa, 0xbb}));

  // Closing b's endpoint ends its receive loop; a's datagrams are then unclaimed.
  (*eb)->close();
  EXPECT_TRUE((*eb)->is_closed());
  EXPECT_EQ((*eb)->send(probe).error().code, ErrorCode::closed);

  // A fresh endpoint with room for 2 that nobody reads drops the rest.
  auto full = pair_->b->create_endpoint(0x56, 2);
  // Also shows that close() gave the first byte free again, as a second endpoint on 0x56 was
  // refused earlier.
  ASSERT_TRUE(full);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE((*ea)->send(probe));
  // A drop means that the queue was full at that moment, and nobody has read from it since, so
  // exactly 2 datagrams must be left to count.
  ASSERT_TRUE(eventually([&] { return (*full)->dropped() >= 1; }));
  int queued = 0;
  while ((*full)->try_receive()) ++queued;
  EXPECT_EQ(queued, 2);
}

TEST_F(Loopback, HandledEndpointGetsEachDatagramOnTheTransportThreadUntilClosed) {
  connect();
  auto ea = pair_->a->create_endpoint(0x56);
  auto eb = pair_->b->create_endpoint(0x56);
  ASSERT_TRUE(ea && eb);
  // Queued before the handler: stays for receive().
  std::vector<std::uint8_t> early{0x56, 0x01};
  ASSERT_TRUE(eventually([&] {
    (void)(*ea)->send(early);
    std::this_thread::sleep_for(20ms);
    return (*eb)->try_receive().has_value();
  }));
  // mu guards got and threads, which the handler fills on another thread while the test reads
  // them.
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> got;
  std::set<std::thread::id> threads;
  (*eb)->set_handler([&](std::span<const std::uint8_t> d) {
    std::lock_guard lock(mu);
    // The span does not own its bytes, so they are copied for the comparison after the handler has
    // returned.
    got.emplace_back(d.begin(), d.end());
    threads.insert(std::this_thread::get_id());
  });
  std::vector<std::uint8_t> probe{0x56, 0x02, 0xaa};
  ASSERT_TRUE(eventually([&] {
    (void)(*ea)->send(probe);
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got.front(), probe);
    // However many datagrams have come so far, they were all handled on one thread, and the next
    // check shows it is not the test's.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  }
  // early was resent until one copy came through, so further copies may still sit in the queue
  // from before the handler was set.
  while ((*eb)->try_receive()) {
  }
  EXPECT_FALSE((*eb)->try_receive()) << "handled datagrams do not also queue";

  // A receive waiting on a handled endpoint ends at close; the handler is dropped.
  std::promise<bool> ended;
  boost::asio::co_spawn(
      rt_.executor(),
      [eb = *eb, &ended]() -> boost::asio::awaitable<void> {
        auto d = co_await eb->receive();
        ended.set_value(!d.has_value());
      },
      boost::asio::detached);
  // Gives the coroutine time to reach receive(), so that close() ends a receive that is already
  // waiting.
  std::this_thread::sleep_for(50ms);
  (*eb)->close();
  auto done = ended.get_future();
  // ended is a local that the coroutine refers to, so the test waits for its result before going
  // on.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  std::size_t before = 0;
  {
    std::lock_guard lock(mu);
    before = got.size();
  }
  for (int i = 0; i < 5; ++i) (void)(*ea)->send(probe);
  // Time for a datagram to arrive if the closed endpoint still passed it on; without it the count
  // could match just because it was read too early.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(got.size(), before);
}

TEST_F(Loopback, FingerprintMismatchFailsTheConnection) {
  pair_ = make_pair(rt_);
  ASSERT_TRUE(pair_->a->create_data_channel("control"));
  auto error = negotiate(*pair_, [](std::string& sdp) {
    auto at = sdp.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    // 22 is the length of "a=fingerprint:sha-256 ", so at now points to the first hex digit.
    at += 22;
    // Puts another hex digit in its place, 'A' to 'B' or '3' to 'A'. The SDP stays well formed, so
    // signaling succeeds and the mismatch comes out in the DTLS handshake.
    sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
  });
  ASSERT_FALSE(error) << *error;
  // The latch must be set to false: a timeout would give no value and fail this check too.
  EXPECT_EQ(pair_->a_connected.wait(), false);
  EXPECT_EQ(pair_->a->connection_state(), PeerConnectionState::failed);
  // The other side gets a fatal alert and fails too.
  EXPECT_TRUE(eventually([&] { return pair_->b->connection_state() == PeerConnectionState::failed; }));
  EXPECT_FALSE(pair_->a->export_keying_material("x", std::nullopt, 16));
}

TEST_F(Loopback, CloseOnEitherSideIsSeenByTheOther) {
  connect();
  // Latches the handlers set are shared with them: those may run until TearDown.
  auto b_closed_ptr = std::make_shared<Latch<bool>>();
  auto& b_closed = *b_closed_ptr;
  b_channel_->on_close([b_closed_ptr] { b_closed_ptr->set(true); });
  // Closing one channel resets its stream; the peer's channel closes too.
  a_channel_->close();
  // Closing takes an exchange with the peer, so right after the call the channel may still be on
  // its way to closed.
  EXPECT_NE(a_channel_->state(), DataChannelState::open);
  ASSERT_TRUE(b_closed.wait());
  EXPECT_TRUE(eventually([&] { return a_channel_->state() == DataChannelState::closed; }));
  EXPECT_EQ(b_channel_->state(), DataChannelState::closed);
  EXPECT_EQ(a_channel_->send("late").error().code, ErrorCode::invalid_state);

  // Closing the connection closes the peer's channels and connection.
  auto extra = pair_->a->create_data_channel("extra").value();
  auto remote_ptr = std::make_shared<Latch<std::shared_ptr<DataChannel>>>();
  auto& remote = *remote_ptr;
  pair_->a->on_data_channel([remote_ptr](std::shared_ptr<DataChannel> c) { remote_ptr->set(c); });
  auto from_b = pair_->b->create_data_channel("from-b").value();
  auto at_a = remote.wait();
  ASSERT_TRUE(at_a);
  auto a_side_closed_ptr = std::make_shared<Latch<bool>>();
  auto& a_side_closed = *a_side_closed_ptr;
  (*at_a)->on_close([a_side_closed_ptr] { a_side_closed_ptr->set(true); });
  // The channel must be open on b's side first, so that closing the connection ends a working
  // channel and not one still being set up.
  ASSERT_TRUE(eventually([&] { return from_b->state() == DataChannelState::open; }));
  pair_->b->close();
  // b is closed as soon as its own close() returns. a learns of it over the network, so its states
  // are waited for.
  EXPECT_EQ(pair_->b->connection_state(), PeerConnectionState::closed);
  ASSERT_TRUE(a_side_closed.wait());
  EXPECT_TRUE(eventually([&] { return pair_->a->connection_state() == PeerConnectionState::closed; }));
  EXPECT_TRUE(eventually([&] { return extra->state() == DataChannelState::closed; }));
}

TEST_F(Loopback, DestroyingAConnectionWaitsForItsRunningHandlerAndDropsTheRest) {
  connect();
  auto a_closed_ptr = std::make_shared<Latch<bool>>();
  auto& a_closed = *a_closed_ptr;
  a_channel_->on_close([a_closed_ptr] { a_closed_ptr->set(true); });
  std::atomic<bool> destroyed{false};
  std::atomic<int> delivered{0};
  std::atomic<bool> outlived{false};
  Latch<bool> entered;
  Latch<bool> go;
  b_channel_->on_message([&](DataChannelMessage) {
    // Counts each delivery, but only the first one goes on to block; a second would raise the
    // count checked at the end.
    if (delivered++ > 0) return;
    entered.set(true);
    // Holds the handler until the destroyer thread is about to drop b, so that "second" is sent
    // while the first delivery is still running.
    go.wait();
    // The peer sees b's teardown, so its destructor is under way; it must
    // not have returned while this handler still runs.
    if (a_closed.wait() && !destroyed) outlived = true;
  });
  ASSERT_TRUE(a_channel_->send("first"));
  ASSERT_TRUE(entered.wait());
  ASSERT_TRUE(a_channel_->send("second"));
  // The reset needs its own thread, as it blocks until the handler has returned.
  std::thread destroyer([&] {
    // Must come before the reset: the destructor waits for the handler, and the handler waits for
    // go, so the other order would deadlock.
    go.set(true);
    pair_->b.reset();
    destroyed = true;
  });
  destroyer.join();
  EXPECT_TRUE(outlived);
  EXPECT_EQ(delivered, 1) << "no handler runs after the destructor";
}

TEST_F(Loopback, ReleasingTheConnectionFromItsOwnHandlerDoesNotWaitForItself) {
  connect();
  // b is moved out of the pair, so that the reset in the handler is not held back by a reference
  // left in pair_.
  auto holder = std::make_shared<std::shared_ptr<PeerConnection>>(std::move(pair_->b));
  Latch<bool> released;
  b_channel_->on_message([holder, &released](DataChannelMessage) {
    holder->reset();
    released.set(true);
  });
  ASSERT_TRUE(a_channel_->send("last"));
  // A destructor that waited for the handler it was called from would never return, and this wait
  // would time out.
  EXPECT_TRUE(released.wait());
  EXPECT_TRUE(eventually([&] { return pair_->a->connection_state() == PeerConnectionState::closed; }));
}

TEST_F(Loopback, RenegotiationAddsAMediaLineToTheRunningSession) {
  connect();
  TransceiverInit video;
  video.direction = Direction::sendonly;
  video.codecs = {{102, "H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                   {"nack", "nack pli", "ccm fir"}},
                  {126, "H265", 90000, 0, "", {"nack", "nack pli"}}};
  video.header_extensions = std::vector<HeaderExtension>{{1, "urn:3gpp:video-orientation"}};
  video.stream_id = "talvenor";
  video.track_id = "video";
  Latch<bool> needed;
  pair_->a->on_negotiation_needed([&] { needed.set(true); });
  auto transceiver = pair_->a->add_transceiver(MediaKind::video, video);
  ASSERT_TRUE(transceiver);
  EXPECT_TRUE(needed.wait());

  // b accepts H.264 only.
  // (b has no video table; a recvonly transceiver with one codec stands in.)
  TransceiverInit receive;
  receive.direction = Direction::recvonly;
  // b numbers H.264 as 96 and the extension as 3, where a uses 102 and 1, so codecs and extensions
  // have to be matched by what they are and not by number.
  receive.codecs = {{96, "H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {"nack", "nack pli"}}};
  receive.header_extensions = std::vector<HeaderExtension>{{3, "urn:3gpp:video-orientation"}};
  // Added before the second negotiation, so that b has a transceiver ready for the offered video
  // line.
  ASSERT_TRUE(pair_->b->add_transceiver(MediaKind::video, receive));

  auto error = negotiate(*pair_);
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(pair_->a->signaling_state(), SignalingState::stable);
  auto local = pair_->a->local_description()->sdp;
  // The data channels keep mid 0 from the first round and video becomes 1, both in one bundle and
  // so on the transport that is already running.
  EXPECT_NE(local.find("a=group:BUNDLE 0 1"), std::string::npos) << local;
  EXPECT_NE(local.find("m=video 9 UDP/TLS/RTP/SAVPF 102 126"), std::string::npos);

  auto negotiated = (*transceiver)->negotiated_codecs();
  ASSERT_EQ(negotiated.size(), 1u);
  // The offer's number stands; b's own 96 is not used.
  EXPECT_EQ(negotiated[0].payload_type, 102);
  // What remains is the feedback both sides listed: a also offered "ccm fir", which b did not.
  EXPECT_EQ(negotiated[0].rtcp_feedback, (std::vector<std::string>{"nack", "nack pli"}));
  EXPECT_EQ((*transceiver)->current_direction(), Direction::sendonly);
  EXPECT_EQ((*transceiver)->mid(), "1");
  auto at_b = pair_->b->transceivers();
  // b's own transceiver took the offered line; no second one was made for it.
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0]->current_direction(), Direction::recvonly);
  EXPECT_EQ(at_b[0]->remote_ssrcs(), std::vector<std::uint32_t>{(*transceiver)->local_ssrc()});

  // The running transports were kept: no new handshake, channels still work.
  ASSERT_TRUE(a_channel_->send("still here"));
  ASSERT_TRUE(b_inbox_.wait_for_count(1));
  EXPECT_EQ(pair_->a->connection_state(), PeerConnectionState::connected);
}

TEST_F(Loopback, SignalingCallsOutOfTurnAreRefusedWithoutChangingState) {
  pair_ = make_pair(rt_);
  ASSERT_TRUE(pair_->a->create_data_channel("control"));
  // There is no remote offer yet to answer, and for the candidate below no remote description to
  // belong to.
  EXPECT_EQ(pair_->a->create_answer().error().code, ErrorCode::invalid_state);
  IceCandidateInit c{"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "0", 0, std::nullopt};
  EXPECT_EQ(pair_->a->add_ice_candidate(c).error().code, ErrorCode::invalid_state);
  auto offer = pair_->a->create_offer().value();
  SessionDescription edited = offer;
  // Well-formed but not the text create_offer() returned: a local description has to be set
  // unchanged.
  edited.sdp += "a=x-extra\r\n";
  EXPECT_EQ(pair_->a->set_local_description(edited).error().code, ErrorCode::invalid_sdp);
  EXPECT_EQ(pair_->a->signaling_state(), SignalingState::stable);
  ASSERT_TRUE(pair_->a->set_local_description(offer));
  // a now has its own offer pending, so a remote offer is out of turn.
  EXPECT_EQ(pair_->a->set_remote_description(offer).error().code, ErrorCode::invalid_state);
  EXPECT_EQ(pair_->b->set_remote_description({SdpType::offer, "v=0\r\nm=broken\r\n"}).error().code,
            ErrorCode::invalid_sdp);
  EXPECT_EQ(pair_->b->signaling_state(), SignalingState::stable);
  // Needed before the candidate checks, which compare with the mids and the ICE username of this
  // offer.
  ASSERT_TRUE(pair_->b->set_remote_description(offer));
  // Candidates naming an unknown m-line or another ICE generation are refused.
  IceCandidateInit unknown_mid = c;
  // The index still says 0, a line that exists, yet the unknown mid is enough for a refusal.
  unknown_mid.sdp_mid = "9";
  EXPECT_EQ(pair_->b->add_ice_candidate(unknown_mid).error().code, ErrorCode::invalid_candidate);
  IceCandidateInit stale = c;
  stale.username_fragment = "nope";
  EXPECT_EQ(pair_->b->add_ice_candidate(stale).error().code, ErrorCode::invalid_candidate);
  IceCandidateInit garbage = c;
  garbage.candidate = "candidate:garbage";
  EXPECT_EQ(pair_->b->add_ice_candidate(garbage).error().code, ErrorCode::invalid_candidate);
  // The unchanged candidate is accepted, so each refusal above came from the one field that was
  // altered.
  EXPECT_TRUE(pair_->b->add_ice_candidate(c));
}

}  // namespace
}  // namespace talvenor::webrtc
