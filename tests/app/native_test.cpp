// The native mode's start: the caller description, the refusal of a console
// start, and the records around the session in the log file.
#include "app/native.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testsupport::Binary;

TEST(DescribeCallerTest, NamesTheBrowserFromItsArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string caller;
  };
  const Case cases[] = {
      {{}, "unknown (no arguments)"},
      {{"chrome-extension://abc/"}, "chrome chrome-extension://abc/"},
      {{"chrome-extension://abc/", "--parent-window=0"}, "chrome chrome-extension://abc/"},
      {{"chrome-extension://"}, "chrome chrome-extension://"},
      {{"Chrome-Extension://abc/"}, "unknown Chrome-Extension://abc/"},
      {{"chrome-extension:/abc/"}, "unknown chrome-extension:/abc/"},
      {{""}, "unknown "},
      {{"C:\\Tools\\firefox-host-manifest.json", "veltrane@halvek"}, "firefox veltrane@halvek"},
      {{"Chrome-Extension://abc/", "x", "y"}, "firefox x"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeCaller(c.args), c.caller);
}

const char kRefusal[] =
    "veltrane-host 1.1.0 is started by the browser, not by hand.\n"
    "Run with -relay-addr 0.0.0.0:8080 for the standalone relay, or -h for help.\n";

// Standard input is the null device here, not the pipe that RunSession gives the program. The
// temporary folder must still be empty afterwards: opening the log would have created folders in
// it.
TEST(NativeModeTest, ConsoleStartIsRefusedBeforeAnythingIsOpened) {
  // An empty relay-addr selects the native mode too.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {"-relay-addr="}}) {
    testsupport::TempDir tmp;
    testsupport::Outcome r = testsupport::Run(
        Binary(), {.args = args,
                   .setenv = {{"LOCALAPPDATA", tmp.path()}},
                   .stdin_mode = testsupport::StdinMode::kNull});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kRefusal);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

// Whether `line` starts with a time stamp like
// "time=2026-10-05T20:39:04.120+02:00 " or "time=2026-10-05T20:39:04.120Z ".
bool StartsWithTimestamp(const std::string& line) {
  // In a shape, 'd' stands for a digit and other characters for themselves. The length is tested
  // first, so a short line fails instead of being read past its end. Only the form counts: a month
  // of 99 would pass.
  auto shaped = [&](size_t at, std::string_view shape) {
    if (line.size() < at + shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      char c = line[at + i];
      if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
    }
    return true;
  };
  const std::string_view stamp = "time=dddd-dd-ddTdd:dd:dd.ddd";
  // The stamp is 28 characters long, so the zone is looked for at index 28: "Z" or a signed
  // offset, with the space that ends the field.
  return shaped(0, stamp) && (shaped(stamp.size(), "Z ") || shaped(stamp.size(), "+dd:dd ") ||
                              shaped(stamp.size(), "-dd:dd "));
}

// A last line without a line feed counts as a line, while a final line feed adds no empty one:
// "a\nb" and "a\nb\n" both give "a" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Runs the native mode with standard input a pipe that ends at once, and
// checks the first and the last record. Returns all that was logged.
std::string RunSession(const std::string& local_app_data, const std::string& log_value) {
  // The unknown flag stands after the extension's address and must not be taken for a parse error,
  // which would exit with 2.
  testsupport::Child child(Binary(), {.args = {"chrome-extension://abc/", "--not-a-flag"},
                                      .setenv = {{"LOCALAPPDATA", local_app_data}}});
  child.CloseStdin();
  int code = child.Wait();
  std::vector<std::string> lines = Lines(child.Stderr());
  if (lines.empty()) {
    ADD_FAILURE() << "nothing logged";
    return "";
  }
  const std::string pid = "pid=" + std::to_string(child.pid());
  // Begins with the space after the time stamp, because the comparison below cuts the line at its
  // first space. The caller is in quotes as it contains a space itself.
  std::string start = " level=INFO msg=start " + pid + " version=1.1.0 protocol=1 os=" +
                      platform::BuildPlatform() +
                      " caller=\"chrome chrome-extension://abc/\" log=" + log_value;
  EXPECT_TRUE(StartsWithTimestamp(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].find(' ')), start);
  // The session's outcome decides the last record and the exit code.
  const std::string& last = lines.back();
  // Both outcomes are accepted, but record and code must agree: 0 goes with a plain exit record, 1
  // with an ERROR record that carries err=.
  if (code == 0) {
    EXPECT_TRUE(last.ends_with(" level=INFO msg=exit " + pid)) << last;
  } else {
    EXPECT_EQ(code, 1);
    EXPECT_NE(last.find(" level=ERROR msg=exit " + pid + " err="), std::string::npos) << last;
  }
  return child.Stderr();
}

TEST(NativeModeTest, RecordsGoToStderrAndTheLogFile) {
  testsupport::TempDir tmp;
  const std::string log = tmp.Join("Sorvani/Veltrane/host.log");
  std::string logged = RunSession(tmp.path(), log);
  // Both copies must match byte for byte, time stamps included, so a record has to be formatted
  // once and then written to both.
  EXPECT_EQ(testsupport::ReadFile(log), logged);
}

TEST(NativeModeTest, UnavailableLogFileLeavesStderrAlone) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.Join("Sorvani/Veltrane"), "a file, not a folder");
  // An empty path is logged as a pair of quotes. The session must still write its first and last
  // record to standard error, and the file in the folder's place must keep its content.
  RunSession(tmp.path(), "\"\"");
  EXPECT_EQ(testsupport::ReadFile(tmp.Join("Sorvani/Veltrane")), "a file, not a folder");
}

}  // namespace
}  // namespace app
