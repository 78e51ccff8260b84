#include "app/logfile.h"

#include "base/path.h"

namespace app {
namespace {

const char kLogName[] = "host.log";
const char kPreviousLogName[] = "host.log.1";

}  // namespace

std::string LogPath() {
  const base::PathStyle style = platform::PathRules();
  std::string base = platform::Getenv("LOCALAPPDATA");
  if (base.empty()) base = platform::UserStateDir();
  if (base.empty()) base = platform::TempDir();
  return base::JoinPath(base::JoinPath(base, "Sorvani/Veltrane", style), kLogName, style);
}

Log OpenLog(base::Writer& console) {
  Log log;
  std::string path = LogPath();
  std::string dir = base::DirName(path, platform::PathRules());
  if (platform::MakeDirs(dir, 0700).ok()) {
    base::Result<std::unique_ptr<platform::PrivateFolder>> folder = platform::OpenPrivateFolder(dir);
    if (folder.ok()) {
      base::Result<int64_t> size = (*folder)->FileSize(kLogName);
      if (size.ok() && *size > kLogRotateBytes) {
        // On failure the old file keeps growing.
        (void)(*folder)->Rename(kLogName, kPreviousLogName);
      }
      base::Result<std::unique_ptr<platform::File>> file = (*folder)->OpenAppend(kLogName, 0600);
      if (file.ok()) {
        log.file = std::move(*file);
        log.lines = std::make_unique<base::LineWriter>(*log.file);
        log.path = std::move(path);
      }
    }
  }
  log.writer = std::make_unique<base::TeeWriter>(console, log.lines.get());
  return log;
}

}  // namespace app
