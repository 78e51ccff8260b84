// A child process for tests that run a program (usually the built
// veltrane-host) and talk to it over its standard streams.
//
//   testsupport::Child child(testsupport::Binary(), {.args = {"-version"}});
//   EXPECT_EQ(child.Wait(), 0);
//   EXPECT_EQ(child.Stderr(), "veltrane-host 1.1.0\n");
//
// Standard output and error are read by background threads into buffers, so
// the child never blocks on a full pipe. Every wait has a deadline: a child
// that outlives it is killed and the test fails, no test hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using Duration = std::chrono::milliseconds;
inline constexpr Duration kDefaultTimeout{30000};

#ifdef VELTRANE_BINARY
#ifdef _WIN32
// The cross build's program, beside the test program (the configured path is
// the build machine's).
std::string BinaryBesideThisProgram();
inline std::string Binary() { return BinaryBesideThisProgram(); }
#else
// The built program under test.
inline std::string Binary() { return VELTRANE_BINARY; }
#endif
#endif

enum class StdinMode {
  kPipe,  // a pipe the test writes to (WriteStdin) and closes (CloseStdin)
  kNull,  // the null device (a character device, like a console)
};

struct ChildOptions {
  std::vector<std::string> args = {};                            // after the program name
  std::vector<std::pair<std::string, std::string>> setenv = {};  // added or replaced
  std::vector<std::string> unsetenv = {};                        // removed
  StdinMode stdin_mode = StdinMode::kPipe;
};

class Child {
 public:
  // Starts `program` (a path, or a name looked up along PATH). When it can't
  // be started the test fails and Wait returns -1.
  Child(const std::string& program, ChildOptions options);
  // Kills the child if it still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }

  // Writes to standard input; false when it is closed or the child is gone.
  bool WriteStdin(std::string_view bytes);
  void CloseStdin();

  // Takes the next `n` bytes of standard output, waiting for them. At the
  // deadline, or when output ends first, fails the test and returns nullopt.
  std::optional<std::string> ReadStdout(size_t n, Duration timeout = kDefaultTimeout);

  // Takes the next native message from standard output (the 4-byte length,
  // least significant byte first, then the payload) and returns its payload;
  // fails the test and returns nullopt as ReadStdout does.
  std::optional<std::string> ReadNativeMessage(Duration timeout = kDefaultTimeout);

  // Waits until standard error contains `needle`. At the deadline, or when
  // the stream ends without it, fails the test and returns false.
  bool WaitForStderr(std::string_view needle, Duration timeout = kDefaultTimeout);

  // Standard output not yet taken by ReadStdout, and all of standard error,
  // so far (after Wait: everything).
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits for the process to end and its output to be read (standard input
  // stays as the test left it). Returns the exit code, 128 + the signal
  // number when a signal ended it. At the deadline kills it, fails the test
  // and returns -1.
  int Wait(Duration timeout = kDefaultTimeout);

 private:
  struct Stream {
    std::string data;
    size_t taken = 0;  // bytes handed out by ReadStdout
    bool ended = false;
  };
  void Drain(int fd, Stream* stream);
  void Kill();

  int pid_ = -1;
  int stdin_fd_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // the process handle
#endif
  std::optional<int> exit_code_;
  bool stop_ = false;  // tells the output readers to give up
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Stream out_, err_;
  std::thread out_reader_, err_reader_;
};

// The words that start `program`: itself; in a cross build whose tests run
// under an emulator (VELTRANE_EMULATOR, its words separated by spaces), the
// emulator's words before a program of the build, which the system could not
// start by itself (qemu-user does not follow an exec; Wine does). Child starts
// every program this way.
std::vector<std::string> CommandLine(const std::string& program);

// `payload` framed as a native message, as the browser writes it.
std::string NativeFrame(std::string_view payload);

// Runs `program` to its end with `input` on standard input (then closed).
struct Outcome {
  int code;
  std::string out, err;
};
Outcome Run(const std::string& program, ChildOptions options, std::string_view input = {},
            Duration timeout = kDefaultTimeout);

}  // namespace testsupport
