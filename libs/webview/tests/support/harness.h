// Helpers for tests that drive real windows and pages on the main loop.
#pragma once

#include "talvenor/webview/app.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace talvenor::webview::test {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Serves a fixed set of files; anything else is not found.
AssetProvider serve(std::map<std::string, Asset> files);

// Turns the main loop until `done` holds or the deadline passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 15s);
void spin_for(std::chrono::milliseconds time);

// Evaluates `script` in the window's page and returns its value as JSON text.
std::optional<std::string> eval(Window& window, const std::string& script,
                                std::chrono::milliseconds deadline = 15s);
// Evaluates `expression` until it yields something other than null/undefined.
std::optional<std::string> wait_for(Window& window, const std::string& expression,
                                    std::chrono::milliseconds deadline = 15s);
// Waits until the page has loaded and the page interface is in place.
bool wait_loaded(Window& window, std::chrono::milliseconds deadline = 20s);

// Grants the given framework command keys to every window.
PermissionTable grant_all(const std::vector<std::string>& keys);

// A configuration with a temporary data directory and the given files.
AppConfig test_config(const std::filesystem::path& dir, std::map<std::string, Asset> files);

std::string read_file(const std::filesystem::path& path);

}  // namespace talvenor::webview::test
