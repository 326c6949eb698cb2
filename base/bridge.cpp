#include "base/bridge.hpp"

#include <fmt/format.h>

#include "base/runtime.hpp"

namespace base {

const Error ErrOnLoop("a blocking wait cannot run on an event loop", ErrorKind::kOnLoop);

bool OnEventLoop() { return Runtime::OnAnyLoop(); }

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

namespace bridge_detail {

Error TimeoutError(std::chrono::nanoseconds bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  return Error(fmt::format("no result within {}ms", ms), ErrorKind::kTimeout);
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds bound) {
  const auto now = std::chrono::steady_clock::now();
  if (bound >= std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + bound;
}

}  // namespace bridge_detail

}  // namespace base
