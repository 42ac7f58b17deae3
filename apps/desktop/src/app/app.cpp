#include "app/app.h"

#include "talvenor/webview/app.h"

#include <boost/asio/thread_pool.hpp>

#include <map>
#include <mutex>
#include <vector>

namespace talvenor::app {
namespace {

struct Globals {
  std::mutex mutex;
  std::shared_ptr<AppHandle> app;
  std::optional<std::string> version;
  std::optional<rt::Executor> executor;
  std::optional<rt::BlockingExecutor> blocking;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners;
};

Globals& globals() {
  static auto* g = new Globals();
  return *g;
}

}  // namespace

void set_handle(std::shared_ptr<AppHandle> app) {
  std::lock_guard lock(globals().mutex);
  if (!globals().app) globals().app = std::move(app);
}
std::shared_ptr<AppHandle> handle() {
  std::lock_guard lock(globals().mutex);
  return globals().app;
}
void set_version(std::string version) {
  std::lock_guard lock(globals().mutex);
  if (!globals().version) globals().version = std::move(version);
}
std::string version() {
  std::lock_guard lock(globals().mutex);
  return globals().version.value_or("0.0.0");
}
void set_executor(rt::Executor executor) {
  std::lock_guard lock(globals().mutex);
  if (!globals().executor) globals().executor = std::move(executor);
}

std::optional<rt::Executor> executor() {
  std::lock_guard lock(globals().mutex);
  return globals().executor;
}

void set_blocking_executor(rt::BlockingExecutor executor) {
  std::lock_guard lock(globals().mutex);
  if (!globals().blocking) globals().blocking.emplace(std::move(executor));
}

rt::BlockingExecutor blocking_executor() {
  std::lock_guard lock(globals().mutex);
  if (globals().blocking) return *globals().blocking;
  // Before start-up (tests): a small pool of the module's own.
  static auto* pool = new boost::asio::thread_pool(1);
  return pool->get_executor();
}

void detach(boost::asio::awaitable<void> task) {
  std::optional<rt::Executor> executor;
  {
    std::lock_guard lock(globals().mutex);
    executor = globals().executor;
  }
  if (!executor) return;
  rt::spawn(*executor, std::move(task)).detach();
}

void emit(std::string_view event, const nlohmann::json& payload) {
  auto app = handle();
  if (!app) return;
  if (!webview::is_valid_event_name(event)) return;
  try {
    (void)payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  try {
    app->emit(event, payload);
  } catch (const std::exception&) {
    return;  // the pages missed it; the in-process listeners do too
  }
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(globals().mutex);
    if (auto it = globals().listeners.find(event); it != globals().listeners.end()) listeners = it->second;
  }
  for (const Listener& l : listeners) l(payload);
}

void listen(std::string event, Listener listener) {
  std::lock_guard lock(globals().mutex);
  globals().listeners[std::move(event)].push_back(std::move(listener));
}

namespace testing {
void reset_globals() {
  std::lock_guard lock(globals().mutex);
  globals().app.reset();
  globals().version.reset();
  globals().executor.reset();
  globals().blocking.reset();
  globals().listeners.clear();
}
}  // namespace testing

}  // namespace talvenor::app
