// Whole transfers over a real data-channel pair in one process: the host's
// file-manager session on one peer connection, a viewer on the other.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "file_manager/data_channel.h"
#include "file_manager/session.h"
#include "fixture.h"
#include "support/peer_pair.h"

namespace talvenor::file_manager {
namespace {

using testing::FmFixture;
using Json = nlohmann::json;
namespace rtc = talvenor::webrtc;

constexpr std::uint64_t kGiB = 1ull << 30;

// Reads in 1 MiB pieces, so even a 1 GiB file never sits in memory whole. The result is the 32 raw
// digest bytes, not hex: good for comparing, not for printing. A file that cannot be opened hashes
// as empty input.
std::string sha256_file(const fs::path& p) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count, so the length is gcount() and not the buffer size. When the file size is an exact
    // multiple of 1 MiB, one more pass adds zero bytes and leaves the hash as it was.
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  unsigned char out[32];
  crypto_hash_sha256_final(&st, out);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// Pseudo-random content, so misplaced bytes change the hash.
void write_random(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  // A fixed seed gives the same content on every run. It must not be zero: the shifts and xors
  // below would then yield zeros for ever.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    // A block is 131072 words of 8 bytes, 1 MiB, and only the last write is cut. A size of 2.5 MiB
    // would be written as 1, 1 and 0.5 MiB.
    const std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// One connection: the host session on `a`, the viewer's ends of "control"
// and "file" on `b`.
struct Connection {
  Connection(rtc::testing::Runtime& rt, std::shared_ptr<FileManager> fm, std::string peer_key) {
    pair = rtc::testing::make_pair(rt);
    auto control = pair->a->create_data_channel("control").value();
    auto file = pair->a->create_data_channel("file").value();
    // Set before negotiation, so that neither channel can be announced while nobody listens. The
    // two may come in either order, so the label decides which pointer is filled.
    pair->b->on_data_channel([this](std::shared_ptr<rtc::DataChannel> c) {
      std::lock_guard lock(mu);
      (c->label() == "control" ? viewer_control : viewer_file) = c;
      // The lock guards no data here. It keeps the wake-up from falling between the waiter's look
      // at the channel states and its going to sleep, where it would be lost.
      c->on_open([this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      cv.notify_all();
    });
    SessionContext ctx;
    ctx.peer_key = std::move(peer_key);
    ctx.token = next_session_token();
    ctx.control = DataChannelLink::create(control);
    ctx.file = DataChannelLink::create(file);
    host = std::make_shared<FmSession>(std::move(fm), std::move(ctx));
    // The session holds links made from these very channels. A shared pointer inside their
    // handlers could keep the session alive through its own channels, so the handlers hold a weak
    // one and do nothing once it has expired.
    std::weak_ptr<FmSession> weak = host;
    control->on_message([weak](rtc::DataChannelMessage m) {
      auto s = weak.lock();
      auto parsed = wire::read_client_message(m.text());
      if (s && parsed) s->handle(*parsed);
    });
    file->on_message([weak](rtc::DataChannelMessage m) {
      if (auto s = weak.lock()) s->on_file_message(m.data);
    });
    auto error = rtc::testing::negotiate(*pair);
    EXPECT_FALSE(error) << *error;
    std::unique_lock lock(mu);
    // Both pointers are tested before their states are read, because the wait can wake when only
    // one channel, or neither, has been announced.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return viewer_control && viewer_file && viewer_control->state() == rtc::DataChannelState::open &&
             viewer_file->state() == rtc::DataChannelState::open;
    }));
    control_link = DataChannelLink::create(viewer_control);
    file_link = DataChannelLink::create(viewer_file);
    viewer_control->on_message([this](rtc::DataChannelMessage m) {
      std::lock_guard lock(mu);
      texts.push_back(Json::parse(m.text()));
      cv.notify_all();
    });
  }
  ~Connection() { close(); }

  // May be called more than once: resetting `pair` marks the connection as closed, so the
  // destructor does nothing after an explicit call. The wait for the host to go idle comes before
  // the tests look at the files on disk.
  void close() {
    if (!pair) return;
    pair->b->close();
    pair->a->close();
    host->end();
    EXPECT_TRUE(host->wait_idle(std::chrono::seconds(120)));
    pair.reset();
  }

  // Searches all texts from the oldest on and removes none, so a reply that came before the call
  // is found too, and asking twice gives the same first match. On a timeout the test is marked
  // failed and a null Json comes back.
  Json wait_for(const std::function<bool(const Json&)>& pred, std::chrono::seconds limit = std::chrono::seconds(300)) {
    std::unique_lock lock(mu);
    Json found;
    bool ok = cv.wait_for(lock, limit, [&] {
      for (auto& t : texts) {
        if (pred(t)) {
          found = t;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no such reply";
    return found;
  }
  void send(const Json& j) { ASSERT_TRUE(control_link->send_text(j.dump())); }

  std::unique_ptr<rtc::testing::Pair> pair;
  std::shared_ptr<FmSession> host;
  // Guards the two viewer channel pointers while they are being filled, and `texts` for the whole
  // life of the connection.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<rtc::DataChannel> viewer_control, viewer_file;
  std::shared_ptr<DataChannelLink> control_link, file_link;
  std::vector<Json> texts;
};

// A message without a transferId counts as id 0, so the tests use ids other than zero.
auto reply_of(std::string type, std::uint32_t id) {
  return [type, id](const Json& j) { return j["type"] == type && j.value("transferId", 0u) == id; };
}

// Sends [from, size) of `source` as upload frames; stops early when `stop`
// says so. Returns the bytes sent.
std::uint64_t send_upload(Connection& c, const fs::path& source, std::uint32_t id, std::uint64_t from,
                          std::uint64_t size, const std::function<bool(std::uint64_t)>& stop = nullptr) {
  std::ifstream in(source, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::vector<char> buf(frame::kMaxHostPayload);
  std::uint64_t pos = from;
  while (pos < size) {
    // Asked before each frame with the offset of the next unsent byte, so a stop comes at a frame
    // boundary and may overshoot the wanted point by less than one frame.
    if (stop && stop(pos)) break;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - pos));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    // The frame carries the absolute offset in the file, not one counted from `from`, so a resumed
    // upload goes on with the numbering of the first.
    auto f = frame::encode(id, pos, std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
    if (!c.file_link->send_bytes(f)) break;
    pos += n;
  }
  return pos - from;
}

class ChannelTransferTest : public FmFixture {
 protected:
  void SetUp() override {
    FmFixture::SetUp();
    // sodium_init() gives 1 when the library is already set up, as it is from the second test in a
    // process on, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
  }
  rtc::testing::Runtime rt_{3};
};

TEST_F(ChannelTransferTest, GibibyteDownloadArrivesIntact) {
  const fs::path source = home_ / "big.bin";
  write_random(source, kGiB);
  Connection c(rt_, fm_, "viewer");
  const fs::path dest = base_ / "received.bin";
  std::ofstream out(dest, std::ios::binary);
  std::atomic<std::uint64_t> received{0};
  std::uint64_t last_ack = 0;
  std::atomic<bool> in_order{true};
  c.viewer_file->on_message([&](rtc::DataChannelMessage m) {
    auto f = frame::decode(m.data);
    // Each frame has to start exactly where the last one ended. A gap, a repeat or a swap clears
    // the flag, which stays cleared.
    if (!f || f->offset != received) in_order = false;
    if (!f) return;
    out.write(reinterpret_cast<const char*>(f->payload.data()), static_cast<std::streamsize>(f->payload.size()));
    received += f->payload.size();
    // Acknowledges whenever 4 MiB or more have arrived since the last ack, and once more at the
    // very end, where the remainder may be smaller than that.
    if (received - last_ack >= (4u << 20) || received == kGiB) {
      last_ack = received;
      (void)c.control_link->send_text(Json{{"type", "fmDownloadAck"}, {"transferId", 11}, {"offset", received.load()}}.dump());
    }
  });
  c.send({{"type", "fmDownloadStart"}, {"path", source.string()}, {"transferId", 11}});
  auto meta = c.wait_for(reply_of("fmDownloadMeta", 11));
  EXPECT_EQ(meta["size"], kGiB);
  c.wait_for(reply_of("fmDownloadDone", 11));
  // The last frame may still be on its way behind the reply.
  for (int i = 0; i < 6000 && received < kGiB; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The handler writes to `out`, so the connection is closed before the stream. Closing the stream
  // then flushes it, which the hash of the file on disk depends on.
  c.close();
  out.close();
  EXPECT_TRUE(in_order);
  ASSERT_EQ(received.load(), kGiB);
  EXPECT_EQ(sha256_file(dest), sha256_file(source));
}

TEST_F(ChannelTransferTest, GibibyteUploadArrivesIntact) {
  const fs::path source = base_ / "to-send.bin";
  write_random(source, kGiB);
  fs::create_directories(home_ / "in");
  Connection c(rt_, fm_, "viewer");
  c.send({{"type", "fmUploadStart"}, {"path", (home_ / "in").string()}, {"name", "up.bin"}, {"size", kGiB},
          {"transferId", 21}});
  auto ready = c.wait_for(reply_of("fmUploadReady", 21));
  ASSERT_EQ(ready["offset"], 0);
  EXPECT_EQ(send_upload(c, source, 21, 0, kGiB), kGiB);
  auto done = c.wait_for(reply_of("fmUploadDone", 21));
  EXPECT_EQ(done["name"], "up.bin");
  c.close();
  EXPECT_EQ(sha256_file(home_ / "in/up.bin"), sha256_file(source));
  EXPECT_FALSE(fs::exists(home_ / "in/up.bin.part"));
}

// The viewer's connection dies mid-upload; its next session continues from
// what the host had stored, and only the rest is sent again.
TEST_F(ChannelTransferTest, InterruptedUploadResumesInANewSession) {
  constexpr std::uint64_t kSize = 64ull << 20;
  const fs::path source = base_ / "resume.bin";
  write_random(source, kSize);
  fs::create_directories(home_ / "in");
  std::uint64_t first_sent = 0;
  {
    Connection c(rt_, fm_, "viewer-device");
    c.send({{"type", "fmUploadStart"}, {"path", (home_ / "in").string()}, {"name", "r.bin"}, {"size", kSize},
            {"transferId", 31}});
    ASSERT_EQ(c.wait_for(reply_of("fmUploadReady", 31))["offset"], 0);
    // Stops at the first frame boundary at or past 32 MiB, half of the 64 MiB.
    first_sent = send_upload(c, source, 31, 0, kSize, [](std::uint64_t pos) { return pos >= kSize / 2; });
    ASSERT_GE(first_sent, kSize / 2);
    c.pair->b->close();  // the viewer's side goes away at once
    c.close();
  }
  // The same peer key as before: it is what the two sessions have in common besides the transfer
  // id.
  Connection c(rt_, fm_, "viewer-device");
  Json ready;
  for (int attempt = 0; attempt < 100; ++attempt) {
    {
      // wait_for() never drops a text, so without this a "resume_not_ready" from an earlier
      // attempt would be found again each time and the loop could not see the new answer.
      std::lock_guard lock(c.mu);
      c.texts.clear();
    }
    c.send({{"type", "fmUploadResume"}, {"size", kSize}, {"transferId", 31}});
    ready = c.wait_for([](const Json& j) { return j.value("transferId", 0u) == 31; });
    // Only this error is worth another try. Any other reply ends the loop, and the assertion below
    // prints it if it is not the ready message.
    if (ready.value("error", "") != "resume_not_ready") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ready["type"], "fmUploadReady") << ready.dump();
  const std::uint64_t offset = ready["offset"];
  EXPECT_GT(offset, 0u);
  // Frames on their way when the connection closed may never have been stored, so the host may
  // have less than was sent, but it cannot have more.
  EXPECT_LE(offset, first_sent);
  EXPECT_EQ(send_upload(c, source, 31, offset, kSize), kSize - offset);
  EXPECT_EQ(c.wait_for(reply_of("fmUploadDone", 31))["name"], "r.bin");
  c.close();
  EXPECT_EQ(sha256_file(home_ / "in/r.bin"), sha256_file(source));
}

}  // namespace
}  // namespace talvenor::file_manager
