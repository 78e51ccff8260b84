// The Windows rules as text functions, checked on every build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wincmd.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An argument is quoted if it is empty or holds a space, a tab or a quote. Backslashes are doubled
// only where a quote follows them, inside the text or as the closing one.
TEST(WindowsArg, QuotesSoTheRuntimeReadsItBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"add", "add"},
      {"HKCU\\Software\\Google", "HKCU\\Software\\Google"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"trailing\\", "trailing\\"},
      {"trailing\\ ", "\"trailing\\ \""},
      {"\\\\", "\\\\"},
      {"\\\\ ", "\"\\\\ \""},
      {"\\\"", "\"\\\\\\\"\""},
      {"\xC3\xBC" "ber", "\xC3\xBC" "ber"},
      {"&|<>^%", "&|<>^%"},
  };
  for (const auto& [arg, want] : cases) {
    std::string line;
    AppendWindowsArg(line, arg);
    EXPECT_EQ(line, want) << arg;
  }
}

// The program is quoted even without spaces, as in "C:\x.exe". Empty arguments keep their place as
// "".
TEST(WindowsArg, CommandLineQuotesTheProgramAndSeparatesArguments) {
  EXPECT_EQ(WindowsCommandLine("C:\\Windows\\system32\\reg.exe",
                               {"add", "HKCU\\Software\\Mozilla", "/ve", "/d",
                                "C:\\My Tools\\firefox-host-manifest.json", "/f"}),
            "\"C:\\Windows\\system32\\reg.exe\" add HKCU\\Software\\Mozilla /ve /d "
            "\"C:\\My Tools\\firefox-host-manifest.json\" /f");
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\x.exe", {"", ""}),
            "\"C:\\Program Files\\x.exe\" \"\" \"\"");
  EXPECT_EQ(WindowsCommandLine("C:\\x.exe", {}), "\"C:\\x.exe\"");
}

// Folders come first, extensions second, both in the order given. A folder's trailing backslash is
// not doubled. An empty extension list falls back to COM, EXE, BAT and CMD. A name with a dot is
// tried as it stands before the extensions are added; one without is not.
TEST(WindowsSearch, TriesEachFolderWithEachExtension) {
  EXPECT_THAT(WindowsProgramCandidates("reg", "C:\\Windows\\system32;D:\\Tools\\", ".COM;.EXE"),
              ElementsAre("C:\\Windows\\system32\\reg.COM", "C:\\Windows\\system32\\reg.EXE",
                          "D:\\Tools\\reg.COM", "D:\\Tools\\reg.EXE"));
  EXPECT_THAT(WindowsProgramCandidates("reg", "C:\\W", ""),
              ElementsAre("C:\\W\\reg.COM", "C:\\W\\reg.EXE", "C:\\W\\reg.BAT", "C:\\W\\reg.CMD"));
  EXPECT_THAT(WindowsProgramCandidates("reg.exe", "C:\\W", ".EXE"),
              ElementsAre("C:\\W\\reg.exe", "C:\\W\\reg.exe.EXE"));
}

// Of the eight entries two remain: the quoted folder, without its quotes, and the network share.
// C:rel has a drive but depends on that drive's current folder, so it counts as relative. Empty
// extensions yield no candidates.
TEST(WindowsSearch, SkipsEmptyQuotedAwayAndRelativeFolders) {
  EXPECT_THAT(WindowsProgramCandidates("reg", ";.;bin;\"C:\\Program Files\\x\";;\\\\srv\\sh;C:rel",
                                       ".EXE;;"),
              ElementsAre("C:\\Program Files\\x\\reg.EXE", "\\\\srv\\sh\\reg.EXE"));
  EXPECT_THAT(WindowsProgramCandidates("reg", "", ".EXE"), IsEmpty());
  EXPECT_THAT(WindowsProgramCandidates("", "C:\\W", ".EXE"), IsEmpty());
}

// A slash of either kind makes the name a path: C:\W is ignored, even for the relative
// tools/reg.exe, but extensions are still tried.
TEST(WindowsSearch, APathIsNotSearched) {
  EXPECT_THAT(WindowsProgramCandidates("C:\\Tools\\reg", "C:\\W", ".EXE"),
              ElementsAre("C:\\Tools\\reg.EXE"));
  EXPECT_THAT(WindowsProgramCandidates("tools/reg.exe", "C:\\W", ".EXE"),
              ElementsAre("tools/reg.exe", "tools/reg.exe.EXE"));
  // The dot is in a folder's name, not in the file's.
  EXPECT_THAT(WindowsProgramCandidates("C:\\v1.2\\reg", "C:\\W", ".EXE"),
              ElementsAre("C:\\v1.2\\reg.EXE"));
}

}  // namespace
}  // namespace platform
