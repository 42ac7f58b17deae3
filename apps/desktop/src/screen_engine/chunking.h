// The framing of payloads on a data channel: one flag byte, then at most
// 14999 payload bytes per message.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace talvenor::screen_engine::chunking {

inline constexpr std::uint8_t kFirst = 0x01;
inline constexpr std::uint8_t kLast = 0x02;
inline constexpr std::uint8_t kText = 0x10;
inline constexpr std::size_t kMaxPiece = 14999;

using Chunk = std::vector<std::uint8_t>;

std::vector<Chunk> chunk_frame(std::span<const std::uint8_t> payload);
// Every chunk carries kText.
std::vector<Chunk> chunk_text(std::span<const std::uint8_t> payload);
std::vector<Chunk> chunk_text(std::string_view text);

}  // namespace talvenor::screen_engine::chunking
