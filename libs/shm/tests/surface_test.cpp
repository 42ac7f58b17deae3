// The use word between a surface's writer and a reader in another process:
// the writer waits for a reader that is copying the picture out, a reader
// keeps off while the writer draws, and a reader that never lets go holds
// the writer only for its bounded wait.
#include "talvenor/shm/surface.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/mman.h>

namespace talvenor::shm {
namespace {

using namespace std::chrono_literals;

// A reader in a child process, told what to do over a pipe, answering on another.
class ReaderProcess {
 public:
  explicit ReaderProcess(const Surface& s) {
    if (::pipe(to_) != 0 || ::pipe(from_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_[1]);  // or the reader never sees the end of its orders
      ::close(from_[0]);
      auto mapped = Surface::map(::dup(s.fd()), s.width(), s.height(), s.stride());
      char c = 0;
      while (::read(to_[0], &c, 1) == 1) {
        char answer = '?';
        if (c == 'b') answer = mapped && mapped->try_begin_read() ? 'y' : 'n';
        if (c == 'e') {
          answer = 'e';
          (void)!::write(from_[1], &answer, 1);  // said before letting go
          mapped->end_read();
          continue;
        }
        if (c == 'w') answer = mapped && mapped->has_use_word() ? 'y' : 'n';
        (void)!::write(from_[1], &answer, 1);
      }
      ::_exit(0);
    }
    ::close(to_[0]);
    ::close(from_[1]);
  }
  ~ReaderProcess() {
    ::close(to_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_[0]);
  }
  char ask(char c) {
    (void)!::write(to_[1], &c, 1);
    char answer = 0;
    pollfd p{from_[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1 || ::read(from_[0], &answer, 1) != 1) return 0;
    return answer;
  }
  void send(char c) { (void)!::write(to_[1], &c, 1); }
  // An answer already waiting, without blocking.
  bool answered() {
    pollfd p{from_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  char read_answer() {
    char answer = 0;
    pollfd p{from_[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1 || ::read(from_[0], &answer, 1) != 1) return 0;
    return answer;
  }

 private:
  int to_[2]{-1, -1}, from_[2]{-1, -1};
  pid_t pid_ = -1;
};

TEST(SurfaceUse, WriterWaitsForAReaderInAnotherProcess) {
  auto s = Surface::create(64, 32);
  ASSERT_TRUE(s) << s.error();
  ReaderProcess reader(*s);
  EXPECT_EQ(reader.ask('w'), 'y');
  ASSERT_EQ(reader.ask('b'), 'y');
  // The reader lets go a little later, telling us just before; the writer's
  // wait ends only after that.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    reader.send('e');
  });
  EXPECT_TRUE(s->begin_write(10s));
  EXPECT_TRUE(reader.answered()) << "the writer went ahead while the reader still held the surface";
  EXPECT_EQ(reader.read_answer(), 'e');
  later.join();
  // While the writer draws, the reader keeps off; afterwards it may read.
  EXPECT_EQ(reader.ask('b'), 'n');
  s->end_write();
  EXPECT_EQ(reader.ask('b'), 'y');
  reader.send('e');
  EXPECT_EQ(reader.read_answer(), 'e');
}

TEST(SurfaceUse, AReaderThatNeverLetsGoHoldsTheWriterOnlyForItsWait) {
  auto s = Surface::create(16, 16);
  ASSERT_TRUE(s);
  ReaderProcess reader(*s);
  ASSERT_EQ(reader.ask('b'), 'y');
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->begin_write(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_EQ(reader.ask('b'), 'n');  // taken all the same
  s->end_write();
  // The late reader's release does not unbalance the word.
  reader.send('e');
  EXPECT_EQ(reader.read_answer(), 'e');
  EXPECT_TRUE(s->begin_write(1s));
  s->end_write();
}

TEST(SurfaceUse, ASurfaceWithoutTheUsePageIsAlwaysReadable) {
  // A surface of an older writer: just the pixels, no page after them.
  const int fd = ::memfd_create("old", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64 * 4 * 8), 0);
  auto mapped = Surface::map(fd, 64, 8, 256);
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_FALSE(mapped->has_use_word());
  EXPECT_TRUE(mapped->try_begin_read());
  mapped->end_read();
}

}  // namespace
}  // namespace talvenor::shm
