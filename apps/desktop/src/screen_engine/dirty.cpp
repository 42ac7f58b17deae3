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
  hashed_bpp_ = 0;
}

void DirtyDetector::note_unknown_damage() { noted_ = Noted::anywhere; }

void DirtyDetector::note_damage(std::uint32_t width, std::uint32_t height, std::span<const DirtyRect> damage) {
  if (noted_ == Noted::anywhere) return;
  if (width != width_ || height != height_ || hashed_bpp_ == 0) {
    noted_ = Noted::anywhere;
    return;
  }
  if (noted_ == Noted::nothing) {
    touched_.assign(hashes_.size(), 0);
    noted_ = Noted::tiles;
  }
  for (const auto& r : damage) {
    if (r.width == 0 || r.height == 0 || r.x >= width || r.y >= height) continue;
    const auto right = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(r.x) + r.width, width));
    const auto bottom = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(r.y) + r.height, height));
    for (std::uint32_t row = r.y / kTile; row <= (bottom - 1) / kTile; ++row) {
      for (std::uint32_t col = r.x / kTile; col <= (right - 1) / kTile; ++col) {
        touched_[std::size_t(row) * cols_ + col] = 1;
      }
    }
  }
}

DirtyResult DirtyDetector::detect(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                                  std::size_t stride, std::uint32_t bpp, std::uint64_t mask) {
  ensure_dimensions(width, height);
  // Tiles no noted damage touched keep their hashes, which are of the same
  // pixels: only a detected frame of this size and layout can vouch for them.
  const bool partial = noted_ == Noted::tiles && hashed_bpp_ == bpp;
  noted_ = Noted::nothing;
  DirtyResult result;
  result.total_tiles = cols_ * rows_;
  const std::size_t len = bytes.size();
  std::vector<std::uint64_t> fresh;
  if (partial) {
    fresh = hashes_;
    for (std::uint32_t r = 0; r < rows_; ++r) {
      const std::uint32_t y0 = r * kTile, th = std::min(height - y0, kTile);
      for (std::uint32_t c = 0; c < cols_; ++c) {
        const std::size_t i = std::size_t(r) * cols_ + c;
        if (!touched_[i]) continue;
        const std::uint32_t tw = std::min(width - c * kTile, kTile);
        std::uint64_t h = kBasis;
        for (std::uint32_t y = y0; y < y0 + th; ++y) {
          const std::size_t begin = stride * y + std::size_t(c) * kTile * bpp;
          if (begin >= len) break;
          h = hash_run(h, bytes.data() + begin, std::min(len, begin + std::size_t(tw) * bpp) - begin, mask);
        }
        fresh[i] = h;
      }
    }
  } else {
    fresh.assign(hashes_.size(), kBasis);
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
  hashed_bpp_ = bpp;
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
