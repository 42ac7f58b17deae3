// A temporary HOME with a file manager over it whose settings, disks and
// eject tool the test controls.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_manager/service.h"

namespace talvenor::file_manager {
namespace fs = std::filesystem;
}

namespace talvenor::file_manager::testing {

// Makes missing parent folders first and replaces the content of a file that is already there.
inline void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The manager gets its settings, disks, clock and secret check through callbacks that read the
// members below under `mu_`, so a test can change them while the manager's threads run.
class FmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tv-fm-XXXXXX").string();
    // mkdtemp() writes the final name into the buffer, hence the mutable string. The canonical
    // form has no links in it, so tests can compare paths the manager has resolved with ones built
    // from `home_`.
    base_ = fs::canonical(::mkdtemp(t.data()));
    home_ = base_ / "home";
    outside_ = base_ / "outside";
    fs::create_directories(home_);
    fs::create_directories(outside_);
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    config_ = config::FmConfig::defaults();
    ServiceOptions options;
    options.load_config = [this] {
      std::lock_guard lock(mu_);
      return config_;
    };
    options.list_disks = [this] {
      std::lock_guard lock(mu_);
      return disks_;
    };
    options.eject = [this](const Disk& d) {
      std::lock_guard lock(mu_);
      ejected_.push_back(d.mount_point);
      return eject_ok_;
    };
    options.external_prefixes = {(base_ / "media").string()};
    options.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    // With no function set nothing counts as secret. The function runs with `mu_` held, so it must
    // not call configure() or advance(), which would lock it again.
    options.holds_secrets = [this](std::string_view content) {
      std::lock_guard lock(mu_);
      return holds_secrets_ && holds_secrets_(content);
    };
    fm_ = std::make_shared<FileManager>(std::move(options));
  }
  // `fm_` is null if SetUp() stopped early. Otherwise running searches end first, before HOME
  // changes back and the tree is removed.
  void TearDown() override {
    if (fm_) {
      EXPECT_TRUE(fm_->wait_searches_idle(std::chrono::seconds(60)));
    }
    fm_.reset();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void configure(const std::function<void(config::FmConfig&)>& change) {
    std::lock_guard lock(mu_);
    change(config_);
  }
  void advance(std::chrono::seconds s) {
    std::lock_guard lock(mu_);
    now_ += s;
  }

  fs::path base_, home_, outside_;
  std::shared_ptr<FileManager> fm_;
  std::mutex mu_;
  config::FmConfig config_;
  std::vector<Disk> disks_;
  std::vector<std::string> ejected_;
  bool eject_ok_ = true;
  std::function<bool(std::string_view)> holds_secrets_;
  // Stands still until advance() moves it, so what depends on elapsed time does not hang on how
  // fast a test runs.
  resume::Clock::time_point now_ = resume::Clock::time_point(std::chrono::hours(1000));
  std::optional<std::string> saved_home_;
};

}  // namespace talvenor::file_manager::testing
