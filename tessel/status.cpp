/*
 * Hands the caller sole ownership of a new, active status.
 */
#include "tessel/status.hpp"

namespace tessel {

std::unique_ptr<status> NewStatus() { return std::make_unique<status>(); }

}  // namespace tessel
