#pragma once

// The one way across between event loops and threads:
// - `RunBlocking(ex, op, bound)` runs a coroutine on an executor and waits for its result on a
//   thread that is not an event loop (the blocking adapters of the interfaces: a Nacos call, a
//   dial, connect-and-register). On a loop it refuses at once with `ErrOnLoop`; an exception of
//   the coroutine becomes an error value; no result within `bound` is a time-out (the
//   coroutine is then cancelled and its late result dropped).
// - `OnWorker(lane, fn)` runs `fn` on a lane (a worker pool, or a strand over one) from a
//   coroutine, and resumes the coroutine on its own executor with the result.
// - `RefuseOnLoop()` is the guard of anything else that must not wait on a loop.
//
// Thread contract: RunBlocking from any thread but a loop; OnWorker inside a coroutine.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace base {

// "a blocking wait cannot run on an event loop", kind kOnLoop.
extern const Error ErrOnLoop;

// True on a thread that runs an event loop of a runtime.
bool OnEventLoop();

// ErrOnLoop on an event loop, else success.
inline Error RefuseOnLoop() { return OnEventLoop() ? ErrOnLoop : Error{}; }

// The text of an exception, for the error value that replaces it.
std::string ExceptionText(const std::exception_ptr& e);

namespace bridge_detail {

// What RunBlocking returns for a coroutine of T: an Error for void and Error, the same
// expected for expected<U, Error>, else expected<T, Error>.
template <class T>
struct Result {
  using type = std::expected<T, Error>;
  static type Fail(Error e) { return std::unexpected(std::move(e)); }
  static type From(T v) { return type(std::move(v)); }
};
template <>
struct Result<void> {
  using type = Error;
  static type Fail(Error e) { return e; }
};
template <>
struct Result<Error> {
  using type = Error;
  static type Fail(Error e) { return e; }
  static type From(Error v) { return v; }
};
template <class U>
struct Result<std::expected<U, Error>> {
  using type = std::expected<U, Error>;
  static type Fail(Error e) { return std::unexpected(std::move(e)); }
  static type From(type v) { return v; }
};

template <class R>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<R> result;
  asio::cancellation_signal cancel;  // emitted on the coroutine's executor only

  void Set(R r) {
    {
      std::lock_guard lock(mu);
      result.emplace(std::move(r));
    }
    cv.notify_all();
  }
};

Error TimeoutError(std::chrono::nanoseconds bound);

}  // namespace bridge_detail

template <class Executor, class T>
typename bridge_detail::Result<T>::type RunBlocking(const Executor& ex, asio::awaitable<T> op,
                                                    std::chrono::nanoseconds bound) {
  using R = bridge_detail::Result<T>;
  using Value = typename R::type;
  if (Error err = RefuseOnLoop()) {
    return R::Fail(err);
  }
  auto w = std::make_shared<bridge_detail::Waiter<Value>>();
  auto slot = w->cancel.slot();
  // The coroutine starts on its executor, so its cancellation slot is only touched there.
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(slot, [w](std::exception_ptr e) {
                     w->Set(e ? Error(ExceptionText(e)) : Error{});
                   }));
  } else {
    asio::co_spawn(ex, std::move(op),
                   asio::bind_cancellation_slot(slot, [w](std::exception_ptr e, T v) {
                     w->Set(e ? R::Fail(Error(ExceptionText(e))) : R::From(std::move(v)));
                   }));
  }
  std::unique_lock lock(w->mu);
  if (!w->cv.wait_for(lock, bound, [&] { return w->result.has_value(); })) {
    lock.unlock();
    asio::dispatch(ex, [w] { w->cancel.emit(asio::cancellation_type::terminal); });
    return R::Fail(bridge_detail::TimeoutError(bound));
  }
  return std::move(*w->result);
}

// Runs fn on `lane` and resumes the calling coroutine on its own executor with fn's result.
// An exception of fn reaches the caller as one.
template <class Lane, class Fn>
auto OnWorker(const Lane& lane, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  co_return co_await asio::co_spawn(
      lane, [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); },
      asio::use_awaitable);
}

}  // namespace base
