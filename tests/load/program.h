// The built program under load: started with pipes for all three standard
// streams, its standard error read by a thread of its own that counts the
// records as they stream past and keeps only what the checks need, so hours
// of "relayed" records cost the test no memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace loadtest {

using Clock = std::chrono::steady_clock;

// Raises this process's limit of open files to its hard limit; children
// inherit it. Returns the new soft limit.
uint64_t RaiseFileLimit();

// Resident memory of a process from /proc/<pid>/status, in KiB.
struct Memory {
  uint64_t rssKiB = 0;   // VmRSS: now
  uint64_t peakKiB = 0;  // VmHWM: the peak so far
};
std::optional<Memory> ReadMemory(int pid);

// CPU time a process has used so far (user and system), in seconds, from
// /proc/<pid>/stat.
std::optional<double> ReadCpuSeconds(int pid);

class Program {
 public:
  struct Options {
    std::vector<std::string> args = {};
    std::vector<std::pair<std::string, std::string>> env = {};  // added or replaced
    // Its limit of open files, soft and hard, when set; else this process's.
    std::optional<std::pair<uint64_t, uint64_t>> files = {};
  };
  Program(const std::string& path, const Options& options);
  // Kills the program if it still runs.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Standard input (blocking writes; false once the program is gone).
  bool WriteStdin(std::string_view bytes);
  void CloseStdin();
  // The room of the pipe at the program's standard output, in bytes.
  std::optional<size_t> StdoutPipeBytes() const;
  // The next `n` bytes of standard output, read at most `chunk` bytes at a
  // time with `pause` after each read (a browser that reads slowly);
  // nullopt at the deadline or when output ends first.
  std::optional<std::string> ReadStdout(size_t n, std::chrono::milliseconds timeout,
                                        size_t chunk = SIZE_MAX,
                                        std::chrono::milliseconds pause = std::chrono::milliseconds(0));

  // The next native message on standard output, read as ReadStdout reads;
  // nullopt at the deadline or when output ends first.
  std::optional<std::string> ReadMessage(std::chrono::milliseconds timeout, size_t chunk = SIZE_MAX,
                                         std::chrono::milliseconds pause = std::chrono::milliseconds(0));

  // Waits for a record whose line contains `needle`; the whole line.
  std::optional<std::string> WaitForLine(std::string_view needle, std::chrono::milliseconds timeout);

  // Records seen so far with this msg text (quotes removed).
  uint64_t Count(const std::string& msg) const;
  // The code of the "connection closed" record for this remote, if seen.
  std::optional<int> ClosedCode(const std::string& remote) const;
  // Lines at level ERROR, and lines that are not records at all (a
  // sanitizer's report, a crash message); at most 100 of each are kept.
  std::vector<std::string> Errors() const;
  std::vector<std::string> Foreign() const;
  // Counts per msg text of WARN records.
  std::map<std::string, uint64_t> Warnings() const;

  // Whether the program still runs (reaps it when it has ended).
  bool Running();
  // Waits for the end; the exit code or 128 + the signal; nullopt at the
  // deadline (the program is left running).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // SIGKILL and reap; the exit status.
  int Kill();

 private:
  void Drain();
  void Line(std::string_view line);

  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool errEnded_ = false;
  std::vector<std::string> head_;  // the first lines, for WaitForLine
  std::map<std::string, uint64_t, std::less<>> counts_;
  std::map<std::string, uint64_t> warnings_;
  std::map<std::string, int> closed_;
  std::vector<std::string> errors_, foreign_;
  std::thread drainer_;
};

// The start of the native session, as the browser sees it: READY, then each
// of `sids` bound (BIND_SESSION, answered by BOUND). READY's port; 0 when
// something else came (the test has failed).
uint16_t StartSession(Program& browser, const std::vector<std::string>& sids);

}  // namespace loadtest
