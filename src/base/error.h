// Errors as values.
//
// An Error is an immutable message with an optional cause. Wrapping keeps the
// cause reachable, so callers can ask whether an error is, or wraps, a given
// sentinel (Is). Sentinels are Errors made once and compared by identity.
// Result<T> holds either a T or an Error; Result<void> holds only the error.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

class Error {
 public:
  explicit Error(std::string text);

  // An error whose text is `text` and whose cause is `cause`.
  static Error Wrap(std::string text, const Error& cause);

  // "phrase: " + this error's text, with this error as the cause.
  Error Context(std::string_view phrase) const;

  const std::string& text() const { return rep_->text; }

  // The wrapped error, if any.
  std::optional<Error> cause() const;

  // True when this error or any error in its cause chain is `target`
  // (the same Error value, not merely the same text).
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The end of input between messages, text "EOF".
const Error& EndOfInput();
// Input that ended inside a message, text "unexpected EOF".
const Error& UnexpectedEndOfInput();

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace base
