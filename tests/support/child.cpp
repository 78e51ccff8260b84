#include "support/child.h"

#include <gtest/gtest.h>

// The parts of Child that are the same on every platform: the buffers that
// the output readers fill.

namespace testsupport {

std::optional<std::string> Child::ReadStdout(size_t n, Duration timeout) {
  std::unique_lock lock(mu_);
  bool enough = changed_.wait_for(lock, timeout, [&] {
    return out_.data.size() - out_.taken >= n || out_.ended;
  }) && out_.data.size() - out_.taken >= n;
  if (!enough) {
    ADD_FAILURE() << "wanted " << n << " bytes of stdout, have "
                  << out_.data.size() - out_.taken << (out_.ended ? " (ended)" : " (timed out)")
                  << "; stderr: " << err_.data;
    return std::nullopt;
  }
  std::string taken = out_.data.substr(out_.taken, n);
  out_.taken += n;
  return taken;
}

std::optional<std::string> Child::ReadNativeMessage(Duration timeout) {
  std::optional<std::string> header = ReadStdout(4, timeout);
  if (!header) return std::nullopt;
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>((*header)[i]);
  if (n == 0) return "";
  return ReadStdout(n, timeout);
}

std::string NativeFrame(std::string_view payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string frame{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  return frame.append(payload);
}

bool Child::WaitForStderr(std::string_view needle, Duration timeout) {
  std::unique_lock lock(mu_);
  bool found = changed_.wait_for(lock, timeout, [&] {
    return err_.data.find(needle) != std::string::npos || err_.ended;
  }) && err_.data.find(needle) != std::string::npos;
  if (!found) ADD_FAILURE() << "stderr never showed \"" << needle << "\"; it holds: " << err_.data;
  return found;
}

std::string Child::Stdout() const {
  std::lock_guard lock(mu_);
  return out_.data.substr(out_.taken);
}

std::string Child::Stderr() const {
  std::lock_guard lock(mu_);
  return err_.data;
}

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
