// A paired viewer that turns on the program's file manager: the real
// program at the usual descriptor limit, reached on the LAN with its
// token and upgraded to WebRTC, gets 1,100 uploads that send no byte and
// 300 downloads it never acknowledges. Its next session still works and the
// paired-device ledger still saves. Everything runs in a network namespace of
// this process's own (root), on one end of a veth pair, since the program never
// gathers candidates on loopback.
#include <sched.h>
#include "talvenor/built_path.h"
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.h"
#include "devices/ledger.h"
#include "file_manager/session.h"
#include "process.h"
#include "support/runtime.h"
#include "talvenor/webrtc/peer_connection.h"
#include "xvfb.h"

#ifndef TALVENOR_BIN
#error "TALVENOR_BIN must name the program under test"
#endif

namespace talvenor::peer_session {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kWsPort = 28865, kUdpPort = 28866;
constexpr const char* kAddress = "10.98.0.1";

std::string g_skip;

bool tool(const std::vector<std::string>& args) {
  auto r = test::run_process(args[0], {args.begin() + 1, args.end()}, {}, 10s);
  return !r.signaled && !r.timed_out && r.exit_code == 0;
}

// Before any thread exists, so every thread and child of the test is in it.
class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip = "network namespaces need root";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0 || !tool({"/usr/sbin/ip", "link", "set", "lo", "up"}) ||
        !tool({"/usr/sbin/ip", "link", "add", "tvfm0", "type", "veth", "peer", "name", "tvfm1"}) ||
        !tool({"/usr/sbin/ip", "addr", "add", std::string(kAddress) + "/24", "dev", "tvfm0"}) ||
        !tool({"/usr/sbin/ip", "link", "set", "tvfm1", "up"}) || !tool({"/usr/sbin/ip", "link", "set", "tvfm0", "up"})) {
      g_skip = "no network namespace of its own";
    }
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

void write_private(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::size_t entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::uint32_t connection_count(const fs::path& ledger, const std::string& device) {
  std::ifstream in(ledger);
  auto j = Json::parse(in, nullptr, false);
  if (j.is_discarded()) return 0;
  const Json& list = j.is_array() ? j : j.value("devices", Json::array());
  for (const auto& d : list) {
    if (d.value("deviceId", "") == device) return d.value("connectionCount", 0u);
  }
  return 0;
}

// One session of the viewer: the LAN socket with its token, then a bare
// peer connection that answers the program's offer and keeps every text of
// "control".
class Session {
 public:
  // `drain` reads what the program wrote meanwhile, so that it never blocks
  // on a full pipe.
  Session(webrtc::testing::Runtime& rt, const std::string& token, std::function<void()> drain)
      : drain_(std::move(drain)) {
    open(rt, token);
  }
  ~Session() {
    if (pc_) pc_->close();
  }

  void open(webrtc::testing::Runtime& rt, const std::string& token) {
    ASSERT_TRUE(ws_.connect("127.0.0.1", kWsPort, 10s));
    ws_.send(Json{{"type", "reconnect"}, {"deviceName", "Phone"}, {"token", token}});
    auto accepted = ws_.next_of("pairResponse", 15s);
    ASSERT_TRUE(accepted && (*accepted)["success"].get<bool>()) << (accepted ? accepted->dump() : "no answer");
    auto offer = ws_.next_of("offer", 15s);
    ASSERT_TRUE(offer) << "no offer: the WebRTC upgrade did not happen";
    webrtc::Configuration config;
    config.ipv4_only = true;
    config.address_filter = [](const webrtc::LocalAddress& a) { return a.address == kAddress; };
    pc_ = webrtc::PeerConnection::create(rt.executor(), config).value();
    pc_->on_data_channel([this](std::shared_ptr<webrtc::DataChannel> channel) { adopt(std::move(channel)); });
    pc_->on_ice_candidate([this](std::optional<webrtc::IceCandidateInit> c) {
      if (!c) return;
      std::lock_guard lock(mu_);
      local_.push_back(webrtc::candidate_to_json(*c));
    });
    ASSERT_TRUE(pc_->set_remote_description({webrtc::SdpType::offer, (*offer)["sdp"].get<std::string>()}));
    for (const auto& early : ws_.skipped) take_remote(early);
    auto answer = pc_->create_answer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(pc_->set_local_description(*answer));
    ws_.send(Json{{"type", "answer"}, {"sdp", answer->sdp}});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!open_now() && std::chrono::steady_clock::now() < deadline) {
      drain_();
      if (auto m = ws_.next(20ms); m && !m->binary) take_remote(m->json());
      std::vector<std::string> mine;
      {
        std::lock_guard lock(mu_);
        mine.swap(local_);
      }
      for (auto& c : mine) ws_.send(Json{{"type", "ice"}, {"candidate", c}});
    }
    ASSERT_TRUE(open_now()) << "the session's channels did not open";
  }

  void send(const Json& message) { ASSERT_TRUE(control_->send(message.dump()).has_value()); }
  bool send_frame(std::uint32_t id, std::uint64_t offset, std::string_view data) {
    auto frame = file_manager::frame::encode(
        id, offset, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    return file_->send(std::span<const std::uint8_t>(frame)).has_value();
  }
  // The texts of "control" that `match` takes, once there are `n` of them.
  std::vector<Json> wait(const std::function<bool(const Json&)>& match, std::size_t n,
                         std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Json> found;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        const bool done = cv_.wait_for(lock, 50ms, [&] {
          found.clear();
          for (const auto& t : texts_) {
            if (match(t)) found.push_back(t);
          }
          return found.size() >= n;
        });
        if (done || std::chrono::steady_clock::now() >= deadline) return found;
      }
      drain_();
    }
  }
  std::size_t frames_of(std::uint32_t id) {
    std::lock_guard lock(mu_);
    return frame_bytes_[id];
  }

 private:
  bool open_now() {
    std::lock_guard lock(mu_);
    return control_ && file_ && control_->state() == webrtc::DataChannelState::open &&
           file_->state() == webrtc::DataChannelState::open;
  }
  void take_remote(const Json& j) {
    if (j.value("type", "") != "ice" || !j["candidate"].is_string()) return;
    if (auto c = webrtc::candidate_from_json(j["candidate"].get<std::string>())) (void)pc_->add_ice_candidate(*c);
  }
  void adopt(std::shared_ptr<webrtc::DataChannel> channel) {
    const bool is_control = channel->label() == "control";
    channel->on_open([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    channel->on_message([this, is_control](webrtc::DataChannelMessage m) {
      std::lock_guard lock(mu_);
      if (is_control) {
        auto j = Json::parse(m.text(), nullptr, false);
        if (!j.is_discarded()) texts_.push_back(std::move(j));
      } else if (auto f = file_manager::frame::decode(m.data)) {
        frame_bytes_[f->transfer_id] += f->payload.size();
      }
      cv_.notify_all();
    });
    std::lock_guard lock(mu_);
    (is_control ? control_ : file_) = std::move(channel);
  }

  std::function<void()> drain_;
  lan::testing::ViewerClient ws_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<webrtc::DataChannel> control_, file_;
  std::vector<std::string> local_;
  std::vector<Json> texts_;
  std::map<std::uint32_t, std::size_t> frame_bytes_;
};

auto reply_to(std::uint32_t id) {
  return [id](const Json& j) { return j.contains("transferId") && j["transferId"] == id; };
}
auto of(std::string type, std::string error = {}) {
  return [type, error](const Json& j) {
    return j.value("type", "") == type && (error.empty() || j.value("error", "") == error);
  };
}

TEST(FilesInTheProgram, AHostileViewerLeavesTheNextSessionAndTheLedgerWorking) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  capture::test::Xvfb screen(640, 480);
  test::TempDir home;
  const fs::path config = home.path() / ".talvenor";
  fs::create_directories(config);
  fs::permissions(config, fs::perms::owner_all);
  write_private(config / "settings.json",
                Json{{"deviceName", "Lab Host"}, {"wsPort", kWsPort}, {"udpPort", kUdpPort}, {"discoveryEnabled", false}}
                    .dump());
  devices::PairedDevice phone;
  phone.device_id = "viewer-lab";
  phone.device_name = "Phone";
  phone.token = devices::generate_token();
  phone.paired_at = 1;
  write_private(config / "paired_devices.json", devices::serialize_ledger({phone}));
  fs::create_directories(home.path() / "in");
  std::ofstream(home.path() / "big.bin") << std::string(4u << 20, 'b');
  std::ofstream(home.path() / "hello.txt") << "hello";

  auto env = test::base_env(home.path());
  env["DISPLAY"] = screen.name();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/talvenor-test-bus";
  // The limit most desktops start programs with.
  test::Child program("/usr/bin/prlimit", {"--nofile=1024:1024", TALVENOR_BIN}, env);
  ASSERT_TRUE(program.wait_for_stderr(fmt::format("WebSocket server listening on 0.0.0.0:{}", kWsPort), 30s));
  const fs::path proc = fs::path("/proc") / std::to_string(program.pid());
  const fs::path ledger = config / "paired_devices.json";
  webrtc::testing::Runtime rt{2};
  auto drain = [&] { program.wait_for_stderr("\x01", 1ms); };

  std::size_t threads_idle = 0;
  {
    Session attack(rt, *phone.token, drain);
    if (::testing::Test::HasFatalFailure()) return;
    threads_idle = entries(proc / "task");
    // 1,100 uploads that never send a byte, a batch at a time so that the
    // replies fit the session's outgoing queue.
    for (std::uint32_t from = 1; from <= 1100; from += 100) {
      for (std::uint32_t id = from; id < from + 100; ++id) {
        attack.send({{"type", "fmUploadStart"}, {"path", (home.path() / "in").string()}, {"name", fmt::format("a{}", id)},
                     {"size", 1'000'000}, {"transferId", id}});
      }
      ASSERT_EQ(attack.wait(reply_to(from + 99), 1).size(), 1u) << "no reply to upload " << from + 99;
    }
    const auto ready = attack.wait(of("fmUploadReady"), 1);
    const auto refused = attack.wait(of("fmError", "io_error"), 1100 - ready.size());
    EXPECT_EQ(ready.size() + refused.size(), 1100u);
    EXPECT_LE(ready.size(), 16u);
    EXPECT_LE(entries(proc / "fd"), 400u) << "idle uploads hold descriptors";
    EXPECT_TRUE(program.wait_for_stderr("aktarim siniri dolu", 10s));
  }
  {
    // 300 downloads never acknowledged, in the next session.
    Session attack(rt, *phone.token, drain);
    if (::testing::Test::HasFatalFailure()) return;
    for (std::uint32_t id = 2000; id < 2300; ++id) {
      attack.send({{"type", "fmDownloadStart"}, {"path", (home.path() / "big.bin").string()}, {"transferId", id}});
      if (id % 100 == 99) {
        ASSERT_EQ(attack.wait(reply_to(id), 1).size(), 1u) << "no reply to download " << id;
      }
    }
    const auto started = attack.wait(of("fmDownloadMeta"), 1);
    // The file is smaller than the window: a download may finish without an
    // acknowledgement and give its place to a later one.
    const auto finished = attack.wait(of("fmDownloadDone"), 300, 0s);
    EXPECT_GE(started.size(), 1u);
    EXPECT_LE(started.size(), 16u + finished.size());
    EXPECT_EQ(attack.wait(of("fmError", "io_error"), 300 - started.size()).size(), 300 - started.size());
    EXPECT_LE(entries(proc / "fd"), 400u);
    EXPECT_LE(entries(proc / "task"), threads_idle + 8) << "a thread per download";
  }

  // The viewer's next session: a listing, an upload and a download.
  const auto count_before = connection_count(ledger, phone.device_id);
  Session legit(rt, *phone.token, drain);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(connection_count(ledger, phone.device_id), count_before + 1) << "the ledger did not save";
  legit.send({{"type", "fmList"}, {"path", home.path().string()}});
  ASSERT_EQ(legit.wait(of("fmList"), 1).size(), 1u);
  legit.send({{"type", "fmUploadStart"}, {"path", (home.path() / "in").string()}, {"name", "note.txt"}, {"size", 4},
              {"transferId", 9001}});
  auto ready = legit.wait([](const Json& j) { return j.value("type", "") == "fmUploadReady"; }, 1);
  ASSERT_EQ(ready.size(), 1u) << "a new upload refused after the attack";
  ASSERT_TRUE(legit.send_frame(9001, 0, "note"));
  ASSERT_EQ(legit.wait(of("fmUploadDone"), 1).size(), 1u);
  std::ifstream note(home.path() / "in/note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "note");
  legit.send({{"type", "fmDownloadStart"}, {"path", (home.path() / "hello.txt").string()}, {"transferId", 9002}});
  ASSERT_EQ(legit.wait(of("fmDownloadDone"), 1).size(), 1u);
  EXPECT_EQ(legit.frames_of(9002), 5u);

  program.signal(SIGTERM);
  const auto ended = program.wait(30s);
  EXPECT_FALSE(ended.signaled) << ended.term_signal;
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.err.find("Too many open files"), std::string::npos);
  EXPECT_EQ(ended.err.find("yazilamadi"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::peer_session
