#include "base/die.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

constinit std::atomic<void (*)()> before_die{nullptr};

}  // namespace

void OnDie(void (*first)()) { before_die.store(first); }

void Die(std::string_view report) {
  if (auto first = before_die.load()) {
    first();
  }
  std::fflush(nullptr);
  // write(2) directly: the report must get out even when stdio is in a bad state.
  const char* p = report.data();
  std::size_t left = report.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Bounded: an output nobody reads does not keep the process from ending.
      pollfd out{STDERR_FILENO, POLLOUT, 0};
      if (::poll(&out, 1, 1000) == 0) {
        break;
      }
      continue;
    }
    if (n <= 0) {
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  std::_Exit(2);
}

}  // namespace base
