// The process entry: parses the command line, selects one mode, runs it and
// returns the exit code (0 success, 1 a mode failed, 2 the command line was
// refused, help was asked for, or the native mode was started by hand).
#pragma once

#include <string>
#include <vector>

namespace app {

// The build-wide version (the project's, in CMakeLists.txt), which the
// installers and packages carry too.
inline constexpr const char* kVersion = VELTRANE_VERSION;

// `args` are the process arguments after the program name.
int Main(const std::vector<std::string>& args);

}  // namespace app
