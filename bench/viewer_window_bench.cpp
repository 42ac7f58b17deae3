// TalvenorViewer showing a 1920x1080 ring at 60 frames per second on a
// private X server: the frames it draws per second and the time from a
// "frame" line to the picture on screen (its own 5-second statistics line),
// the cores it takes in the steady state, and its peak memory. Twice: on a
// 1920x1080 screen, where the window shrinks the picture to make room for
// its toolbar, and on a 2560x1440 one, where it shows the ring pixel for
// pixel, as it does once the ring follows its viewport. Each screen twice,
// in turn: the scene graph the program chooses itself (the software one
// where OpenGL is a software rasteriser) and OpenGL forced through
// QSG_RHI_BACKEND, the road it took before.
#include "desk_side.h"
#include "talvenor/built_path.h"
#include "process.h"
#include "proc_stat.h"
#include "xvfb.h"

#include "talvenor/shm/surface.h"
#include "viewer_engine/rendezvous.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>

using namespace std::chrono_literals;
namespace vt = talvenor::viewer::test;

namespace {

std::string peak_memory(pid_t pid) { return talvenor::bench::status_field(pid, "VmHWM:").value_or("?"); }

using talvenor::bench::cpu_seconds;

using talvenor::bench::loadavg;

struct Ring {
  std::vector<talvenor::shm::Surface> surfaces;
  std::vector<talvenor::viewer_engine::SlotRecord> records;
  std::vector<int> fds;
  nlohmann::json ids = nlohmann::json::array();

  bool make(std::uint32_t w, std::uint32_t h) {
    for (int slot = 0; slot < 3; ++slot) {
      auto s = talvenor::shm::Surface::create(w, h);
      if (!s) return false;
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t xx = 0; xx < w; ++xx) {
          auto* p = s->data() + std::size_t(y) * s->stride() + std::size_t(xx) * 4;
          p[0] = std::uint8_t(xx + slot * 60), p[1] = std::uint8_t(y), p[2] = std::uint8_t(slot * 80), p[3] = 0xFF;
        }
      records.push_back({s->id(), s->width(), s->height(), s->stride()});
      fds.push_back(s->fd());
      ids.push_back(s->id());
      surfaces.push_back(std::move(*s));
    }
    return true;
  }
};

// The mean of "cizilen=" over the steady reports (all but the first).
double drawn_fps(const std::vector<std::string>& reports) {
  double sum = 0;
  int n = 0;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    const auto at = reports[i].find("cizilen=");
    if (at == std::string::npos) continue;
    sum += std::atof(reports[i].c_str() + at + 8);
    ++n;
  }
  return n ? sum / n : 0;
}

int run(std::uint32_t screen_w, std::uint32_t screen_h, bool force_opengl) {
  constexpr std::uint32_t kW = 1920, kH = 1080;
  talvenor::capture::test::Xvfb x(screen_w, screen_h);
  talvenor::test::TempDir home;
  vt::Desk desk;
  std::map<std::string, std::string> env{{"DISPLAY", x.name()}, {"XDG_SESSION_TYPE", "x11"}, {"HOME", home.path().string()},
                                         {"XDG_RUNTIME_DIR", home.path().string()}, {"TALVENOR_VIEWER_TOKEN", "bench"},
                                         {"PATH", "/usr/bin:/bin"}};
  if (force_opengl) env["QSG_RHI_BACKEND"] = "opengl";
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
  Ring ring;
  if (!ring.make(kW, kH)) return 1;
  (*server)->set_ports(ring.records, ring.fds);
  const auto& ids = ring.ids;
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
  // The first five seconds are the start-up.
  double cpu_start = -1, cpu_end = 0;
  std::chrono::steady_clock::time_point steady_start;
  while (std::chrono::steady_clock::now() - start < 21s) {
    if (cpu_start < 0 && std::chrono::steady_clock::now() - start >= 5s) {
      cpu_start = cpu_seconds(viewer.pid());
      steady_start = std::chrono::steady_clock::now();
    }
    const auto due = start + std::chrono::microseconds(1'000'000 * seq / 60);
    std::this_thread::sleep_until(due);
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    desk.send({{"type", "frame"}, {"slot", seq % 3}, {"seq", seq + 1}, {"recvUs", now_us.count()}});
    ++seq;
  }
  cpu_end = cpu_seconds(viewer.pid());
  const std::chrono::duration<double> steady = std::chrono::steady_clock::now() - steady_start;
  reader.join();
  std::printf("viewer window (%s), %ux%u ring on a %ux%u screen, %llu frames sent at 60 fps, load %s\n",
              force_opengl ? "OpenGL forced" : "road of its own choice", kW, kH, screen_w, screen_h,
              static_cast<unsigned long long>(seq), loadavg().c_str());
  const double cores = (cpu_end - cpu_start) / steady.count();
  const double drawn = drawn_fps(reports);
  std::printf("  steady state: %.2f cores, %.1f ms of CPU per frame drawn\n", cores, drawn > 0 ? 1000 * cores / drawn : 0.0);
  // The first report covers the start-up; the others the steady state.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    auto j = nlohmann::json::parse(reports[i]);
    std::printf("  %s%s\n", j["line"].get<std::string>().c_str(), i == 0 ? "  (start-up)" : "");
  }
  std::printf("  peak memory (VmHWM):%s\n", peak_memory(viewer.pid()).c_str());
  desk.close_connection();
  const auto ended = viewer.wait(30s);
  // The road it logged.
  std::istringstream err(ended.err);
  for (std::string line; std::getline(err, line);)
    if (line.find("scene graph:") != std::string::npos) std::printf("  %s\n", line.c_str());
  return 0;
}

}  // namespace

int main() {
  for (const auto& [w, h] : {std::pair{1920u, 1080u}, std::pair{2560u, 1440u}})
    for (const bool opengl : {true, false})
      if (const int rc = run(w, h, opengl)) return rc;
  return 0;
}
