#include "xlog/json.hpp"

#include <array>
#include <cstdint>

namespace xlog::internal {
namespace {

// Bytes copied as they are: printable ASCII and U+007F, without '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  }
  return t;
}();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void AppendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// The range of the second byte of a sequence that starts with `lead` (the later ones are all
// 80..BF) and the sequence's length; length 0 for a byte that cannot start one.
struct Lead {
  std::uint8_t len;
  std::uint8_t lo;
  std::uint8_t hi;
};

constexpr Lead LeadOf(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && kPlain[p[j]]) {
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i == n) {
      break;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      AppendEscaped(out, c);
      ++i;
      continue;
    }
    const Lead lead = LeadOf(c);
    if (lead.len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < lead.len; ++k) {
      if (i + k == n) {
        break;
      }
      const unsigned char b = p[i + k];
      const bool fits = k == 1 ? (b >= lead.lo && b <= lead.hi) : (b >= 0x80 && b <= 0xBF);
      if (!fits) {
        break;
      }
    }
    if (k == lead.len) {
      out.append(s.data() + i, k);
    } else {
      out += kReplacement;  // the byte at i + k, if any, starts afresh
    }
    i += k;
  }
  out += '"';
}

}  // namespace xlog::internal
