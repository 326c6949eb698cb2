#include "base/log_value.hpp"

namespace base {

std::size_t LogValueKept(std::string_view value) {
  if (value.size() <= kLogValueLimit) {
    return value.size();
  }
  // A UTF-8 sequence has at most four bytes: step back over at most three continuation bytes
  // (10xxxxxx) to the start of the sequence that the limit would cut.
  std::size_t kept = kLogValueLimit;
  while (kept > kLogValueLimit - 3 && (static_cast<unsigned char>(value[kept]) & 0xC0) == 0x80) {
    --kept;
  }
  if ((static_cast<unsigned char>(value[kept]) & 0xC0) == 0x80) {
    return kLogValueLimit;  // not UTF-8 here: cut at the limit
  }
  return kept;
}

std::string CutLogValue(std::string_view value) { return fmt::format("{}", LogValue(value)); }

}  // namespace base
