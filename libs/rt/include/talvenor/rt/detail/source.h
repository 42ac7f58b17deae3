// What select and the single-source waits (recv, join, tick, ...) have in common: the Source
// protocol and the loops that await or block on one source.
#pragma once

#include "talvenor/rt/clock.h"
#include "talvenor/rt/detail/waiter.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace talvenor::rt::detail {

// A source is anything select can wait on. It offers:
//   using select_type = ...;                       what it yields when chosen
//   std::optional<select_type> poll_select(w);     take a ready value now, or register w
//                                                  (idempotently) to be woken later
//   void drop_select(w) noexcept;                  forget w; a wake-up it was handed but
//                                                  did not use is passed on
template <typename S>
concept Source = requires(S& s, const WaiterPtr& w) {
  typename S::select_type;
  { s.poll_select(w) } -> std::same_as<std::optional<typename S::select_type>>;
  { s.drop_select(w) } noexcept;
};

inline void throw_if_cancelled(const boost::asio::cancellation_state& state) {
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

template <typename S>
struct DropGuard {
  S& source;
  const WaiterPtr& waiter;
  ~DropGuard() { source.drop_select(waiter); }
};

// Awaits one source. A cancelled wait leaves the source's value in place.
template <Source S>
boost::asio::awaitable<typename S::select_type> await_source(S& source) {
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  DropGuard<S> guard{source, waiter};
  for (;;) {
    if (auto value = source.poll_select(waiter)) co_return std::move(*value);
    if (!waiter->woken()) co_await waiter->async_wait(boost::asio::use_awaitable);
    waiter->reset();
    throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
  }
}

// Blocks the calling thread on one source until it yields or `deadline` (on `clock`) passes.
template <Source S>
std::optional<typename S::select_type> block_on_source(S& source, std::optional<TimePoint> deadline,
                                                       Clock& clock) {
  auto waiter = std::make_shared<Waiter>();
  DropGuard<S> guard{source, waiter};
  for (;;) {
    if (auto value = source.poll_select(waiter)) return value;
    if (deadline && clock.now() >= *deadline) return std::nullopt;
    clock.block_until(waiter, deadline);
    waiter->reset();
  }
}

inline std::optional<TimePoint> deadline_after(std::optional<Duration> timeout, Clock& clock) {
  if (!timeout) return std::nullopt;
  return clock.now() + *timeout;
}

// A value slot for any T, void included.
template <typename T>
using Boxed = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace talvenor::rt::detail
