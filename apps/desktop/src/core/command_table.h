// The table of page commands: each name with how it runs (during the call on
// the main thread, or as a task on the runtime), how it rejects, and the
// wrapper that reads its arguments and runs its body.
//
//   table.sync("audit_get", Errors::code, params(text("uuid")),
//              [](Call& call, std::string uuid) -> Outcome { ... });
//   table.task("auth_login", Errors::code, params(text("email"), text("password")),
//              [](Call& call, std::string email, std::string password) -> Awaitable<Outcome> { ... });
//
// Task bodies take their arguments by value: they live in the task's frame.
#pragma once

#include "core/args.h"
#include "core/call.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace talvenor::desktop::core {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

enum class Mode { sync, task };
// How the command's own failures reach the page: a code string, or an object
// {"code": ...}. Bad arguments are always the bad-argument text.
enum class Errors { code, code_object };

struct Entry {
  Mode mode = Mode::sync;
  Errors errors = Errors::code;
  bool implemented = true;
  std::function<Outcome(Call&)> run_sync;
  std::function<Awaitable<Outcome>(Call&)> run_task;
};

// The rejection of a command whose service is not built yet, in the
// command's own error form.
Outcome not_implemented(Errors errors);

class CommandTable {
 public:
  // A command answered during the call. `body(Call&, T...) -> Outcome`.
  template <class... T, class Body>
  void sync(std::string name, Errors errors, std::tuple<Param<T>...> ps, Body body) {
    Entry e;
    e.mode = Mode::sync;
    e.errors = errors;
    e.run_sync = [ps = std::move(ps), body = std::move(body)](Call& call) -> Outcome {
      auto args = decode(call.command, call.args, ps);
      if (!args) return std::unexpected(nlohmann::json(std::move(args).error()));
      return std::apply([&](auto&... a) { return body(call, std::move(a)...); }, *args);
    };
    put(std::move(name), std::move(e));
  }

  // A command answered by a task. `body(Call&, T...) -> Awaitable<Outcome>`.
  template <class... T, class Body>
  void task(std::string name, Errors errors, std::tuple<Param<T>...> ps, Body body) {
    Entry e;
    e.mode = Mode::task;
    e.errors = errors;
    e.run_task = [ps = std::move(ps), body = std::move(body)](Call& call) -> Awaitable<Outcome> {
      auto args = decode(call.command, call.args, ps);
      if (!args) co_return std::unexpected(nlohmann::json(std::move(args).error()));
      co_return co_await std::apply([&](auto&... a) { return body(call, std::move(a)...); }, *args);
    };
    put(std::move(name), std::move(e));
  }

  // The signature of a command whose service is not built yet: its
  // arguments are read as they will be, then it answers "not_implemented".
  template <class... T>
  void later(std::string name, Mode mode, Errors errors, std::tuple<Param<T>...> ps) {
    auto body = [errors](Call&, auto&&...) { return not_implemented(errors); };
    if (mode == Mode::sync) {
      sync(std::move(name), errors, std::move(ps), body);
    } else {
      task(std::move(name), errors, std::move(ps),
           [body](Call& call, auto... a) -> Awaitable<Outcome> { co_return body(call, a...); });
    }
    entries_.find(name_of_last_)->second.implemented = false;
  }

  // nullptr when `name` is not, byte for byte, a command.
  const Entry* find(std::string_view name) const;
  // Replaces an entry (a service's real body, a test's stand-in).
  void replace(std::string_view name, Entry entry);
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }

 private:
  void put(std::string name, Entry entry);

  std::map<std::string, Entry, std::less<>> entries_;
  std::string name_of_last_;
};

// The program's whole table: the inline and application commands working,
// every other command with its signature and a "not_implemented" body.
CommandTable command_table();

}  // namespace talvenor::desktop::core
