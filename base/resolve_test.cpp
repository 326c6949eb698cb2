/*
 * Runs lookups on a runtime with one loop and one blocking worker, and compares the process's
 * thread count before and after them.
 */
#include "base/resolve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <filesystem>
#include <future>

#include "base/runtime.hpp"

namespace base {
namespace {

// Linux lists one directory here per live thread of the process.
std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Blocks the calling thread until the coroutine on loop 0 ends, so calling it from that loop's own
// thread would deadlock.
std::pair<error_code, Endpoints> ResolveOn(Runtime& rt, std::string host, std::string port) {
  std::promise<std::pair<error_code, Endpoints>> done;
  asio::co_spawn(rt.Loop(0), Resolve(std::move(host), std::move(port)),
                 [&](std::exception_ptr, std::pair<error_code, Endpoints> r) {
                   done.set_value(std::move(r));
                 });
  return done.get_future().get();
}

// Literals come back as they are, names through a worker, an unknown name as an error; no
// lookup starts a thread besides the runtime's own.
TEST(ResolveTest, LiteralsNamesAndFailures) {
  Runtime rt({.loops = 1, .workers = 1});
  // Resolve finds its worker through Runtime::Get, which would otherwise create a fallback runtime
  // whose threads upset the count.
  Runtime::Install(&rt);
  // Taken once the runtime's own threads exist, so they are in both counts.
  const std::size_t before = Threads();

  auto [ec4, v4] = ResolveOn(rt, "127.0.0.1", "8080");
  ASSERT_FALSE(ec4) << ec4.message();
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0], asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8080));

  auto [ec6, v6] = ResolveOn(rt, "::1", "9");
  ASSERT_FALSE(ec6) << ec6.message();
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_TRUE(v6[0].address().is_v6());

  auto [ecn, named] = ResolveOn(rt, "localhost", "8080");
  ASSERT_FALSE(ecn) << ecn.message();
  ASSERT_FALSE(named.empty());
  EXPECT_TRUE(named[0].address().is_loopback());
  EXPECT_EQ(named[0].port(), 8080);

  auto [ecx, none] = ResolveOn(rt, "no-such-host.invalid", "1");
  EXPECT_TRUE(ecx);
  EXPECT_TRUE(none.empty());

  EXPECT_EQ(Threads(), before);
  // Also uninstalls rt, so Get cannot return it after it is destroyed.
  rt.Stop();
}

}  // namespace
}  // namespace base
