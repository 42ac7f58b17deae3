// Tells the capture thread whether a frame differs from the previous one, by
// tile. Every byte that shows on screen counts (alpha does not): a one-pixel
// caret or a thin glyph must mark its tile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talvenor::screen_engine::dirty {

inline constexpr std::uint32_t kTile = 64;

struct DirtyRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DirtyRect&) const = default;
};

struct DirtyResult {
  std::vector<DirtyRect> rects;  // row-major tile order
  std::uint32_t dirty_tiles = 0;
  float dirty_ratio = 1.0f;  // 1.0 when there are no tiles
  std::uint32_t total_tiles = 0;
  bool unchanged = true;
};

// One per capture thread; no locks.
class DirtyDetector {
 public:
  // Frames the thread got since the last detection say where they may differ
  // from the frame before each: `damage` lists those places in a frame of
  // this size. While every frame since the last detection said so, the next
  // detection hashes only the tiles they touch, so a frame that skipped
  // detection still counts; any frame that could not tell (or one of another
  // size) makes it hash every tile.
  void note_damage(std::uint32_t width, std::uint32_t height, std::span<const DirtyRect> damage);
  void note_unknown_damage();

  // Packed RGB, 3 bytes per pixel.
  DirtyResult detect_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height);
  // BGRA rows of `stride` bytes; alpha is ignored.
  DirtyResult detect_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                          std::uint32_t stride);
  // One byte per pixel (the Y plane of NV12).
  DirtyResult detect_luma(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height,
                          std::uint32_t stride);
  // A new size forgets every tile, so the next frame reports all of them.
  void ensure_dimensions(std::uint32_t width, std::uint32_t height);

 private:
  DirtyResult detect(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                     std::size_t stride, std::uint32_t bytes_per_pixel, std::uint64_t mask);

  std::vector<std::uint64_t> hashes_;
  std::uint32_t cols_ = 0, rows_ = 0, width_ = 0, height_ = 0;
  // The stored hashes are of a detected frame of this size, read with this
  // many bytes a pixel (0: none yet); only then can a tile go unhashed.
  std::uint32_t hashed_bpp_ = 0;
  // Damage noted since the last detection, by tile.
  enum class Noted : std::uint8_t { nothing, tiles, anywhere };
  Noted noted_ = Noted::nothing;
  std::vector<std::uint8_t> touched_;
};

}  // namespace talvenor::screen_engine::dirty
