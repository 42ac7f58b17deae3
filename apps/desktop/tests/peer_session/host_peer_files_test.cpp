// The file manager behind the host peer session: requests on "control" go
// through the session's router, bytes on "file"; whole gibibyte transfers
// and transfers cut off by the viewer's connection dying, resumed by its
// next session.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>

#include "../file_manager/fixture.h"
#include "../host_session/fixture.h"
#include "file_manager/data_channel.h"
#include "peer_session/descriptors.h"
#include "peer_session/file_channel.h"
#include "viewer_peer.h"

namespace talvenor::peer_session {
namespace {

namespace fs = std::filesystem;
namespace fm = file_manager;
using testing::Json;
using testing::ViewerPeer;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::size_t kBlock = 4u << 20;
constexpr std::size_t kUploadFrame = 32u << 10;  // divides kBlock

// The bytes at every offset are fixed by the offset, so a lost, repeated or
// misplaced byte changes the hash. `block_start` is a multiple of 8.
void pattern(std::uint64_t block_start, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); i += 8) {
    std::uint64_t z = (block_start + i) / 8 + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, out.size() - i));
  }
}

struct Sha256 {
  Sha256() { crypto_hash_sha256_init(&state); }
  void add(std::span<const std::uint8_t> bytes) {
    crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
  }
  std::string done() {
    unsigned char out[32];
    crypto_hash_sha256_final(&state, out);
    return std::string(reinterpret_cast<char*>(out), 32);
  }
  crypto_hash_sha256_state state;
};

// Writes `size` bytes of the pattern; its hash.
std::string write_pattern(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  std::vector<std::uint8_t> block(kBlock);
  Sha256 hash;
  for (std::uint64_t at = 0; at < size; at += kBlock) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at));
    pattern(at, std::span(block.data(), n));
    hash.add(std::span(block.data(), n));
    EXPECT_EQ(::pwrite(fd, block.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  }
  ::close(fd);
  return hash.done();
}

std::string hash_pattern(std::uint64_t size) {
  std::vector<std::uint8_t> block(kBlock);
  Sha256 hash;
  for (std::uint64_t at = 0; at < size; at += kBlock) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at));
    pattern(at, std::span(block.data(), n));
    hash.add(std::span(block.data(), n));
  }
  return hash.done();
}

std::string hash_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  std::vector<std::uint8_t> block(kBlock);
  Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n <= 0) break;
    hash.add(std::span(block.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hash.done();
}

auto reply_of(std::string type, std::uint32_t id) {
  return [type, id](const Json& j) { return j.value("type", "") == type && j.value("transferId", 0u) == id; };
}

// A download as a viewer takes it: frames in order from the first frame's
// offset, hashed as they come, acknowledged every 4 MiB.
class DownloadReceiver {
 public:
  DownloadReceiver(ViewerPeer& viewer, std::uint32_t id, std::uint64_t size)
      : viewer_(viewer), id_(id), size_(size) {
    viewer.on_frame([this](const webrtc::DataChannelMessage& m) { take(m); });
  }
  ~DownloadReceiver() { viewer_.on_frame(nullptr); }

  std::uint64_t received() const { return received_.load(); }
  std::optional<std::uint64_t> first_offset() {
    std::lock_guard lock(mu_);
    return first_;
  }
  bool in_order() const { return in_order_.load(); }
  Sha256& hash() { return hash_; }
  // Continues where an earlier receiver of the same file stopped.
  void continue_from(std::uint64_t offset, const Sha256& earlier) {
    std::lock_guard lock(mu_);
    expected_ = offset;
    received_ = offset;
    hash_ = earlier;
  }

 private:
  void take(const webrtc::DataChannelMessage& m) {
    auto f = fm::frame::decode(m.data);
    std::lock_guard lock(mu_);
    if (!f || f->transfer_id != id_) return;
    if (!first_) first_ = f->offset;
    if (f->offset != expected_) in_order_ = false;
    hash_.add(f->payload);
    expected_ = f->offset + f->payload.size();
    received_ = expected_;
    if (expected_ - last_ack_ >= (4u << 20) || expected_ == size_) {
      last_ack_ = expected_;
      const Json ack{{"type", "fmDownloadAck"}, {"transferId", id_}, {"offset", expected_}};
      (void)viewer_.control->send(ack.dump());
    }
  }

  ViewerPeer& viewer_;
  std::uint32_t id_;
  std::uint64_t size_;
  std::mutex mu_;
  std::optional<std::uint64_t> first_;
  std::uint64_t expected_ = 0;
  std::uint64_t last_ack_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> in_order_{true};
  Sha256 hash_;
};

// Sends [from, size) of the pattern as upload frames, until `stop` says so;
// the bytes sent.
std::uint64_t send_upload(ViewerPeer& viewer, std::uint32_t id, std::uint64_t from, std::uint64_t size,
                          const std::function<bool(std::uint64_t)>& stop = nullptr) {
  auto link = fm::DataChannelLink::create(viewer.file);
  std::vector<std::uint8_t> block(kBlock);
  std::uint64_t block_at = ~0ull;
  std::uint64_t pos = from;
  while (pos < size) {
    if (stop && stop(pos)) break;
    const std::uint64_t start = pos / kBlock * kBlock;
    if (start != block_at) {
      pattern(start, block);
      block_at = start;
    }
    const std::size_t in_block = static_cast<std::size_t>(pos - start);
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>({kUploadFrame - pos % kUploadFrame, size - pos, kBlock - in_block}));
    auto frame = fm::frame::encode(id, pos, std::span(block.data() + in_block, n));
    if (!link->send_bytes(frame)) break;
    pos += n;
  }
  return pos - from;
}

class HostPeerFiles : public fm::testing::FmFixture {
 protected:
  void SetUp() override {
    FmFixture::SetUp();
    ASSERT_GE(sodium_init(), 0);
  }

  HostSetup setup(const std::string& key) {
    HostSetup s;
    s.key = key;
    s.peer_device_id = key;
    s.server = state_.state;
    FileManagerAccess access;
    access.service = fm_;
    access.device_allowed = [this](const std::string&) { return device_allowed_.load(); };
    access.audit = [this](const std::string& key, fm::FmOp op, const std::string& path, bool denied) {
      std::lock_guard lock(audit_mu_);
      audits_.push_back(key + " " + std::to_string(static_cast<int>(op)) + " " + path + (denied ? " denied" : ""));
    };
    s.files = file_manager_handlers(std::move(access));
    return s;
  }

  std::unique_ptr<ViewerPeer> connect(const std::string& key = "viewer-files") {
    return std::make_unique<ViewerPeer>(host_rt_, viewer_rt_, setup(key));
  }

  // Resumes upload `id` of `size` in `viewer`'s session once the session
  // before it has parked it.
  std::optional<Json> resume_upload(ViewerPeer& viewer, std::uint32_t id, std::uint64_t size) {
    std::optional<Json> answer;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      viewer.forget();
      viewer.send({{"type", "fmUploadResume"}, {"size", size}, {"transferId", id}});
      answer = viewer.wait_for([id](const Json& j) { return j.value("transferId", 0u) == id; });
      if (!answer || answer->value("error", "") != "resume_not_ready") break;
      std::this_thread::sleep_for(100ms);
    }
    return answer;
  }

  host_session::testing::StateFixture state_;
  rt::Runtime host_rt_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  webrtc::testing::Runtime viewer_rt_{2};
  std::atomic<bool> device_allowed_{true};
  std::mutex audit_mu_;
  std::vector<std::string> audits_;
};

TEST_F(HostPeerFiles, RequestsTravelThroughTheSessionRouterAndHonourTheDeviceSwitch) {
  fm::testing::write_file(home_ / "docs/a.txt", "alpha");
  auto viewer = connect();
  viewer->send({{"type", "fmList"}, {"path", (home_ / "docs").string()}});
  auto listing = viewer->wait_type("fmList");
  ASSERT_TRUE(listing);
  ASSERT_EQ((*listing)["entries"].size(), 1u) << listing->dump();
  EXPECT_EQ((*listing)["entries"][0]["name"], "a.txt");

  // A link out of the roots is refused like the path it points to.
  fs::create_symlink(outside_, home_ / "docs/out");
  viewer->send({{"type", "fmDownloadStart"}, {"path", (home_ / "docs/out").string()}, {"transferId", 5}});
  auto refused = viewer->wait_for(reply_of("fmError", 5));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "access_denied");

  device_allowed_ = false;
  viewer->send({{"type", "fmDownloadStart"}, {"path", (home_ / "docs/a.txt").string()}, {"transferId", 6}});
  auto disabled = viewer->wait_for(reply_of("fmError", 6));
  ASSERT_TRUE(disabled);
  EXPECT_EQ(*disabled,
            Json::parse(R"({"type":"fmError","command":"fmDownloadStart","error":"file_manager_disabled","transferId":6})"));
  std::lock_guard lock(audit_mu_);
  ASSERT_FALSE(audits_.empty());
  EXPECT_TRUE(audits_.back().starts_with("viewer-files 1 ")) << audits_.back();
  EXPECT_TRUE(audits_.back().ends_with(" denied")) << "the refused download is audited";
}

TEST_F(HostPeerFiles, GibibyteDownloadArrivesIntact) {
  const fs::path source = home_ / "big.bin";
  const auto expected = write_pattern(source, kGiB);
  auto viewer = connect();
  DownloadReceiver receiver(*viewer, 11, kGiB);
  viewer->send({{"type", "fmDownloadStart"}, {"path", source.string()}, {"transferId", 11}});
  auto meta = viewer->wait_for(reply_of("fmDownloadMeta", 11));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["size"], kGiB);
  EXPECT_EQ((*meta)["name"], "big.bin");
  ASSERT_TRUE(viewer->wait_for(reply_of("fmDownloadDone", 11), 600s));
  // The done reply travels on "control", the last frames on "file".
  ASSERT_TRUE(webrtc::testing::eventually([&] { return receiver.received() == kGiB; }, 60s));
  EXPECT_TRUE(receiver.in_order());
  EXPECT_EQ(receiver.first_offset(), 0u);
  EXPECT_EQ(receiver.hash().done(), expected);
}

TEST_F(HostPeerFiles, GibibyteUploadArrivesIntact) {
  fs::create_directories(home_ / "in");
  fm::testing::write_file(home_ / "in/up.bin", "taken");
  auto viewer = connect();
  viewer->send({{"type", "fmUploadStart"}, {"path", (home_ / "in").string()}, {"name", "up.bin"}, {"size", kGiB},
                {"transferId", 21}});
  auto ready = viewer->wait_for(reply_of("fmUploadReady", 21));
  ASSERT_TRUE(ready);
  ASSERT_EQ((*ready)["offset"], 0);
  const std::string name = (*ready)["name"];
  EXPECT_NE(name, "up.bin") << "a free name, the existing file stays";
  EXPECT_EQ(send_upload(*viewer, 21, 0, kGiB), kGiB);
  auto done = viewer->wait_for(reply_of("fmUploadDone", 21), 600s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["name"], name);
  EXPECT_EQ(fm::testing::read_file(home_ / "in/up.bin"), "taken");
  EXPECT_EQ(fs::file_size(home_ / "in" / name), kGiB);
  EXPECT_EQ(hash_file(home_ / "in" / name), hash_pattern(kGiB));
}

// The viewer's connection dies mid-upload; the host parks the upload when
// it notices, and the viewer's next session continues from what the host
// stored: only the rest is sent again.
TEST_F(HostPeerFiles, UploadCutOffByTheViewersConnectionResumesInItsNextSession) {
  constexpr std::uint64_t kSize = 96ull << 20;
  fs::create_directories(home_ / "in");
  std::uint64_t first_sent = 0;
  {
    auto viewer = connect();
    viewer->send({{"type", "fmUploadStart"}, {"path", (home_ / "in").string()}, {"name", "r.bin"}, {"size", kSize},
                  {"transferId", 31}});
    auto ready = viewer->wait_for(reply_of("fmUploadReady", 31));
    ASSERT_TRUE(ready);
    first_sent = send_upload(*viewer, 31, 0, kSize, [](std::uint64_t pos) { return pos >= kSize / 2; });
    ASSERT_EQ(first_sent, kSize / 2);
    // Some of it must have been written before the connection goes.
    ASSERT_TRUE(webrtc::testing::eventually(
        [&] {
          std::error_code ec;
          return fs::file_size(home_ / "in/r.bin.part", ec) >= kSize / 4;
        },
        120s));
    viewer->kill();
  }
  auto viewer = connect();
  auto ready = resume_upload(*viewer, 31, kSize);
  ASSERT_TRUE(ready);
  ASSERT_EQ((*ready)["type"], "fmUploadReady") << ready->dump();
  const std::uint64_t offset = (*ready)["offset"];
  EXPECT_GE(offset, kSize / 4);
  EXPECT_LE(offset, first_sent);
  EXPECT_EQ(offset % kUploadFrame, 0u) << "whole frames only";
  EXPECT_EQ(send_upload(*viewer, 31, offset, kSize), kSize - offset);
  auto done = viewer->wait_for(reply_of("fmUploadDone", 31));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["name"], "r.bin");
  EXPECT_FALSE(fs::exists(home_ / "in/r.bin.part"));
  EXPECT_EQ(hash_file(home_ / "in/r.bin"), hash_pattern(kSize));
}

// A download cut off the same way goes on in the next session from the
// offset the viewer has, and nothing before it is sent again.
TEST_F(HostPeerFiles, DownloadCutOffByTheViewersConnectionGoesOnFromWhatArrived) {
  constexpr std::uint64_t kSize = 96ull << 20;
  const fs::path source = home_ / "d.bin";
  const auto expected = write_pattern(source, kSize);
  std::uint64_t arrived = 0;
  Sha256 so_far;
  {
    auto viewer = connect();
    DownloadReceiver receiver(*viewer, 41, kSize);
    viewer->send({{"type", "fmDownloadStart"}, {"path", source.string()}, {"transferId", 41}});
    ASSERT_TRUE(webrtc::testing::eventually([&] { return receiver.received() >= kSize / 4; }, 120s));
    viewer->on_frame(nullptr);
    viewer->kill();
    ASSERT_TRUE(receiver.in_order());
    arrived = receiver.received();
    so_far = receiver.hash();
  }
  ASSERT_LT(arrived, kSize) << "the connection went before the end";
  auto viewer = connect();
  DownloadReceiver receiver(*viewer, 42, kSize);
  receiver.continue_from(arrived, so_far);
  viewer->send({{"type", "fmDownloadStart"}, {"path", source.string()}, {"transferId", 42}, {"offset", arrived}});
  ASSERT_TRUE(viewer->wait_for(reply_of("fmDownloadDone", 42)));
  ASSERT_TRUE(webrtc::testing::eventually([&] { return receiver.received() == kSize; }, 60s));
  EXPECT_EQ(receiver.first_offset(), arrived);
  EXPECT_TRUE(receiver.in_order());
  EXPECT_EQ(receiver.hash().done(), expected);
}

// Close to the descriptor limit no session is built: an error the caller
// logs and survives, rather than the connection's stack failing half-way.
TEST_F(HostPeerFiles, NoSessionIsBuiltWithoutDescriptorHeadroom) {
  struct ::rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto room = free_descriptors();
  ASSERT_TRUE(room);
  struct ::rlimit tight = saved;
  tight.rlim_cur = saved.rlim_cur - *room + kSessionDescriptorHeadroom / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto refused = PeerSession::new_host(host_rt_.executor(), setup("viewer-tight"));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, webrtc::ErrorCode::unavailable);
  EXPECT_NE(refused.error().message.find("descriptors"), std::string::npos);
  // With room again the same viewer gets its session.
  auto viewer = connect("viewer-tight");
  viewer->send({{"type", "fmList"}, {"path", home_.string()}});
  EXPECT_TRUE(viewer->wait_type("fmList"));
}

std::size_t entries_of(const char* dir) {
  std::error_code ec;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

// A viewer's burst of listings and thumbnails runs on a few job threads of
// the session, and a thumbnail's file is open only while its job runs: the
// threads and descriptors of the host stay bounded whatever the burst.
TEST_F(HostPeerFiles, ABurstOfListingsAndThumbnailsStaysOnAFewThreads) {
  constexpr int kEach = 400;
  for (int i = 0; i < 60; ++i) fm::testing::write_file(home_ / "many" / ("f" + std::to_string(i) + ".txt"), "x");
  for (int i = 0; i < kEach; ++i) fm::testing::write_file(home_ / "pics" / ("p" + std::to_string(i) + ".txt"), "y");
  auto viewer = connect();
  viewer->send({{"type", "fmList"}, {"path", (home_ / "many").string()}});
  ASSERT_TRUE(viewer->wait_type("fmList"));
  viewer->forget();

  const std::size_t threads_before = entries_of("/proc/self/task");
  const std::size_t fds_before = entries_of("/proc/self/fd");
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak_threads{0}, peak_fds{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak_threads = std::max(peak_threads.load(), entries_of("/proc/self/task"));
      peak_fds = std::max(peak_fds.load(), entries_of("/proc/self/fd"));
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < kEach; ++i) {
    viewer->send({{"type", "fmThumb"}, {"path", (home_ / "pics" / ("p" + std::to_string(i) + ".txt")).string()}});
    viewer->send({{"type", "fmList"}, {"path", (home_ / "many").string()}});
  }
  const bool all = webrtc::testing::eventually(
      [&] {
        std::size_t lists = 0, thumbs = 0;
        for (const auto& t : viewer->texts()) {
          lists += t.value("type", "") == "fmList";
          thumbs += t.value("type", "") == "fmThumbData";
        }
        return lists == kEach && thumbs == kEach;
      },
      120s);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(all) << "every request answered";
  // Four job threads and the pending-notice watcher, beside the sampler.
  EXPECT_LE(peak_threads.load(), threads_before + 1 + 5 + 2);
  EXPECT_LE(peak_fds.load(), fds_before + 4 + 8);
}

}  // namespace
}  // namespace talvenor::peer_session
