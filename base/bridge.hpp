#pragma once

// The one way across between event loops and threads:
// - `RunBlocking(ex, op, bound)` runs a coroutine on an executor and waits for its result on a
//   thread that is not an event loop (the blocking adapters of the interfaces: a Nacos call, a
//   dial, connect-and-register). On a loop it refuses at once with `ErrOnLoop`; an exception of
//   the coroutine becomes an error value; no result within `bound` is a time-out (the
//   coroutine is then cancelled and its late result dropped).
// - `OnWorker(lane, fn)` runs `fn` on a lane (a worker pool, a strand over one, or a job queue)
//   from a coroutine, and resumes the coroutine on its own executor with the result; a
//   cancelled coroutine resumes at once and the job's late result is dropped.
// - `RefuseOnLoop()` is the guard of anything else that must not wait on a loop.
//
// Thread contract: RunBlocking from any thread but a loop; OnWorker inside a coroutine.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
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

// now + bound, saturated: a bound of nanoseconds::max() waits without overflowing into the past.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds bound);

// A job for a lane: posted to an executor or an execution context, or handed to a job queue.
template <class Lane, class Job>
void Enqueue(const Lane& lane, Job&& job) {
  if constexpr (asio::execution::is_executor<Lane>::value || asio::is_executor<Lane>::value) {
    asio::post(lane, std::forward<Job>(job));
  } else {
    lane(std::move_only_function<void()>(std::forward<Job>(job)));
  }
}

// One OnWorker wait: the caller's handler, completed once, on the caller's executor, by the
// job's result or by a cancellation, whichever comes first. `Value` is an optional, empty when
// an exception goes instead.
template <class Handler, class Value>
class WorkerOp : public std::enable_shared_from_this<WorkerOp<Handler, Value>> {
 public:
  explicit WorkerOp(Handler h)
      : handler_(std::move(h)),
        slot_(asio::get_associated_cancellation_slot(*handler_)),
        ex_(asio::get_associated_executor(*handler_)) {}

  // On the caller's executor, before the job is queued.
  void Arm() {
    if (slot_.is_connected()) {
      slot_.assign([weak = this->weak_from_this()](asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) {
          return;
        }
        if (auto op = weak.lock()) {
          // Not from inside the emit: completing clears the slot this handler lives in.
          asio::post(op->ex_, [op] {
            op->Complete(std::make_exception_ptr(
                             boost::system::system_error(asio::error::operation_aborted)),
                         Value());
          });
        }
      });
    }
  }

  // From the lane: the result goes to the caller's executor. The exception moves along: the
  // lane keeps no reference to it (see OnWorker).
  void Finish(std::exception_ptr e, Value v) {
    asio::post(ex_, [op = this->shared_from_this(), e = std::move(e), v = std::move(v)]() mutable {
      op->Complete(std::move(e), std::move(v));
    });
  }

 private:
  void Complete(std::exception_ptr e, Value v) {
    if (!handler_) {
      return;  // cancelled before: the job's late result
    }
    if (slot_.is_connected()) {
      slot_.clear();
    }
    Handler h = std::move(*handler_);
    handler_.reset();
    std::move(h)(std::move(e), std::move(v));
  }

  std::optional<Handler> handler_;
  asio::cancellation_slot slot_;
  asio::associated_executor_t<Handler> ex_;
};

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
  // The result goes to the waiter from inside the coroutine, so that co_spawn itself carries
  // none (a default-made expected there trips g++ 12's maybe-uninitialized under ASan).
  auto run = [](asio::awaitable<T> o,
                std::shared_ptr<bridge_detail::Waiter<Value>> to) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(o);
      to->Set(Error{});
    } else {
      to->Set(R::From(co_await std::move(o)));
    }
  };
  // The coroutine starts on its executor, so its cancellation slot is only touched there.
  asio::co_spawn(ex, run(std::move(op), w),
                 asio::bind_cancellation_slot(slot, [w](std::exception_ptr e) {
                   if (e) {
                     w->Set(R::Fail(Error(ExceptionText(e))));
                   }
                 }));
  std::unique_lock lock(w->mu);
  if (!w->cv.wait_until(lock, bridge_detail::DeadlineAfter(bound),
                        [&] { return w->result.has_value(); })) {
    lock.unlock();
    asio::dispatch(ex, [w] { w->cancel.emit(asio::cancellation_type::terminal); });
    return R::Fail(bridge_detail::TimeoutError(bound));
  }
  return std::move(*w->result);
}

// Runs fn on `lane` and resumes the calling coroutine on its own executor with fn's result.
// `lane` is an executor (a worker pool, a strand over one) or a queue that takes jobs (a
// callable with a `std::move_only_function<void()>`). An exception of fn reaches the caller as
// one. A cancelled caller (terminal cancellation, as `||` of awaitable operators or a closed
// connection emits) resumes at once with `operation_aborted`: it never waits for a job that is
// still queued or running, whose result is then dropped.
//
// Hand it a named function object (`std::move(job)`), not a lambda written in the call, when the
// lambda captures anything with a destructor: g++ 12 destroys a lambda or aggregate temporary
// that is an argument of a coroutine call inside `co_await` twice (checked on g++ 12.2: a
// captured shared_future released one reference too many).
template <class Lane, class Fn>
auto OnWorker(const Lane& lane, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  using Value = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;
  Value v =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Value)>(
          [](auto handler, const Lane& to, Fn job) {
            using Op = bridge_detail::WorkerOp<decltype(handler), Value>;
            auto op = std::make_shared<Op>(std::move(handler));
            op->Arm();
            bridge_detail::Enqueue(to, [op, job = std::move(job)]() mutable {
              // The exception is handed on only after its catch has ended here, so the caller
              // holds its last reference and frees it on its own thread. Freed here instead it
              // would still be right (the count is atomic), but ThreadSanitizer, which does not
              // see the standard library's counts, reports the caller's read and this free as
              // a race.
              std::exception_ptr failure;
              try {
                if constexpr (std::is_void_v<R>) {
                  job();
                  op->Finish(nullptr, Value(std::in_place));
                } else {
                  op->Finish(nullptr, Value(job()));
                }
                return;
              } catch (...) {
                failure = std::current_exception();
              }
              op->Finish(std::move(failure), Value());
            });
          },
          asio::use_awaitable, lane, std::move(fn));
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*v);
  }
}

}  // namespace base
