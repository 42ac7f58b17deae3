// A temporary directory that stands in for HOME while a test runs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace talvenor::testing {

class TempHome {
 public:
  TempHome() {
    std::string t = (std::filesystem::temp_directory_path() / "tv-settings-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1); else ::unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_dir() const { return dir_ / ".talvenor"; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

}  // namespace talvenor::testing
