/*
 * Checks a viewer's session: the gate in front of each request, replies on the control channel,
 * file bytes on the file channel, and the limits on transfers. Tests open an FmSession with two
 * recording channels, pass it messages and upload frames, and read back what it sent. Upload steps
 * are answered before the call returns, so their replies are read at once; downloads and other
 * jobs run on their own, so tests wait for a text, a number of frames or an idle session. Sessions
 * opened by one test share a viewer key, which lets one resume what another began.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "file_manager/session.h"
#include "fixture.h"

namespace talvenor::file_manager {
namespace {

using testing::FmFixture;
using testing::read_file;
using testing::write_file;
using Json = nlohmann::json;

// Records what the session sends; bytes frames can be refused on demand.
class RecordingChannel : public Channel {
 public:
  // After close a send returns false and records nothing, but what was recorded before stays
  // readable. The mutex is needed because the session sends from its own threads while the test
  // reads.
  bool send_bytes(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    frames_.emplace_back(bytes.begin(), bytes.end());
    cv_.notify_all();
    return true;
  }
  bool send_text(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    texts_.push_back(Json::parse(text));
    cv_.notify_all();
    return true;
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Searches all texts from the first, so a reply that came before the call is found too, and with
  // several matches out receives the earliest. pred runs with the mutex held and must not call
  // back into the channel, or it would deadlock.
  bool wait_text(const std::function<bool(const Json&)>& pred, Json* out = nullptr) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (auto& t : texts_) {
        if (pred(t)) {
          if (out) *out = t;
          return true;
        }
      }
      return false;
    });
    return ok;
  }
  bool wait_frames(std::size_t n) {
    std::unique_lock lock(mu_);
    // At least n, since more frames may arrive before the waiting test wakes up.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_.size() >= n; });
  }
  std::vector<Json> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // Returns a copy, so a test can walk the frames while the session goes on sending.
  std::vector<std::vector<std::uint8_t>> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<Json> texts_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

auto of_type(std::string type) {
  // Captures the string by value, because the predicate is used after the argument is gone.
  return [type](const Json& j) { return j["type"] == type; };
}

class SessionTest : public FmFixture {
 protected:
  struct Audit {
    FmOp op;
    std::string path;
    bool denied;
  };
  // Hands the channels back through the references so the test can watch them while the session
  // uses them. Reusing a variable for a later session gives it a new channel, and the earlier
  // session keeps its own. The callbacks point to the fixture, so a session must not outlive the
  // test.
  std::unique_ptr<FmSession> open(std::shared_ptr<RecordingChannel>& control, std::shared_ptr<RecordingChannel>& file,
                                  TransferLimits limits = {}) {
    control = std::make_shared<RecordingChannel>();
    file = std::make_shared<RecordingChannel>();
    SessionContext ctx;
    // The same key for every session, so caps per viewer and resumes reach across sessions; the
    // token below is new each time and tells them apart.
    ctx.peer_key = "viewer-1";
    ctx.token = next_session_token();
    ctx.control = control;
    ctx.file = file;
    // Asked through a callback, not copied, so a test can withdraw the permission from a session
    // that is already open.
    ctx.device_allowed = [this] { return device_allowed_.load(); };
    ctx.audit = [this](FmOp op, const std::string& path, bool denied) {
      // Audits can come from a job's thread, so tests take the same lock before they read audits_.
      std::lock_guard lock(audit_mu_);
      audits_.push_back({op, path, denied});
    };
    ctx.limits = limits;
    return std::make_unique<FmSession>(fm_, std::move(ctx));
  }
  static std::vector<std::uint8_t> upload_frame(std::uint32_t id, std::uint64_t offset, std::string_view data) {
    return frame::encode(id, offset, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  std::atomic<bool> device_allowed_{true};
  std::mutex audit_mu_;
  std::vector<Audit> audits_;
  std::shared_ptr<RecordingChannel> control_, file_;
};

TEST(FileFrame, EncodeDecode) {
  const std::uint8_t payload[] = {9, 8};
  auto f = frame::encode(0x01020304, 0x0102030405060708ull, payload);
  // One kind byte, four bytes of id and eight of offset, both with the most significant byte
  // first, then the payload: a header of 13 bytes. Here the leading 1 is the kind, 1 2 3 4 the id,
  // 1 to 8 the offset and 9 8 the data.
  EXPECT_EQ(f, (std::vector<std::uint8_t>{1, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8}));
  auto v = frame::decode(f);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->transfer_id, 0x01020304u);
  EXPECT_EQ(v->offset, 0x0102030405060708ull);
  EXPECT_EQ(v->payload.size(), 2u);
  f[0] = 2;
  // Only kind 1 is accepted.
  EXPECT_FALSE(frame::decode(f));
  EXPECT_FALSE(frame::decode(std::span(f).first(12)));
}

TEST_F(SessionTest, GateRefusesStartsButLetsControlThrough) {
  auto s = open(control_, file_);
  device_allowed_ = false;
  // handle returns true for a message that belongs to the session, even when it is refused;
  // GetStatus is not one of them and gives false.
  EXPECT_TRUE(s->handle(wire::FmDownloadStart{"/x", 5, 0}));
  EXPECT_TRUE(s->handle(wire::FmList{""}));
  EXPECT_TRUE(s->handle(wire::FmDownloadAck{5, 10}));
  EXPECT_TRUE(s->handle(wire::FmSearchCancel{1}));
  EXPECT_FALSE(s->handle(wire::GetStatus{}));
  auto texts = control_->texts();
  // The two starts are refused, while the acknowledgement and the cancel pass without a reply.
  // Errors about a transfer carry its transferId, so the viewer can tell which one failed; the
  // listing error has none.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].dump(), R"({"command":"fmDownloadStart","error":"file_manager_disabled","transferId":5,"type":"fmError"})");
  EXPECT_EQ(texts[1].dump(), R"({"command":"fmList","error":"file_manager_disabled","type":"fmError"})");
  device_allowed_ = true;
  // The second way to be refused: the device is allowed again, but the feature is switched off in
  // the configuration. Both give the same error.
  configure([](auto& c) { c.enabled = false; });
  EXPECT_TRUE(s->handle(wire::FmUploadResume{1, 3}));
  EXPECT_TRUE(s->handle(wire::FmThumb{"/x", 0}));
  ASSERT_TRUE(control_->wait_text([](const Json& j) { return j["command"] == "fmThumb"; }));
  // Index 2 is the resume, after the two refusals from the first half. In FmUploadResume the size
  // comes first and the id second, hence 3.
  EXPECT_EQ(control_->texts()[2]["transferId"], 3);
}

TEST_F(SessionTest, ListingRepliesAndAudits) {
  auto s = open(control_, file_);
  ASSERT_TRUE(s->handle(wire::FmList{(home_ / "missing").string()}));
  Json err;
  ASSERT_TRUE(control_->wait_text(of_type("fmError"), &err));
  EXPECT_EQ(err["error"], "access_denied");
  // The reply may be out before its audit is written, so the test waits for the job to end before
  // it counts.
  ASSERT_TRUE(s->wait_idle(std::chrono::seconds(60)));
  std::lock_guard lock(audit_mu_);
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].op, FmOp::List);
  EXPECT_TRUE(audits_[0].denied);
}

// A thumbnail that cannot be made is no error: the reply names the path and lacks the data field.
TEST_F(SessionTest, ThumbnailOfAFolderOrMissingFileHasNoData) {
  auto s = open(control_, file_);
  s->handle(wire::FmThumb{home_.string(), 0});
  s->handle(wire::FmThumb{(home_ / "missing.png").string(), 0});
  // Both answered by their jobs, in either order, with no data.
  const auto path_is = [](std::string path) { return [path](const Json& j) { return j.value("path", "") == path; }; };
  Json folder, missing;
  ASSERT_TRUE(control_->wait_text(path_is(home_.string()), &folder));
  ASSERT_TRUE(control_->wait_text(path_is((home_ / "missing.png").string()), &missing));
  EXPECT_EQ(folder.dump(), R"({"path":")" + home_.string() + R"(","type":"fmThumbData"})");
  EXPECT_FALSE(missing.contains("data"));
  EXPECT_EQ(control_->texts().size(), 2u);
}

TEST_F(SessionTest, DownloadSendsTheFileInOrder) {
  std::string content(200'000, '\0');
  // The pattern repeats every 256 bytes, and a full payload of 59987 is no multiple of that, so
  // swapped chunks would change the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(home_ / "data.bin", content);
  fs::create_symlink(home_ / "data.bin", home_ / "alias");
  auto s = open(control_, file_);
  s->handle(wire::FmDownloadStart{(home_ / "alias").string(), 3, 0});
  ASSERT_TRUE(control_->wait_text(of_type("fmDownloadDone")));
  auto texts = control_->texts();
  // The link is followed, and the viewer is told the name of the file behind it, not alias.
  EXPECT_EQ(texts[0].dump(), R"({"name":"data.bin","size":200000,"transferId":3,"type":"fmDownloadMeta"})");
  std::string got;
  for (auto& f : file_->frames()) {
    auto v = frame::decode(f);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->transfer_id, 3u);
    // Each frame starts where the previous one ended, so nothing is skipped, repeated or out of
    // order. The limit of 60'000 includes the 13 header bytes, which leaves 59'987 for data and
    // makes four frames of this file.
    EXPECT_EQ(v->offset, got.size());
    EXPECT_LE(f.size(), 60'000u);
    got.append(v->payload.begin(), v->payload.end());
  }
  EXPECT_EQ(got, content);
  std::lock_guard lock(audit_mu_);
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].op, FmOp::Download);
}

// Four starts, one frame. An offset equal to the size of 100 is a finished download and the empty
// file has nothing to send, so both get their done without a frame. Offset 500 lies past the end,
// so that download starts over at 0. The folder is refused as not_a_file.
TEST_F(SessionTest, DownloadOffsets) {
  write_file(home_ / "f", std::string(100, 'x'));
  write_file(home_ / "empty", "");
  auto s = open(control_, file_);
  s->handle(wire::FmDownloadStart{(home_ / "f").string(), 1, 100});  // already complete
  s->handle(wire::FmDownloadStart{(home_ / "f").string(), 2, 500});  // beyond the end: from 0
  s->handle(wire::FmDownloadStart{(home_ / "empty").string(), 3, 0});
  s->handle(wire::FmDownloadStart{home_.string(), 4, 0});
  ASSERT_TRUE(control_->wait_text([](const Json& j) { return j["type"] == "fmDownloadDone" && j["transferId"] == 2; }));
  ASSERT_TRUE(control_->wait_text([](const Json& j) { return j["type"] == "fmDownloadDone" && j["transferId"] == 3; }));
  ASSERT_TRUE(s->wait_idle(std::chrono::seconds(60)));
  auto texts = control_->texts();
  EXPECT_EQ(texts[0]["type"], "fmDownloadMeta");
  EXPECT_EQ(texts[1].dump(), R"({"transferId":1,"type":"fmDownloadDone"})");
  auto frames = file_->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frame::decode(frames[0])->transfer_id, 2u);
  EXPECT_EQ(frame::decode(frames[0])->offset, 0u);
  ASSERT_TRUE(control_->wait_text([](const Json& j) { return j["transferId"] == 4 && j["error"] == "not_a_file"; }));
}

// A viewer that never acknowledges gets a window's worth of bytes, then the
// stall ends the download; acknowledgements open the window again.
TEST_F(SessionTest, DownloadWindowAndStall) {
  write_file(home_ / "big", std::string(1'000'000, 'b'));
  TransferLimits limits;
  limits.window = 100'000;
  limits.stall = std::chrono::milliseconds(300);
  auto s = open(control_, file_, limits);
  s->handle(wire::FmDownloadStart{(home_ / "big").string(), 1, 0});
  Json failed;
  ASSERT_TRUE(control_->wait_text(of_type("fmError"), &failed));
  EXPECT_EQ(failed.dump(), R"({"command":"fmDownloadStart","error":"transfer_failed","transferId":1,"type":"fmError"})");
  for (auto& f : file_->frames()) EXPECT_LE(frame::decode(f)->offset, 100'000u);
  // A frame may start while fewer than 100'000 bytes are unacknowledged. After the first, 59'987
  // are out, so a second follows; after that 119'974 are out and sending stops. The window can
  // thus be passed by part of a frame, never by a whole one.
  EXPECT_EQ(file_->frames().size(), 2u);  // offsets 0 and 59987

  // Long enough that a slow machine does not end this download while the test is still reading
  // frames.
  limits.stall = std::chrono::seconds(60);
  auto s2 = open(control_, file_, limits);
  s2->handle(wire::FmDownloadStart{(home_ / "big").string(), 2, 0});
  std::uint64_t acked = 0;
  // Acknowledge whatever arrived until the end is reached.
  for (std::size_t seen = 0; seen < 17;) {
    ASSERT_TRUE(file_->wait_frames(seen + 1));
    auto frames = file_->frames();
    for (; seen < frames.size(); ++seen) {
      auto v = frame::decode(frames[seen]);
      acked = v->offset + v->payload.size();
    }
    s2->handle(wire::FmDownloadAck{2, acked});
    // If a lower value were accepted, all the bytes sent would count as unacknowledged again, the
    // window would stay shut and the download would stall.
    s2->handle(wire::FmDownloadAck{2, 0});  // never goes back
  }
  ASSERT_TRUE(control_->wait_text(of_type("fmDownloadDone")));
  EXPECT_EQ(acked, 1'000'000u);
}

TEST_F(SessionTest, CancelledDownloadSendsNoReply) {
  write_file(home_ / "big", std::string(1'000'000, 'b'));
  TransferLimits limits;
  // One unacknowledged byte fills this window, so after the first frame the download has to wait.
  // The cancel therefore always meets one that is still running.
  limits.window = 1;
  auto s = open(control_, file_, limits);
  s->handle(wire::FmDownloadStart{(home_ / "big").string(), 1, 0});
  ASSERT_TRUE(file_->wait_frames(1));
  s->handle(wire::FmDownloadCancel{1});
  ASSERT_TRUE(s->wait_idle(std::chrono::seconds(60)));
  auto texts = control_->texts();
  // The meta was sent before the cancel. Neither a done nor an error may follow it, and the idle
  // session proves that none is on its way.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["type"], "fmDownloadMeta");
}

TEST_F(SessionTest, UploadFramesInOrder) {
  fs::create_directories(home_ / "in");
  write_file(home_ / "in/a.txt", "old");
  auto s = open(control_, file_);
  s->handle(wire::FmUploadStart{(home_ / "in").string(), "a.txt", 6, 1});
  // The name is taken, so the upload gets a free one and the old file is left alone. The viewer
  // learns the name from this reply.
  ASSERT_EQ(control_->texts().back().dump(), R"({"name":"a (1).txt","offset":0,"transferId":1,"type":"fmUploadReady"})");
  // Ignored: too short, another kind, an unknown transfer.
  s->on_file_message(std::vector<std::uint8_t>(12, 1));
  auto other = upload_frame(1, 0, "abc");
  other[0] = 2;
  s->on_file_message(other);
  s->on_file_message(upload_frame(99, 0, "abc"));
  s->on_file_message(upload_frame(1, 0, ""));
  s->on_file_message(upload_frame(1, 0, "abc"));
  // Still just the fmUploadReady: ignored frames bring no error, and a stored one brings no
  // acknowledgement. The upload also survives them, or the next frame would not finish it.
  EXPECT_EQ(control_->texts().size(), 1u);
  // Brings the total to the announced 6 bytes, which ends the upload without a separate message:
  // the part takes its final name and is no longer resumable.
  s->on_file_message(upload_frame(1, 3, "def"));
  EXPECT_EQ(control_->texts().back().dump(), R"({"name":"a (1).txt","transferId":1,"type":"fmUploadDone"})");
  EXPECT_EQ(read_file(home_ / "in/a (1).txt"), "abcdef");
  EXPECT_FALSE(fs::exists(home_ / "in/a (1).txt.part"));
  EXPECT_EQ(fm_->resumable_uploads().size(), 0u);

  // A frame at the wrong offset, or past the size, fails the upload.
  for (auto [id, offset, data] : {std::tuple{2u, 1u, "x"}, std::tuple{3u, 0u, "toolong"}}) {
    s->handle(wire::FmUploadStart{(home_ / "in").string(), "b" + std::to_string(id), 6, id});
    s->on_file_message(upload_frame(id, offset, data));
    EXPECT_EQ(control_->texts().back()["error"], "transfer_failed");
    EXPECT_FALSE(fs::exists(home_ / "in" / ("b" + std::to_string(id) + ".part")));
    EXPECT_FALSE(fs::exists(home_ / "in" / ("b" + std::to_string(id))));
  }
  // With a size of 0 there is nothing to wait for: the file is created and the done comes in place
  // of the ready.
  s->handle(wire::FmUploadStart{(home_ / "in").string(), "zero", 0, 4});
  EXPECT_EQ(control_->texts().back().dump(), R"({"name":"zero","transferId":4,"type":"fmUploadDone"})");
  EXPECT_TRUE(fs::exists(home_ / "in/zero"));
  s->handle(wire::FmUploadStart{(home_ / "in").string(), "c", 6, 5});
  s->handle(wire::FmUploadCancel{5});
  EXPECT_FALSE(fs::exists(home_ / "in/c.part"));
  EXPECT_EQ(fm_->resumable_uploads().size(), 0u);
}

TEST_F(SessionTest, ResumeInTheNextSession) {
  fs::create_directories(home_ / "in");
  std::shared_ptr<RecordingChannel> c1, f1, c2, f2;
  auto first = open(c1, f1);
  first->handle(wire::FmUploadStart{(home_ / "in").string(), "r.bin", 6, 7});
  first->on_file_message(upload_frame(7, 0, "abc"));
  auto second = open(c2, f2);
  // The first session still holds the upload, so the viewer is told to try again later, not that
  // it is unknown. end parks it, and the same request then succeeds.
  second->handle(wire::FmUploadResume{6, 7});
  EXPECT_EQ(c2->texts().back()["error"], "resume_not_ready");
  first->end();
  second->handle(wire::FmUploadResume{6, 7});
  EXPECT_EQ(c2->texts().back().dump(), R"({"name":"r.bin","offset":3,"transferId":7,"type":"fmUploadReady"})");
  // If these bytes were written, the offset would be 6 and the next frame would fail, or the file
  // would end in zzz.
  first->on_file_message(upload_frame(7, 3, "zzz"));  // the old session holds it no more
  second->on_file_message(upload_frame(7, 3, "def"));
  EXPECT_EQ(c2->texts().back()["type"], "fmUploadDone");
  EXPECT_EQ(read_file(home_ / "in/r.bin"), "abcdef");

  // A different size forgets the upload and deletes its part.
  second->handle(wire::FmUploadStart{(home_ / "in").string(), "s.bin", 6, 8});
  second->on_file_message(upload_frame(8, 0, "ab"));
  second->end();
  auto third = open(c1, f1);
  // The upload was announced with 6 bytes and is now resumed with 7, so it cannot be the same
  // file. The 2 bytes already stored are given up.
  third->handle(wire::FmUploadResume{7, 8});
  EXPECT_EQ(c1->texts().back()["error"], "resume_not_found");
  EXPECT_FALSE(fs::exists(home_ / "in/s.bin.part"));
}

TEST_F(SessionTest, ResumeOfACompletePartOrASwappedFile) {
  fs::create_directories(home_ / "in");
  std::shared_ptr<RecordingChannel> c1, f1, c2, f2;
  auto first = open(c1, f1);
  first->handle(wire::FmUploadStart{(home_ / "in").string(), "full.bin", 3, 1});
  first->handle(wire::FmUploadStart{(home_ / "in").string(), "swap.bin", 3, 2});
  first->end();
  // Fills the part to the announced 3 bytes. The resume goes by what is on disk, finds nothing
  // missing and finishes without a frame.
  write_file(home_ / "in/full.bin.part", "xyz");
  // Another file in the part's place is not continued.
  fs::remove(home_ / "in/swap.bin.part");
  write_file(outside_ / "target", "t");
  fs::create_symlink(outside_ / "target", home_ / "in/swap.bin.part");
  auto second = open(c2, f2);
  second->handle(wire::FmUploadResume{3, 1});
  EXPECT_EQ(c2->texts().back().dump(), R"({"name":"full.bin","transferId":1,"type":"fmUploadDone"})");
  EXPECT_EQ(read_file(home_ / "in/full.bin"), "xyz");
  second->handle(wire::FmUploadResume{3, 2});
  EXPECT_EQ(c2->texts().back()["error"], "resume_not_found");
  // The link was not followed, so the file outside the home directory keeps its content.
  EXPECT_EQ(read_file(outside_ / "target"), "t");
}

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  // For /proc/self/fd the iterator's own descriptor is counted as well. It is there in every
  // count, so comparing two counts stays right.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}
std::size_t open_descriptors() { return entries_of("/proc/self/fd"); }
std::size_t threads() { return entries_of("/proc/self/task"); }

// Past the session's cap, and past the viewer's across its sessions with
// parked uploads counted, new transfers are refused, not queued; a resume
// of a registered upload needs no new place with the viewer.
TEST_F(SessionTest, TransferCapsPerSessionAndPerViewer) {
  fs::create_directories(home_ / "in");
  write_file(home_ / "f", std::string(200'000, 'x'));
  TransferLimits limits;
  limits.window = 1;  // downloads stay running after their first chunk
  limits.stall = std::chrono::seconds(60);
  // The session's cap is the lower one, so the first session runs into it before the viewer's cap
  // of 4 matters.
  limits.session_transfers = 3;
  limits.device_transfers = 4;
  std::shared_ptr<RecordingChannel> c1, f1, c2, f2;
  auto first = open(c1, f1, limits);
  first->handle(wire::FmUploadStart{(home_ / "in").string(), "u1", 10, 1});
  first->handle(wire::FmUploadStart{(home_ / "in").string(), "u2", 10, 2});
  first->handle(wire::FmDownloadStart{(home_ / "f").string(), 3, 0});
  first->handle(wire::FmUploadStart{(home_ / "in").string(), "u4", 10, 4});
  first->handle(wire::FmDownloadStart{(home_ / "f").string(), 5, 0});
  first->handle(wire::FmUploadStart{(home_ / "in").string(), "zero", 0, 6});  // nothing to hold
  auto texts = c1->texts();
  // Uploads 1 and 2 and download 3 fill the session. 4 and 5 are refused on the spot, and the
  // empty upload 6 succeeds in a full session because it never takes a place.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[3].dump(), R"({"command":"fmUploadStart","error":"io_error","transferId":4,"type":"fmError"})");
  EXPECT_EQ(texts[4].dump(), R"({"command":"fmDownloadStart","error":"io_error","transferId":5,"type":"fmError"})");
  EXPECT_EQ(texts[5]["type"], "fmUploadDone");
  EXPECT_FALSE(fs::exists(home_ / "in/u4.part"));
  // A finished transfer gives its place back.
  first->on_file_message(upload_frame(1, 0, "0123456789"));
  first->handle(wire::FmUploadStart{(home_ / "in").string(), "u7", 10, 7});
  EXPECT_EQ(c1->texts().back()["type"], "fmUploadReady");
  first->handle(wire::FmDownloadCancel{3});
  // u2 and u7 are unfinished, so they are parked and go on counting for the viewer.
  first->end();

  // The viewer holds two parked uploads: two more places, whatever session.
  auto second = open(c2, f2, limits);
  second->handle(wire::FmUploadStart{(home_ / "in").string(), "v1", 10, 11});
  second->handle(wire::FmDownloadStart{(home_ / "f").string(), 12, 0});
  // Two parked uploads, v1 and download 12 make four, the viewer's cap. This session holds just
  // two of its three, so the refusal comes from the viewer's side.
  second->handle(wire::FmUploadStart{(home_ / "in").string(), "v3", 10, 13});
  EXPECT_EQ(c2->texts().back()["error"], "io_error");
  // Makes room in this session: v1, the resumed u2 and v3 will fill its three places.
  second->handle(wire::FmDownloadCancel{12});
  second->handle(wire::FmUploadResume{10, 2});
  EXPECT_EQ(c2->texts().back().dump(), R"({"name":"u2","offset":0,"transferId":2,"type":"fmUploadReady"})");
  second->handle(wire::FmUploadCancel{7});  // a parked one can go without a resume
  second->handle(wire::FmUploadStart{(home_ / "in").string(), "v3", 10, 13});
  EXPECT_EQ(c2->texts().back()["type"], "fmUploadReady");
  ASSERT_TRUE(second->wait_idle(std::chrono::seconds(60)));
}

// Uploads that wait for bytes hold no descriptor, and those that receive
// them hold at most the session's few; one thread serves every download.
TEST_F(SessionTest, IdleUploadsAndWaitingDownloadsCostNoDescriptorOrThreadEach) {
  fs::create_directories(home_ / "in");
  write_file(home_ / "f", std::string(200'000, 'd'));
  TransferLimits limits;
  limits.window = 1;
  limits.stall = std::chrono::seconds(60);
  // High enough that the 90 open uploads and 50 downloads, 140 together, never meet a cap.
  limits.session_transfers = 200;
  limits.device_transfers = 200;
  limits.open_upload_files = 4;
  auto s = open(control_, file_, limits);
  const std::size_t fds_before = open_descriptors();
  for (std::uint32_t id = 1; id <= 100; ++id) {
    s->handle(wire::FmUploadStart{(home_ / "in").string(), "u" + std::to_string(id), 6, id});
  }
  EXPECT_EQ(control_->texts().size(), 100u);
  // A hundred uploads are ready here and no bytes have come, so their number must not show in the
  // descriptors.
  EXPECT_LE(open_descriptors(), fds_before + 1);
  // Bytes for ten of them in turn: each reopened file is the one created.
  for (const char* piece : {"ab", "cd", "ef"}) {
    for (std::uint32_t id = 1; id <= 10; ++id) {
      const std::uint64_t at = std::string_view("abcdef").find(piece);
      s->on_file_message(upload_frame(id, at, piece));
      EXPECT_LE(open_descriptors(), fds_before + limits.open_upload_files + 1);
    }
  }
  for (std::uint32_t id = 1; id <= 10; ++id) EXPECT_EQ(read_file(home_ / "in" / ("u" + std::to_string(id))), "abcdef");
  // The ten finished ones are gone from the list, and the other 90 count although their session
  // has not ended.
  EXPECT_EQ(fm_->resumable_uploads().size(), 90u);

  // Counted after the uploads, so that only threads started for the downloads can add to it. One
  // more is allowed for all fifty.
  const std::size_t threads_before = threads();
  for (std::uint32_t id = 500; id < 550; ++id) s->handle(wire::FmDownloadStart{(home_ / "f").string(), id, 0});
  ASSERT_TRUE(file_->wait_frames(50));  // each sent its first chunk and waits
  EXPECT_LE(threads(), threads_before + 1);
  for (std::uint32_t id = 500; id < 550; ++id) s->handle(wire::FmDownloadCancel{id});
  ASSERT_TRUE(s->wait_idle(std::chrono::seconds(60)));
}

// Downloads share the pump in turn: a stalled one does not hold up another,
// and each ends with its own reply.
TEST_F(SessionTest, DownloadsTakeTurns) {
  write_file(home_ / "big", std::string(300'000, 'b'));
  write_file(home_ / "small", std::string(70'000, 's'));
  TransferLimits limits;
  // The small file of 70'000 bytes fits in this window and can be sent whole. The big one stops
  // after two frames, is never acknowledged and fails after 300 ms without holding up the other.
  limits.window = 100'000;
  limits.stall = std::chrono::milliseconds(300);
  auto s = open(control_, file_, limits);
  s->handle(wire::FmDownloadStart{(home_ / "big").string(), 1, 0});
  s->handle(wire::FmDownloadStart{(home_ / "small").string(), 2, 0});
  s->handle(wire::FmDownloadAck{2, 70'000});
  ASSERT_TRUE(control_->wait_text([](const Json& j) { return j["type"] == "fmDownloadDone" && j["transferId"] == 2; }));
  ASSERT_TRUE(control_->wait_text([](const Json& j) { return j["type"] == "fmError" && j["transferId"] == 1; }));
  std::uint64_t small = 0;
  for (auto& f : file_->frames()) {
    auto v = frame::decode(f);
    // Frames of both downloads share the file channel, so the bytes are told apart by transfer id.
    if (v->transfer_id == 2) small += v->payload.size();
  }
  EXPECT_EQ(small, 70'000u);
  ASSERT_TRUE(s->wait_idle(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace talvenor::file_manager
