// A BGRA picture in a memfd that another process can map: the desktop
// program writes it, the viewer program shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace talvenor::shm {

class Surface {
 public:
  // Rows are padded to 64 bytes.
  static std::uint32_t row_bytes(std::uint32_t width);

  static std::expected<Surface, std::string> create(std::uint32_t width, std::uint32_t height);
  // Maps a surface received from another process; takes the descriptor.
  static std::expected<Surface, std::string> map(int fd, std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t stride, bool writable = false);

  Surface(Surface&& other) noexcept;
  Surface& operator=(Surface&& other) noexcept;
  ~Surface();

  // Unique within the process that created it; 0 for a mapped one.
  std::uint64_t id() const { return id_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t stride() const { return stride_; }
  std::size_t size() const { return size_; }
  int fd() const { return fd_; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }

 private:
  Surface() = default;
  void release();

  std::uint64_t id_ = 0;
  std::uint32_t width_ = 0, height_ = 0, stride_ = 0;
  std::size_t size_ = 0;
  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
};

}  // namespace talvenor::shm
