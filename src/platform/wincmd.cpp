#include "platform/wincmd.h"

#include "base/path.h"

namespace platform {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Calls `fn` with each non-empty element of a ';'-separated list.
template <class Fn>
void ForEachListItem(std::string_view list, Fn fn) {
  while (!list.empty()) {
    size_t semi = list.find(';');
    std::string_view item = list.substr(0, semi);
    if (!item.empty()) fn(item);
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
}

// Whether the last element of `name` has an extension.
bool HasExtension(std::string_view name) {
  size_t i = name.find_last_of(":\\/.");
  return i != std::string_view::npos && name[i] == '.';
}

}  // namespace

void AppendWindowsArg(std::string& cmdline, std::string_view arg) {
  if (!cmdline.empty()) cmdline += ' ';
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    cmdline += arg;  // backslashes are literal unless a quote follows them
    return;
  }
  // Inside quotes, 2n backslashes before a quote read as n and end the
  // quoting; 2n+1 read as n and a literal quote. Elsewhere they are literal.
  cmdline += '"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    for (; i < arg.size() && arg[i] == '\\'; ++i) ++backslashes;
    if (i == arg.size()) {
      cmdline.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      cmdline.append(backslashes * 2 + 1, '\\');
    } else {
      cmdline.append(backslashes, '\\');
    }
    cmdline += arg[i];
  }
  cmdline += '"';
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The runtime reads the program name up to the closing quote, without
  // escapes.
  std::string cmdline;
  cmdline.append(1, '"').append(program).append(1, '"');
  for (const std::string& a : args) AppendWindowsArg(cmdline, a);
  return cmdline;
}

std::vector<std::string> WindowsProgramCandidates(std::string_view program,
                                                  std::string_view path_env,
                                                  std::string_view pathext_env) {
  std::vector<std::string> out;
  if (program.empty()) return out;
  std::string_view exts = pathext_env.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext_env;
  bool has_ext = HasExtension(program);
  auto add = [&](std::string file) {
    if (has_ext) out.push_back(file);
    ForEachListItem(exts, [&](std::string_view ext) { out.push_back(file + std::string(ext)); });
  };
  if (program.find_first_of(":\\/") != std::string_view::npos) {
    add(std::string(program));
    return out;
  }
  ForEachListItem(path_env, [&](std::string_view dir) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    // A relative folder would be looked up from the current folder, which
    // whoever started this program chose: never search it.
    if (!base::IsAbsolutePath(dir, base::PathStyle::kWindows)) return;
    std::string file(dir);
    if (!IsSep(file.back())) file += '\\';
    add(file.append(program));
  });
  return out;
}

}  // namespace platform
