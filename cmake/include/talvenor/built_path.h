#pragma once
// The paths of the build tree a test program or bench is given (programs it
// starts, folders of fixtures and artefacts). The build writes them to a file
// beside the program (talvenor_built_paths in cmake/Talvenor.cmake) rather than
// into its objects, so that the objects are the same in every clone and the
// compiler cache serves a clone in another folder.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace talvenor {

inline const char* built_path(const char* name) {
  static const std::map<std::string, std::string> paths = [] {
    std::map<std::string, std::string> read;
    std::error_code error;
    const auto file = std::filesystem::read_symlink("/proc/self/exe", error).string() + ".paths";
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (const auto equals = line.find('='); equals != std::string::npos) {
        read.emplace(line.substr(0, equals), line.substr(equals + 1));
      }
    }
    return read;
  }();
  const auto found = paths.find(name);
  if (found == paths.end()) {
    std::fprintf(stderr, "%s: not in the built paths beside this program\n", name);
    std::abort();
  }
  return found->second.c_str();
}

}  // namespace talvenor
