// The table of page commands: each declared command (commands/contract.h) with
// the wrapper that reads its arguments and runs its body. A registration
// names its command by the generated member of `cmd` (commands/declared.h),
// which carries the declared name, way of running and arguments; the body's
// parameters, after the Call, are the arguments in declared order, and must
// read as their declared kinds. A command that is not declared has no member
// of `cmd`, so its registration does not compile.
//
//   table.add<cmd::audit_get>([](Call& call, std::string uuid) -> Outcome { ... });
//   table.add<cmd::auth_login>(
//       [](Call& call, std::string email, std::string password) -> Awaitable<Outcome> { ... });
//   table.add<cmd::audit_config_set>(reading(settings::read_audit_config),
//                                    [](Call& call, identity::audit::AuditConfig config) -> Outcome { ... });
//
// Parameter types: std::string, bool, double, std::uint8_t/32/64, ChannelArg,
// json::Value (an "any", "object" or "array" the body reads itself), a type
// one of the `reading` functions makes (an object argument), and
// std::optional of these for an argument that may be absent.
// Task bodies take their arguments by value: they live in the task's frame.
#pragma once

#include "commands/args.h"
#include "commands/call.h"
#include "commands/contract.h"
#include "commands/declared.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace talvenor::commands {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

struct Entry {
  Mode mode = Mode::sync;
  Errors errors = Errors::code;
  std::function<Outcome(Call&)> run_sync;
  std::function<Awaitable<Outcome>(Call&)> run_task;
};

// Readers of the object arguments a body takes as its own types
// (Value -> std::expected<T, json::Error>), matched to parameters by type.
template <class... R>
struct Readers {
  std::tuple<R...> fns;
};
template <class... R>
Readers<R...> reading(R... readers) {
  return Readers<R...>{std::tuple<R...>(std::move(readers)...)};
}

namespace registration {

template <class T>
struct optional_of {
  static constexpr bool value = false;
};
template <class T>
struct optional_of<std::optional<T>> {
  static constexpr bool value = true;
  using inner = T;
};

template <class F>
struct body_traits;
template <class B, class Res, class... A>
struct body_traits<Res (B::*)(Call&, A...) const> {
  using result = Res;
  using args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class B, class Res, class... A>
struct body_traits<Res (B::*)(Call&, A...)> : body_traits<Res (B::*)(Call&, A...) const> {};
template <class Body>
using body_of = body_traits<decltype(&Body::operator())>;

template <class R>
using read_type = typename std::remove_cvref_t<std::invoke_result_t<const R&, const json::Value&>>::value_type;

template <class T, class... R>
inline constexpr std::size_t readers_of = (std::size_t{0} + ... + (std::is_same_v<read_type<R>, T> ? 1 : 0));

// Whether a parameter of type T reads `a` as present.
template <class T, class... R>
consteval bool reads_present(contract::Arg a) {
  using K = contract::ArgKind;
  if constexpr (std::is_same_v<T, std::string>) return a.kind == K::string;
  else if constexpr (std::is_same_v<T, bool>) return a.kind == K::boolean;
  else if constexpr (std::is_same_v<T, double>) return a.kind == K::number;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return a.kind == K::u8;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return a.kind == K::u32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return a.kind == K::u64;
  else if constexpr (std::is_same_v<T, ChannelArg>) return a.kind == K::channel;
  else if constexpr (std::is_same_v<T, json::Value>) return a.kind == K::object || a.kind == K::array;
  else return a.kind == K::object && readers_of<T, R...> == 1;
}

// Whether a parameter of type T reads the declared argument `a`: an
// argument that may be absent is a std::optional, or a json::Value "any"
// that reads a missing key as null.
template <class T, class... R>
consteval bool reads(contract::Arg a) {
  if constexpr (optional_of<T>::value) {
    return a.optional && reads_present<typename optional_of<T>::inner, R...>(a);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return a.optional ? a.kind == contract::ArgKind::any : reads_present<T, R...>(a);
  } else {
    return !a.optional && reads_present<T, R...>(a);
  }
}

template <class C, class Body>
consteval bool runs_as_declared() {
  using Res = typename body_of<Body>::result;
  if constexpr (C::mode == Mode::sync) return std::is_convertible_v<Res, Outcome>;
  else return std::is_same_v<Res, Awaitable<Outcome>>;
}

template <class C, class Body, class... R>
consteval bool reads_declared_args() {
  using Args = typename body_of<Body>::args;
  if constexpr (std::tuple_size_v<Args> != C::args.size()) {
    return false;
  } else {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (true && ... && reads<std::tuple_element_t<I, Args>, R...>(C::args[I]));
    }(std::make_index_sequence<C::args.size()>{});
  }
}

template <class T, class... R>
const auto& reader_for(const std::tuple<R...>& readers) {
  constexpr std::size_t index = [] {
    constexpr bool match[] = {std::is_same_v<read_type<R>, T>..., false};
    std::size_t i = 0;
    while (!match[i]) ++i;
    return i;
  }();
  return std::get<index>(readers);
}

template <class T, class... R>
auto param_for(const contract::Arg& a, const std::tuple<R...>& readers) {
  if constexpr (optional_of<T>::value) {
    return optional(param_for<typename optional_of<T>::inner>(a, readers));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text(a.key);
  } else if constexpr (std::is_same_v<T, bool>) {
    return flag(a.key);
  } else if constexpr (std::is_same_v<T, double>) {
    return f64(a.key);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return u8(a.key);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return u32(a.key);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return u64(a.key);
  } else if constexpr (std::is_same_v<T, ChannelArg>) {
    return channel(a.key);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    if (a.kind == contract::ArgKind::any) return free_json(a.key);
    return a.kind == contract::ArgKind::array ? list_arg(a.key) : object_arg(a.key);
  } else {
    return record(a.key, reader_for<T>(readers));
  }
}

template <class C, class Body, class... R>
auto params_for(const Readers<R...>& readers) {
  using Args = typename body_of<Body>::args;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return params(param_for<std::tuple_element_t<I, Args>>(C::args[I], readers.fns)...);
  }(std::make_index_sequence<C::args.size()>{});
}

template <class... T, class Body>
Entry sync_entry(std::tuple<Param<T>...> ps, Body body) {
  Entry e;
  e.mode = Mode::sync;
  e.run_sync = [ps = std::move(ps), body = std::move(body)](Call& call) -> Outcome {
    auto args = decode(call.command, call.args, ps);
    if (!args) return std::unexpected(nlohmann::json(std::move(args).error()));
    return std::apply([&](auto&... a) { return body(call, std::move(a)...); }, *args);
  };
  return e;
}

template <class... T, class Body>
Entry task_entry(std::tuple<Param<T>...> ps, Body body) {
  Entry e;
  e.mode = Mode::task;
  e.run_task = [ps = std::move(ps), body = std::move(body)](Call& call) -> Awaitable<Outcome> {
    auto args = decode(call.command, call.args, ps);
    if (!args) co_return std::unexpected(nlohmann::json(std::move(args).error()));
    co_return co_await std::apply([&](auto&... a) { return body(call, std::move(a)...); }, *args);
  };
  return e;
}

}  // namespace registration

// Whether `body`, with these readers, is a registration of the declared
// command C: it runs as declared and its parameters read C's arguments.
template <class C, class Body, class... R>
concept registers = registration::runs_as_declared<C, Body>() && registration::reads_declared_args<C, Body, R...>();

// Entries of test stand-ins, made by a name and argument readers of the
// test's choosing; they replace a real table's entries.
class StandIns {
 public:
  template <class... T, class Body>
  void sync(std::string name, std::tuple<Param<T>...> ps, Body body) {
    put(std::move(name), registration::sync_entry(std::move(ps), std::move(body)));
  }
  template <class... T, class Body>
  void task(std::string name, std::tuple<Param<T>...> ps, Body body) {
    put(std::move(name), registration::task_entry(std::move(ps), std::move(body)));
  }
  const Entry* find(std::string_view name) const;

 private:
  void put(std::string name, Entry entry);
  std::map<std::string, Entry, std::less<>> entries_;
};

class CommandTable {
 public:
  CommandTable() = default;
  static StandIns stand_ins() { return {}; }

  // The body of the declared command C: `body(Call&, T...) -> Outcome` for a
  // command declared sync, `-> Awaitable<Outcome>` for one declared task.
  template <class C, class Body>
  void add(Body body) {
    add<C>(Readers<>{}, std::move(body));
  }
  template <class C, class Body, class... R>
  void add(Readers<R...> readers, Body body) {
    static_assert(registration::runs_as_declared<C, Body>(),
                  "the body's result is not that of the command's declared way of running");
    static_assert(registration::reads_declared_args<C, Body, R...>(),
                  "the body's parameters are not the command's declared arguments, in order");
    auto ps = registration::params_for<C, Body>(readers);
    if constexpr (C::mode == Mode::sync) {
      put(C::name, registration::sync_entry(std::move(ps), std::move(body)));
    } else {
      put(C::name, registration::task_entry(std::move(ps), std::move(body)));
    }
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
  void put(std::string_view name, Entry entry);

  std::map<std::string, Entry, std::less<>> entries_;
};

// The program's whole table: every declared command with its body.
CommandTable command_table();

}  // namespace talvenor::commands
