// The table of page commands: each declared command (commands/contract.h) with
// the wrapper that reads its arguments and runs its body. How it runs (during
// the call on the main thread, or as a task on the runtime) and how it
// rejects come from the declaration; a registration whose name, way of
// running or arguments differ from it is refused.
//
//   table.sync("audit_get", params(text("uuid")),
//              [](Call& call, std::string uuid) -> Outcome { ... });
//   table.task("auth_login", params(text("email"), text("password")),
//              [](Call& call, std::string email, std::string password) -> Awaitable<Outcome> { ... });
//
// Task bodies take their arguments by value: they live in the task's frame.
#pragma once

#include "commands/args.h"
#include "commands/call.h"
#include "commands/contract.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace talvenor::desktop::commands {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

struct Entry {
  Mode mode = Mode::sync;
  Errors errors = Errors::code;
  std::function<Outcome(Call&)> run_sync;
  std::function<Awaitable<Outcome>(Call&)> run_task;
};

class CommandTable {
 public:
  CommandTable() = default;
  // A table of test stand-ins, whose entries replace a real table's: not
  // held to the declaration.
  static CommandTable stand_ins() {
    CommandTable t;
    t.checked_ = false;
    return t;
  }

  // A command answered during the call. `body(Call&, T...) -> Outcome`.
  template <class... T, class Body>
  void sync(std::string name, std::tuple<Param<T>...> ps, Body body) {
    auto shape = shape_of(ps);
    Entry e;
    e.mode = Mode::sync;
    e.run_sync = [ps = std::move(ps), body = std::move(body)](Call& call) -> Outcome {
      auto args = decode(call.command, call.args, ps);
      if (!args) return std::unexpected(nlohmann::json(std::move(args).error()));
      return std::apply([&](auto&... a) { return body(call, std::move(a)...); }, *args);
    };
    put(std::move(name), std::move(e), shape);
  }

  // A command answered by a task. `body(Call&, T...) -> Awaitable<Outcome>`.
  template <class... T, class Body>
  void task(std::string name, std::tuple<Param<T>...> ps, Body body) {
    auto shape = shape_of(ps);
    Entry e;
    e.mode = Mode::task;
    e.run_task = [ps = std::move(ps), body = std::move(body)](Call& call) -> Awaitable<Outcome> {
      auto args = decode(call.command, call.args, ps);
      if (!args) co_return std::unexpected(nlohmann::json(std::move(args).error()));
      co_return co_await std::apply([&](auto&... a) { return body(call, std::move(a)...); }, *args);
    };
    put(std::move(name), std::move(e), shape);
  }

  // nullptr when `name` is not, byte for byte, a command.
  const Entry* find(std::string_view name) const;
  // Replaces an entry (a service's real body, a test's stand-in).
  void replace(std::string_view name, Entry entry);
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }
  // Throws std::logic_error naming every declared command left unregistered.
  void check_complete() const;

 private:
  // An argument as a registration reads it.
  struct Shape {
    std::string key;
    contract::ArgKind kind;
    bool optional;
  };
  template <class... T>
  static std::vector<Shape> shape_of(const std::tuple<Param<T>...>& ps) {
    return std::apply([](const auto&... p) { return std::vector<Shape>{{p.key, p.kind, p.may_be_absent}...}; }, ps);
  }
  void put(std::string name, Entry entry, const std::vector<Shape>& args);

  std::map<std::string, Entry, std::less<>> entries_;
  bool checked_ = true;
};

// The program's whole table: every declared command with its body.
CommandTable command_table();

}  // namespace talvenor::desktop::commands
