#include "core/launch_args.h"

#include <charconv>
#include <cstdlib>

namespace talvenor::viewer {

namespace {

// The list is option/value pairs from the start, so a value that looks like
// an option (a host named "--audio") is only ever a value.
std::optional<std::string> option(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != name) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

int parse_port(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  long long n = 0;
  const auto* end = value->data() + value->size();
  auto [p, ec] = std::from_chars(value->data(), end, n);
  if (ec != std::errc() || p != end || n < INT32_MIN || n > INT32_MAX) return 0;
  return static_cast<int>(n);
}

}  // namespace

LaunchArgs LaunchArgs::parse(const std::vector<std::string>& args) {
  LaunchArgs a;
  a.port = parse_port(option(args, "--port"));
  a.token = option(args, "--token").value_or("");
  if (a.token.starts_with("env:")) {
    const char* value = std::getenv(a.token.substr(4).c_str());
    a.token = value ? value : "";
  }
  (void)option(args, "--target");  // known, but the interface learns nothing from it
  a.name = option(args, "--name").value_or("");
  a.theme = option(args, "--theme");
  a.accent = option(args, "--accent");
  a.pinned = option(args, "--pinned") == std::optional<std::string>("1");
  a.hud = option(args, "--hud") == std::optional<std::string>("1");
  a.audio = option(args, "--audio") != std::optional<std::string>("0");
  a.lang = option(args, "--lang");
  return a;
}

}  // namespace talvenor::viewer
