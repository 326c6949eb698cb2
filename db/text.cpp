/*
 * Converts, escapes and slices text, each result depending on the arguments alone. Atoi checks the
 * characters itself and leaves the range check to std::from_chars. Substr has CharLen measure one
 * character after another, then turns character positions into byte positions through the
 * resulting offset table.
 */
#include "db/text.hpp"

#include <charconv>
#include <vector>

namespace db {

std::int64_t Atoi(std::string_view text, std::optional<std::int64_t> def) {
  const std::int64_t fallback = def.value_or(0);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fallback;
  for (char c : digits) {
    // std::from_chars would stop at the first other character and still succeed, so "12x" would
    // give 12; this also rejects a second sign, as in "+-1".
    if (c < '0' || c > '9') return fallback;
  }
  // Parsed with its sign so that the most negative value fits.
  std::string signed_text;
  if (negative) signed_text += '-';
  // A plus sign is left out because std::from_chars accepts only a minus.
  signed_text += digits;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) return fallback;
  return v;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') continue;
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {

// Byte length of the character at the front of `s`: a well-formed UTF-8 sequence, else 1.
std::size_t CharLen(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 1;
  }
  if (s.size() < n) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 1;
  }
  return n;
}

}  // namespace

std::string Substr(std::string_view text, std::int64_t start, std::optional<std::int64_t> length) {
  std::vector<std::size_t> offsets;  // byte offset of each character, then the end
  for (std::size_t i = 0; i < text.size(); i += CharLen(text.substr(i))) offsets.push_back(i);
  const auto count = static_cast<std::int64_t>(offsets.size());
  // The extra entry makes `count` a valid index, so a start equal to it gives an empty result.
  offsets.push_back(text.size());
  const std::int64_t len = length.value_or(0);

  if (count < start) return "";
  // For "abc", -1 becomes 2, while -5 reaches past the front and becomes 0.
  if (start < 0) start = -start < count ? count + start : 0;
  std::int64_t end = count;
  if (len > 0) {
    end = start + len < count ? start + len : count;
  } else if (len < 0) {
    // With "abcdef", start 4 and length -2 give the range 2 to 4, "cd"; start 0 gives 4 to 6,
    // "ef".
    end = start == 0 ? count : start;
    start = end + len < 0 ? 0 : end + len;
  }
  return std::string(text.substr(
      offsets[static_cast<std::size_t>(start)],
      offsets[static_cast<std::size_t>(end)] - offsets[static_cast<std::size_t>(start)]));
}

}  // namespace db
