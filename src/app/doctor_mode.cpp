/*
 * Reports on the machine for the current user: doctor::Gather collects facts for a context
 * describing this program, GatherLog adds those about the log, and doctor::Judge turns them into
 * findings. The same findings feed both the printed report and the exit code. GatherLog takes its
 * path from LogPath, as OpenLog does, so it examines the file the native mode would write.
 */
#include "app/doctor_mode.h"

#include "app/entry.h"
#include "app/logfile.h"
#include "doctor/doctor.h"
#include "platform/platform.h"

namespace app {
namespace {

// Where the native mode would log, whether it could, and the log's end.
doctor::LogFacts GatherLog() {
  doctor::LogFacts log;
  log.path = LogPath();
  const std::string dir = base::DirName(log.path, platform::PathRules());
  if (platform::IsDirectory(dir)) {
    base::Result<std::unique_ptr<platform::PrivateFolder>> folder =
        platform::OpenPrivateFolder(dir);
    if (!folder.ok()) log.unusable = folder.error().text();
  }
  base::Result<platform::FileFacts> file = platform::InspectFile(log.path, false);
  if (!file.ok()) {
    // A log that does not exist yet is no error, so the function returns without setting
    // read_error.
    if (!file.error().Is(platform::NotExist())) log.read_error = file.error().text();
    return log;
  }
  // Returning here keeps a link or a device from being read. An error from opening the folder
  // stays in `unusable`, since it is the earlier obstacle.
  if (file->link || !file->regular) {
    if (log.unusable.empty()) log.unusable = log.path + " is not a regular file of its own";
    return log;
  }
  base::Result<std::string> text = platform::ReadFileLimited(log.path, kLogRotateBytes, true);
  if (text.ok()) {
    log.text = std::move(*text);
  } else {
    log.read_error = text.error().text();
  }
  return log;
}

}  // namespace

int RunDoctor(bool json) {
  const bool windows = platform::PathRules() == base::PathStyle::kWindows;
  base::Result<std::string> self = platform::SelfPath();
  doctor::Context context{.version = kVersion,
                          .platform = platform::BuildPlatform(),
                          .self = self.ok() ? *self : "",
                          .home = platform::Getenv(windows ? "USERPROFILE" : "HOME"),
                          .style = platform::PathRules()};
  doctor::Facts facts = doctor::Gather(context);
  facts.log = GatherLog();
  const std::vector<doctor::Finding> findings = doctor::Judge(facts, context);
  (void)platform::Stdout().Write(json ? doctor::Json(findings, context)
                                      : doctor::Text(findings, context));
  return doctor::ExitCode(findings);
}

}  // namespace app
