#include "db/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace db {
namespace {

// Substr counts characters, not bytes, with the rules for negative starts and lengths; a byte
// outside valid UTF-8 is one character and comes back unchanged.
TEST(SubstrTest, Cases) {
  struct Case {
    std::string text;
    std::int64_t start;
    std::optional<std::int64_t> length;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"h\xC3\xA9llo", 1, {}, "\xC3\xA9llo"},
      {"abc", 4, {}, ""},
      {"abcdef", 4, -2, "cd"},
      {"abc", -1, {}, "c"},
      {"abc", 3, {}, ""},
      {"abc", 0, {}, "abc"},
      {"abcdef", 1, 3, "bcd"},
      {"abcdef", 4, 10, "ef"},
      {"abcdef", 0, -2, "ef"},
      {"abcdef", 1, -5, "a"},
      {"abcdef", 2, 0, "cdef"},
      {"abc", -3, {}, "abc"},
      {"abc", -5, 2, "ab"},
      {"abc", -2, 1, "b"},
      {"", 0, {}, ""},
      {"", 1, {}, ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86", 2, 2, "\xE8\xAA\x9E\xE3\x83\x86"},
      {"\xF0\x9F\x98\x80x", 1, {}, "x"},
      {"a\xFF"
       "b",
       1, 1, "\xFF"},
      {"\xFF\xFEz", 2, {}, "z"},
      {"\xC3(", 1, {}, "("},          // a lead byte without its continuation
      {"\xE0\x80\x80z", 3, {}, "z"},  // an overlong form is three bytes, three characters
      {"\xED\xA0\x80z", 3, {}, "z"},  // a surrogate likewise
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Substr(c.text, c.start, c.length), c.want)
        << "text " << c.text << " start " << c.start << " length " << c.length.value_or(0);
  }
}

// Atoi takes an optional sign and decimal digits that fit 64 bits; anything else gives the
// default, or 0 without one.
TEST(AtoiTest, Cases) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> def;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"12", {}, 12},
      {"-12", {}, -12},
      {"+7", {}, 7},
      {"007", {}, 7},
      {"12x", 7, 7},
      {"12x", {}, 0},
      {" 1", 3, 3},
      {"1 ", 3, 3},
      {"", 5, 5},
      {"", {}, 0},
      {"-", 4, 4},
      {"+-1", 4, 4},
      {"1.5", 9, 9},
      {"9223372036854775807", {}, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", {}, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 1, 1},
      {"-9223372036854775809", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Atoi(c.text, c.def), c.want) << "'" << c.text << "'";
  }
}

// Quote drops single quotes and then doubles backslashes.
TEST(QuoteTest, Cases) {
  EXPECT_EQ(Quote("a\\b'c"), "a\\\\bc");
  EXPECT_EQ(Quote("''"), "");
  EXPECT_EQ(Quote("\\'"), "\\\\");
  EXPECT_EQ(Quote("plain"), "plain");
  EXPECT_EQ(Quote(std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace db
