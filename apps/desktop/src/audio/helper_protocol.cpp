/*
 * Turns events into lines of text and back, packs samples into frames and reads the command words.
 * Each event line opens with a four-character tag, which parse_line() uses to choose how the rest
 * is read. A PCM header counts single samples, not frames, and that many four-byte floats follow
 * it. Malformed input gives an empty result or Unknown rather than an error.
 */
#include "audio/helper_protocol.h"

#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <limits>

namespace talvenor::audio::helper_protocol {
namespace {

// A line break inside a text would end the line early and make its remainder look like another
// event, so each CR or LF becomes a space.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Accepts one leading plus sign and then digits only. The limit is checked after each digit, so v
// cannot wrap for types of up to 32 bits: as a 16-bit number, "65535" passes and "65536" fails at
// its last digit.
template <typename T>
std::optional<T> read_number(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(v);
}

// Two spaces in a row give an empty field, which read_number() refuses. The fields are views into
// the caller's text.
std::vector<std::string_view> split_spaces(std::string_view rest) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto at = rest.find(' ');
    fields.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return fields;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string event_line(const HelperEvent& event) {
  struct Visit {
    std::string operator()(const Listing&) const { return "EVT listing\n"; }
    std::string operator()(const Starting&) const { return "EVT starting\n"; }
    std::string operator()(const Started& e) const {
      return fmt::format("EVT started {} {} {}\n", e.rate, e.channels, e.self_mute ? 1 : 0);
    }
    std::string operator()(const Stopped&) const { return "EVT stopped\n"; }
    std::string operator()(const Err& e) const { return "EVT err " + one_line(e.text) + "\n"; }
    std::string operator()(const Log& e) const { return "LOG " + one_line(e.text) + "\n"; }
    std::string operator()(const Pcm& e) const { return fmt::format("PCM {} {} {}\n", e.rate, e.channels, e.samples); }
  };
  return std::visit(Visit{}, event);
}

// 960 stereo frames are 1920 samples: the header is "PCM 48000 2 1920" and 7680 bytes follow its
// LF.
std::string encode_pcm_frame(std::uint32_t rate, std::uint16_t channels, std::span<const float> samples) {
  const std::string header = event_line(Pcm{rate, channels, static_cast<std::uint32_t>(samples.size())});
  std::string out;
  out.reserve(header.size() + samples.size() * 4);
  out += header;
  for (float f : samples) {
    // Shifting the bits out gives the same byte order on any host: 1.0 is 0x3F800000 and is sent
    // as 00 00 80 3F.
    auto bits = std::bit_cast<std::uint32_t>(f);
    char b[4] = {static_cast<char>(bits & 0xFF), static_cast<char>((bits >> 8) & 0xFF),
                 static_cast<char>((bits >> 16) & 0xFF), static_cast<char>((bits >> 24) & 0xFF)};
    out.append(b, 4);
  }
  return out;
}

std::optional<HelperEvent> parse_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < 4) return std::nullopt;
  const auto head = line.substr(0, 4);
  const auto rest = line.substr(4);
  if (head == "LOG ") return Log{std::string(rest)};
  if (head == "PCM ") {
    const auto f = split_spaces(rest);
    if (f.size() < 3) return std::nullopt;
    auto rate = read_number<std::uint32_t>(f[0]);
    auto channels = read_number<std::uint16_t>(f[1]);
    auto samples = read_number<std::uint32_t>(f[2]);
    if (!rate || !channels || !samples) return std::nullopt;
    // The sample limit keeps the payload a header can announce to 4 MiB. Zero is refused in all
    // three fields.
    if (*rate == 0 || *channels == 0 || *samples == 0 || *samples > kMaxPcmSamples) return std::nullopt;
    return Pcm{*rate, *channels, *samples};
  }
  if (head != "EVT ") return std::nullopt;
  if (line.size() == 12 && rest == "starting") return Starting{};
  if (line.size() == 11 && rest == "listing") return Listing{};
  if (line.size() == 11 && rest == "stopped") return Stopped{};
  if (rest.size() >= 8 && rest.starts_with("started ")) {
    const auto f = split_spaces(rest.substr(8));
    if (f.size() < 2) return std::nullopt;
    auto rate = read_number<std::uint32_t>(f[0]);
    auto channels = read_number<std::uint16_t>(f[1]);
    if (!rate || !channels) return std::nullopt;
    // The third field may be absent, which reads as no self-mute; so does anything other than "1".
    return Started{*rate, *channels, f.size() >= 3 && f[2] == "1"};
  }
  if (rest.size() >= 4 && rest.starts_with("err ")) return Err{std::string(rest.substr(4))};
  return std::nullopt;
}

// The longer side is cut to the shorter: left 1, 2, 3 with right 4, 5 gives 1, 4, 2, 5.
std::vector<float> interleave(std::span<const float> left, std::span<const float> right) {
  const std::size_t n = std::min(left.size(), right.size());
  std::vector<float> out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

CommandKind parse_command(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  line = trim(line);
  // The space before the argument is optional, so "mute 1" and "mute1" both switch it on, while
  // "mute" alone has an empty argument and is Unknown.
  if (line.size() > 3 && line.starts_with("mute")) {
    const auto arg = trim(line.substr(4));
    if (arg == "1") return CommandKind::MuteOn;
    if (arg == "0") return CommandKind::MuteOff;
    return CommandKind::Unknown;
  }
  // These must match exactly after trimming, so "stop now" is Unknown.
  if (line == "stop") return CommandKind::Stop;
  if (line == "start") return CommandKind::Start;
  return CommandKind::Unknown;
}

}  // namespace talvenor::audio::helper_protocol
