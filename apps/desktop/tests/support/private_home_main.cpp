// The main of test programs whose settings live in a configuration
// directory of their own: HOME is a fresh folder for the run.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const auto home = std::filesystem::temp_directory_path() / ("talvenor-test-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(home);
  return rc;
}
