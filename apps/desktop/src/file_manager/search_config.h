// What file search leaves out; stored under "search" of the file-manager record.
#pragma once

#include <string>
#include <vector>

namespace talvenor::file_manager::search_config {

struct FmSearchConfig {
  std::vector<std::string> excluded_dirs{"node_modules", "vendor", "Pods", ".venv", "venv", "__pycache__"};
  std::vector<std::string> excluded_extensions;

  bool operator==(const FmSearchConfig&) const = default;
};

}  // namespace talvenor::file_manager::search_config
