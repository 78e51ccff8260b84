// The report: text for people, JSON for support scripts.
#include <algorithm>

#include "base/json.h"
#include "doctor/doctor.h"

namespace doctor {
namespace {

// Indexed by the number of an Area, so the order here must be that of the enum.
const char* const kAreaTitles[] = {"This program", "Browsers", "Policies", "Log", "LAN"};

bool SameNoCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The length of the home prefix of `path` (the home itself, or the home and a
// separator), or 0.
size_t HomeLength(const Context& c, std::string_view path) {
  // A home of "/" would turn every absolute path into a "~" path, so it is not shortened.
  if (c.home.empty() || c.home == "/" || path.size() < c.home.size()) return 0;
  const bool windows = c.style == base::PathStyle::kWindows;
  std::string_view head = path.substr(0, c.home.size());
  if (windows ? !SameNoCase(head, c.home) : head != c.home) return 0;
  if (path.size() == c.home.size()) return c.home.size();
  const char next = path[c.home.size()];
  // The home must end at a separator: with the home /home/al, /home/alan is left as it is.
  return next == '/' || (windows && next == '\\') ? c.home.size() : 0;
}

// A word that a POSIX shell reads as it is.
bool PlainWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("_-./+@%:,=").find(ch) != std::string_view::npos;
  });
}

// Inside single quotes only the single quote needs care: close, add an escaped one, open again, so
// it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  if (PlainWord(s)) return std::string(s);
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

}  // namespace

std::string Show(const Context& c, const std::string& path) {
  // Every occurrence: a detail may name several paths.
  std::string out;
  for (size_t at = 0; at < path.size();) {
    size_t n = HomeLength(c, std::string_view(path).substr(at));
    // Without the test for a word start, /mnt/home/al would become /mnt~ for the home /home/al.
    const bool word_start = at == 0 || path[at - 1] == ' ' || path[at - 1] == '"' ||
                            path[at - 1] == '(' || path[at - 1] == '\'';
    if (n > 0 && word_start) {
      out += '~';
      at += n;
    } else {
      out += path[at++];
    }
  }
  return out;
}

std::string Shell(const Context& c, const std::string& path) {
  if (c.style == base::PathStyle::kWindows) {
    std::string shown = Show(c, path);
    // The Windows command prompt does not expand "~", but it does expand %USERPROFILE%, also
    // inside double quotes.
    if (shown.starts_with("~")) shown = "%USERPROFILE%" + shown.substr(1);
    return shown.find(' ') == std::string::npos ? shown : "\"" + shown + "\"";
  }
  size_t n = HomeLength(c, path);
  if (n == 0) return ShellQuote(path);
  std::string_view rest = std::string_view(path).substr(n);
  if (rest.empty()) return "~";
  // The "~/" stays outside the quotes, or the shell would not expand it: /home/al/my app gives
  // ~/'my app'.
  return "~/" + (rest.size() > 1 ? ShellQuote(rest.substr(1)) : std::string());
}

std::string Text(const std::vector<Finding>& findings, const Context& c) {
  std::string out = "veltrane-host -doctor: " + c.version + " (" + c.platform + ")\n";
  int area = -1;
  size_t failures = 0;
  for (const Finding& f : findings) {
    // A heading is written when the area changes, so the findings of one area must come together,
    // as Judge gives them.
    if (static_cast<int>(f.area) != area) {
      area = static_cast<int>(f.area);
      out += std::string("\n") + kAreaTitles[area] + "\n";
    }
    std::string status = StatusText(f.status);
    // Ten columns leave one space after "sandboxed", the longest word; the twelve spaces before
    // "fix:" line up with the subject.
    status.resize(std::max<size_t>(status.size(), 10), ' ');
    out += "  " + status + f.subject + ": " + f.detail + "\n";
    if (!f.fix.empty()) out += "            fix: " + f.fix + "\n";
    if (f.status == Status::kFail) ++failures;
  }
  out += "\nresult: ";
  out += failures == 0 ? "ok\n" : "problems (" + std::to_string(failures) + " FAIL)\n";
  return out;
}

// The result comes from ExitCode, so it agrees with Text, which counts the same FAIL findings.
std::string Json(const std::vector<Finding>& findings, const Context& c) {
  std::string out = base::JsonObject(false)
                        .Str("version", c.version)
                        .Str("os", c.platform)
                        .Str("program", Show(c, c.self))
                        .Str("result", ExitCode(findings) == 0 ? "ok" : "problems")
                        .Done();
  // Drops the closing brace so that the checks can be added to the same object; the end of the
  // function closes it again.
  out.pop_back();
  out += ",\"checks\":[";
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    base::JsonObject check(false);
    check.Str("area", AreaText(f.area))
        .Str("subject", f.subject)
        .Str("status", StatusText(f.status))
        .Str("detail", f.detail);
    if (!f.fix.empty()) check.Str("fix", f.fix);
    // Only a browser that was judged by its registrations carries these two; they are passed on
    // even when empty.
    if (f.area == Area::kBrowser && f.status != Status::kAbsent && f.status != Status::kSandboxed) {
      check.Str("manifest", f.manifest).Str("program", f.program);
    }
    out += (i == 0 ? "\n" : ",\n") + check.Done();
  }
  out += "\n]}\n";
  return out;
}

}  // namespace doctor
