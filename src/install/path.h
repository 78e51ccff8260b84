// Path texts, by the rules of the build's platform or of a given one: where
// the registration files go beside the program, and where the log lies. Pure
// text functions; nothing here touches the file system.
//
// POSIX: '/' separates. Windows: '\' and '/' both separate, results use '\',
// and a drive ("C:") or UNC share ("\\server\share") ahead of the path is
// kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace install {

enum class PathStyle { kPosix, kWindows };

// The rules of the platform this program is built for.
PathStyle BuildPathStyle();

// `path` with doubled separators and "." elements removed and ".." elements
// resolved against the element before them ("/.." is "/"; a relative path
// keeps leading ".."). An empty result is ".".
std::string CleanPath(std::string_view path, PathStyle style = BuildPathStyle());

// `dir` and `name` joined by a separator and cleaned; an empty `dir` gives
// `name` cleaned.
std::string JoinPath(std::string_view dir, std::string_view name,
                     PathStyle style = BuildPathStyle());

// `path` without its last element, cleaned: "/a/b" gives "/a", "/a" gives "/",
// "C:\Tools\x.exe" gives "C:\Tools", "x" gives ".".
std::string DirName(std::string_view path, PathStyle style = BuildPathStyle());

// Whether `path` is absolute: a leading '/' (POSIX); a drive, ':' and a
// separator, or a UNC share (Windows).
bool IsAbsolute(std::string_view path, PathStyle style = BuildPathStyle());

}  // namespace install
