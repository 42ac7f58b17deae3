/*
 * Keeps the application's shared cells in one Parts object and serves them through free functions.
 * Each call finds the Parts of the installed State and takes its mutex for as long as it reads or
 * writes a cell. Calls out to the window handle and to listeners are made after the lock is
 * released, on copies, so they may call back into these functions. An event passes the name and
 * payload checks, then goes to the pages and last to the in-process listeners.
 */
#include "app/app.h"

#include "talvenor/webview/app.h"

#include <boost/asio/thread_pool.hpp>

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace talvenor::app {

// Shared from itself so that blocking_executor can turn the installed raw pointer into an owner.
// The mutex guards every other field.
struct State::Parts : std::enable_shared_from_this<State::Parts> {
  std::mutex mutex;
  std::shared_ptr<AppHandle> app;
  std::optional<std::string> version;
  std::optional<rt::Executor> executor;
  std::optional<rt::BlockingExecutor> blocking;
  // Made on first use when no pool was set (tests); joined by the owner.
  std::unique_ptr<boost::asio::thread_pool> own_pool;
  // The transparent comparison lets emit look up a string_view without building a string.
  std::map<std::string, std::vector<Listener>, std::less<>> listeners;
};

State::State() : parts_(std::make_shared<Parts>()), installed_(*parts_) {}

State::~State() {
  boost::asio::thread_pool* pool = nullptr;
  {
    std::lock_guard lock(parts_->mutex);
    // Only the pointer is taken under the lock: work still in the pool may need the mutex, and
    // joining while holding it would then never end.
    pool = parts_->own_pool.get();
  }
  // Here rather than with the last holder, which may be one of its threads.
  if (pool != nullptr) pool->join();
}

namespace {

std::shared_ptr<State::Parts> parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace

void set_handle(std::shared_ptr<AppHandle> app) {
  auto p = parts();
  std::lock_guard lock(p->mutex);
  if (!p->app) p->app = std::move(app);
}
std::shared_ptr<AppHandle> handle() {
  auto p = parts();
  std::lock_guard lock(p->mutex);
  return p->app;
}
void set_version(std::string version) {
  auto p = parts();
  std::lock_guard lock(p->mutex);
  if (!p->version) p->version = std::move(version);
}
std::string version() {
  auto p = parts();
  std::lock_guard lock(p->mutex);
  return p->version.value_or("0.0.0");
}
void set_executor(rt::Executor executor) {
  auto p = parts();
  std::lock_guard lock(p->mutex);
  if (!p->executor) p->executor = std::move(executor);
}

std::optional<rt::Executor> executor() {
  auto p = parts();
  std::lock_guard lock(p->mutex);
  return p->executor;
}

void set_blocking_executor(rt::BlockingExecutor executor) {
  auto p = parts();
  std::lock_guard lock(p->mutex);
  if (!p->blocking) p->blocking.emplace(std::move(executor));
}

rt::BlockingExecutor blocking_executor() {
  State::Parts* installed = base::Installed<State::Parts>::current();
  auto p = installed ? installed->weak_from_this().lock() : nullptr;
  if (!p) throw std::logic_error("no application state for file work");
  std::lock_guard lock(p->mutex);
  if (p->blocking) return *p->blocking;
  // One thread, so file work on this pool runs one piece at a time.
  if (!p->own_pool) p->own_pool = std::make_unique<boost::asio::thread_pool>(1);
  return p->own_pool->get_executor();
}

void detach(boost::asio::awaitable<void> task) {
  auto ex = executor();
  if (!ex) return;
  rt::spawn(*ex, std::move(task)).detach();
}

void emit(std::string_view event, const nlohmann::json& payload) {
  auto p = parts();
  std::shared_ptr<AppHandle> app;
  {
    std::lock_guard lock(p->mutex);
    app = p->app;
  }
  if (!app) return;
  if (!webview::is_valid_event_name(event)) return;
  // The text is thrown away; only the strict check counts, which throws on a string that is not
  // valid UTF-8.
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
    std::lock_guard lock(p->mutex);
    // Copied, so a listener may call listen or emit; one added meanwhile hears the next event.
    if (auto it = p->listeners.find(event); it != p->listeners.end()) listeners = it->second;
  }
  for (const Listener& l : listeners) l(payload);
}

void listen(std::string event, Listener listener) {
  auto p = parts();
  std::lock_guard lock(p->mutex);
  p->listeners[std::move(event)].push_back(std::move(listener));
}

}  // namespace talvenor::app
