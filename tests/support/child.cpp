/*
 * Takes what a child process has written out of shared buffers, and builds the command lines and
 * framed messages for talking to it. Waiting methods sleep on `changed_` under `mu_` until the
 * bytes they need are there, the stream has ended or time runs out. `Run` ties the steps together:
 * start, feed and close standard input, wait, then collect both outputs.
 */
#include "support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

// The parts of Child that are the same on every platform: the buffers that
// the output readers fill, and the command line of a program.

namespace testsupport {

#ifdef VELTRANE_EMULATOR
namespace {

#if defined(__aarch64__)
constexpr uint16_t kThisMachine = 183;  // EM_AARCH64
#else
#error "the ELF machine number of this target"
#endif

// Whether `program` is an ELF file for the machine this test was built for:
// then it is the build's own.
bool BuiltForThisMachine(const std::string& program) {
  if (program.find('/') == std::string::npos) return false;  // one of the system's
  unsigned char header[20] = {};  // e_ident, e_type, e_machine
  std::ifstream file(program, std::ios::binary);
  // A file that is missing or shorter than 20 bytes fails here and counts as not the build's own.
  if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  const unsigned char elf[] = {0x7f, 'E', 'L', 'F'};
  // The identification takes 16 bytes and the type 2, which puts the machine at 18 and 19. Bytes
  // b7 00 give 183.
  uint16_t machine = static_cast<uint16_t>(header[18] | header[19] << 8);  // little-endian
  return std::equal(elf, elf + 4, header) && machine == kThisMachine;
}

}  // namespace

std::vector<std::string> CommandLine(const std::string& program) {
  std::vector<std::string> words;
  if (BuiltForThisMachine(program)) {
    std::string emulator = VELTRANE_EMULATOR;
    for (size_t at = 0; at < emulator.size();) {
      // `min` turns "no more spaces" into the end of the string, and the check below skips the
      // empty words between repeated spaces.
      size_t end = std::min(emulator.find(' ', at), emulator.size());
      if (end > at) words.push_back(emulator.substr(at, end - at));
      at = end + 1;
    }
  }
  words.push_back(program);
  return words;
}
#else
std::vector<std::string> CommandLine(const std::string& program) { return {program}; }
#endif

std::optional<std::string> Child::ReadStdout(size_t n, Duration timeout) {
  std::unique_lock lock(mu_);
  // The wait also ends when the stream does, so the count is checked again, still under the lock,
  // to tell enough bytes from an early end.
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
  // Bytes stay in the buffer and only the mark moves; `Stdout` returns what lies beyond it.
  out_.taken += n;
  return taken;
}

std::optional<std::string> Child::ReadNativeMessage(Duration timeout) {
  std::optional<std::string> header = ReadStdout(4, timeout);
  if (!header) return std::nullopt;
  uint32_t n = 0;
  // Starts at the most significant byte, the last one: 2c 01 00 00 gives 300. The cast keeps bytes
  // from 0x80 up from being sign-extended.
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>((*header)[i]);
  // An empty message is a valid result, distinct from the nullopt of a failed read.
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
  // Searches from the start of the buffer each time, so text that arrived before the call also
  // counts.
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
  // Read before `options` is moved into the child.
  bool pipe = options.stdin_mode == StdinMode::kPipe;
  Child child(program, std::move(options));
  if (pipe) {
    child.WriteStdin(input);
    // Closing gives the child its end of input; one that reads until then would otherwise run into
    // the deadline.
    child.CloseStdin();
  }
  int code = child.Wait(timeout);
  return Outcome{code, child.Stdout(), child.Stderr()};
}

}  // namespace testsupport
