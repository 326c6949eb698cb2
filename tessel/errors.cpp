#include "tessel/errors.hpp"

#include <utility>

namespace tessel {

namespace {
// base has no kind for dispatch failures, so they carry a kind value of the framework's own;
// the enumeration's underlying type is int, so the value is a valid ErrorKind, and wrapping
// keeps it like any other kind.
constexpr auto kSystemLevelKind = static_cast<base::ErrorKind>(0x7e55e1);
}  // namespace

base::Error NewSystemLevelError(std::string text) {
  return base::Error(std::move(text), kSystemLevelKind);
}

bool IsSystemLevelError(const base::Error& err) { return err.IsKind(kSystemLevelKind); }

const base::Error ErrConnIsClosed("connection is closed");
const base::Error ErrServiceListEmpty("service list is empty");

}  // namespace tessel
