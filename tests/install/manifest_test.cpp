#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/install.h"
#include "install/path.h"

namespace install {
namespace {

const char kChromeKey[] = "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane";
const char kFirefoxKey[] = "HKCU\\Software\\Mozilla\\NativeMessagingHosts\\com.sorvani.veltrane";

// Everything after the allow-list member, for C:\Tools\veltrane-host.exe.
const char kManifestRest[] =
    "  \"description\": \"Veltrane helper: relays end-to-end encrypted credentials from the "
    "Sorvani Android app\",\n"
    "  \"name\": \"com.sorvani.veltrane\",\n"
    "  \"path\": \"C:\\\\Tools\\\\veltrane-host.exe\",\n"
    "  \"type\": \"stdio\"\n"
    "}\n";

TEST(ManifestTest, ChromeAndFirefoxAreByteExact) {
  base::Result<std::string> chrome = Manifest("chrome", "C:\\Tools\\veltrane-host.exe");
  ASSERT_TRUE(chrome.ok());
  EXPECT_EQ(*chrome, std::string("{\n"
                                 "  \"allowed_origins\": [\n"
                                 "    \"chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/\"\n"
                                 "  ],\n") +
                         kManifestRest);

  base::Result<std::string> firefox = Manifest("firefox", "C:\\Tools\\veltrane-host.exe");
  ASSERT_TRUE(firefox.ok());
  EXPECT_EQ(*firefox, std::string("{\n"
                                  "  \"allowed_extensions\": [\n"
                                  "    \"veltrane@halvek\"\n"
                                  "  ],\n") +
                          kManifestRest);
}

TEST(ManifestTest, PathIsEscapedHtmlSafe) {
  struct Case {
    std::string program, member;
  };
  const Case cases[] = {
      {"C:\\R&D <x>\\v.exe", R"("path": "C:\\R\u0026D \u003cx\u003e\\v.exe",)"},
      {"/opt/Vélo 東/v", R"("path": "/opt/Vélo 東/v",)"},
      {"/a\"b/\t\n\x01/v", R"("path": "/a\"b/\t\n\u0001/v",)"},
      {"/x\xe2\x80\xa8y/v", R"("path": "/x\u2028y/v",)"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> m = Manifest("chrome", c.program);
    ASSERT_TRUE(m.ok());
    EXPECT_NE(m->find("\n  " + c.member + "\n"), std::string::npos) << *m;
  }
}

TEST(ManifestTest, UnknownBrowserIsRefused) {
  for (const auto& [browser, text] : std::vector<std::pair<std::string, std::string>>{
           {"Chrome", "unknown browser \"Chrome\""},
           {"edge", "unknown browser \"edge\""},
           {"", "unknown browser \"\""},
           {"fire\"fox\n", "unknown browser \"fire\\\"fox\\n\""},
       }) {
    base::Result<std::string> m = Manifest(browser, "/opt/v");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), text);
  }
}

TEST(TargetsTest, WindowsProgramGetsManifestsBesideIt) {
  base::Result<std::vector<Target>> t = Targets("C:\\Tools\\veltrane-host.exe", PathStyle::kWindows);
  ASSERT_TRUE(t.ok()) << t.error().text();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].browser, "chrome");
  EXPECT_EQ((*t)[0].path, "C:\\Tools\\chrome-host-manifest.json");
  EXPECT_EQ((*t)[0].body, *Manifest("chrome", "C:\\Tools\\veltrane-host.exe"));
  EXPECT_EQ((*t)[0].registry, kChromeKey);
  EXPECT_EQ((*t)[1].browser, "firefox");
  EXPECT_EQ((*t)[1].path, "C:\\Tools\\firefox-host-manifest.json");
  EXPECT_EQ((*t)[1].body, *Manifest("firefox", "C:\\Tools\\veltrane-host.exe"));
  EXPECT_EQ((*t)[1].registry, kFirefoxKey);
}

TEST(TargetsTest, FolderOfTheProgramByEachRuleSet) {
  struct Case {
    std::string program;
    PathStyle style;
    std::string chrome_path;
  };
  const Case cases[] = {
      {"C:\\veltrane-host.exe", PathStyle::kWindows, "C:\\chrome-host-manifest.json"},
      {"c:/Program Files/Veltrane/v.exe", PathStyle::kWindows,
       "c:\\Program Files\\Veltrane\\chrome-host-manifest.json"},
      {"\\\\server\\share\\v.exe", PathStyle::kWindows, "\\\\server\\share\\chrome-host-manifest.json"},
      {"\\\\server\\share\\tools\\v.exe", PathStyle::kWindows,
       "\\\\server\\share\\tools\\chrome-host-manifest.json"},
      {"/opt/veltrane/veltrane-host", PathStyle::kPosix, "/opt/veltrane/chrome-host-manifest.json"},
      {"/veltrane-host", PathStyle::kPosix, "/chrome-host-manifest.json"},
      {"/opt//x/../veltrane/./veltrane-host", PathStyle::kPosix,
       "/opt/veltrane/chrome-host-manifest.json"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Target>> t = Targets(c.program, c.style);
    ASSERT_TRUE(t.ok()) << c.program;
    EXPECT_EQ((*t)[0].path, c.chrome_path);
    // The program's path goes into the manifest as given.
    EXPECT_EQ((*t)[0].body, *Manifest("chrome", c.program));
  }
}

TEST(TargetsTest, RelativeProgramPathIsRefused) {
  struct Case {
    std::string program;
    PathStyle style;
  };
  const Case cases[] = {
      {"veltrane-host.exe", PathStyle::kWindows},   {"tools\\veltrane-host.exe", PathStyle::kWindows},
      {"\\tools\\veltrane-host.exe", PathStyle::kWindows}, {"C:veltrane-host.exe", PathStyle::kWindows},
      {"/opt/v.exe", PathStyle::kWindows},          {"", PathStyle::kWindows},
      {"veltrane-host", PathStyle::kPosix},         {"./veltrane-host", PathStyle::kPosix},
      {"C:\\Tools\\v.exe", PathStyle::kPosix},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Target>> t = Targets(c.program, c.style);
    ASSERT_FALSE(t.ok()) << c.program;
    EXPECT_EQ(t.error().text(), "binary path must be absolute: " + c.program);
  }
  // The build's own rules.
  EXPECT_FALSE(Targets("veltrane-host").ok());
}

TEST(PathTest, CleanJoinAndDir) {
  struct Case {
    PathStyle style;
    std::string in, clean, dir;
  };
  const PathStyle p = PathStyle::kPosix, w = PathStyle::kWindows;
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
    EXPECT_EQ(DirName(c.in, c.style), c.dir) << c.in;
  }
  EXPECT_EQ(JoinPath("/a/", "b", p), "/a/b");
  EXPECT_EQ(JoinPath("", "b/", p), "b");
  EXPECT_EQ(JoinPath("C:\\Users\\me\\AppData\\Local\\", "Sorvani", w),
            "C:\\Users\\me\\AppData\\Local\\Sorvani");
  EXPECT_EQ(JoinPath("C:\\", "x", w), "C:\\x");
}

}  // namespace
}  // namespace install
