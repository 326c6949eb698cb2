/*
 * Builds errors as immutable shared nodes: each wrap adds a node pointing at its cause's node, so
 * copies share identity and a chain is searched by address, not by text.
 */
#include "base/error.hpp"

namespace base {

namespace {
// Text returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;
}  // namespace

const Error ErrEOF("EOF", ErrorKind::kEof);
const Error ErrUnexpectedEOF("unexpected EOF", ErrorKind::kUnexpectedEof);

Error::Error(std::string text, ErrorKind kind)
    : impl_(std::make_shared<const Impl>(Impl{std::move(text), kind, nullptr})) {}

Error Error::Wrap(std::string_view message, const Error& cause) {
  if (!cause) {
    return Error(std::string(message));
  }
  std::string text;
  text.reserve(message.size() + 2 + cause.Text().size());
  text.append(message).append(": ").append(cause.Text());
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.Kind(), cause.impl_}));
}

const std::string& Error::Text() const { return impl_ ? impl_->text : kEmpty; }

ErrorKind Error::Kind() const { return impl_ ? impl_->kind : ErrorKind::kGeneric; }

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only success; the loop below never compares against null.
  if (!target.impl_) {
    return !impl_;
  }
  // Starts at this error itself, so an unwrapped sentinel matches too.
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) {
      return true;
    }
  }
  return false;
}

bool Error::IsKind(ErrorKind kind) const { return impl_ && impl_->kind == kind; }

}  // namespace base
