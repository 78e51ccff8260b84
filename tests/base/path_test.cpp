// Both rule sets, whatever the build.
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(PathTest, CleanJoinAndDir) {
  struct Case {
    PathStyle style;
    std::string in, clean, dir;
  };
  const PathStyle p = PathStyle::kPosix, w = PathStyle::kWindows;
  // A ".." that would climb above a root is dropped, so "C:\..\x" gives "C:\x". A path without a
  // root has to keep it: "C:x\..\.." gives "C:..", since "C:" alone names a place relative to that
  // drive's current folder.
  const Case cases[] = {
      {p, "", ".", "."},
      {p, "/", "/", "/"},
      {p, "//a//b/", "/a/b", "/a/b"},
      {p, "/a/./b/../../..", "/", "/"},
      {p, "a/../../b", "../b", ".."},
      {p, "./a/", "a", "a"},
      {p, "a\\b", "a\\b", "."},
      {w, "C:\\Tools\\x.exe", "C:\\Tools\\x.exe", "C:\\Tools"},
      {w, "C:/a//b/./../c", "C:\\a\\c", "C:\\a"},
      {w, "C:\\..\\x", "C:\\x", "C:\\"},
      {w, "C:", "C:.", "C:."},
      {w, "C:x\\..\\..", "C:..", "C:."},
      {w, "\\\\srv\\share", "\\\\srv\\share", "\\\\srv\\share"},
      {w, "//srv/share/a/../b", "\\\\srv\\share\\b", "\\\\srv\\share\\"},
      {w, "\\x\\y", "\\x\\y", "\\x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in, c.style), c.clean) << c.in;
    // DirName gets the raw input because a trailing separator counts: "//a//b/" ends in an empty
    // last element, so its directory is "/a/b" and not "/a".
    EXPECT_EQ(DirName(c.in, c.style), c.dir) << c.in;
  }
  EXPECT_EQ(JoinPath("/a/", "b", p), "/a/b");
  // An empty first part is skipped; joining it with a separator would turn the relative "b" into
  // "/b".
  EXPECT_EQ(JoinPath("", "b/", p), "b");
  EXPECT_EQ(JoinPath("C:\\Users\\me\\AppData\\Local\\", "Sorvani", w),
            "C:\\Users\\me\\AppData\\Local\\Sorvani");
  // The root already ends in a separator, which must not be doubled.
  EXPECT_EQ(JoinPath("C:\\", "x", w), "C:\\x");
}

TEST(PathTest, WindowsAbsoluteAndRoots) {
  struct Case {
    const char* path;
    bool absolute;
    // For "\\server\share\x" the root is 2 + 6 + 1 + 5 + 1 = 15 bytes, counting the separator
    // after the share. A root doesn't imply an absolute path: "C:" has length 2 and is still
    // relative.
    size_t root;
  };
  const Case cases[] = {
      {"C:\\Tools\\veltrane-host.exe", true, 3},
      {"c:/tools/veltrane-host.exe", true, 3},
      {"C:\\", true, 3},
      {"C:veltrane-host.exe", false, 2},
      {"C:", false, 2},
      {"\\tools\\veltrane-host.exe", false, 0},
      {"/tools/veltrane-host.exe", false, 0},
      {"tools\\veltrane-host.exe", false, 0},
      {"veltrane-host.exe", false, 0},
      {"", false, 0},
      {"1:\\x", false, 0},
      {"\\\\server\\share\\veltrane-host.exe", true, 15},
      {"\\\\server\\share", true, 14},
      {"//server/share/x", true, 15},
      {"\\\\server\\", false, 0},
      {"\\\\server", false, 0},
      {"\\\\\\share\\x", false, 0},
      {"\\\\server\\\\x", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.path, PathStyle::kWindows), c.absolute) << c.path;
    EXPECT_EQ(WindowsRootLength(c.path), c.root) << c.path;
  }
}

TEST(PathTest, PosixAbsolute) {
  for (const char* absolute : {"/", "/usr/lib/veltrane-host/veltrane-host", "//x"}) {
    EXPECT_TRUE(IsAbsolutePath(absolute, PathStyle::kPosix)) << absolute;
  }
  // The style decides, not the look of the path: without a leading slash "C:\x" is relative here,
  // and "~" gets no expansion.
  for (const char* relative : {"", "bin/veltrane-host", "./veltrane-host", "~/x", "C:\\x"}) {
    EXPECT_FALSE(IsAbsolutePath(relative, PathStyle::kPosix)) << relative;
  }
}

}  // namespace
}  // namespace base
