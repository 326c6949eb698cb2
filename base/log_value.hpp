#pragma once

// A value a caller handed in (a name, an application, a service or method name, a peer's
// text) as a log line shows it: the value itself when it has at most kLogValueLimit bytes,
// otherwise its first kLogValueLimit bytes (fewer, so as not to split a UTF-8 sequence), then
// "...(N bytes)" with the whole value's length. So no caller can make a log line longer than
// about a kilobyte per value, however long what it sends.
//
//   xlog::Infof("{} put name: {}", base::LogValue(arg.App), base::LogValue(arg.Name));

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::size_t kLogValueLimit = 1024;

// Formats as the value cut for the log; refers to the value, which must outlive it.
struct LogValue {
  explicit LogValue(std::string_view v) : text(v) {}
  std::string_view text;
};

// How many bytes of `value` a log line keeps.
std::size_t LogValueKept(std::string_view value);

// The value as a log line shows it.
std::string CutLogValue(std::string_view value);

}  // namespace base

template <>
struct fmt::formatter<base::LogValue> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const base::LogValue& v, Context& ctx) const {
    const std::size_t kept = base::LogValueKept(v.text);
    auto out = std::copy_n(v.text.data(), kept, ctx.out());
    if (kept < v.text.size()) {
      out = fmt::format_to(out, "...({} bytes)", v.text.size());
    }
    return out;
  }
};
