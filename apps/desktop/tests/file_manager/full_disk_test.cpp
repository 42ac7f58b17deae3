// Uploads onto a small file system of the test's own: a tmpfs mounted in a
// private mount namespace (root; skips otherwise), so nothing of it is seen
// outside this process.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "file_manager/session.h"
#include "fixture.h"

namespace talvenor::file_manager {
namespace {

using testing::FmFixture;
using testing::read_file;
using testing::write_file;
using Json = nlohmann::json;

std::string g_skip;

// Before any thread exists.
class OwnMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip = "a mount namespace needs root";
    } else if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      g_skip = "no mount namespace of its own";
    }
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new OwnMounts);

class Texts : public Channel {
 public:
  bool send_bytes(std::span<const std::uint8_t>) override { return true; }
  bool send_text(std::string_view text) override {
    std::lock_guard lock(mu_);
    texts_.push_back(Json::parse(text));
    return true;
  }
  void close() override {}
  Json last() {
    std::lock_guard lock(mu_);
    return texts_.empty() ? Json() : texts_.back();
  }

 private:
  std::mutex mu_;
  std::vector<Json> texts_;
};

class FullDisk : public FmFixture {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    FmFixture::SetUp();
    disk_ = home_ / "small";
    fs::create_directories(disk_);
    ASSERT_EQ(::mount("tvfm", disk_.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    if (g_skip.empty()) FmFixture::TearDown();
  }
  fs::path disk_;
  bool mounted_ = false;
};

std::vector<std::uint8_t> frame_of(std::uint32_t id, std::uint64_t offset, std::size_t n) {
  const std::vector<std::uint8_t> payload(n, 0x5a);
  return frame::encode(id, offset, payload);
}

// A declared size beyond the free space is refused before anything is made;
// one that fits, and then finds the disk filled by someone else, fails
// cleanly: its part file goes and the other file stays whole.
TEST_F(FullDisk, SizeBeyondTheFreeSpaceAndADiskThatFillsUp) {
  auto control = std::make_shared<Texts>();
  SessionContext ctx;
  ctx.peer_key = "viewer-disk";
  ctx.token = next_session_token();
  ctx.control = control;
  ctx.file = control;
  FmSession session(fm_, std::move(ctx));

  session.handle(wire::FmUploadStart{disk_.string(), "big.bin", 3u << 20, 1});
  EXPECT_EQ(control->last().dump(), R"({"command":"fmUploadStart","error":"io_error","transferId":1,"type":"fmError"})");
  EXPECT_TRUE(fs::is_empty(disk_));

  session.handle(wire::FmUploadStart{disk_.string(), "fits.bin", 1536u << 10, 2});
  ASSERT_EQ(control->last()["type"], "fmUploadReady") << control->last().dump();
  write_file(disk_ / "filler", std::string(1u << 20, 'f'));
  std::uint64_t at = 0;
  while (control->last()["type"] == "fmUploadReady" && at < (1536u << 10)) {
    session.on_file_message(frame_of(2, at, 64u << 10));
    at += 64u << 10;
  }
  EXPECT_EQ(control->last().dump(),
            R"({"command":"fmUploadStart","error":"transfer_failed","transferId":2,"type":"fmError"})");
  EXPECT_FALSE(fs::exists(disk_ / "fits.bin.part"));
  EXPECT_FALSE(fs::exists(disk_ / "fits.bin"));
  EXPECT_EQ(fs::file_size(disk_ / "filler"), 1u << 20);
  EXPECT_EQ(fm_->resumable_uploads().size(), 0u);
}

}  // namespace
}  // namespace talvenor::file_manager
