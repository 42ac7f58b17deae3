#include "talvenor/shm/surface.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace talvenor::shm {

namespace {
std::atomic<std::uint64_t> next_id{1};
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

constexpr std::size_t kPage = 4096;
// The use word: a count of readers, a writing bit and a bit that says the
// writer sleeps on the word (so a reader leaving last wakes it).
constexpr std::uint32_t kWriting = 1u << 31, kWaiting = 1u << 30, kReaders = kWaiting - 1;

std::atomic_ref<std::uint32_t> word(std::uint32_t* p) { return std::atomic_ref<std::uint32_t>(*p); }

// Shared (not private) futex: the two sides are different processes.
void futex_wait(std::uint32_t* p, std::uint32_t expected, std::chrono::nanoseconds left) {
  timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
  ::syscall(SYS_futex, p, FUTEX_WAIT, expected, &ts, nullptr, 0);
}
void futex_wake(std::uint32_t* p) { ::syscall(SYS_futex, p, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0); }
}  // namespace

std::size_t Surface::use_offset(std::size_t pixels) { return (pixels + kPage - 1) / kPage * kPage; }

std::uint32_t Surface::row_bytes(std::uint32_t width) {
  const std::uint64_t bytes = std::uint64_t(width) * 4;
  return static_cast<std::uint32_t>((bytes + 63) / 64 * 64);
}

std::expected<Surface, std::string> Surface::create(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected(std::string("bos yuzey"));
  Surface s;
  s.width_ = width;
  s.height_ = height;
  s.stride_ = row_bytes(width);
  s.size_ = std::size_t(s.stride_) * height;
  s.fd_ = ::memfd_create("talvenor-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (s.fd_ < 0) return std::unexpected(errno_text("memfd_create"));
  const std::size_t total = use_offset(s.size_) + kPage;
  if (::ftruncate(s.fd_, static_cast<off_t>(total)) != 0) return std::unexpected(errno_text("ftruncate"));
  // The size is fixed from here on: a reader never maps past the end.
  (void)::fcntl(s.fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd_, 0);
  if (p == MAP_FAILED) return std::unexpected(errno_text("mmap"));
  s.data_ = static_cast<std::uint8_t*>(p);
  s.use_ = reinterpret_cast<std::uint32_t*>(s.data_ + use_offset(s.size_));
  s.id_ = next_id.fetch_add(1);
  return s;
}

std::expected<Surface, std::string> Surface::map(int fd, std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t stride, bool writable) {
  Surface s;
  s.fd_ = fd;
  if (width == 0 || height == 0 || stride < std::uint64_t(width) * 4) return std::unexpected(std::string("gecersiz yuzey"));
  s.width_ = width;
  s.height_ = height;
  s.stride_ = stride;
  s.size_ = std::size_t(stride) * height;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text("fstat"));
  if (static_cast<std::size_t>(st.st_size) < s.size_) return std::unexpected(std::string("yuzey kisa"));
  void* p = ::mmap(nullptr, s.size_, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return std::unexpected(errno_text("mmap"));
  s.data_ = static_cast<std::uint8_t*>(p);
  // The use word is the one thing a reader writes; a descriptor opened
  // read-only, or a surface without the page, just goes without it.
  const std::size_t at = use_offset(s.size_);
  if (static_cast<std::size_t>(st.st_size) >= at + kPage) {
    void* u = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(at));
    if (u != MAP_FAILED) s.use_ = static_cast<std::uint32_t*>(u);
  }
  return s;
}

Surface::Surface(Surface&& o) noexcept
    : id_(o.id_), width_(o.width_), height_(o.height_), stride_(o.stride_), size_(o.size_),
      fd_(std::exchange(o.fd_, -1)), data_(std::exchange(o.data_, nullptr)), use_(std::exchange(o.use_, nullptr)) {}

Surface& Surface::operator=(Surface&& o) noexcept {
  if (this != &o) {
    release();
    id_ = o.id_;
    width_ = o.width_;
    height_ = o.height_;
    stride_ = o.stride_;
    size_ = o.size_;
    fd_ = std::exchange(o.fd_, -1);
    data_ = std::exchange(o.data_, nullptr);
    use_ = std::exchange(o.use_, nullptr);
  }
  return *this;
}

Surface::~Surface() { release(); }

void Surface::release() {
  const bool own = id_ != 0;  // created here: one mapping holds pixels and the use page
  if (use_ && !own) ::munmap(use_, kPage);
  if (data_) ::munmap(data_, own ? use_offset(size_) + kPage : size_);
  if (fd_ >= 0) ::close(fd_);
  data_ = nullptr;
  use_ = nullptr;
  fd_ = -1;
}

bool Surface::try_begin_read() const {
  if (!use_) return true;
  auto w = word(use_);
  std::uint32_t v = w.load();
  for (;;) {
    if (v & kWriting) return false;
    if ((v & kReaders) == kReaders) return false;
    if (w.compare_exchange_weak(v, v + 1)) return true;
  }
}

void Surface::end_read() const {
  if (!use_) return;
  auto w = word(use_);
  std::uint32_t v = w.load();
  for (;;) {
    if ((v & kReaders) == 0) return;  // the writer took it over meanwhile
    const std::uint32_t next = (v - 1) & ((v - 1) & kReaders ? ~0u : ~kWaiting);
    if (w.compare_exchange_weak(v, next)) {
      if ((next & kReaders) == 0 && (v & kWaiting)) futex_wake(use_);
      return;
    }
  }
}

bool Surface::begin_write(std::chrono::milliseconds limit) {
  if (!use_) return true;
  auto w = word(use_);
  const auto end = std::chrono::steady_clock::now() + limit;
  std::uint32_t v = w.load();
  for (;;) {
    if ((v & kReaders) == 0) {
      if (w.compare_exchange_weak(v, kWriting)) return true;
      continue;
    }
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) {
      w.store(kWriting);
      return false;
    }
    if (!(v & kWaiting) && !w.compare_exchange_weak(v, v | kWaiting)) continue;
    futex_wait(use_, v | kWaiting, left);
    v = w.load();
  }
}

void Surface::end_write() {
  if (use_) word(use_).store(0);
}

}  // namespace talvenor::shm
