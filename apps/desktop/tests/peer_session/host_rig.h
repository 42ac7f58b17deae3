// The program's host (engine and capture thread on a private X server, the
// input thread, the LAN server with the WebRTC upgrade) for tests whose
// viewer is a program no one here wrote or lives in another namespace.
#pragma once

#include "../host_session/fixture.h"
#include "core/startup/lan_host.h"
#include "screen_engine/engine.h"
#include "settings/settings.h"
#include "talvenor/rt/task.h"
#include "xvfb.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace talvenor::peer_session::testing {

inline std::uint16_t free_tcp_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
inline std::size_t thread_count() { return count_entries("/proc/self/task"); }
inline std::size_t fd_count() { return count_entries("/proc/self/fd"); }

// The names of the process's threads, or the targets of its descriptors,
// for a failure message.
inline std::string describe(const char* dir, bool threads) {
  std::string out;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = std::string(dir) + "/" + e->d_name;
      std::string what;
      if (threads) {
        std::ifstream comm(path + "/comm");
        std::getline(comm, what);
      } else {
        std::error_code ec;
        what = std::filesystem::read_symlink(path, ec).string();
      }
      out += what + "; ";
    }
    closedir(d);
  }
  return out;
}

struct HostRig {
  HostRig(unsigned width, unsigned height, const std::string& log_name)
      : server(width, height), painter(server.name()), log_dir(std::filesystem::path(::testing::TempDir()) / log_name) {
    std::filesystem::create_directories(log_dir);
  }
  ~HostRig() {
    host.reset();
    runtime.stop();
    runtime.join();
  }

  void start() {
    auto options = host_session::testing::loopback_host_options(server.name(), fixture.state, log_dir, settings);
    options.webrtc_loopback = true;
    fixture.state->mark_first_registration_done();
    host = core::startup::HostRuntime::start(runtime, std::move(options));
  }

  capture::test::Xvfb server;
  capture::test::Painter painter;
  std::filesystem::path log_dir;
  std::shared_ptr<settings::AppSettings> settings = std::make_shared<settings::AppSettings>();
  host_session::testing::StateFixture fixture{
      host_session::testing::StateFixture::Options{.ws_port = free_tcp_port(), .udp_port = free_tcp_port()}};
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<core::startup::HostRuntime> host;
};

}  // namespace talvenor::peer_session::testing
