// The machine key the stored selection is valid for: schema mark, system,
// program version, and the machine model with the system version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::encoder::selection::machine {

struct Current {
  std::string key;
  std::optional<std::uint32_t> preferred_device;  // always none here
};

// Where the two facts are read; tests point them at their own files.
struct Sources {
  std::filesystem::path product_name = "/sys/class/dmi/id/product_name";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path os_release = "/etc/os-release";
};

// "{model}/{system version}"; either part empty when it cannot be read.
std::string platform(const Sources& sources = {});
// "s5|linux|{version}|{platform}"
std::string key_for(std::string_view version, std::string_view platform_text);
Current current();

}  // namespace talvenor::encoder::selection::machine
