// The viewer launch arguments as the desktop program passes them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvenor::viewer {

struct LaunchArgs {
  int port = 0;
  std::string token;
  std::string name;
  std::optional<std::string> theme, accent, lang;
  bool pinned = false, hud = false, audio = true;

  // `args` without the program path. A token of the form "env:NAME" is read
  // from that environment variable: the desktop program keeps the token off
  // the command line.
  static LaunchArgs parse(const std::vector<std::string>& args);
  bool valid() const { return port > 0 && !token.empty(); }
};

}  // namespace talvenor::viewer
