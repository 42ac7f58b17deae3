#include <algorithm>
#include "ui_assets/table.h"

#include <brotli/decode.h>

#include <array>
#include <memory>
#include <string>

namespace talvenor::ui_assets {

const Entry* AssetTable::find(std::string_view path) const {
  if (slot_count == 0) return nullptr;
  const std::int32_t index = slots[path_hash(path, seed) % slot_count];
  if (index < 0 || static_cast<std::size_t>(index) >= entry_count) return nullptr;
  const Entry& e = entries[index];
  return e.path == path ? &e : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const Entry* e = find(path);
  if (e == nullptr) return std::nullopt;
  return decompress(e->data, e->size);
}

std::optional<std::string> decompress(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  constexpr std::size_t kChunk = 4096;
  std::array<std::uint8_t, kChunk> in{};
  std::array<std::uint8_t, kChunk> out{};
  std::string result;
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in.data();
  for (;;) {
    if (avail_in == 0 && consumed < size) {
      avail_in = std::min(kChunk, size - consumed);
      std::copy_n(data + consumed, avail_in, in.begin());
      consumed += avail_in;
      next_in = in.data();
    }
    std::size_t avail_out = out.size();
    std::uint8_t* next_out = out.data();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    result.append(reinterpret_cast<const char*>(out.data()), out.size() - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes after the stream mean the entry is not one stream.
        if (avail_in != 0 || consumed != size) return std::nullopt;
        return result;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == size && avail_in == 0) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

namespace {

// Adds `sources` to the directive `name` of `policy`, or appends the
// directive with 'self' when the policy has none.
std::string with_sources(std::string policy, std::string_view name, std::string_view sources) {
  if (sources.empty()) return policy;
  for (std::size_t at = 0; at < policy.size();) {
    std::size_t end = policy.find(';', at);
    if (end == std::string::npos) end = policy.size();
    std::size_t start = policy.find_first_not_of(' ', at);
    if (start < end && policy.compare(start, name.size(), name) == 0 &&
        (start + name.size() == end || policy[start + name.size()] == ' ')) {
      std::size_t last = end;
      while (last > start && policy[last - 1] == ' ') --last;
      policy.insert(last, " " + std::string(sources));
      return policy;
    }
    at = end + 1;
  }
  if (!policy.empty() && policy.back() != ';') policy += ';';
  return policy + " " + std::string(name) + " 'self' " + std::string(sources);
}

}  // namespace

std::string content_security_policy(std::string_view base, const AssetTable& table) {
  return with_sources(with_sources(std::string(base), "script-src", table.script_hashes), "style-src",
                      table.style_hashes);
}

}  // namespace talvenor::ui_assets
