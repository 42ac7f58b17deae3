#include "screen_engine/chunking.h"

#include <gtest/gtest.h>

#include <numeric>

namespace talvenor::screen_engine::chunking {
namespace {

std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return p;
}

// The receiver's join: from a first chunk to a last one.
std::vector<std::uint8_t> join(const std::vector<Chunk>& chunks) {
  std::vector<std::uint8_t> out;
  for (const auto& c : chunks) out.insert(out.end(), c.begin() + 1, c.end());
  return out;
}

TEST(Chunking, FlagsAndSizesAtTheBoundaries) {
  struct Case {
    std::size_t length;
    bool text;
    std::vector<std::uint8_t> flags;
    std::vector<std::size_t> sizes;  // message sizes, flag byte included
  };
  const std::vector<Case> cases{
      {0, false, {0x03}, {1}},
      {0, true, {0x13}, {1}},
      {14999, false, {0x03}, {15000}},
      {15000, false, {0x01, 0x02}, {15000, 2}},
      {29998, false, {0x01, 0x02}, {15000, 15000}},
      {29999, false, {0x01, 0x00, 0x02}, {15000, 15000, 2}},
      {30000, true, {0x11, 0x10, 0x12}, {15000, 15000, 3}},
  };
  for (const auto& c : cases) {
    const auto p = payload(c.length);
    const auto chunks = c.text ? chunk_text(std::span<const std::uint8_t>(p)) : chunk_frame(p);
    ASSERT_EQ(chunks.size(), c.flags.size()) << c.length;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i][0], c.flags[i]) << c.length << " #" << i;
      EXPECT_EQ(chunks[i].size(), c.sizes[i]) << c.length << " #" << i;
    }
    EXPECT_EQ(join(chunks), p) << c.length;
  }
}

TEST(Chunking, TextOverloadKeepsTheBytes) {
  const std::string text(20000, 'x');
  const auto chunks = chunk_text(std::string_view(text));
  const auto joined = join(chunks);
  EXPECT_EQ(std::string(joined.begin(), joined.end()), text);
}

}  // namespace
}  // namespace talvenor::screen_engine::chunking
