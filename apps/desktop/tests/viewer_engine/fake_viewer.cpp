// A scripted viewer program for the engine's tests: it connects back with the
// token, maps the surfaces the rendezvous hands it, and writes what it sees
// (init, the colours of each announced slot, events, focus) to a report file.
// FAKE_VIEWER_MODE: "exit" ends before the hello, "silent" never connects and
// lives until it is killed, "crash-after-init" aborts once the first init was read.
#include "talvenor/shm/rendezvous.h"
#include "talvenor/shm/surface.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

std::string report_path;

void report(const std::string& line) {
  std::ofstream out(report_path, std::ios::app);
  out << line << "\n";
}

std::string arg(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return {};
}

void send_line(int fd, const nlohmann::json& j) {
  const std::string s = j.dump() + "\n";
  (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

std::string pixel(const talvenor::shm::Surface& s, std::uint32_t x, std::uint32_t y) {
  const auto* p = s.data() + std::size_t(y) * s.stride() + std::size_t(x) * 4;
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("FAKE_VIEWER_REPORT");
  report_path = path ? path : "/dev/null";
  const char* mode_env = std::getenv("FAKE_VIEWER_MODE");
  const std::string mode = mode_env ? mode_env : "";
  report("args " + std::to_string(argc - 1) + " name=" + arg(argc, argv, "--name") + " token=" + arg(argc, argv, "--token"));
  if (mode == "exit") return 4;
  if (mode == "silent") {
    for (;;) ::pause();
  }
  const char* token = std::getenv("TALVENOR_VIEWER_TOKEN");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(arg(argc, argv, "--port"))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
  send_line(fd, {{"type", "hello"}, {"token", token ? token : ""}, {"scale", 2}});
  send_line(fd, {{"type", "focus"}, {"on", true}});
  if (const char* vp = std::getenv("FAKE_VIEWER_VIEWPORT")) {
    unsigned w = 0, h = 0;
    if (std::sscanf(vp, "%ux%u", &w, &h) == 2) send_line(fd, {{"type", "viewport"}, {"width", w}, {"height", h}});
  }
  send_line(fd, {{"type", "input"}, {"msg", {{"type", "mouseMoveTo"}, {"x", 1}, {"y", 2}}}});
  send_line(fd, {{"type", "heartbeat"}});

  std::map<std::uint64_t, talvenor::shm::Surface> by_id;
  std::vector<std::uint64_t> slots;
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, std::size_t(n));
    for (auto lf = buffer.find('\n'); lf != std::string::npos; lf = buffer.find('\n')) {
      const auto msg = nlohmann::json::parse(buffer.substr(0, lf));
      buffer.erase(0, lf + 1);
      const std::string type = msg.value("type", "");
      if (type == "init") {
        slots = msg["slots"].get<std::vector<std::uint64_t>>();
        by_id.clear();
        auto got = talvenor::shm::rendezvous::fetch(msg.value("rendezvous", ""));
        if (got) {
          for (auto& r : *got) {
            auto s = talvenor::shm::Surface::map(r.fd, r.record.width, r.record.height, r.record.stride);
            if (s) by_id.emplace(r.record.id, std::move(*s));
          }
        }
        report("init " + std::to_string(msg["width"].get<unsigned>()) + "x" + std::to_string(msg["height"].get<unsigned>()) +
               " source=" + std::to_string(msg["sourceWidth"].get<unsigned>()) + "x" +
               std::to_string(msg["sourceHeight"].get<unsigned>()) + " slots=" + std::to_string(slots.size()) +
               " mapped=" + std::to_string(by_id.size()) + " os=" + msg.value("os", "") +
               " rules=" + (msg["rules"].contains("specialKeys") ? "1" : "0"));
        if (mode == "crash-after-init") std::abort();
      } else if (type == "frame") {
        const auto slot = msg["slot"].get<std::size_t>();
        std::string colours = "unmapped";
        if (slot < slots.size() && by_id.contains(slots[slot])) {
          const auto& s = by_id.at(slots[slot]);
          colours = pixel(s, s.width() / 4, s.height() / 2) + " " + pixel(s, s.width() * 3 / 4, s.height() / 2);
        }
        report("frame " + std::to_string(slot) + " " + std::to_string(msg["seq"].get<std::uint64_t>()) + " " + colours);
      } else if (type == "event") {
        report("event " + msg.value("name", ""));
      } else if (type == "focus") {
        report("focus");
      }
    }
  }
  report("eof");
  return 0;
}
