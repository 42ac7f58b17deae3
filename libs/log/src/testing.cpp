#include "talvenor/log/testing.h"

#include "logger_state.h"

#include <unistd.h>

#include <algorithm>

namespace talvenor::log::testing {

struct CaptureLogs::State {
  mutable std::mutex mutex;
  std::vector<Captured> records;
  std::unique_ptr<Sink> saved_sink;
  Filter saved_filter;
  Style saved_style;
  bool saved_installed = false;
};

class RecordingSink final : public Sink {
 public:
  RecordingSink(CaptureLogs::State* st, bool echo) : st_(st), echo_(echo) {}
  void write(std::string_view record) override {
    if (echo_) (void)!::write(STDERR_FILENO, record.data(), record.size());
  }
  void record(Level level, std::string_view target, std::string_view message,
              std::string_view formatted) override {
    write(formatted);
    std::lock_guard lock(st_->mutex);
    st_->records.push_back({level, std::string(target), std::string(message)});
  }
  void flush() override {}

 private:
  CaptureLogs::State* st_;
  bool echo_;
};

CaptureLogs::CaptureLogs(std::string_view filter, bool echo_to_stderr) : state_(new State) {
  auto& s = detail::state();
  std::unique_lock lock(s.mutex);
  state_->saved_sink = std::move(s.sink);
  state_->saved_filter = s.filter;
  state_->saved_style = s.style;
  state_->saved_installed = s.installed;
  s.sink = std::make_unique<RecordingSink>(state_, echo_to_stderr);
  s.filter = Filter::parse(filter);
  s.style = {};
  s.max_level.store(static_cast<int>(s.filter.max_level()));
}

CaptureLogs::~CaptureLogs() {
  {
    auto& s = detail::state();
    std::unique_lock lock(s.mutex);
    s.sink = std::move(state_->saved_sink);
    s.filter = state_->saved_filter;
    s.style = state_->saved_style;
    s.installed = state_->saved_installed;
    s.max_level.store(static_cast<int>(s.sink ? s.filter.max_level() : Level::Off));
  }
  delete state_;
}

std::vector<Captured> CaptureLogs::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

size_t CaptureLogs::count(std::string_view needle) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                           [&](const Captured& c) { return c.message.find(needle) != std::string::npos; }));
}

void CaptureLogs::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace talvenor::log::testing
