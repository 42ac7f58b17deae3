// The running application as every module reaches it: the handle to its
// windows, the events to the pages and to in-process listeners, the
// executors for detached tasks and file work, and the version. Each cell is
// set once at start-up; a later value is dropped (the first stays).
#pragma once

#include "base/installed.h"
#include "talvenor/rt/task.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::app {

// The cells of one run of the application. The functions here use the State
// in use (see base::Installed); without one each call starts from a fresh
// state and keeps nothing. The program holds one from its first step to its
// exit; a test makes its own.
class State {
 public:
  State();
  // Joins the file-work pool this state made for itself, if it made one.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
  base::Installed<Parts> installed_;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // To the page of every open window that listens to `event`. Any thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Brings the main window forward. Any thread.
  virtual void reveal_main() = 0;
};

void set_handle(std::shared_ptr<AppHandle> app);
std::shared_ptr<AppHandle> handle();
void set_version(std::string version);
// "0.0.0" while unset.
std::string version();

// Where detached tasks run; set at start-up (or by a test).
void set_executor(rt::Executor executor);
// The executor set at start-up; none before.
std::optional<rt::Executor> executor();
// The blocking pool for file work (the program's runtime's).
void set_blocking_executor(rt::BlockingExecutor executor);
// Before one is set, a pool of the state's own. Throws std::logic_error
// without a state: no pool would outlive the call.
rt::BlockingExecutor blocking_executor();

// Starts `task` detached on the executor; dropped when none is set.
void detach(boost::asio::awaitable<void> task);

// Sends `event` to every listening page, then to the in-process listeners.
// Dropped silently before the handle is set, for a name with characters
// other than letters, digits, "-", "/", ":", "_", or a payload that is not
// valid JSON text.
void emit(std::string_view event, const nlohmann::json& payload);
using Listener = std::function<void(const nlohmann::json& payload)>;
void listen(std::string event, Listener listener);

}  // namespace talvenor::app
