// File-manager figures: download and upload throughput over a loopback
// "file" channel, bare and through a host peer session, against the raw
// data-channel ceiling and scp to a private sshd on loopback, both measured
// in the same run, listing a folder of 10,000 entries and searching 100,000
// files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "file_manager/data_channel.h"
#include "file_manager/session.h"
#include "host_session/fixture.h"
#include "peer_session/file_channel.h"
#include "peer_session/viewer_peer.h"
#include "scp_loopback.h"
#include "support/peer_pair.h"

namespace {

namespace fs = std::filesystem;
namespace fm = talvenor::file_manager;
namespace rtc = talvenor::webrtc;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// 256 MiB, or 268,435,456 bytes. The rates divide by 1e6, so moving it in exactly one second
// prints as 268.4 MB/s.
constexpr std::uint64_t kTotal = 256ull << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A connected pair of peers in one process: side a plays the host and creates both channels, side
// b plays the viewer and receives them. mu guards the viewer channel pointers and texts, and cv
// announces changes to them. rt is declared first so that it is destroyed last, after the pair and
// channels built on it.
struct Rig {
  rtc::testing::Runtime rt{3};
  std::unique_ptr<rtc::testing::Pair> pair;
  std::shared_ptr<rtc::DataChannel> host_control, host_file, viewer_control, viewer_file;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> texts;

  Rig() {
    pair = rtc::testing::make_pair(rt);
    host_control = pair->a->create_data_channel("control").value();
    host_file = pair->a->create_data_channel("file").value();
    pair->b->on_data_channel([this](std::shared_ptr<rtc::DataChannel> c) {
      // Any label other than "control" is taken as the file channel, which holds because the
      // constructor creates just these two.
      std::lock_guard lock(mu);
      (c->label() == "control" ? viewer_control : viewer_file) = c;
      cv.notify_all();
    });
    (void)rtc::testing::negotiate(*pair);
    // Taken only after negotiate has returned, so that the callback above can get mu and store its
    // channels in the meantime.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return viewer_control && viewer_file && viewer_file->state() == rtc::DataChannelState::open &&
             host_file->state() == rtc::DataChannelState::open;
    });
  }
  // Waits up to 300 seconds for a control message of this type and gives a null Json if none came.
  // Messages are not removed from texts, so a reply that arrived before the call is found too, but
  // a second wait for the same type would return the first message again.
  Json wait_for(std::string type) {
    std::unique_lock lock(mu);
    Json found;
    cv.wait_for(lock, std::chrono::seconds(300), [&] {
      for (auto& t : texts) {
        if (t["type"] == type) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// Pushes bare payloads through the file channel, with no file, frame header or session involved,
// to get the rate against which the transfers are shown as a percentage.
double ceiling() {
  Rig rig;
  std::atomic<std::uint64_t> received{0};
  std::mutex mu;
  std::condition_variable cv;
  rig.viewer_file->on_message([&](rtc::DataChannelMessage m) {
    if ((received += m.data.size()) >= kTotal) cv.notify_all();
  });
  // With 60,000 bytes a message, 4,474 messages are needed and 268,440,000 bytes go out, slightly
  // over kTotal. The rate therefore uses the bytes received, not kTotal.
  std::vector<std::uint8_t> payload(60000, 0x42);
  const auto start = Clock::now();
  for (std::uint64_t sent = 0; sent < kTotal;) {
    // Holds the send queue near 4 MiB, about 70 messages: enough to keep the channel fed without
    // queueing the whole 256 MiB in memory.
    if (rig.host_file->buffered_amount() > (4u << 20)) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    // sent moves on only when the channel took the message; a refused one is tried again on the
    // next pass.
    if (rig.host_file->send(std::span<const std::uint8_t>(payload))) sent += payload.size();
  }
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(120), [&] { return received >= kTotal; });
  return received / seconds_since(start) / 1e6;
}

// Runs a file-manager session directly on the host's two channels while this thread acts as the
// viewer, sending JSON requests on control and file frames on file. Returns download and upload in
// MB/s. It leaves down.bin in home, and session_path downloads that same file, so this must run
// first.
std::pair<double, double> file_path(const fs::path& home) {
  Rig rig;
  auto service = std::make_shared<fm::FileManager>();
  fm::SessionContext ctx;
  ctx.peer_key = "bench";
  ctx.token = fm::next_session_token();
  ctx.control = fm::DataChannelLink::create(rig.host_control);
  ctx.file = fm::DataChannelLink::create(rig.host_file);
  auto session = std::make_shared<fm::FmSession>(service, std::move(ctx));
  // The handler's copy of the shared pointer keeps the session alive as long as the handler is
  // installed. Text that does not parse as a client message is dropped.
  rig.host_control->on_message([session](rtc::DataChannelMessage m) {
    if (auto parsed = talvenor::wire::read_client_message(m.text())) session->handle(*parsed);
  });
  rig.host_file->on_message([session](rtc::DataChannelMessage m) { session->on_file_message(m.data); });
  rig.viewer_control->on_message([&rig](rtc::DataChannelMessage m) {
    std::lock_guard lock(rig.mu);
    rig.texts.push_back(Json::parse(m.text()));
    rig.cv.notify_all();
  });
  auto control = fm::DataChannelLink::create(rig.viewer_control);
  auto file = fm::DataChannelLink::create(rig.viewer_file);
  {
    // The inner scope closes the stream, so all 256 blocks are flushed before the download asks
    // for the file.
    std::ofstream out(home / "down.bin", std::ios::binary);
    std::vector<char> block(1 << 20, 'd');
    for (std::uint64_t n = 0; n < kTotal; n += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::atomic<std::uint64_t> received{0};
  // Used only inside the message handler, so a plain integer will do; received is atomic because
  // this thread polls it as well.
  std::uint64_t last_ack = 0;
  rig.viewer_file->on_message([&](rtc::DataChannelMessage m) {
    // The frame header is taken off so that received counts file bytes and can be compared with
    // kTotal.
    received += m.data.size() - fm::frame::kHeader;
    // Acknowledges after at least 4 MiB of new data, which makes at most 64 acks for 256 MiB. The
    // offset sent is the running count of file bytes.
    if (received - last_ack >= (4u << 20)) {
      last_ack = received;
      (void)control->send_text(Json{{"type", "fmDownloadAck"}, {"transferId", 1}, {"offset", last_ack}}.dump());
    }
  });
  auto start = Clock::now();
  control->send_text(Json{{"type", "fmDownloadStart"}, {"path", (home / "down.bin").string()}, {"transferId", 1}}.dump());
  // The done message travels on control, which has no ordering with the file channel, so it can
  // overtake the last frames. The polling that follows waits for the missing bytes before the rate
  // is taken.
  rig.wait_for("fmDownloadDone");
  while (received < kTotal && seconds_since(start) < 300) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double down = received / seconds_since(start) / 1e6;

  control->send_text(Json{{"type", "fmUploadStart"}, {"path", home.string()}, {"name", "up.bin"}, {"size", kTotal},
                          {"transferId", 2}}.dump());
  rig.wait_for("fmUploadReady");
  std::vector<std::uint8_t> payload(fm::frame::kMaxHostPayload, 'u');
  // The clock restarts after fmUploadReady, so opening the upload is left out, whereas the
  // download time includes its start request.
  start = Clock::now();
  for (std::uint64_t pos = 0; pos < kTotal;) {
    // The last frame is cut to what remains, so exactly kTotal bytes are offered. The transfer id
    // and position go into each frame, and the id must match the one in fmUploadStart.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(payload.size(), kTotal - pos));
    if (!file->send_bytes(fm::frame::encode(2, pos, std::span(payload).first(n)))) break;
    pos += n;
  }
  rig.wait_for("fmUploadDone");
  const double up = kTotal / seconds_since(start) / 1e6;
  // The session is ended and given up to 60 seconds to finish before the connections under its
  // links are closed.
  session->end();
  session->wait_idle(std::chrono::seconds(60));
  rig.pair->a->close();
  rig.pair->b->close();
  return {down, up};
}

// The same transfers through a host peer session: its router, its outgoing
// control queue and the handler the program installs.
std::pair<double, double> session_path(const fs::path& home) {
  namespace ps = talvenor::peer_session;
  talvenor::host_session::testing::StateFixture state;
  talvenor::rt::Runtime host_rt{talvenor::rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rtc::testing::Runtime viewer_rt{2};
  ps::HostSetup setup;
  setup.key = "bench-viewer";
  setup.peer_device_id = setup.key;
  setup.server = state.state;
  ps::FileManagerAccess access;
  access.service = std::make_shared<fm::FileManager>();
  setup.files = ps::file_manager_handlers(std::move(access));
  // Declared after the state and both runtimes, so it is destroyed before them.
  ps::testing::ViewerPeer viewer(host_rt, viewer_rt, std::move(setup));
  // Builds a predicate on the message's type field; a message without one compares as an empty
  // string and does not match.
  auto is = [](std::string type) { return [type](const Json& j) { return j.value("type", "") == type; }; };

  std::atomic<std::uint64_t> received{0};
  std::uint64_t last_ack = 0;
  viewer.on_frame([&](const rtc::DataChannelMessage& m) {
    received += m.data.size() - fm::frame::kHeader;
    if (received - last_ack >= (4u << 20)) {
      last_ack = received;
      (void)viewer.control->send(Json{{"type", "fmDownloadAck"}, {"transferId", 3}, {"offset", last_ack}}.dump());
    }
  });
  auto start = Clock::now();
  viewer.send({{"type", "fmDownloadStart"}, {"path", (home / "down.bin").string()}, {"transferId", 3}});
  (void)viewer.wait_for(is("fmDownloadDone"), std::chrono::seconds(300));
  while (received < kTotal && seconds_since(start) < 300) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double down = received / seconds_since(start) / 1e6;
  // The frame handler holds references to received and last_ack, which are declared after viewer
  // and so go out of scope before it. Clearing it also keeps the download count out of the upload.
  viewer.on_frame(nullptr);

  // A name other than up.bin, which file_path has already written to the same folder.
  viewer.send({{"type", "fmUploadStart"}, {"path", home.string()}, {"name", "up2.bin"}, {"size", kTotal},
               {"transferId", 4}});
  (void)viewer.wait_for(is("fmUploadReady"));
  auto file = fm::DataChannelLink::create(viewer.file);
  std::vector<std::uint8_t> payload(fm::frame::kMaxHostPayload, 'u');
  start = Clock::now();
  for (std::uint64_t pos = 0; pos < kTotal;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(payload.size(), kTotal - pos));
    if (!file->send_bytes(fm::frame::encode(4, pos, std::span(payload).first(n)))) break;
    pos += n;
  }
  (void)viewer.wait_for(is("fmUploadDone"), std::chrono::seconds(300));
  const double up = kTotal / seconds_since(start) / 1e6;
  return {down, up};
}

std::string load_text() {
  double load[3] = {0, 0, 0};
  // getloadavg returns how many samples it filled in, or -1, so anything but 3 leaves the array
  // incomplete.
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / ("tv-fm-bench-" + std::to_string(::getpid()));
  const fs::path home = base / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  // Read before the first transfer, since the bench itself raises the load.
  const std::string load_before = load_text();
  const double dc = ceiling();
  auto [down, up] = file_path(home);
  auto [session_down, session_up] = session_path(home);
  // Moves the same kTotal bytes as the other runs, so the ratios compare equal transfers.
  const auto scp = talvenor::bench::scp_loopback(kTotal, talvenor::bench::ScpWays::both);
  std::printf("load average before: %s\n", load_before.c_str());
  std::printf("data-channel ceiling: %.1f MB/s\n", dc);
  if (scp.ran) {
    std::printf("scp to a private sshd on loopback: download %.1f MB/s, upload %.1f MB/s (a login, %.0f ms, left out)\n",
                scp.mb_per_s, scp.upload_mb_per_s, scp.login_ms);
  } else {
    std::printf("scp: not measured (%s)\n", scp.why.c_str());
  }
  // Gives an empty string when there is no scp rate to divide by, so the clause simply drops out
  // of the line. With 300 against 200 MB/s it gives ", 1.50x scp".
  const auto vs_scp = [&](double ours, double theirs) {
    char text[48] = "";
    if (scp.ran && theirs > 0) std::snprintf(text, sizeof text, ", %.2fx scp", ours / theirs);
    return std::string(text);
  };
  // A ceiling of 0 prints as 0% instead of dividing by zero; 150 MB/s under a ceiling of 200
  // prints as 75%.
  std::printf("download: %.1f MB/s (%.0f%% of the ceiling%s)\n", down, dc > 0 ? 100 * down / dc : 0,
              vs_scp(down, scp.mb_per_s).c_str());
  std::printf("upload:   %.1f MB/s (%.0f%% of the ceiling%s)\n", up, dc > 0 ? 100 * up / dc : 0,
              vs_scp(up, scp.upload_mb_per_s).c_str());
  std::printf("through a host peer session: download %.1f MB/s (%.0f%%%s), upload %.1f MB/s (%.0f%%%s)\n",
              session_down, dc > 0 ? 100 * session_down / dc : 0, vs_scp(session_down, scp.mb_per_s).c_str(), session_up,
              dc > 0 ? 100 * session_up / dc : 0, vs_scp(session_up, scp.upload_mb_per_s).c_str());
  std::printf("load average after: %s\n", load_text().c_str());

  auto service = std::make_shared<fm::FileManager>();
  const fs::path many = home / "many";
  fs::create_directories(many);
  // The temporary stream creates an empty file and closes it at once, so no descriptors pile up.
  for (int i = 0; i < 10000; ++i) std::ofstream(many / ("f" + std::to_string(i)));
  auto start = Clock::now();
  // Called directly on the service, so the time covers the listing and its reply but no channel.
  auto listed = service->handle_list(many.string());
  std::printf("listing 10,000 entries: %.1f ms (%zu bytes of reply)\n", seconds_since(start) * 1e3, listed.reply.size());

  const fs::path tree = home / "tree";
  // 1,000 folders of 100 files each make the 100,000 files.
  for (int d = 0; d < 1000; ++d) {
    fs::create_directories(tree / ("d" + std::to_string(d)));
    for (int i = 0; i < 100; ++i) std::ofstream(tree / ("d" + std::to_string(d)) / ("n" + std::to_string(i) + ".txt"));
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  start = Clock::now();
  // No file created above has this name, so the time is that of a search without hits.
  service->handle_stream(talvenor::wire::FmSearchStart{1, tree.string(), "no-such-name", false}, "bench",
                         [&](std::string text) {
                           if (text.find("fmSearchDone") != std::string::npos) {
                             std::lock_guard lock(mu);
                             // Set under mu, so the wait below either sees done already true or is
                             // woken by the notify.
                             done = true;
                             cv.notify_all();
                           }
                         });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
  }
  std::printf("search over 100,000 files: %.1f ms\n", seconds_since(start) * 1e3);
  // The search callback refers to mu, cv and done on this stack and the search reads the tree, so
  // searches get time to finish before the folder is removed and main returns.
  service->wait_searches_idle(std::chrono::seconds(60));
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing once the
  // figures are printed.
  fs::remove_all(base, ec);
  return 0;
}
