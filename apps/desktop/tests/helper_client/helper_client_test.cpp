// The client against a scripted helper on a real Unix socket (replies the
// real helper never gives), and against the real helper for the round trip.
#include "harness.h"
#include "helper_client/helper_client.h"
#include "helper_proto/fd_passing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace talvenor::helper_client {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads one line and answers `reply` (with a pipe's
// write end when `with_fd`); an empty reply closes without answering.
class ScriptedHelper {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns. The pipe detects leaks: its write end may be handed out, while the
  // read end stays here to see when the last copy is gone.
  ScriptedHelper(std::string reply, bool with_fd) {
    // mkdtemp fills in the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/tv-client-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ / "s.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    // The thread serves exactly one connection, then closes its own copy of the write end. After
    // that only a copy received by the client can keep the pipe open.
    thread_ = std::thread([this, reply = std::move(reply), with_fd] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      auto request = helper_proto::fd_passing::recv_line_with_fd(connection);
      if (request) request_ = request->line;
      // The request is read before the connection closes, even when no answer follows, so the
      // client's send succeeds and its read meets the end of the stream.
      if (!reply.empty()) {
        (void)helper_proto::fd_passing::send_line_with_fd(connection, reply,
                                                          with_fd ? std::optional<int>(pipe_[1]) : std::nullopt);
      }
      ::close(pipe_[1]);
      ::close(connection);
    });
  }
  ~ScriptedHelper() {
    // The thread uses the members, so it must end before they are closed. It ends only after a
    // client has connected, so each instance needs one connection.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(pipe_[0]);
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& path() const { return path_; }
  // True once every copy of the descriptor handed out is closed.
  bool handed_fd_closed() {
    // Joining first makes sure the thread's own copy is closed. The join is unconditional, so call
    // this once, and not after request().
    thread_.join();
    char byte;
    // A read of 0 means end of file, which a pipe gives only when no write end is left. While a
    // copy is still open the read blocks instead of returning false.
    return ::read(pipe_[0], &byte, 1) == 0;
  }
  std::string request() {
    // request_ is written by the thread without a lock; the join is what makes reading it here
    // well ordered.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::filesystem::path dir_, path_;
  int listener_ = -1;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
  std::string request_;
};

// Returns the connection by value. Used as a temporary it lives to the end of the statement, which
// gives one request per connection.
HelperConn connect(const ScriptedHelper& helper) {
  auto conn = HelperConn::connect_to(helper.path());
  EXPECT_TRUE(conn);
  return std::move(*conn);
}

TEST(HelperClient, RepliesOfTheWrongKind) {
  {
    // A bare "ok" answers "open" or "down", but a ping wants a version number after it.
    ScriptedHelper helper("ok\n", false);
    EXPECT_EQ(connect(helper).ping().error().display(), "yardimci cevabi cozulemedi: surum sorusuna kart cevabi geldi");
    EXPECT_EQ(helper.request(), "ping\n");
  }
  {
    // The right kind of reply to "open", but no descriptor came with it, so there is no tunnel to
    // return.
    ScriptedHelper helper("ok\n", false);
    EXPECT_EQ(connect(helper).open_tun().error().text, "kart cevabi geldi ama tanimlayici yok");
  }
  {
    // The reply fails by its kind although a descriptor came along. The client has already
    // received that descriptor and must close it on the error path too.
    ScriptedHelper helper("ok 7\n", true);
    auto result = connect(helper).open_tun();
    EXPECT_EQ(result.error().text, "kart istegine surum cevabi geldi: 7");
    EXPECT_TRUE(helper.handed_fd_closed());
  }
  {
    ScriptedHelper helper("ok 3\n", false);
    EXPECT_EQ(connect(helper).sweep_pins().error().text, "temizlik istegine surum cevabi geldi: 3");
    EXPECT_EQ(helper.request(), "down\n");
  }
  {
    // A descriptor beside a plain "ok" to "down": success, and it is closed.
    ScriptedHelper helper("ok\n", true);
    EXPECT_TRUE(connect(helper).sweep_pins());
    EXPECT_TRUE(helper.handed_fd_closed());
  }
  {
    // A well-formed refusal is its own kind, apart from unreadable replies, and carries the
    // helper's code.
    ScriptedHelper helper("err forbidden\n", true);
    auto result = connect(helper).ping();
    EXPECT_EQ(result.error().kind, HelperError::Kind::Refused);
    EXPECT_EQ(result.error().display(), "yardimci reddetti: forbidden");
    EXPECT_TRUE(helper.handed_fd_closed());
  }
  {
    ScriptedHelper helper("hello\n", true);
    auto result = connect(helper).ping();
    EXPECT_EQ(result.error().kind, HelperError::Kind::BadReply);
    // The offending line is quoted with its newline escaped, so the message stays on one line.
    EXPECT_EQ(result.error().text, "taninmayan satir bicimi: \"hello\\n\"");
    EXPECT_TRUE(helper.handed_fd_closed());
  }
}

TEST(HelperClient, TransportFailuresAreUnreachable) {
  {
    ScriptedHelper helper("", false);
    auto result = connect(helper).ping();
    EXPECT_EQ(result.error().display(), "yardimciya ulasilamadi: cevap alinamadi: hat kapandi");
  }
  {
    ScriptedHelper helper("ok\n", false);
    // Declared after the helper and so destroyed before it. No line is ever sent here, and the
    // helper's thread waits in its read until this end goes away.
    auto conn = connect(helper);
    helper_proto::TunConfig config{*helper_proto::parse_addr("100.100.100.100"),
                                   *helper_proto::parse_addr("100.100.100.101"), helper_proto::TunMode::SharedInternet,
                                   {}, 1500, {}};
    for (int i = 1; i <= 4; ++i) config.keep_out.push_back(*helper_proto::parse_addr("100.100.100." + std::to_string(i)));
    // Beyond what a valid line can hold: the cap refuses it before sending.
    for (int i = 0; i < 40; ++i) config.routes.push_back(*helper_proto::parse_cidr("100.100.100.100/30"));
    auto result = conn.open_tun_configured(config);
    EXPECT_EQ(result.error().display(), "yardimciya ulasilamadi: istek yazilamadi: protokol satiri bos ya da cok uzun");
  }
  auto missing = HelperConn::connect_to("/nonexistent/helper.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HelperError::Kind::Unreachable);
  // The text starts with the socket path, followed by the reason.
  EXPECT_TRUE(missing.error().text.starts_with("/nonexistent/helper.sock: ")) << missing.error().text;
}

TEST(HelperClient, SocketPathFollowsTheEnvironment) {
  ::unsetenv("TALVENOR_VPN_HELPER_SOCKET");
  EXPECT_EQ(socket_path(), "/run/app.talvenor.desktop.vpn-helper.sock");
  ::setenv("TALVENOR_VPN_HELPER_SOCKET", "/tmp/x.sock", 1);
  // The variable is read at each call and not remembered from the first.
  EXPECT_EQ(socket_path(), "/tmp/x.sock");
  ::unsetenv("TALVENOR_VPN_HELPER_SOCKET");
}

TEST(HelperClient, TheStartUpSweepRetriesAndThenGivesUp) {
  ::setenv("TALVENOR_VPN_HELPER_SOCKET", "/nonexistent/helper.sock", 1);
  const auto started = std::chrono::steady_clock::now();
  // The missing socket makes each attempt fail quickly, so the time measured is almost wholly the
  // pauses: 2 x 2 s, with none after the last attempt.
  EXPECT_FALSE(sweep_helper_pins_blocking("acilis"));
  // Two pauses of 2 s between the three attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  ::unsetenv("TALVENOR_VPN_HELPER_SOCKET");
}

TEST(HelperClient, AgainstTheRealHelper) {
  test::Netns ns("c");
  test::HelperProcess helper(&ns, {"--allowed-uid", std::to_string(::getuid())});
  ::setenv("TALVENOR_VPN_HELPER_SOCKET", helper.socket_path().c_str(), 1);
  // value_or(0) turns a failed ping into an ordinary mismatch with the expected version 7.
  EXPECT_EQ(HelperConn::connect()->ping().value_or(0), 7u);
  EXPECT_TRUE(sweep_helper_pins_blocking("acilis"));
  // Nothing was pinned, and a sweep of zero entries still counts as a success and is logged.
  EXPECT_TRUE(helper.wait_for_log("[vpn-helper] civi temizligi: 0 kayit\n", 20s));
  ::unsetenv("TALVENOR_VPN_HELPER_SOCKET");
}

}  // namespace
}  // namespace talvenor::helper_client
