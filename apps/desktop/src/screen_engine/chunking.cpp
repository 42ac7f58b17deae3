/*
 * Cuts a payload into messages that each start with a flag byte marking the first, the last and
 * text chunks.
 */
#include "screen_engine/chunking.h"

#include <algorithm>

namespace talvenor::screen_engine::chunking {

namespace {

std::vector<Chunk> cut(std::span<const std::uint8_t> payload, std::uint8_t extra) {
  std::vector<Chunk> out;
  out.reserve(payload.size() / kMaxPiece + 1);
  std::size_t offset = 0;
  // Runs at least once, so an empty payload still yields one chunk, a lone flag byte with both
  // kFirst and kLast.
  do {
    const std::size_t n = std::min(payload.size() - offset, kMaxPiece);
    Chunk chunk;
    chunk.reserve(n + 1);
    // 30000 bytes become pieces of 14999, 14999 and 2 with flags 0x01, 0x00 and 0x02; as text
    // 0x11, 0x10 and 0x12.
    chunk.push_back(static_cast<std::uint8_t>((offset == 0 ? kFirst : 0) |
                                              (offset + n == payload.size() ? kLast : 0) | extra));
    chunk.insert(chunk.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset),
                 payload.begin() + static_cast<std::ptrdiff_t>(offset + n));
    out.push_back(std::move(chunk));
    offset += n;
  } while (offset < payload.size());
  return out;
}

}  // namespace

std::vector<Chunk> chunk_frame(std::span<const std::uint8_t> payload) { return cut(payload, 0); }

std::vector<Chunk> chunk_text(std::span<const std::uint8_t> payload) { return cut(payload, kText); }

std::vector<Chunk> chunk_text(std::string_view text) {
  return cut({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, kText);
}

}  // namespace talvenor::screen_engine::chunking
