// With TALVENOR_LOG set, the stack's records go to standard error, which is
// where a failing interoperability run is read.
#include <unistd.h>

#include <cstdlib>

#include "talvenor/log/logger.h"

namespace {

class StderrSink final : public talvenor::log::Sink {
 public:
  void write(std::string_view record) override { (void)!::write(2, record.data(), record.size()); }
  void flush() override {}
};

const bool installed = [] {
  if (const char* spec = std::getenv("TALVENOR_LOG")) {
    (void)talvenor::log::install(std::make_unique<StderrSink>(), talvenor::log::Filter::parse(spec));
  }
  return true;
}();

}  // namespace
