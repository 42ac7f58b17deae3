#pragma once

#include "talvenor/log/logger.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace talvenor::log::detail {

struct LoggerState {
  std::shared_mutex mutex;  // guards the fields below
  std::mutex output_mutex;  // one record at a time reaches the sink
  bool installed = false;
  std::unique_ptr<Sink> sink;
  Filter filter;
  Style style;
  std::atomic<int> max_level{static_cast<int>(Level::Off)};
};

LoggerState& state();

}  // namespace talvenor::log::detail
