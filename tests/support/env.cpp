/*
 * Changes an environment variable on construction and puts the earlier state back on destruction.
 */
#include "support/env.h"

#include <cstdlib>

#include "platform/platform.h"

namespace testsupport {
namespace {

void Apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    platform::Setenv(name.c_str(), *value);
  } else {
    platform::Unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before Apply, which may invalidate getenv's pointer; saved_ stays nullopt for an unset
  // variable.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  Apply(name_, value);
}

ScopedEnv::~ScopedEnv() { Apply(name_, saved_); }

}  // namespace testsupport
