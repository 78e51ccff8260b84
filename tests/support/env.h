// Environment variables of the test process, changed for one scope. Children
// started meanwhile inherit the change.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// Sets `name` to `value`, or removes it when `value` is nullopt; restores the
// earlier state at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace testsupport
