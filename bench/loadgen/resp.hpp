#pragma once

// The Redis protocol (RESP 2) as a load generator needs it: a command written as an array of
// bulk strings, and the next whole reply at the front of the bytes read. Replies of one
// connection come back in the order of its commands, so a client matches them by position.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace bench::resp {

// Appends the command `args` ("SPOP", "login:free").
inline void PutCommand(std::string& out, std::initializer_list<std::string_view> args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (std::string_view a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out.append(a);
    out += "\r\n";
  }
}

enum class ReplyKind { kSimple, kError, kInteger, kBulk, kNil, kArray };

// One reply; `text` is the simple string, the error text or the bulk's bytes, and for an array
// its whole encoding after the count line (its elements are not looked into further).
struct Reply {
  ReplyKind kind = ReplyKind::kNil;
  std::string_view text;
  std::int64_t integer = 0;  // kInteger, and the element count of kArray
  std::size_t size = 0;      // bytes the reply takes in the input
};

enum class ReplyStatus { kReply, kNeedMore, kBad };

namespace detail {

inline bool ParseInt(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 19) {
    return false;
  }
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '-') {
    neg = true;
    i = 1;
    if (s.size() == 1) {
      return false;
    }
  }
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// The reply at `pos`: on kReply, `end` is just past it. Arrays nest at most `depth` deep.
inline ReplyStatus Skip(std::string_view in, std::size_t pos, std::size_t max_bulk, int depth,
                        Reply& r, std::size_t& end) {
  if (pos >= in.size()) {
    return ReplyStatus::kNeedMore;
  }
  const char type = in[pos];
  const std::size_t eol = in.find("\r\n", pos + 1);
  if (eol == std::string_view::npos) {
    // A line longer than any reply of ours is bad, not one to wait for.
    return in.size() - pos > max_bulk + 32 ? ReplyStatus::kBad : ReplyStatus::kNeedMore;
  }
  const std::string_view line = in.substr(pos + 1, eol - pos - 1);
  const std::size_t after = eol + 2;
  switch (type) {
    case '+':
      r.kind = ReplyKind::kSimple;
      r.text = line;
      end = after;
      return ReplyStatus::kReply;
    case '-':
      r.kind = ReplyKind::kError;
      r.text = line;
      end = after;
      return ReplyStatus::kReply;
    case ':':
      r.kind = ReplyKind::kInteger;
      end = after;
      return ParseInt(line, r.integer) ? ReplyStatus::kReply : ReplyStatus::kBad;
    case '$': {
      std::int64_t n = 0;
      if (!ParseInt(line, n) || n < -1 || n > static_cast<std::int64_t>(max_bulk)) {
        return ReplyStatus::kBad;
      }
      if (n == -1) {
        r.kind = ReplyKind::kNil;
        r.text = {};
        end = after;
        return ReplyStatus::kReply;
      }
      const auto len = static_cast<std::size_t>(n);
      if (in.size() < after + len + 2) {
        return ReplyStatus::kNeedMore;
      }
      if (in.substr(after + len, 2) != "\r\n") {
        return ReplyStatus::kBad;
      }
      r.kind = ReplyKind::kBulk;
      r.text = in.substr(after, len);
      end = after + len + 2;
      return ReplyStatus::kReply;
    }
    case '*': {
      std::int64_t n = 0;
      if (!ParseInt(line, n) || n < -1 || n > 1 << 20 || depth <= 0) {
        return ReplyStatus::kBad;
      }
      if (n == -1) {
        r.kind = ReplyKind::kNil;
        r.text = {};
        end = after;
        return ReplyStatus::kReply;
      }
      std::size_t at = after;
      for (std::int64_t i = 0; i < n; ++i) {
        Reply element;
        const ReplyStatus st = Skip(in, at, max_bulk, depth - 1, element, at);
        if (st != ReplyStatus::kReply) {
          return st;
        }
      }
      r.kind = ReplyKind::kArray;
      r.integer = n;
      r.text = in.substr(after, at - after);
      end = at;
      return ReplyStatus::kReply;
    }
    default:
      return ReplyStatus::kBad;
  }
}

}  // namespace detail

// The next whole reply at the front of `in`; a bulk longer than `max_bulk` is bad.
inline ReplyStatus NextReply(std::string_view in, std::size_t max_bulk, Reply& r) {
  std::size_t end = 0;
  const ReplyStatus st = detail::Skip(in, 0, max_bulk, 8, r, end);
  if (st == ReplyStatus::kReply) {
    r.size = end;
  }
  return st;
}

}  // namespace bench::resp
