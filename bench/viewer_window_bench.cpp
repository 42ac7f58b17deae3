// TalvenorViewer showing a 1920x1080 ring at 60 frames per second on a
// private X server: the frames it draws per second and the time from a
// "frame" line to the picture on screen (its own 5-second statistics line),
// and its peak memory.
#include "desk_side.h"
#include "process.h"
#include "xvfb.h"

#include "talvenor/shm/surface.h"
#include "viewer_engine/rendezvous.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace vt = talvenor::viewer::test;

namespace {

std::string peak_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return line.substr(6);
  return "?";
}

}  // namespace

int main() {
  constexpr std::uint32_t kW = 1920, kH = 1080;
  talvenor::capture::test::Xvfb x(kW, kH);
  talvenor::test::TempDir home;
  vt::Desk desk;
  std::map<std::string, std::string> env{{"DISPLAY", x.name()}, {"HOME", home.path().string()},
                                         {"XDG_RUNTIME_DIR", home.path().string()}, {"TALVENOR_VIEWER_TOKEN", "bench"},
                                         {"PATH", "/usr/bin:/bin"}};
  talvenor::test::Child viewer(TALVENOR_VIEWER,
                               {"--port", std::to_string(desk.port()), "--token", "env:TALVENOR_VIEWER_TOKEN", "--name", "bench",
                                "--lang", "en"},
                               env);
  if (!desk.accept(60s) || !desk.wait_for("focus", 30s)) {
    std::fprintf(stderr, "the viewer did not connect\n");
    return 1;
  }
  auto server = talvenor::viewer_engine::RendezvousServer::start(talvenor::viewer_engine::service_name("bench"), viewer.pid());
  if (!server) return 1;
  std::vector<talvenor::shm::Surface> ring;
  std::vector<talvenor::viewer_engine::SlotRecord> records;
  std::vector<int> fds;
  auto ids = nlohmann::json::array();
  for (int slot = 0; slot < 3; ++slot) {
    auto s = talvenor::shm::Surface::create(kW, kH);
    if (!s) return 1;
    for (std::uint32_t y = 0; y < kH; ++y)
      for (std::uint32_t xx = 0; xx < kW; ++xx) {
        auto* p = s->data() + std::size_t(y) * s->stride() + std::size_t(xx) * 4;
        p[0] = std::uint8_t(xx + slot * 60), p[1] = std::uint8_t(y), p[2] = std::uint8_t(slot * 80), p[3] = 0xFF;
      }
    records.push_back({s->id(), s->width(), s->height(), s->stride()});
    fds.push_back(s->fd());
    ids.push_back(s->id());
    ring.push_back(std::move(*s));
  }
  (*server)->set_ports(records, fds);
  desk.send({{"type", "init"}, {"width", kW}, {"height", kH}, {"sourceWidth", kW}, {"sourceHeight", kH}, {"slots", ids},
             {"platform", "linux"}, {"rendezvous", (*server)->name()}, {"theme", "dark"}, {"accent", "green"}, {"lang", "en"},
             {"targetName", "bench"}, {"os", "linux"}, {"rules", nlohmann::json::object()}});

  // 60 frames per second for 21 s; the viewer reports every 5 s.
  std::vector<std::string> reports;
  std::thread reader([&] {
    while (auto line = desk.read_line(30s)) {
      if (line->find("\"type\":\"stats\"") != std::string::npos && line->find("alinan=") != std::string::npos) reports.push_back(*line);
      if (reports.size() >= 4) break;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t seq = 0;
  while (std::chrono::steady_clock::now() - start < 21s) {
    const auto due = start + std::chrono::microseconds(1'000'000 * seq / 60);
    std::this_thread::sleep_until(due);
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    desk.send({{"type", "frame"}, {"slot", seq % 3}, {"seq", seq + 1}, {"recvUs", now_us.count()}});
    ++seq;
  }
  reader.join();
  std::printf("viewer window, %ux%u ring, %llu frames sent at 60 fps\n", kW, kH, static_cast<unsigned long long>(seq));
  // The first report covers the start-up; the others the steady state.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    auto j = nlohmann::json::parse(reports[i]);
    std::printf("  %s%s\n", j["line"].get<std::string>().c_str(), i == 0 ? "  (start-up)" : "");
  }
  std::printf("  peak memory (VmHWM):%s\n", peak_memory(viewer.pid()).c_str());
  desk.close_connection();
  viewer.wait(30s);
  return 0;
}
