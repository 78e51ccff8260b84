// Child processes are not yet run by the Windows test build: the tests that
// start the program run on POSIX. Each call fails the test that makes it.
#include <gtest/gtest.h>

#include "support/child.h"

namespace testsupport {

Child::Child(const std::string& program, ChildOptions) {
  ADD_FAILURE() << "starting " << program << ": child processes are not supported in this build";
}

Child::~Child() = default;

void Child::Drain(int, Stream*) {}
void Child::Kill() {}
bool Child::WriteStdin(std::string_view) { return false; }
void Child::CloseStdin() {}

std::optional<std::string> Child::ReadStdout(size_t, Duration) {
  ADD_FAILURE() << "no child process";
  return std::nullopt;
}

bool Child::WaitForStderr(std::string_view, Duration) {
  ADD_FAILURE() << "no child process";
  return false;
}

std::string Child::Stdout() const { return {}; }
std::string Child::Stderr() const { return {}; }
int Child::Wait(Duration) { return -1; }

}  // namespace testsupport
