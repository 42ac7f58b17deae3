// The lock and socket of the single instance, with real peers: a second
// holder in this process (flock is per open file), raw sockets and, when
// running as root, a peer of another user.
#include "support/harness.h"
#include "talvenor/webview/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace talvenor::webview {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Collects what the listener delivers. Deliveries may come from another thread, so push and
// wait_count share one mutex. The tests read messages without the lock, but only after wait_count
// has seen the number they expect.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<InstanceMessage> messages;

  void push(InstanceMessage msg) {
    std::lock_guard lock(m);
    messages.push_back(std::move(msg));
    cv.notify_all();
  }
  // Returns whether the count was reached by the deadline. More messages than asked for also
  // satisfy it, so a test that needs an exact number must compare the size itself.
  bool wait_count(std::size_t n, std::chrono::milliseconds deadline = 5s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, deadline, [&] { return messages.size() >= n; });
  }
};

// Returns a connected descriptor that the caller must close, or -1 when nobody listens. At most
// size - 1 bytes of the path are copied into a zeroed address, which keeps the name
// null-terminated.
int connect_raw(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, SecondHolderHandsItsArgumentsToTheFirst) {
  TempDir tmp;
  // TempDir makes only its own directory, so acquire has to create this one. That is why the mode
  // checked below is the one acquire chose.
  const auto dir = tmp.path() / "config";
  auto first = SingleInstance::acquire(dir);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->is_primary());
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Inbox inbox;
  ASSERT_TRUE(first->listen([&](InstanceMessage m) { inbox.push(std::move(m)); }));
  ASSERT_EQ(::stat(first->socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Losing the race for the lock is no error: acquire still yields an instance, one whose
  // is_primary() is false and which can hand over.
  auto second = SingleInstance::acquire(dir);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->is_primary());
  // An address, an option and text outside ASCII, including the line separator U+2028, must all
  // arrive unchanged.
  const InstanceMessage sent{{"/usr/bin/talvenor", "talvenor://pair?code=42", "--x", "çş\u2028"}, "/home/u"};
  auto handed = second->hand_over(sent);
  ASSERT_TRUE(handed) << handed.error();
  ASSERT_TRUE(inbox.wait_count(1));
  EXPECT_EQ(inbox.messages[0].args, sent.args);
  EXPECT_EQ(inbox.messages[0].cwd, sent.cwd);
  // The holder of the lock has nobody to hand over to, so the call reports an error instead of
  // sending to itself.
  EXPECT_FALSE(first->hand_over(sent).has_value());
}

TEST(SingleInstance, TheProbeSeesARunningCopyAndTakesNothing) {
  TempDir tmp;
  EXPECT_FALSE(SingleInstance::held_elsewhere(tmp.path()));
  auto first = SingleInstance::acquire(tmp.path());
  ASSERT_TRUE(first && first->is_primary());
  EXPECT_TRUE(SingleInstance::held_elsewhere(tmp.path()));
  first->release();
  EXPECT_FALSE(SingleInstance::held_elsewhere(tmp.path()));
  // Had one of the probes above kept the lock, this acquire would not become primary.
  auto next = SingleInstance::acquire(tmp.path());
  EXPECT_TRUE(next && next->is_primary());
}

TEST(SingleInstance, ReleaseLetsTheNextCopyBecomePrimary) {
  TempDir tmp;
  auto first = SingleInstance::acquire(tmp.path());
  ASSERT_TRUE(first && first->is_primary());
  ASSERT_TRUE(first->listen([](InstanceMessage) {}));
  // A copy taken before the release, so the check below does not depend on what a released
  // instance still reports.
  const auto socket = first->socket_path();
  first->release();
  EXPECT_FALSE(std::filesystem::exists(socket));
  auto next = SingleInstance::acquire(tmp.path());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is_primary());
  // A socket left behind by a dead copy does not stop the new primary.
  ASSERT_TRUE(next->listen([](InstanceMessage) {}));
}

TEST(SingleInstance, HandOverWaitsForAPrimaryThatIsStillStarting) {
  TempDir tmp;
  auto first = SingleInstance::acquire(tmp.path());
  ASSERT_TRUE(first && first->is_primary());
  auto second = SingleInstance::acquire(tmp.path());
  ASSERT_TRUE(second && !second->is_primary());
  Inbox inbox;
  // For 300 ms the lock is held but nothing listens. The hand-over below starts in that gap and
  // has to keep trying until the listener is up.
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(first->listen([&](InstanceMessage m) { inbox.push(std::move(m)); }));
  });
  auto handed = second->hand_over({{"prog"}, "/"}, 5s);
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  late.join();
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_TRUE(inbox.wait_count(1));

  // Taken while the first copy still holds the lock, so this one is not primary and may try to
  // hand over after the release.
  auto third = SingleInstance::acquire(tmp.path());
  first->release();
  // No primary any more: the hand-over gives up at its deadline.
  EXPECT_FALSE(third->hand_over({{"prog"}, "/"}, 200ms).has_value());
}

TEST(SingleInstance, MalformedMessagesAreDroppedAndTheListenerGoesOn) {
  TempDir tmp;
  auto first = SingleInstance::acquire(tmp.path());
  ASSERT_TRUE(first);
  Inbox inbox;
  ASSERT_TRUE(first->listen([&](InstanceMessage m) { inbox.push(std::move(m)); }));
  using namespace std::string_literals;
  // A message is a four-byte length, highest byte first, then that many bytes of JSON. The s
  // suffix keeps the zero bytes, which would otherwise end the string at once. The last body
  // announces 0x20 = 32 bytes but carries 14.
  const std::string bodies[] = {
      "\x00\x00\x00\x05hello"s,                       // not JSON
      "\x00\x00\x00\x0c{\"args\":[1]}"s,            // wrong types
      "\xff\xff\xff\xff"s,                            // too long
      "\x00\x00\x00\x20{\"args\":[],\"cw"s,         // cut short
  };
  for (const auto& body : bodies) {
    int fd = connect_raw(first->socket_path());
    ASSERT_GE(fd, 0);
    // The sending side is shut after this, so the listener sees the end of the cut-short body
    // instead of waiting for the other 18 bytes.
    ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    ::shutdown(fd, SHUT_WR);
    // An accepted message is answered with one byte. Zero (closed) and -1 (reset) both mean that
    // none came. The read also waits for the listener to hang up, so the bodies are dealt with one
    // after another.
    char ack = 0;
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0);  // no acknowledgement
    ::close(fd);
  }
  auto second = SingleInstance::acquire(tmp.path());
  // One good message after four bad ones: a single entry in the inbox shows both that the listener
  // survived and that no bad body was delivered.
  ASSERT_TRUE(second->hand_over({{"prog", "after"}, "/"}));
  ASSERT_TRUE(inbox.wait_count(1));
  EXPECT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].args.back(), "after");
}

TEST(SingleInstance, PeersThatTrickleBytesHoldUpNeitherEachOtherNorARealLaunch) {
  TempDir tmp;
  auto first = SingleInstance::acquire(tmp.path());
  ASSERT_TRUE(first);
  Inbox inbox;
  ASSERT_TRUE(first->listen([&](InstanceMessage m) { inbox.push(std::move(m)); }));
  using namespace std::string_literals;
  // Two stallers, each a byte at a time: neither may hold the listener.
  std::vector<int> stallers;
  for (int i = 0; i < 2; ++i) {
    int fd = connect_raw(first->socket_path());
    ASSERT_GE(fd, 0);
    // Four length bytes and the first byte of the body, which leaves 255 owed. The listener cannot
    // finish this message.
    ASSERT_EQ(::send(fd, "\x00\x00\x01\x00{", 5, MSG_NOSIGNAL), 5);  // 256 bytes announced
    stallers.push_back(fd);
  }
  auto second = SingleInstance::acquire(tmp.path());
  // Both stallers are still connected here, so a listener that served one peer to its end before
  // the next would miss this deadline.
  ASSERT_TRUE(second->hand_over({{"prog", "real"}, "/"}, 1500ms));
  ASSERT_TRUE(inbox.wait_count(1));
  // A staller that keeps trickling is cut off by its one deadline.
  char ack = 0;
  bool cut = false;
  // At most 40 rounds of up to 100 ms, about four seconds. Even then only 41 of the 256 bytes are
  // sent, so the connection can end only by being cut, not by a complete message.
  for (int i = 0; i < 40 && !cut; ++i) {
    if (::send(stallers[0], " ", 1, MSG_NOSIGNAL) != 1) cut = true;
    pollfd p{stallers[0], POLLIN, 0};
    // A readable socket with nothing to read has been closed. A byte received here would be an
    // acknowledgement and does not count as a cut.
    if (::poll(&p, 1, 100) > 0 && ::recv(stallers[0], &ack, 1, MSG_DONTWAIT) <= 0) cut = true;
  }
  EXPECT_TRUE(cut);
  for (int fd : stallers) ::close(fd);
}

TEST(SingleInstance, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir tmp;
  auto first = SingleInstance::acquire(tmp.path() / "cfg");
  ASSERT_TRUE(first);
  Inbox inbox;
  ASSERT_TRUE(first->listen([&](InstanceMessage m) { inbox.push(std::move(m)); }));
  // Open the path up so that only the credential check stands in the way.
  ::chmod((tmp.path() / "cfg").c_str(), 0755);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(first->socket_path().c_str(), 0666);

  const std::string body = R"({"args":["intruder"],"cwd":"/"})";
  // The child leaves through _exit on each path, so it never runs the rest of the test or the exit
  // handlers it inherited. Status 10 means the user could not be changed, 11 no connection, 13 an
  // acknowledgement, 0 a refusal.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = connect_raw(first->socket_path());
    if (fd < 0) ::_exit(11);
    const uint32_t n = static_cast<uint32_t>(body.size());
    // The body is 31 bytes, so the header is 0, 0, 0, 31. A body above 255 bytes would need the
    // higher length bytes as well.
    const char header[4] = {0, 0, 0, static_cast<char>(n)};
    // A send that fails means the listener hung up on us: refused.
    if (::send(fd, header, 4, MSG_NOSIGNAL) != 4) ::_exit(0);
    if (::send(fd, body.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) ::_exit(0);
    char ack = 0;
    ::_exit(::recv(fd, &ack, 1, 0) == 1 ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's message was acknowledged";
  // Waits out the 300 ms for a message that must not come, in case a delivery is merely late.
  EXPECT_FALSE(inbox.wait_count(1, 300ms));
}

}  // namespace
}  // namespace talvenor::webview
