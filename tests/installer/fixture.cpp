/*
 * Composes what an installation should look like from its folder, version and program bytes,
 * compares that with the disk and the registry, and starts hosts to talk to them over native
 * messaging. The manifest texts built here are the expected side of the comparison, so they must
 * match the installed files byte for byte. A started host goes from StartHost or
 * StartThroughManifest, which read its READY message, to ExpectServingToTheEnd, which takes the
 * next message as the answer to its own request.
 */
#include "fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/platform.h"
#include "support/tempdir.h"

namespace installertest {

namespace fs = std::filesystem;

std::string BuildDir() {
  // The folder is that of the running test executable; if its path can't be had, the current
  // directory stands in.
  base::Result<std::string> self = platform::SelfPath();
  if (!self.ok()) return ".";
  return fs::path(*self).parent_path().string();
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that can't be opened gives an empty list instead of an exception, so callers may
  // print the names of one that should be gone.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// `allow_list` arrives with its array still open, after the first element; the text here closes
// the bracket.
std::string Manifest(const std::string& allow_list, const std::string& program) {
  std::string path;
  // JSON needs each backslash doubled: C:\a is written as C:\\a.
  for (char c : program) path += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return "{\n  " + allow_list +
         "\n  ],\n"
         "  \"description\": \"Veltrane helper: relays end-to-end encrypted credentials from the "
         "Sorvani Android app\",\n"
         "  \"name\": \"com.sorvani.veltrane\",\n"
         "  \"path\": \"" + path + "\",\n"
         "  \"type\": \"stdio\"\n}\n";
}

}  // namespace

std::string ChromeManifest(const std::string& program) {
  return Manifest("\"allowed_origins\": [\n    \"" + std::string(kOrigin) + "\"", program);
}

std::string FirefoxManifest(const std::string& program) {
  return Manifest("\"allowed_extensions\": [\n    \"" + std::string(kFirefoxExtension) + "\"", program);
}

void ExpectSetupInstallation(Hive hive, const std::string& dir, const std::string& version,
                             const std::string& program) {
  SCOPED_TRACE("installed in " + dir);
  const std::string exe = dir + "\\veltrane-host.exe";
  const std::string chrome = dir + "\\chrome-host-manifest.json";
  const std::string firefox = dir + "\\firefox-host-manifest.json";
  const std::string uninstaller = dir + "\\uninstall.exe";
  EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"chrome-host-manifest.json", "firefox-host-manifest.json",
                                                        "uninstall.exe", "veltrane-host.exe"}));
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two whole executables. A missing
  // file compares unequal too.
  EXPECT_TRUE(testsupport::ReadFile(exe) == program) << "not the program of version " << version;
  const std::string named = hive == Hive::kUser ? exe : "veltrane-host.exe";
  EXPECT_EQ(testsupport::ReadFile(chrome), ChromeManifest(named));
  EXPECT_EQ(testsupport::ReadFile(firefox), FirefoxManifest(named));
  EXPECT_EQ(RegString(hive, kChromeKey, ""), chrome);
  EXPECT_EQ(RegString(hive, kFirefoxKey, ""), firefox);

  const auto entry = [hive](const char* name) { return RegString(hive, kUninstallKey, name); };
  EXPECT_EQ(entry("DisplayName"), "Veltrane");
  EXPECT_EQ(entry("DisplayVersion"), version);
  EXPECT_EQ(entry("Publisher"), "Sorvani");
  EXPECT_EQ(entry("InstallLocation"), dir);
  // Both uninstall strings are command lines, so the path is quoted against the space in a folder
  // such as Program Files; InstallLocation and DisplayIcon hold bare paths.
  EXPECT_EQ(entry("UninstallString"), Quoted(uninstaller));
  EXPECT_EQ(entry("QuietUninstallString"), Quoted(uninstaller) + " /S");
  EXPECT_EQ(entry("DisplayIcon"), exe);
  EXPECT_EQ(RegDword(hive, kUninstallKey, "NoModify"), 1u);
  EXPECT_EQ(RegDword(hive, kUninstallKey, "NoRepair"), 1u);
  // KiB of the four files, rounded up.
  std::error_code ec;
  uintmax_t bytes = 0;
  for (const std::string& f : {exe, chrome, firefox, uninstaller}) bytes += fs::file_size(f, ec);
  // 2048 bytes give 3071 / 1024 = 2, and 2049 give 3072 / 1024 = 3.
  EXPECT_EQ(RegDword(hive, kUninstallKey, "EstimatedSize"), (bytes + 1023) / 1024);
}

std::string VersionOf(const std::string& program) {
  testsupport::Outcome r = testsupport::Run(program, {.args = {"-version"}}, {}, kRun);
  const std::string prefix = "veltrane-host ";
  // Anything but a clean version line comes back behind a "?", so a comparison with a version
  // fails and shows what the program wrote.
  if (r.code != 0 || !r.err.starts_with(prefix) || !r.err.ends_with("\n")) return "?" + r.err;
  // "veltrane-host 1.0.0\n" has 20 characters: less 14 for the prefix and 1 for the newline, 5
  // remain, "1.0.0". The checks above keep the subtraction from wrapping.
  return r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
}

std::unique_ptr<testsupport::Child> StartHost(const std::string& program) {
  auto host = std::make_unique<testsupport::Child>(program, testsupport::ChildOptions{.args = {kOrigin}});
  std::optional<std::string> ready = host->ReadNativeMessage(kRun);
  // A missing READY is recorded as a failure, yet the child is still returned, never null.
  EXPECT_TRUE(ready && ready->starts_with(R"({"type":"READY")")) << host->Stderr();
  return host;
}

void ExpectServingToTheEnd(testsupport::Child& host) {
  ASSERT_TRUE(host.WriteStdin(testsupport::NativeFrame(R"({"type":"BIND_SESSION","sid":"u"})")));
  EXPECT_EQ(host.ReadNativeMessage(kRun), R"({"type":"BOUND","sid":"u"})");
  // End of input is how a browser tells its host to finish, so this must come before the wait for
  // the exit code.
  host.CloseStdin();
  EXPECT_EQ(host.Wait(kRun), 0) << host.Stderr();
}

// Null means that no program could be found through the key; a host that starts without sending
// READY is returned with a failure recorded.
std::unique_ptr<testsupport::Child> StartThroughManifest(Hive hive, const std::string& key) {
  const std::optional<std::string> manifest = RegString(hive, key, "");
  if (!manifest) {
    ADD_FAILURE() << "no manifest named by " << key;
    return nullptr;
  }
  // With exceptions off, a missing or malformed manifest parses to a discarded value, which is no
  // object and so fails the check below.
  const nlohmann::json doc =
      nlohmann::json::parse(testsupport::ReadFile(*manifest).value_or(""), nullptr, false);
  if (!doc.is_object() || !doc.contains("path") || !doc["path"].is_string()) {
    ADD_FAILURE() << *manifest << " names no program";
    return nullptr;
  }
  fs::path program = doc["path"].get<std::string>();
  if (program.is_relative()) program = fs::path(*manifest).parent_path() / program;
  std::vector<std::string> args = {kOrigin};
  // Firefox passes the manifest's path and the extension's id, where Chrome passes the origin.
  if (key == kFirefoxKey) args = {*manifest, kFirefoxExtension};
  auto host = std::make_unique<testsupport::Child>(program.string(), testsupport::ChildOptions{.args = args});
  std::optional<std::string> ready = host->ReadNativeMessage(kRun);
  EXPECT_TRUE(ready && ready->starts_with(R"({"type":"READY")")) << key << ": " << host->Stderr();
  return host;
}

}  // namespace installertest
