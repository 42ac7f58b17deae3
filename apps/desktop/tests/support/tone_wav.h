// A 48 kHz stereo 16-bit WAV file holding a sine tone, for the tests that
// play it into a PulseAudio sink.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>

namespace talvenor::test {

inline void write_tone_wav(const std::filesystem::path& path, int seconds, double hz = 440.0) {
  const std::uint32_t rate = 48000, frames = rate * static_cast<std::uint32_t>(seconds);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + frames * 4);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(2), u32(rate), u32(rate * 4), u16(4), u16(16);
  out << "data";
  u32(frames * 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * i / rate));
    u16(static_cast<std::uint16_t>(v)), u16(static_cast<std::uint16_t>(v));
  }
}

}  // namespace talvenor::test
