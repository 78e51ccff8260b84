/*
 * Builds errors as chains of shared, immutable nodes. Wrapping makes a new node that points to the
 * cause's node, and Is walks these pointers, so copies of an Error keep its identity.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string text)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr})) {}

Error Error::Wrap(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_}));
}

Error Error::Context(std::string_view phrase) const {
  // For the phrase "rotating the log" and the text "disk full" this gives "rotating the log: disk
  // full"; the 2 reserves room for the colon and space.
  std::string text;
  text.reserve(phrase.size() + 2 + rep_->text.size());
  text.append(phrase).append(": ").append(rep_->text);
  return Wrap(std::move(text), *this);
}

std::optional<Error> Error::cause() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

const Error& EndOfInput() {
  // Made once, so repeated calls give the same node, which Is needs to recognize it.
  static const Error e("EOF");
  return e;
}

const Error& UnexpectedEndOfInput() {
  static const Error e("unexpected EOF");
  return e;
}

}  // namespace base
