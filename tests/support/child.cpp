#include "support/child.h"

namespace testsupport {

Outcome Run(const std::string& program, ChildOptions options, std::string_view input,
            Duration timeout) {
  bool pipe = options.stdin_mode == StdinMode::kPipe;
  Child child(program, std::move(options));
  if (pipe) {
    child.WriteStdin(input);
    child.CloseStdin();
  }
  int code = child.Wait(timeout);
  return Outcome{code, child.Stdout(), child.Stderr()};
}

}  // namespace testsupport
