// For tests: capture records in memory while an object of this type lives.
#pragma once

#include "talvenor/log/logger.h"

#include <string>
#include <vector>

namespace talvenor::log::testing {

struct Captured {
  Level level;
  std::string target;
  std::string message;
};

// Replaces the process-wide logger for its lifetime and restores the previous
// one afterwards. Not for production code.
class CaptureLogs {
 public:
  explicit CaptureLogs(std::string_view filter = "trace", bool echo_to_stderr = false);
  ~CaptureLogs();
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  std::vector<Captured> records() const;
  // Number of captured messages that contain `needle`.
  size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  void clear();

  struct State;

 private:
  State* state_;
};

}  // namespace talvenor::log::testing
