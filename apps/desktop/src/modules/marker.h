// A module that leaves nothing in the system counts as installed while its
// marker file "<config>/modules/<key>.installed" exists.
#pragma once

#include "modules/api.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace talvenor::modules::marker {

std::filesystem::path marker_path_in(const std::filesystem::path& dir, std::string_view key);
api::Result<> write_marker(const std::filesystem::path& path);
api::Result<> remove_marker(const std::filesystem::path& path);
api::Result<> enable(std::string_view key);
api::Result<> disable(std::string_view key);
bool installed(std::string_view key);

class MarkerInstaller final : public api::ModuleInstaller {
 public:
  explicit MarkerInstaller(std::string key) : key_(std::move(key)) {}
  api::Detection detect() const override;
  api::Result<> install() const override;
  api::Result<> repair() const override;
  api::Result<> remove() const override;
  bool reinstallable() const override { return false; }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// One instance per key for the life of the program.
const MarkerInstaller& shared(std::string_view key);

}  // namespace talvenor::modules::marker
