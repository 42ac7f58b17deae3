// select: waits on several sources and yields the first that is ready.
//
// Sources: Receiver<T> (yields std::optional<T>), OneshotReceiver<T>, BroadcastReceiver<T>,
// WatchReceiver<T> (a change), Notify, Mutex (its guard), Sleep, Interval and JoinHandle<T>
// (wrap any other awaitable by spawning it). Sources are tried in a random rotation, so a
// busy source cannot starve the others, and only the chosen source gives anything up: the
// rest keep their messages, permits and ticks for the next call.
#pragma once

#include "talvenor/rt/detail/source.h"
#include "talvenor/rt/timer.h"

#include <tuple>
#include <utility>
#include <variant>

namespace talvenor::rt {

namespace detail {

template <typename S>
using SelectTypeOf = typename std::remove_cvref_t<S>::select_type;

template <typename Tuple, std::size_t... I>
struct DropAll {
  Tuple& sources;
  const WaiterPtr& waiter;
  ~DropAll() { (std::get<I>(sources).drop_select(waiter), ...); }
};

template <typename Result, typename Tuple, std::size_t... I>
boost::asio::awaitable<Result> select_impl(Tuple sources, std::index_sequence<I...>) {
  constexpr std::size_t count = sizeof...(I);
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  DropAll<Tuple, I...> guard{sources, waiter};
  for (;;) {
    std::optional<Result> result;
    const std::size_t start = select_start(count);
    for (std::size_t k = 0; k < count && !result; ++k) {
      const std::size_t index = (start + k) % count;
      (
          [&] {
            if (I != index || result) return;
            if (auto value = std::get<I>(sources).poll_select(waiter)) {
              result.emplace(std::in_place_index<I>, std::move(*value));
            }
          }(),
          ...);
    }
    if (result) co_return std::move(*result);
    if (!waiter->woken()) co_await waiter->async_wait(boost::asio::use_awaitable);
    waiter->reset();
    throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
  }
}

}  // namespace detail

// Waits for the first ready source; the variant's index tells which one (duplicate value
// types are fine: use index() and std::get<I>). Sources passed as lvalues are referenced,
// temporaries (Sleep{...}) are kept inside the operation.
template <typename... Sources>
  requires(sizeof...(Sources) > 0 && (detail::Source<std::remove_cvref_t<Sources>> && ...))
boost::asio::awaitable<std::variant<detail::SelectTypeOf<Sources>...>> select(
    Sources&&... sources) {
  using Result = std::variant<detail::SelectTypeOf<Sources>...>;
  using Tuple = std::tuple<Sources...>;  // T& for lvalues, T for rvalues
  return detail::select_impl<Result>(Tuple(std::forward<Sources>(sources)...),
                                     std::index_sequence_for<Sources...>{});
}

}  // namespace talvenor::rt
