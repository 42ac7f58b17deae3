/*
 * Gives tests a scratch directory, an in-memory source of assets, a ready configuration and ways
 * to run script in a page. Script results arrive through callbacks on the main loop, so waiting
 * means turning GLib's default context on the calling thread until a condition holds or time runs
 * out. The page helpers stack up: wait_loaded polls through wait_for, which repeats eval, which
 * turns the loop with spin_until.
 */
#include "harness.h"

#include <glib.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace talvenor::webview::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tv-webview-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a string it may write to.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

AssetProvider serve(std::map<std::string, Asset> files) {
  return [files = std::move(files)](std::string_view path) -> std::optional<Asset> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // The iteration does not block, so the deadline is checked often. The sleep comes only when no
    // event was ready.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

std::optional<std::string> eval(Window& window, const std::string& script, std::chrono::milliseconds deadline) {
  bool finished = false;
  std::optional<std::string> result;
  window.evaluate_script(script, [&](std::expected<std::string, std::string> r) {
    finished = true;
    // A script error leaves the result empty, so callers cannot tell it from a time-out.
    if (r) result = *r;
  });
  if (!spin_until([&] { return finished; }, deadline)) return std::nullopt;
  return result;
}

std::optional<std::string> wait_for(Window& window, const std::string& expression, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto r = eval(window, expression, deadline);
    // The text "false" counts as an answer. Conditions therefore end in "|| null" to be tried
    // again.
    if (r && *r != "null") return r;
    spin_for(20ms);
  }
  return std::nullopt;
}

bool wait_loaded(Window& window, std::chrono::milliseconds deadline) {
  return wait_for(window, "document.readyState === 'complete' && !!window.__TALVENOR__ || null", deadline)
      .has_value();
}

PermissionTable grant_all(const std::vector<std::string>& keys) {
  PermissionTable table;
  for (const auto& key : keys) table.allow(key, {"*"});
  return table;
}

AppConfig test_config(const std::filesystem::path& dir, std::map<std::string, Asset> files) {
  AppConfig config;
  config.name = "Talvenor";
  config.version = "0.1.15";
  config.data_dir = dir / "webdata";
  config.assets = serve(std::move(files));
  return config;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace talvenor::webview::test
