// Windows rules for program search and command lines, as plain text
// functions (the path rules are in base/path.h). child_windows.cpp uses
// them; they make no system call, so every build compiles and tests them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Appends `arg` to a command line so that the Microsoft C runtime (and
// CommandLineToArgvW) reads it back as exactly one argument equal to `arg`.
void AppendWindowsArg(std::string& cmdline, std::string_view arg);

// The command line for `program` (a full path, always quoted; a path holds
// no '"') followed by each of `args` quoted by AppendWindowsArg.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// The files to try, in order, when starting `program` with the given PATH
// and PATHEXT values (PATHEXT ".COM;.EXE;.BAT;.CMD" when empty). A name
// without a separator is looked for in each absolute PATH folder, never in
// the current folder (relative PATH entries are skipped as well); a name
// with a separator or a drive names its file directly. A name without an
// extension tries each PATHEXT extension; one with an extension is tried as
// given, then with each PATHEXT extension.
std::vector<std::string> WindowsProgramCandidates(std::string_view program,
                                                  std::string_view path_env,
                                                  std::string_view pathext_env);

}  // namespace platform
