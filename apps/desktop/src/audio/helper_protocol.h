// The line protocol between the audio capture child and its supervisor:
// events, log lines and PCM frames on the child's standard output, and the
// commands on its standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvenor::audio::helper_protocol {

struct Listing {
  friend bool operator==(const Listing&, const Listing&) = default;
};
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Started {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool self_mute = false;
  friend bool operator==(const Started&, const Started&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct Err {
  std::string text;
  friend bool operator==(const Err&, const Err&) = default;
};
struct Log {
  std::string text;
  friend bool operator==(const Log&, const Log&) = default;
};
struct Pcm {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples = 0;
  friend bool operator==(const Pcm&, const Pcm&) = default;
};
using HelperEvent = std::variant<Listing, Starting, Started, Stopped, Err, Log, Pcm>;

inline constexpr std::uint32_t kMaxPcmSamples = 1'048'576;

// The event's line with its LF; for Pcm the header only.
std::string event_line(const HelperEvent& event);
// Header and little-endian float payload in one buffer.
std::string encode_pcm_frame(std::uint32_t rate, std::uint16_t channels, std::span<const float> samples);
// None: not a line of the protocol.
std::optional<HelperEvent> parse_line(std::string_view line);
std::vector<float> interleave(std::span<const float> left, std::span<const float> right);

enum class CommandKind : std::uint8_t { Start, Stop, MuteOn, MuteOff, Unknown };
CommandKind parse_command(std::string_view line);

}  // namespace talvenor::audio::helper_protocol
