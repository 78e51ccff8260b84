// What the tests of the Windows build's .exe under Wine share: the build,
// Wine's names for Linux paths, and running programs under Wine.
//
// scripts/wine-check runs these tests with VELTRANE_WINDOWS_BUILD set to the
// Windows build folder and the Wine environment of its throw-away prefix;
// without them every test skips.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"

namespace winetest {

using namespace std::chrono_literals;

inline constexpr testsupport::Duration kWait = 20s;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The Windows build folder, or empty when these tests are not asked for.
inline std::string WindowsBuild() {
  if (Env("WINEPREFIX").empty()) return "";
  return Env("VELTRANE_WINDOWS_BUILD");
}

#define REQUIRE_WINE()                                                                        \
  if (winetest::WindowsBuild().empty()) {                                                     \
    GTEST_SKIP() << "set VELTRANE_WINDOWS_BUILD and the Wine environment (scripts/wine-check)"; \
  }

inline std::string Exe() {
  return std::filesystem::absolute(WindowsBuild() + "/veltrane-host.exe").string();
}

// The name under which Wine shows a Linux path: drive Z: is the root.
inline std::string WinPath(const std::string& linux_path) {
  std::string p = "Z:" + std::filesystem::weakly_canonical(linux_path).string();
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// `wine` with `args`; standard input a pipe unless options say otherwise.
inline testsupport::ChildOptions Wine(std::vector<std::string> args,
                                      testsupport::ChildOptions options = {}) {
  options.args = std::move(args);
  return options;
}

inline testsupport::Outcome RunWine(std::vector<std::string> args,
                                    testsupport::ChildOptions options = {}) {
  return testsupport::Run("wine", Wine(std::move(args), std::move(options)), {}, kWait);
}

}  // namespace winetest
