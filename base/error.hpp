#pragma once

// Error values: a text, an optional wrapped cause and a kind that callers can tell apart.

#include <memory>
#include <string>
#include <string_view>

namespace base {

// Conditions that callers must tell apart; everything else is kGeneric.
enum class ErrorKind {
  kGeneric,
  kEof,            // the peer ended the stream before the first byte of a read
  kUnexpectedEof,  // the stream ended inside a read ("unexpected EOF")
  kTimeout,
  kTemporary,  // retrying later may succeed (EMFILE on accept, ...)
  kClosed,     // the connection or resource was closed by this process
  kOnLoop,     // a blocking wait asked for on an event loop
};

// An error value. Default-constructed it is empty and means success, so `if (err)` tests for
// a failure. Copies are cheap and share the same identity, which `Is` compares: an error value
// made once (`ErrNoName`) can be recognised through any number of wraps.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric);

  // "message: cause". The wrapper keeps the cause's kind, so a wrapped end of stream still
  // reads as one.
  static Error Wrap(std::string_view message, const Error& cause);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text; empty for success.
  const std::string& Text() const;
  ErrorKind Kind() const;
  // The wrapped cause; empty when there is none.
  Error Cause() const;

  // True when this error or one of its causes is `target` itself (the same value, not just the
  // same text).
  bool Is(const Error& target) const;
  // The kind travels with wrapping, so this looks at the outermost error only.
  bool IsKind(ErrorKind kind) const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string text;
    ErrorKind kind;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The end-of-stream condition ("EOF") and the short read inside a field ("unexpected EOF").
extern const Error ErrEOF;
extern const Error ErrUnexpectedEOF;

}  // namespace base
