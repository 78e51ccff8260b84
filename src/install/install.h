// Registration with the browsers: the native-messaging host manifests for
// Chrome and Firefox, written beside the program, and the per-user registry
// key of each browser pointing at its manifest.
//
// Manifest and Targets are pure. Register and Unregister write and remove the
// files and change the registry only through the system's `reg` tool, each
// completed step reported as one line on a progress writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "install/path.h"

namespace install {

// One browser's registration.
struct Target {
  std::string browser;   // "chrome" or "firefox"
  std::string path;      // absolute path of the manifest file
  std::string body;      // the manifest file's complete content
  std::string registry;  // key whose default value names `path` ("HKCU\..."); empty: none
};

// The manifest of host "com.sorvani.veltrane" for `browser` ("chrome" or
// "firefox", exactly), naming `program` as the host's path: indented JSON
// with sorted keys, HTML-safe escaping, one LF at the end. Another browser
// name fails with "unknown browser %q".
base::Result<std::string> Manifest(std::string_view browser, std::string_view program);

// The Chrome and Firefox targets, in that order, for the program at the
// absolute path `program`; the manifests lie in its folder. A path that is
// not absolute fails with "binary path must be absolute: <path>".
base::Result<std::vector<Target>> Targets(const std::string& program);
// The same by the path rules of `style`, whatever the build.
base::Result<std::vector<Target>> Targets(const std::string& program, PathStyle style);

// Writes each target's manifest (folder 0755, file 0644, replacing an old one)
// and points its key at it with `reg add`. Progress lines:
//   "wrote    <path> (<browser>)\n"  "registry <key> = <path>\n"
// Stops at the first failure, keeping what was done; a refusal of `reg` reads
// "reg add <key>: exit status N: <its output, trimmed>".
base::Status Register(const std::string& program, base::Writer& progress);

// Removes each target's manifest (a missing one counts as removed) and its key
// with `reg delete`. Progress lines:
//   "removed  <path> (<browser>)\n"  "removed  registry <key>\n"
// A failed key deletion is silent; a manifest that exists and can't be
// removed stops it with the file-system error.
base::Status Unregister(const std::string& program, base::Writer& progress);

}  // namespace install
