// A BGRA picture in a memfd that another process can map: the desktop
// program writes it, the viewer program shows it. A page after the pixels
// holds the surface's use word: a reader marks the surface while it copies
// the picture out, and the writer waits for that before drawing a new one
// into it, so no reader ever sees half of two pictures.
#pragma once

#include <chrono>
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

  // Reader side. False while the writer draws into the surface (the reader
  // keeps what it showed before); a true one is paired with `end_read`.
  // Surfaces without a use word (an older writer) are always readable.
  bool try_begin_read() const;
  void end_read() const;
  // Writer side: waits at most `limit` for readers to finish. False when it
  // gave up (a reader that died while reading); the surface is then taken
  // all the same. Always paired with `end_write`.
  bool begin_write(std::chrono::milliseconds limit);
  void end_write();
  bool has_use_word() const { return use_ != nullptr; }

 private:
  Surface() = default;
  void release();
  static std::size_t use_offset(std::size_t pixels);

  std::uint64_t id_ = 0;
  std::uint32_t width_ = 0, height_ = 0, stride_ = 0;
  std::size_t size_ = 0;
  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::uint32_t* use_ = nullptr;  // in its own shared page, writable by both sides
};

}  // namespace talvenor::shm
