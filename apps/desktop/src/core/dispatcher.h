// The one handler of the pages' command calls: the name must match a command
// exactly; the calling window must be allowed it; then the command runs during
// the call (on the main thread) or as a detached task on the runtime, and the
// page gets exactly one answer.
#pragma once

#include "commands/command_table.h"
#include "commands/services.h"
#include "talvenor/webview/app.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace talvenor::core {

class Dispatcher {
 public:
  Dispatcher(commands::CommandTable table, boost::asio::any_io_executor runtime,
             std::shared_ptr<commands::AppServices> services);

  // False when `request.command` is no command (the framework then answers
  // with its not-found text); true when the call has been or will be
  // answered. A window not allowed the command is rejected with the
  // framework's not-allowed text.
  bool dispatch(const webview::CommandRequest& request, webview::Reply& reply) const;

  const commands::CommandTable& table() const { return table_; }

 private:
  commands::CommandTable table_;
  boost::asio::any_io_executor runtime_;
  std::shared_ptr<commands::AppServices> services_;
};

// Makes `dispatcher` the application's command handler. It must outlive the
// application's loop.
void install(webview::App& app, const Dispatcher& dispatcher);

}  // namespace talvenor::core
