#include "viewer_engine/control.h"
#include "viewer_engine/process.h"
#include "viewer_engine/rendezvous.h"

#include "talvenor/shm/rendezvous.h"
#include "talvenor/shm/surface.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace talvenor::viewer_engine {
namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void write_all(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

const std::string kToken = "00112233445566778899aabbccddeeff";
const std::string kHello = R"({"type":"hello","token":")" + kToken + "\"}\n";

struct Recorder final : control::ControlHandler {
  std::vector<std::string> calls;
  void on_input(nlohmann::json m) override { calls.push_back("input " + m.dump()); }
  void on_codec(std::string c) override { calls.push_back("codec " + c); }
  void on_audio(bool m) override { calls.push_back(std::string("audio ") + (m ? "1" : "0")); }
  void on_heartbeat() override { calls.push_back("heartbeat"); }
  void on_fullscreen(bool) override { calls.push_back("fullscreen"); }
  void on_pin(bool) override { calls.push_back("pin"); }
  void on_hud(bool) override { calls.push_back("hud"); }
  void on_focus(bool on) override { calls.push_back(std::string("focus ") + (on ? "1" : "0")); }
  void on_viewport(std::uint32_t w, std::uint32_t h) override { calls.push_back(fmt_viewport(w, h)); }
  void on_stats(std::string l) override { calls.push_back("stats " + l); }
  void on_close_session() override { calls.push_back("closeSession"); }
  void on_close() override { calls.push_back("close"); }
  static std::string fmt_viewport(std::uint32_t w, std::uint32_t h) { return "viewport " + std::to_string(w) + "x" + std::to_string(h); }
};

TEST(ControlConnection, StrangersAreRefusedAndTheViewerIsAcceptedWithItsFollowingLines) {
  auto listener = control::bind();
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_NE(listener->port, 0);
  auto accepted = std::async(std::launch::async, [&] { return control::accept_with_token(*listener, kToken, 20s, 300ms); });
  // Silent, wrong token, not a hello: each refused, the accept goes on.
  const int silent = connect_to(listener->port);
  const int wrong = connect_to(listener->port);
  write_all(wrong, R"({"type":"hello","token":"00112233445566778899aabbccddeefX"})" "\n");
  const int other = connect_to(listener->port);
  write_all(other, "{\"type\":\"focus\",\"on\":true}\n");
  const int good = connect_to(listener->port);
  // The lines after the hello in the same write stay for the read loop.
  write_all(good, kHello + "{\"type\":\"focus\",\"on\":true}\nnot json\n{\"type\":\"viewport\",\"width\":1920,\"height\":1080}\n");
  auto got = accepted.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->scale, 1.0);
  char c;
  EXPECT_EQ(::recv(silent, &c, 1, 0), 0);  // shut down by the desktop side
  EXPECT_EQ(::recv(wrong, &c, 1, 0), 0);

  write_all(good, "{\"type\":\"close\"}\n" + kHello + "{\"type\":\"heartbeat\"}\n");
  Recorder r;
  control::read_loop(*got->reader, r);
  // "close" does not end the loop; the second hello does, and what follows is not read.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"focus 1", "viewport 1920x1080", "close"}));

  ASSERT_TRUE(got->writer->send(protocol::h2v::Focus{}));
  char buf[64];
  const auto n = ::recv(good, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), "{\"type\":\"focus\"}\n");
  got->writer->close();
  got->writer->close();
  auto after = got->writer->send(protocol::h2v::Focus{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "kapali");
  for (int fd : {silent, wrong, other, good}) ::close(fd);
}

// Local processes that hold connections open, trickle a hello or send
// something that is no hello at all do not keep the viewer out: it is
// accepted long before any of their deadlines.
TEST(ControlConnection, TricklersAndAFloodOfConnectionsDoNotHoldTheViewerOut) {
  auto listener = control::bind();
  ASSERT_TRUE(listener);
  const auto started = std::chrono::steady_clock::now();
  auto accepted = std::async(std::launch::async, [&] { return control::accept_with_token(*listener, kToken, 60s, 30s); });
  const int trickler = connect_to(listener->port);
  const std::string prefix = R"({"type":"hello","token":")";
  std::jthread drip([&](std::stop_token stop) {
    for (std::size_t i = 0; i < prefix.size() && !stop.stop_requested(); ++i) {
      if (::send(trickler, &prefix[i], 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // No hello can start this way: refused at once, while the accept goes on.
  const int web = connect_to(listener->port);
  write_all(web, "GET / HTTP/1.1\r\n");
  char c;
  EXPECT_EQ(::recv(web, &c, 1, 0), 0);
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(connect_to(listener->port));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(accepted.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(::recv(trickler, &c, 1, MSG_DONTWAIT), -1) << "the trickler is still waiting";

  const int good = connect_to(listener->port);
  write_all(good, kHello);
  ASSERT_EQ(accepted.wait_for(25s), std::future_status::ready);
  auto got = accepted.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "held until a stranger's deadline";
  ASSERT_TRUE(got->writer->send(protocol::h2v::Focus{}));
  char buf[64];
  EXPECT_GT(::recv(good, buf, sizeof buf, 0), 0);
  // The strangers go with the accept.
  EXPECT_EQ(::recv(trickler, &c, 1, 0), 0);
  for (int fd : idle) EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  drip.request_stop();
  drip.join();
  for (int fd : idle) ::close(fd);
  for (int fd : {trickler, web, good}) ::close(fd);

  // More idle strangers than an accept keeps at once: the oldest make room.
  auto again = std::async(std::launch::async, [&] { return control::accept_with_token(*listener, kToken, 60s, 30s); });
  idle.clear();
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to(listener->port));
  const int second = connect_to(listener->port);
  write_all(second, kHello);
  ASSERT_EQ(again.wait_for(25s), std::future_status::ready);
  EXPECT_TRUE(again.get());
  for (int fd : idle) ::close(fd);
  ::close(second);
}

TEST(ControlConnection, NoViewerEndsAtTheDeadline) {
  auto listener = control::bind();
  ASSERT_TRUE(listener);
  auto got = control::accept_with_token(*listener, kToken, 100ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "viewer sureci kontrol soketine baglanmadi");
}

TEST(ControlConnection, ConcurrentSendersWriteWholeLines) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto writer = std::make_shared<control::ControlWriter>(control::Fd(fds[0]));
  const std::string big(100000, 'x');
  auto reader = std::async(std::launch::async, [&] {
    control::LineReader lines{control::Fd(fds[1])};
    std::vector<std::string> got;
    for (int i = 0; i < 40; ++i) got.push_back(lines.read_line(1 << 20).value_or("EOF"));
    return got;
  });
  std::vector<std::jthread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) (void)writer->send(protocol::h2v::Event{t ? big : "small", nullptr});
    });
  }
  senders.clear();
  for (const auto& line : reader.get()) {
    auto j = nlohmann::json::parse(line);
    EXPECT_TRUE(j["name"] == "small" || j["name"] == big);
  }
}

TEST(Rendezvous, HandsOutAtMostFourSurfacesToItsViewerOnly) {
  auto name = service_name("123456789");
  const std::string prefix = "app.talvenor.desktop.viewer." + std::to_string(::getpid()) + ".123456789.";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  // The counter, then 64 random bits no other local user can guess.
  const auto random = name.substr(name.rfind('.') + 1);
  EXPECT_EQ(random.size(), 16u);
  EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto n0 = std::stoull(name.substr(prefix.size(), name.rfind('.') - prefix.size()));
  const auto next = service_name("x");
  const std::string next_prefix = "app.talvenor.desktop.viewer." + std::to_string(::getpid()) + ".x." + std::to_string(n0 + 1) + ".";
  EXPECT_TRUE(next.starts_with(next_prefix)) << next;
  EXPECT_NE(next.substr(next.rfind('.') + 1), random);
  // A long target still gives a name that binds.
  EXPECT_TRUE(RendezvousServer::start(service_name(std::string(200, 't')), std::nullopt));

  auto server = RendezvousServer::start(name, ::getpid());
  ASSERT_TRUE(server) << server.error();
  EXPECT_FALSE(RendezvousServer::start(name, std::nullopt));  // the name is taken
  auto empty = shm::rendezvous::fetch(name);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  std::vector<shm::Surface> surfaces;
  std::vector<SlotRecord> records;
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    surfaces.push_back(*shm::Surface::create(4, 2));
    surfaces.back().data()[0] = static_cast<std::uint8_t>(10 + i);
    records.push_back({surfaces.back().id(), 4, 2, surfaces.back().stride()});
    fds.push_back(surfaces.back().fd());
  }
  (*server)->set_ports(records, fds);
  // A message of another kind is ignored; the request after it is answered.
  auto sock = shm::rendezvous::connect(name);
  ASSERT_TRUE(sock);
  const std::uint32_t other = 1000;
  ASSERT_EQ(::send(*sock, &other, sizeof other, 0), ssize_t(sizeof other));
  auto got = shm::rendezvous::request(*sock);
  ::close(*sock);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*got)[std::size_t(i)].record.id, surfaces[std::size_t(i)].id());
    auto mapped = shm::Surface::map((*got)[std::size_t(i)].fd, 4, 2, (*got)[std::size_t(i)].record.stride);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->data()[0], 10 + i);
  }

  // Another process of this user is not the viewer: no answer.
  const pid_t child = ::fork();
  if (child == 0) {
    auto theirs = shm::rendezvous::fetch(name);
    ::_exit(theirs ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  server->reset();
  // The name goes with the server.
  for (int i = 0; i < 200 && shm::rendezvous::connect(name); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(shm::rendezvous::connect(name));
}

TEST(ViewerProcess, ArgumentsAreTwentySeparateValues) {
  process::ViewerLaunch l{"tok", "12", "Ofis Mac", "dark", "green", "tr", 8080, true, false, true};
  EXPECT_EQ(process::launch_arguments(l),
            (std::vector<std::string>{"--port", "8080", "--token", "env:TALVENOR_VIEWER_TOKEN", "--target", "12", "--name",
                                      "Ofis Mac", "--theme", "dark", "--accent", "green", "--pinned", "1", "--hud", "0",
                                      "--audio", "1", "--lang", "tr"}));
}

TEST(ViewerProcess, ResolvesFromTheVariableOrBesideTheProgram) {
  const auto dir = std::filesystem::temp_directory_path() / ("viewer-res-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::unsetenv("TALVENOR_VIEWER_BIN");
  auto missing = process::resolve_binary(dir);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("--no-native-viewer"), std::string::npos);
  std::ofstream(dir / "TalvenorViewer") << "x";
  ::setenv("TALVENOR_VIEWER_BIN", "", 1);
  EXPECT_EQ(process::resolve_binary(dir).value(), dir / "TalvenorViewer");
  ::setenv("TALVENOR_VIEWER_BIN", dir.c_str(), 1);
  auto not_file = process::resolve_binary(dir);
  ASSERT_FALSE(not_file);
  EXPECT_EQ(not_file.error(), "TALVENOR_VIEWER_BIN yolu dosya degil: " + dir.string());
  ::unsetenv("TALVENOR_VIEWER_BIN");
  std::filesystem::remove_all(dir);
}

TEST(ViewerProcess, ExitIsReportedOnceWithItsCode) {
  const auto dir = std::filesystem::temp_directory_path() / ("viewer-exit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "viewer";
  std::ofstream(script) << "#!/bin/sh\n[ \"$TALVENOR_VIEWER_TOKEN\" = secret ] || exit 9\nexit 3\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto child = process::spawn(script, process::ViewerLaunch{"secret", "1", "n", "", "", "", 1, false, false, false});
  ASSERT_TRUE(child) << child.error();
  std::promise<std::optional<int>> code;
  std::promise<std::optional<int>> killed;
  rt::ThreadSet threads;  // after the promises its watchers fulfil
  process::watch_exit(threads, *child, [&](std::optional<int> c) { code.set_value(c); });
  auto f = code.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), 3);

  std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
  auto sleeper = process::spawn(script, process::ViewerLaunch{"t", "1", "n", "", "", "", 1, false, false, false});
  ASSERT_TRUE(sleeper);
  process::watch_exit(threads, *sleeper, [&](std::optional<int> c) { killed.set_value(c); });
  process::kill(**sleeper);
  process::kill(**sleeper);
  auto k = killed.get_future();
  ASSERT_EQ(k.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(k.get(), std::nullopt);
  EXPECT_FALSE((*sleeper)->pid());

  // A program that lives on: stopping the set ends the watch at its next poll,
  // without a report, and leaves the program to its owner.
  auto lasting = process::spawn(script, process::ViewerLaunch{"t", "1", "n", "", "", "", 1, false, false, false});
  ASSERT_TRUE(lasting);
  std::atomic<bool> reported{false};
  process::watch_exit(threads, *lasting, [&](std::optional<int>) { reported = true; });
  const auto before = std::chrono::steady_clock::now();
  threads.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(reported);
  EXPECT_TRUE((*lasting)->pid());
  process::kill(**lasting);

  auto none = process::spawn(dir / "absent", process::ViewerLaunch{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("viewer sureci baslatilamadi ("));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvenor::viewer_engine
