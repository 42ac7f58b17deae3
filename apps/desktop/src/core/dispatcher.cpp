#include "core/dispatcher.h"

#include "core/window_policy.h"
#include "talvenor/json/parse.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/task.h"
#include "talvenor/webview/permissions.h"

#include <fmt/format.h>

#include <exception>

TLOG_TARGET("talvenor_desktop::ipc");

namespace talvenor::core {
namespace {

commands::Awaitable<void> run_task(std::function<commands::Awaitable<commands::Outcome>(commands::Call&)> run,
                                   commands::Call call) {
  commands::Outcome outcome;
  try {
    outcome = co_await run(call);
  } catch (const std::exception& e) {
    LOG_ERROR("[IPC] '{}' komutu hata verdi: {}", call.command, e.what());
    outcome = commands::fail("internal_error");
  }
  commands::deliver(call, std::move(outcome));
}

}  // namespace

Dispatcher::Dispatcher(commands::CommandTable table, boost::asio::any_io_executor runtime,
                       std::shared_ptr<commands::AppServices> services)
    : table_(std::move(table)), runtime_(std::move(runtime)), services_(std::move(services)) {}

bool Dispatcher::dispatch(const webview::CommandRequest& request, webview::Reply& reply) const {
  const commands::Entry* entry = table_.find(request.command);
  if (entry == nullptr) return false;
  if (!window_may_call(request.window_label, request.command)) {
    reply.reject(webview::not_allowed_text(request.command));
    return true;
  }
  auto args = json::parse(request.args_json);
  if (!args) {
    reply.reject(fmt::format("invalid args for command {}: {}", request.command, args.error().text()));
    return true;
  }
  commands::Call call{request.command, request.window_label, request.page_uri, std::move(*args), reply, services_};
  if (entry->mode == commands::Mode::sync) {
    commands::deliver(call, entry->run_sync(call));
    return true;
  }
  // Detached: nobody waits for the task; it answers when it is done.
  rt::spawn(runtime_, run_task(entry->run_task, std::move(call))).detach();
  return true;
}

void install(webview::App& app, const Dispatcher& dispatcher) {
  app.on_command([&dispatcher](const webview::CommandRequest& request, webview::Reply& reply) {
    return dispatcher.dispatch(request, reply);
  });
}

}  // namespace talvenor::core
