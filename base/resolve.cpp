/*
 * Turns a host and port into endpoints in one of two ways. A literal address with a numeric port
 * is answered at once on the caller's thread; anything else goes to the runtime's blocking lane,
 * and the result is posted back to resume the coroutine.
 */
#include "base/resolve.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "base/runtime.hpp"

namespace base {

namespace {

using Result = std::pair<error_code, Endpoints>;

// A literal address with a numeric port needs no lookup.
bool Literal(const std::string& host, const std::string& port, Result& out) {
  error_code ec;
  const asio::ip::address addr = asio::ip::make_address(host, ec);
  unsigned n = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The port must be digits to its end: "80a" stops early, "http" has no digits and 65536 is too
  // large, so all three go to the resolver.
  if (ec || perr != std::errc() || end != port.data() + port.size() || n > 65535) {
    return false;
  }
  out.second.emplace_back(addr, static_cast<unsigned short>(n));
  return true;
}

}  // namespace

asio::awaitable<Result> Resolve(std::string host, std::string port) {
  Result literal;
  if (Literal(host, port, literal)) {
    co_return literal;
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, std::string h, std::string p) {
        // Keeps the coroutine's executor supplied with work while the lookup is on the worker; it
        // must be taken before the handler is moved away.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        Runtime::Get().Blocking([handler = std::move(handler), work = std::move(work),
                                 h = std::move(h), p = std::move(p)]() mutable {
          Result r;
          // The synchronous lookup runs right here, on the worker; a resolver's asynchronous
          // lookups would start a thread of their own.
          asio::io_context ctx;
          asio::ip::tcp::resolver resolver(ctx);
          // A failed lookup sets r.first and yields no entries, so the endpoints stay empty.
          for (const auto& entry : resolver.resolve(h, p, r.first)) {
            r.second.push_back(entry.endpoint());
          }
          auto ex = work.get_executor();
          // Posted, not called here, so the coroutine does not resume on the worker.
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable, std::move(host), std::move(port));
}

}  // namespace base
