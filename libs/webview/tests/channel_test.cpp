// Binary page channels in real web views under Xvfb: what the native side
// writes arrives whole, in order and byte-exact; a channel ends when the page
// closes it, its window goes, or the page never connects; one let go of
// still delivers what it holds.
#include "channel_server.h"
#include "internal.h"
#include "support/display.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace talvenor::webview {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eval;
using test::spin_until;
using test::wait_for;
using test::wait_loaded;

// The page keeps every message's length, its first and last byte and a sum.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><script src="/js/page.js"></script></head><body></body></html>)HTML";
constexpr const char* kScript = R"JS(
window.got = [];
window.closedSeen = false;
window.makeChannel = function () {
  const ch = new window.__TALVENOR__.core.Channel();
  ch.onmessage = (buf) => {
    const b = new Uint8Array(buf);
    let sum = 0;
    for (let i = 0; i < b.length; i++) sum = (sum + b[i]) % 65521;
    window.got.push({isBuffer: buf instanceof ArrayBuffer, n: b.length, first: b.length ? b[0] : -1,
                     last: b.length ? b[b.length - 1] : -1, sum});
  };
  ch.onclose = () => { window.closedSeen = true; };
  window.ch = ch;
  return ch;
};
)JS";

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

int checksum(const std::vector<std::uint8_t>& v) {
  int sum = 0;
  for (auto b : v) sum = (sum + b) % 65521;
  return sum;
}

class ChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::display(false); }

  void SetUp() override {
    auto c = test::test_config(tmp.path(), {{"/index.html", {kPage, "text/html", {}}},
                                            {"/js/page.js", {kScript, "text/javascript", {}}}});
    auto made = App::create(std::move(c), {"talvenor"});
    ASSERT_TRUE(made) << made.error();
    app = std::move(*made);
    // "open" hands the page's channel object to the test.
    app->on_command([this](const CommandRequest& req, Reply& reply) {
      auto args = json::parse(req.args_json);
      const auto id = args["ch"]["__channel__"].get<std::uint64_t>();
      auto opened = app->open_channel(req.window_label, id, limits);
      if (!opened) {
        reply.reject(opened.error());
        return true;
      }
      if (args.contains("sendAndDrop")) {
        // Before this returns to the main loop, so before the page can connect.
        for (std::size_t n : args["sendAndDrop"].get<std::vector<std::size_t>>()) {
          (void)(*opened)->send(pattern(n, static_cast<std::uint8_t>(n)));
        }
        reply.resolve(nullptr);
        return true;
      }
      channel = *opened;
      reply.resolve(nullptr);
      return true;
    });
  }

  Window& open(const std::string& label) {
    WindowOptions o;
    o.label = label;
    o.width = 300;
    o.height = 200;
    auto w = app->create_window(o);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    EXPECT_TRUE(wait_loaded(**w));
    return **w;
  }

  // Runs the page's call and returns its answer ("ok" or the rejection).
  std::string call(Window& w, const std::string& expression) {
    eval(w, "window.answer = null; (" + expression +
                ").then(() => window.answer = 'ok', (e) => window.answer = String(e)); null");
    auto a = wait_for(w, "window.answer");
    return a ? json::parse(*a).get<std::string>() : "no answer";
  }

  // Sends on a thread of its own while the main loop turns.
  std::expected<void, std::string> send_async(std::vector<std::uint8_t> message) {
    auto ch = channel;
    auto done = std::async(std::launch::async, [ch, m = std::move(message)]() mutable { return ch->send(std::move(m)); });
    EXPECT_TRUE(spin_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s));
    return done.get();
  }

  test::TempDir tmp;
  ChannelLimits limits;
  std::unique_ptr<App> app;
  std::shared_ptr<PageChannel> channel;
};

TEST_F(ChannelTest, MessagesArriveWholeInOrderAndByteExact) {
  Window& w = open("main");
  ASSERT_EQ(call(w, "window.__TALVENOR__.core.invoke('open', {ch: window.makeChannel()})"), "ok");
  ASSERT_TRUE(channel);
  // Sent before the page has connected: held, not lost.
  const std::vector<std::size_t> sizes = {16, 0, 1, 65536, 4u << 20, 3};
  std::vector<std::vector<std::uint8_t>> sent;
  auto sender = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      sent.push_back(pattern(sizes[i], static_cast<std::uint8_t>(i + 1)));
      if (auto r = channel->send(sent.back()); !r) return r;
    }
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(spin_until([&] { return sender.wait_for(0s) == std::future_status::ready; }, 30s));
  ASSERT_TRUE(sender.get());
  // Letting go of the channel still delivers what it holds, then closes it.
  channel.reset();
  ASSERT_TRUE(spin_until([&] { return eval(w, "window.got.length") == std::to_string(sizes.size()); }, 30s));
  EXPECT_TRUE(spin_until([&] { return eval(w, "window.closedSeen") == "true"; }));
  auto got = json::parse(*eval(w, "window.got"));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]["isBuffer"], true);
    EXPECT_EQ(got[i]["n"], sizes[i]);
    EXPECT_EQ(got[i]["sum"], checksum(sent[i]));
    if (sizes[i]) {
      EXPECT_EQ(got[i]["first"], sent[i].front());
      EXPECT_EQ(got[i]["last"], sent[i].back());
    }
  }
}

TEST_F(ChannelTest, OneLetGoOfBeforeItsPageConnectedStillDelivers) {
  Window& w = open("main");
  ASSERT_EQ(call(w, "window.__TALVENOR__.core.invoke('open', {ch: window.makeChannel(), sendAndDrop: [0, 7, 0]})"), "ok");
  ASSERT_TRUE(spin_until([&] { return eval(w, "window.got.length") == "3"; }, 30s)) << *eval(w, "window.got.length");
  EXPECT_EQ(*eval(w, "window.got.map((m) => m.n).join()"), "\"0,7,0\"");
  EXPECT_TRUE(spin_until([&] { return eval(w, "window.closedSeen") == "true"; }));
}

TEST_F(ChannelTest, ClosedByThePageOrItsWindowRefusesFurtherSends) {
  Window& w = open("main");
  ASSERT_EQ(call(w, "window.__TALVENOR__.core.invoke('open', {ch: window.makeChannel()})"), "ok");
  ASSERT_TRUE(send_async({1, 2, 3}));
  ASSERT_TRUE(spin_until([&] { return eval(w, "window.got.length") == "1"; }));
  eval(w, "window.ch.close(); null");
  ASSERT_TRUE(spin_until([&] { return channel->closed(); }));
  EXPECT_FALSE(send_async({4}));
  EXPECT_EQ(eval(w, "window.closedSeen"), "true");
  EXPECT_EQ(eval(w, "window.got.length"), "1");

  // A second channel of another window ends with that window.
  Window& other = open("other");
  ASSERT_EQ(call(other, "window.__TALVENOR__.core.invoke('open', {ch: window.makeChannel()})"), "ok");
  ASSERT_TRUE(send_async({9}));
  ASSERT_TRUE(spin_until([&] { return eval(other, "window.got.length") == "1"; }));
  other.destroy();
  ASSERT_TRUE(spin_until([&] { return channel->closed(); }));
  EXPECT_FALSE(send_async({10}));
}

TEST_F(ChannelTest, OneObjectServesOneChannelAndAnUnconnectedOneExpires) {
  Window& w = open("main");
  ASSERT_EQ(call(w, "window.__TALVENOR__.core.invoke('open', {ch: window.makeChannel()})"), "ok");
  auto first = channel;
  EXPECT_EQ(call(w, "window.__TALVENOR__.core.invoke('open', {ch: window.ch})"), "channel_in_use");
  EXPECT_FALSE(app->open_channel("nobody", 1));
  EXPECT_EQ(app->open_channel("nobody", 1).error(), "window_not_found");

  // An id the page never made: nobody connects, and the sender is told.
  limits.connect_deadline = 300ms;
  ASSERT_EQ(call(w, "window.__TALVENOR__.core.invoke('open', {ch: {__channel__: 12345}})"), "ok");
  auto stray = channel;
  auto sent = std::async(std::launch::async, [stray] { return stray->send(std::vector<std::uint8_t>(1u << 20, 1)); });
  // Below the high-water mark the send returns at once; the channel then ends.
  ASSERT_TRUE(spin_until([&] { return sent.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(sent.get());
  ASSERT_TRUE(spin_until([&] { return stray->closed(); }));
  EXPECT_FALSE(stray->send({1}));
  EXPECT_FALSE(first->closed());
}

TEST_F(ChannelTest, TheServerRefusesUnknownTokens) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), detail::channel_port()});
  beast::error_code ec;
  ws.handshake("127.0.0.1", "/c/0123456789abcdef0123456789abcdef", ec);
  EXPECT_TRUE(ec) << "a made-up token was accepted";
}

// A local process that trickles its upgrade request neither holds a page
// out nor keeps its connection: the upgrade has one deadline.
TEST_F(ChannelTest, ATricklingConnectionIsDroppedAtItsDeadlineWhileAPageConnects) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket trickler(io);
  trickler.connect({asio::ip::address_v4::loopback(), detail::channel_port()});
  const int fd = trickler.native_handle();
  timeval limit{30, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  const std::string request = "GET /c/0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const auto started = std::chrono::steady_clock::now();
  std::jthread drip([&](std::stop_token stop) {
    for (std::size_t i = 0; !stop.stop_requested() && i < 600; ++i) {
      if (::send(fd, &request[i % request.size()], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto dropped = std::async(std::launch::async, [fd] {
    char c;
    return ::recv(fd, &c, 1, 0);
  });

  // Meanwhile a page connects and is served.
  Window& w = open("main");
  ASSERT_EQ(call(w, "window.__TALVENOR__.core.invoke('open', {ch: window.makeChannel()})"), "ok");
  ASSERT_TRUE(send_async({1, 2, 3}));
  ASSERT_TRUE(spin_until([&] { return eval(w, "window.got.length") == "1"; }));

  ASSERT_TRUE(spin_until([&] { return dropped.wait_for(0s) == std::future_status::ready; }, 25s));
  EXPECT_EQ(dropped.get(), 0) << "closed by the server, not timed out here";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  drip.request_stop();
}

// Another local user who connects and closes as fast as the server takes
// it leaves the page's own channel answering: the server's check of each
// connection's owner must not grow with the host's connection table.
TEST_F(ChannelTest, AnotherUsersConnectionFloodLeavesThePageChannelAnswering) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as another user";
  Window& w = open("main");
  const std::uint16_t port = detail::channel_port();
  const pid_t flooder = ::fork();
  ASSERT_GE(flooder, 0);
  if (flooder == 0) {
    // Only system calls from here: the parent has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timespec start{}, now{}, pause{0, 2'000'000};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int made = 0;
    do {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) ::_exit(3);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ++made;
      ::close(fd);
      ::nanosleep(&pause, nullptr);
      ::clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 10);
    ::_exit(made > 1000 ? 0 : 4);
  }
  int status = 0;
  ASSERT_TRUE(spin_until([&] { return ::waitpid(flooder, &status, WNOHANG) == flooder; }, 60s));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the flood did not run as the other user";

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(call(w, "window.__TALVENOR__.core.invoke('open', {ch: window.makeChannel()})"), "ok");
  auto ch = channel;
  auto sent = std::async(std::launch::async, [ch] { return ch->send({9}); });
  const bool delivered = spin_until([&] { return eval(w, "window.got.length") == "1"; }, 60s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(delivered);
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ch->close();
  (void)sent.get();
}

// A page that does not read holds the sender back at the high-water mark
// instead of letting the queue grow; closing frees the waiting sender.
TEST_F(ChannelTest, ASenderWaitsWhileThePageDoesNotRead) {
  limits.high_water_bytes = 1u << 20;
  Window& w = open("main");
  ASSERT_EQ(call(w, "window.__TALVENOR__.core.invoke('open', {ch: {__channel__: 777}})"), "ok");
  std::atomic<int> accepted{0};
  auto ch = channel;
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < 8; ++i) {
      if (!ch->send(std::vector<std::uint8_t>(512u << 10, 7))) return false;
      accepted.fetch_add(1);
    }
    return true;
  });
  ASSERT_TRUE(spin_until([&] { return accepted.load() >= 2; }));
  // A broken mark would let all eight through; a slow machine only hides that.
  test::spin_for(500ms);
  EXPECT_EQ(accepted.load(), 2);
  ch->close();
  ASSERT_TRUE(spin_until([&] { return sender.wait_for(0s) == std::future_status::ready; }));
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(accepted.load(), 2);
}

}  // namespace
}  // namespace talvenor::webview
