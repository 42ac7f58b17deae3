#include "talvenor/shm/surface.h"

#include <fcntl.h>
#include <sys/mman.h>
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
}  // namespace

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
  if (::ftruncate(s.fd_, static_cast<off_t>(s.size_)) != 0) return std::unexpected(errno_text("ftruncate"));
  // The size is fixed from here on: a reader never maps past the end.
  (void)::fcntl(s.fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  void* p = ::mmap(nullptr, s.size_, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd_, 0);
  if (p == MAP_FAILED) return std::unexpected(errno_text("mmap"));
  s.data_ = static_cast<std::uint8_t*>(p);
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
  return s;
}

Surface::Surface(Surface&& o) noexcept
    : id_(o.id_), width_(o.width_), height_(o.height_), stride_(o.stride_), size_(o.size_),
      fd_(std::exchange(o.fd_, -1)), data_(std::exchange(o.data_, nullptr)) {}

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
  }
  return *this;
}

Surface::~Surface() { release(); }

void Surface::release() {
  if (data_) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
  data_ = nullptr;
  fd_ = -1;
}

}  // namespace talvenor::shm
