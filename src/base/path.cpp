#include "base/path.h"

namespace base {
namespace {

bool IsSep(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

char Sep(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

// Length of the drive or UNC share at the start of a Windows path, without
// the separator that may follow it.
size_t VolumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows) return 0;
  size_t root = WindowsRootLength(path);
  return root > 0 && IsSep(path[root - 1], style) ? root - 1 : root;
}

// The volume of `path` with its separators made the style's own.
std::string Volume(std::string_view path, size_t vol, PathStyle style) {
  std::string out(path.substr(0, vol));
  for (char& c : out) {
    if (IsSep(c, style)) c = Sep(style);
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path, PathStyle style) {
  const char sep = Sep(style);
  size_t vol = VolumeLength(path, style);
  std::string out = Volume(path, vol, style);
  path.remove_prefix(vol);
  if (path.empty()) {
    // A bare UNC share stays as it is; a bare drive means its current folder.
    return vol > 2 ? out : out + ".";
  }

  const bool rooted = IsSep(path[0], style);
  if (rooted) out += sep;
  // `floor`: out may not be shortened below this by "..": the root, or the
  // ".." elements a relative path keeps.
  size_t floor = out.size();
  const size_t start = out.size();
  size_t r = 0;
  while (r < path.size()) {
    size_t end = r;
    while (end < path.size() && !IsSep(path[end], style)) ++end;
    std::string_view elem = path.substr(r, end - r);
    r = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        size_t cut = out.size();
        while (cut > floor && out[cut - 1] != sep) --cut;
        out.resize(cut > floor ? cut - 1 : floor);
      } else if (!rooted) {
        if (out.size() > start) out += sep;
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > start && out.back() != sep) out += sep;
    out += elem;
  }
  if (out.size() == start && !rooted) out += '.';
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name, PathStyle style) {
  if (dir.empty()) return CleanPath(name, style);
  std::string joined(dir);
  joined += Sep(style);
  joined += name;
  return CleanPath(joined, style);
}

std::string DirName(std::string_view path, PathStyle style) {
  size_t vol = VolumeLength(path, style);
  size_t i = path.size();
  while (i > vol && !IsSep(path[i - 1], style)) --i;
  std::string dir = CleanPath(path.substr(vol, i - vol), style);
  if (dir == "." && vol > 2) return Volume(path, vol, style);  // a UNC share
  return Volume(path, vol, style) + dir;
}

bool IsAbsolutePath(std::string_view path, PathStyle style) {
  // A drive root without its separator has length 2; every absolute root is
  // longer ("C:\" is 3, the shortest UNC root "\\s\h" is 5).
  if (style == PathStyle::kWindows) return WindowsRootLength(path) >= 3;
  return !path.empty() && path[0] == '/';
}

size_t WindowsRootLength(std::string_view p) {
  const PathStyle w = PathStyle::kWindows;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
    return p.size() >= 3 && IsSep(p[2], w) ? 3 : 2;
  }
  if (p.size() < 2 || !IsSep(p[0], w) || !IsSep(p[1], w)) return 0;
  size_t i = 2;
  while (i < p.size() && !IsSep(p[i], w)) ++i;  // server
  if (i == 2 || i == p.size()) return 0;
  size_t share = ++i;
  while (i < p.size() && !IsSep(p[i], w)) ++i;
  if (i == share) return 0;
  return i < p.size() ? i + 1 : i;
}

}  // namespace base
