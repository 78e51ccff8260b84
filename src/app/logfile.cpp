#include "app/logfile.h"

#include "install/path.h"

namespace app {

std::string LogPath() {
  std::string base = platform::Getenv("LOCALAPPDATA");
  if (base.empty()) base = platform::TempDir();
  std::string path = install::JoinPath(base, "Sorvani");
  path = install::JoinPath(path, "Veltrane");
  return install::JoinPath(path, "host.log");
}

Log OpenLog(base::Writer& console) {
  Log log;
  std::string path = LogPath();
  if (platform::MakeDirs(install::DirName(path), 0700).ok()) {
    base::Result<int64_t> size = platform::FileSize(path);
    if (size.ok() && *size > kLogRotateBytes) {
      (void)platform::Rename(path, path + ".1");  // on failure the old file keeps growing
    }
    base::Result<std::unique_ptr<platform::File>> file = platform::OpenAppend(path, 0600);
    if (file.ok()) {
      log.file = std::move(*file);
      log.path = std::move(path);
    }
  }
  log.writer = std::make_unique<base::TeeWriter>(console, log.file.get());
  return log;
}

}  // namespace app
