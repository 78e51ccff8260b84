// Keeps the browsers under test, and everything they start, to themselves:
// a network namespace with only loopback, and a sweep of the processes left
// in it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace browsertest {

// Puts the test into a network namespace of its own in which only the
// loopback interface is up, so that the browsers (which reach out to outside
// hosts at start) reach nothing, while the test, the browser and the host it
// starts still meet on 127.0.0.1. Only the calling thread moves, with the
// threads, sockets and children it makes from then on: call it from the
// test's thread before it makes any of them. It also makes this process the
// reaper of its orphaned descendants. The first call does the work (it needs
// root); later calls return its outcome.
base::Status IsolateNetwork();

// A folder of the system (one that exists) replaced, for the calling thread
// and the children it starts from then on, by an empty one of the test's
// (a tmpfs in a mount namespace of the thread's own), until the end of the
// scope; the system's own files are untouched. Needs root. Use one at a time.
class PrivateFolder {
 public:
  explicit PrivateFolder(std::string path);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  // Whether the folder was replaced; the error when it was not.
  const base::Status& status() const { return status_; }

 private:
  std::string path_;
  base::Status status_;
};

struct Process {
  int pid;
  std::string command_line;  // the arguments joined with spaces
};

// The live processes (zombies excepted) in this process's network namespace,
// this process excepted: after IsolateNetwork, only its descendants.
std::vector<Process> ProcessesInNamespace();

// Whether `pid` runs: it exists and has not ended (a zombie has).
bool IsRunning(int pid);

// Kills each of `processes` and waits, at most 5 s, until they are gone,
// reaping those that are, or become, this process's children.
void KillAndReap(const std::vector<Process>& processes);

// Reaps every child of this process that has ended (orphans handed to it as
// the subreaper): call it only when the test waits for no child.
void ReapOrphans();

}  // namespace browsertest
