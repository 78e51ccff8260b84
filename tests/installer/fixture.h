// What the installer's tests share: where this build's installers lie, the
// host manifests the installations must hold, and a browser's host started
// from an installation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "system.h"

namespace installertest {

using namespace std::chrono_literals;

constexpr Duration kRun = 90s;
constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.sorvani.veltrane";
constexpr char kChromeKey[] = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane";
constexpr char kFirefoxKey[] = "Software\\Mozilla\\NativeMessagingHosts\\com.sorvani.veltrane";
constexpr char kOrigin[] = "chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/";
constexpr char kFirefoxExtension[] = "veltrane@halvek";
constexpr char kEarlierVersion[] = "1.0.0";

// This build's folder: the installers and programs lie there.
std::string BuildDir();
std::string Quoted(const std::string& path);
bool Exists(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> FolderNames(const std::string& dir);

// The manifests that -install writes for the program at `program`, and that
// the installations for all users hold with the program's file name.
std::string ChromeManifest(const std::string& program);
std::string FirefoxManifest(const std::string& program);

// Everything an installation by the setup in `dir` consists of, for
// `version` carrying the program `program`: per user (hive kUser) with the
// manifests that -install writes, for all users (kMachine) with the
// build's, whose "path" is the program's file name; the browsers' keys and
// the Apps & features entry in `hive`.
void ExpectSetupInstallation(Hive hive, const std::string& dir, const std::string& version,
                             const std::string& program);

// The program's version as its -version line states it.
std::string VersionOf(const std::string& program);

// A browser's host, started from `program`, that has sent READY.
std::unique_ptr<testsupport::Child> StartHost(const std::string& program);
// Starts the host as the browser whose key (in `hive`) is `key` does:
// through the manifest that the key names, the program at the manifest's
// "path" (taken relative to the manifest's folder when it is relative, as
// the browsers do on Windows), with the browser's arguments. Returns it
// once it has sent READY.
std::unique_ptr<testsupport::Child> StartThroughManifest(Hive hive, const std::string& key);
// The host still serves its session, then ends cleanly.
void ExpectServingToTheEnd(testsupport::Child& host);

}  // namespace installertest
