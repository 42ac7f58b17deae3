/*
 * Builds the machine key from the program version and a few small system files. current asks
 * platform for the model and system version and hands the text to key_for. A file that cannot be
 * read gives an empty part, not an error.
 */
#include "encoder/selection/machine.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace talvenor::encoder::selection::machine {

namespace {

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

std::optional<std::string> read_small(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(64 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail state, yet gcount still holds the bytes
  // read. Longer files are cut at 64 KiB.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The value of the first "key: value" (cpuinfo) or "KEY=value" (os-release) line.
std::string field(std::string_view text, std::string_view key, char separator) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(separator);
    // The whole trimmed name must match, so VERSION does not pass for VERSION_ID. Only the first
    // separator splits, so the value may contain more of them.
    if (at == std::string::npos || trim(std::string_view(line).substr(0, at)) != key) continue;
    std::string value = trim(std::string_view(line).substr(at + 1));
    // The size test stops a lone quote from counting as both ends, which would make size() - 2
    // wrap. A quoted "24.04" becomes 24.04.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

std::string model(const Sources& sources) {
  if (auto name = read_small(sources.product_name)) {
    std::string product = trim(*name);
    if (!product.empty()) return product;
  }
  // Virtual machines and containers often have no DMI data.
  if (auto cpu = read_small(sources.cpuinfo)) return field(*cpu, "model name", ':');
  return {};
}

}  // namespace

std::string platform(const Sources& sources) {
  std::string version;
  if (auto release = read_small(sources.os_release)) version = field(*release, "VERSION_ID", '=');
  return fmt::format("{}/{}", model(sources), version);
}

std::string key_for(std::string_view version, std::string_view platform_text) {
  return fmt::format("s{}|{}|{}|{}", 5, "linux", version, platform_text);
}

Current current() { return Current{key_for(TALVENOR_VERSION, platform()), std::nullopt}; }

}  // namespace talvenor::encoder::selection::machine
