#include "base/log_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// Values up to the limit are written as they are; longer ones keep the limit's bytes, or fewer
// so as not to split a UTF-8 sequence, and note their whole length.
TEST(LogValueTest, CutsLongValuesAndNotesTheirLength) {
  const std::string k(1024, 'k');
  struct Case {
    std::string what;
    std::string value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"short", "login-1", "login-1"},
      {"at the limit", k, k},
      {"one byte more", k + "z", k + "...(1025 bytes)"},
      {"30 KB", std::string(30720, 'a'), std::string(1024, 'a') + "...(30720 bytes)"},
      {"a 2-byte sequence across the limit", std::string(1023, 'a') + "\xC3\xA9" + "b",
       std::string(1023, 'a') + "...(1026 bytes)"},
      {"a 2-byte sequence ending at the limit", std::string(1022, 'a') + "\xC3\xA9" + "b",
       std::string(1022, 'a') + "\xC3\xA9" + "...(1025 bytes)"},
      {"a 4-byte sequence across the limit", std::string(1021, 'a') + "\xF0\x9F\x98\x80" + "b",
       std::string(1021, 'a') + "...(1026 bytes)"},
      {"continuation bytes only (not UTF-8)", std::string(2000, '\x80'),
       std::string(1024, '\x80') + "...(2000 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutLogValue(c.value), c.shown) << c.what;
    EXPECT_EQ(fmt::format("put name: {}", LogValue(c.value)), "put name: " + c.shown) << c.what;
  }
}

}  // namespace
}  // namespace base
