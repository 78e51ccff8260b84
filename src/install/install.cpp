// Registration and removal: the files, and on Windows the registry through
// `reg`.
#include "install/install.h"

#include "base/ascii.h"
#include "base/path.h"
#include "platform/platform.h"

namespace install {
namespace {

// The labels of the progress lines, here and below, are padded to nine characters so that what
// follows them lines up.
std::string Wrote(const Target& t) { return "wrote    " + t.path + " (" + t.browser + ")\n"; }
std::string Removed(const Target& t) { return "removed  " + t.path + " (" + t.browser + ")\n"; }

// A manifest beside the program, written in place, and its registry key.
base::Status RegisterBeside(const Target& t, base::Writer& progress) {
  const base::PathStyle style = platform::PathRules();
  if (base::Status s = platform::MakeDirs(base::DirName(t.path, style), 0755); !s.ok()) return s;
  // The manifest is written before the key that names it, so a failed write returns without adding
  // a key that points to nothing.
  if (base::Status s = platform::WriteFile(t.path, t.body, 0644); !s.ok()) return s;
  (void)progress.Write(Wrote(t));
  if (t.registry.empty()) return base::Ok();

  // /ve sets the key's default value, where the browser looks for the manifest's path, and /f
  // overwrites an existing value without asking, so registering again does not stop at a prompt.
  base::Result<platform::ChildResult> reg = platform::RunChild(
      "reg", {"add", t.registry, "/ve", "/t", "REG_SZ", "/d", t.path, "/f"},
      platform::ChildOutput::kCollect);
  std::string context = "reg add " + t.registry;
  if (!reg.ok()) {
    // Deliberately "<why>: " with nothing after the colon: a tool that never
    // ran has no output, and the line keeps the three parts of a refusal.
    return base::Error::Wrap(context + ": " + reg.error().text() + ": ", reg.error());
  }
  // The tool ran but refused: its own output, trimmed of the line end, becomes the last part of
  // the message.
  if (reg->exit_code != 0) {
    return base::Error(context + ": exit status " + std::to_string(reg->exit_code) + ": " +
                       std::string(base::TrimAsciiSpace(reg->output)));
  }
  (void)progress.Write("registry " + t.registry + " = " + t.path + "\n");
  return base::Ok();
}

// A manifest in a browser's per-user folder, replaced whole.
base::Status RegisterInUserFolder(const Target& t, base::Writer& progress) {
  // Success with nothing written and no progress line: the browser does not seem to be installed,
  // and its folder is not created for it.
  if (t.optional && !platform::IsDirectory(t.config)) return base::Ok();
  const base::PathStyle style = platform::PathRules();
  // The browser's own folder is made first, with 0700, so that it is not created with the wider
  // 0755 on the way to the hosts folder.
  if (base::Status s = platform::MakeDirs(t.config, 0700); !s.ok()) return s;
  if (base::Status s = platform::MakeDirs(base::DirName(t.path, style), 0755); !s.ok()) return s;
  if (base::Status s = platform::WriteFileWhole(t.path, t.body, 0644); !s.ok()) return s;
  (void)progress.Write(Wrote(t));
  return base::Ok();
}

}  // namespace

// The Snap text names Chromium outright, which fits the single Snap row in kSandboxes; another
// Snap app would need its own text.
std::string SandboxReason(const Sandboxed& s) {
  return s.sandbox == "Snap" ? "Snap Chromium cannot start native-messaging hosts"
                             : "its sandbox cannot see or start this host";
}

base::Result<std::vector<Target>> Targets(const std::string& program) {
  if (platform::PathRules() == base::PathStyle::kWindows) return WindowsTargets(program);
  return LinuxTargets(program, [](const char* name) { return platform::Getenv(name); });
}

// Stops at the first target that fails and leaves the earlier ones registered; nothing is rolled
// back. Sandboxed browsers come last and are just reported, since no manifest is written for them.
base::Status Register(const std::string& program, base::Writer& progress) {
  base::Result<std::vector<Target>> targets = Targets(program);
  if (!targets.ok()) return targets.error();
  for (const Target& t : *targets) {
    base::Status done =
        t.config.empty() ? RegisterBeside(t, progress) : RegisterInUserFolder(t, progress);
    if (!done.ok()) return done;
  }
  if (platform::PathRules() == base::PathStyle::kWindows) return base::Ok();
  base::Result<std::vector<Sandboxed>> sandboxes = LinuxSandboxes(platform::Getenv);
  if (!sandboxes.ok()) return sandboxes.error();
  for (const Sandboxed& s : *sandboxes) {
    if (platform::IsDirectory(s.folder)) {
      (void)progress.Write("sandbox  " + s.sandbox + " " + s.app + ": not registered, " +
                           SandboxReason(s) + " (README: \"" + kSandboxSection + "\")\n");
    }
  }
  return base::Ok();
}

// The paths are worked out anew from `program` and the environment, so both must be as they were
// at registration for the same files to be found.
base::Status Unregister(const std::string& program, base::Writer& progress) {
  base::Result<std::vector<Target>> targets = Targets(program);
  if (!targets.ok()) return targets.error();
  for (const Target& t : *targets) {
    base::Status removed = platform::RemoveFile(t.path);
    if (removed.ok()) {
      (void)progress.Write(Removed(t));
    } else if (!removed.error().Is(platform::NotExist())) {
      // An error other than a file that is not there ends the run before this target's registry
      // key and the remaining targets are touched.
      return removed;
    } else if (t.config.empty()) {
      // Beside the program a missing manifest is reported as removed.
      (void)progress.Write(Removed(t));
    }
    // Targets from LinuxTargets have no key and end here.
    if (t.registry.empty()) continue;

    // Best effort: a failed start or a nonzero exit, such as for a key that does not exist, just
    // leaves out the progress line, and the loop goes on.
    base::Result<platform::ChildResult> reg = platform::RunChild(
        "reg", {"delete", t.registry, "/f"}, platform::ChildOutput::kDiscard);
    if (reg.ok() && reg->exit_code == 0) {
      (void)progress.Write("removed  registry " + t.registry + "\n");
    }
  }
  return base::Ok();
}

}  // namespace install
