// Path texts by the rules of POSIX or of Windows, whatever the build: where
// the registration files go and where the log lies. Pure text functions;
// nothing here touches the file system (platform::PathRules() names the
// build's own rules).
//
// POSIX: '/' separates. Windows: '\' and '/' both separate, results use '\',
// and a drive ("C:") or UNC share ("\\server\share") ahead of the path is
// kept as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

enum class PathStyle { kPosix, kWindows };

// `path` with doubled separators and "." elements removed and ".." elements
// resolved against the element before them ("/.." is "/"; a relative path
// keeps leading ".."). An empty result is ".".
std::string CleanPath(std::string_view path, PathStyle style);

// `dir` and `name` joined by a separator and cleaned; an empty `dir` gives
// `name` cleaned.
std::string JoinPath(std::string_view dir, std::string_view name, PathStyle style);

// `path` without its last element, cleaned: "/a/b" gives "/a", "/a" gives "/",
// "C:\Tools\x.exe" gives "C:\Tools", "x" gives ".".
std::string DirName(std::string_view path, PathStyle style);

// Whether `path` is absolute. POSIX: a leading '/'. Windows: a drive letter,
// ':' and a separator ("C:\x", "c:/x"), or a UNC path with a server and a
// share name ("\\server\share\x"); "C:x", "\x" and relative names are not.
bool IsAbsolutePath(std::string_view path, PathStyle style);

// Length of the root of a Windows path: "C:" plus a following separator
// ("C:\" is 3, "C:x" is 2), or a UNC root "\\server\share" plus a following
// separator. 0 when the path has no such root. Both '\' and '/' separate.
size_t WindowsRootLength(std::string_view path);

}  // namespace base
