#include "screen_engine/dirty.h"

#include <algorithm>
#include <cstring>

namespace talvenor::screen_engine::dirty {

namespace {

constexpr std::uint64_t kBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kPrime = 0x100000001b3ull;
// Little-endian BGRA: bytes 3 and 7 of a word are alpha.
constexpr std::uint64_t kNoAlpha = 0x00ffffff00ffffffull;
constexpr std::uint64_t kAll = ~0ull;

// FNV-1a over 8-byte words. Each step is a bijection of the state for a given
// word and distinct words give distinct states, so any single changed word
// always changes the tile's hash.
std::uint64_t hash_run(std::uint64_t h, const std::uint8_t* p, std::size_t n, std::uint64_t mask) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ (w & mask)) * kPrime;
  }
  if (i < n) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, n - i);
    h = (h ^ (w & mask)) * kPrime;
  }
  return h;
}

}  // namespace

void DirtyDetector::ensure_dimensions(std::uint32_t width, std::uint32_t height) {
  if (width == width_ && height == height_ && hashes_.size() == std::size_t(cols_) * rows_) return;
  width_ = width;
  height_ = height;
  cols_ = static_cast<std::uint32_t>((std::uint64_t(width) + kTile - 1) / kTile);
  rows_ = static_cast<std::uint32_t>((std::uint64_t(height) + kTile - 1) / kTile);
  hashes_.assign(std::size_t(cols_) * rows_, 0);
}

DirtyResult DirtyDetector::detect(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                                  std::size_t stride, std::uint32_t bpp, std::uint64_t mask) {
  ensure_dimensions(width, height);
  DirtyResult result;
  result.total_tiles = cols_ * rows_;
  std::vector<std::uint64_t> fresh(hashes_.size(), kBasis);
  const std::size_t len = bytes.size();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::size_t row = stride * y;
    if (row >= len) break;
    std::uint64_t* tile_row = fresh.data() + std::size_t(y / kTile) * cols_;
    for (std::uint32_t c = 0; c < cols_; ++c) {
      const std::size_t begin = row + std::size_t(c) * kTile * bpp;
      if (begin >= len) break;
      const std::uint32_t tw = std::min(width - c * kTile, kTile);
      const std::size_t end = std::min(len, begin + std::size_t(tw) * bpp);
      tile_row[c] = hash_run(tile_row[c], bytes.data() + begin, end - begin, mask);
    }
  }
  for (std::uint32_t r = 0; r < rows_; ++r) {
    for (std::uint32_t c = 0; c < cols_; ++c) {
      const std::size_t i = std::size_t(r) * cols_ + c;
      if (fresh[i] == hashes_[i]) continue;
      const std::uint32_t x = c * kTile, y = r * kTile;
      result.rects.push_back({x, y, std::min(width - x, kTile), std::min(height - y, kTile)});
    }
  }
  hashes_ = std::move(fresh);
  result.dirty_tiles = static_cast<std::uint32_t>(result.rects.size());
  result.dirty_ratio = result.total_tiles == 0 ? 1.0f : float(result.dirty_tiles) / float(result.total_tiles);
  result.unchanged = result.dirty_tiles == 0;
  return result;
}

DirtyResult DirtyDetector::detect_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
  return detect(rgb, width, height, std::size_t(width) * 3, 3, kAll);
}

DirtyResult DirtyDetector::detect_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t stride) {
  return detect(bgra, width, height, stride, 4, kNoAlpha);
}

DirtyResult DirtyDetector::detect_luma(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t stride) {
  return detect(luma, width, height, stride, 1, kAll);
}

}  // namespace talvenor::screen_engine::dirty
