// Arguments and the standard streams on Windows.
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "platform/win32.h"

namespace platform {

std::vector<std::string> Args(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (argv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

void PrepareStdio() {
  // The program reads and writes the handles directly; binary mode keeps
  // anything that goes through the C runtime byte-exact as well.
  if (_fileno(stdin) >= 0) _setmode(_fileno(stdin), _O_BINARY);
  if (_fileno(stdout) >= 0) _setmode(_fileno(stdout), _O_BINARY);
}

// The browser makes the pipe and chooses its size.
void GrowStdoutPipe() {}

base::Reader& Stdin() {
  static HandleFile f(::GetStdHandle(STD_INPUT_HANDLE), false);
  return f;
}

base::Writer& Stdout() {
  static HandleFile f(::GetStdHandle(STD_OUTPUT_HANDLE), false);
  return f;
}

base::Writer& Stderr() {
  static HandleFile f(::GetStdHandle(STD_ERROR_HANDLE), false);
  return f;
}

// A console and the NUL device are character devices; a pipe or a disk file
// is not.
bool StdinIsTerminal() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return ::GetFileType(h) == FILE_TYPE_CHAR;
}

}  // namespace platform
