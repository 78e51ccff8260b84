/*
 * Finds, opens and bounds the diagnostic log. OpenLog prepares the folder and file and hands both
 * to a LogWriter, whose Write copies records to the console and then to the file through Append,
 * calling Rotate when the bound would be passed. A null file_ is the shared sign that only the
 * console is left. The folder handle is kept alongside the file because a later rotation renames
 * and reopens through it.
 */
#include "app/logfile.h"

#include <algorithm>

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

LogWriter::LogWriter(base::Writer& console, std::unique_ptr<platform::PrivateFolder> folder,
                     std::unique_ptr<platform::File> file, int64_t size, int64_t rotate_bytes)
    : console_(console),
      folder_(std::move(folder)),
      file_(std::move(file)),
      size_(size),
      rotate_bytes_(rotate_bytes) {}

base::Status LogWriter::Write(std::string_view bytes) {
  (void)console_.Write(bytes);
  while (file_ != nullptr && !bytes.empty()) {
    std::string_view part = bytes;
    // An empty file takes a record of any size. Without the size_ > 0 test, a record larger than
    // the bound would rotate again and again and never be written.
    if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > rotate_bytes_) {
      // Of several records, those that still fit end this file.
      size_t room = static_cast<size_t>(std::max<int64_t>(0, rotate_bytes_ - size_));
      // With a bound of 100, size_ 70 and three 20-byte records, room is 30 and the last newline
      // within it is at index 19, so one record is appended. On the next pass room is 10, no
      // newline fits, and the file rotates; the other 40 bytes then go to the new file together.
      size_t end = room == 0 ? std::string_view::npos : bytes.rfind('\n', room - 1);
      if (end == std::string_view::npos) {
        if (base::Status rotated = Rotate(); !rotated.ok()) {
          file_.reset();
          base::Error err = rotated.error().Context("rotating the log");
          (void)console_.Write(warning_ ? warning_(err) : err.text() + "\n");
        }
        // Nothing has been taken from `bytes` yet: after a rotation the same bytes are tried
        // against the empty file, and after a failed one the null file_ ends the loop.
        continue;
      }
      part = bytes.substr(0, end + 1);
    }
    Append(part);
    bytes.remove_prefix(part.size());
  }
  return base::Ok();
}

void LogWriter::Append(std::string_view bytes) {
  base::Status st = base::Ok();
  // The last write may have stopped in the middle of a line, so a newline goes first, in the same
  // write as the record, and is counted in size_.
  if (cut_) {
    std::string line;
    line.reserve(1 + bytes.size());
    line.push_back('\n');
    line.append(bytes);
    st = file_->Write(line);
    size_ += 1;
  } else {
    st = file_->Write(bytes);
  }
  // Counted even when the write failed: an estimate that is too high only brings the next rotation
  // forward.
  size_ += static_cast<int64_t>(bytes.size());
  cut_ = !st.ok();
}

base::Status LogWriter::Rotate() {
  // Closed before the rename because Windows can refuse to move an open file. From here until the
  // new file is open, an error return leaves file_ null.
  file_->Close();
  file_.reset();
  if (base::Status moved = folder_->Rename(kLogName, kPreviousLogName); !moved.ok()) return moved;
  base::Result<std::unique_ptr<platform::File>> file = folder_->OpenAppend(kLogName, 0600);
  if (!file.ok()) return file.error();
  file_ = std::move(*file);
  size_ = 0;
  cut_ = false;
  return base::Ok();
}

Log OpenLog(base::Writer& console, int64_t rotate_bytes) {
  Log log;
  std::unique_ptr<platform::PrivateFolder> folder;
  std::unique_ptr<platform::File> file;
  int64_t size = 0;
  std::string path = LogPath();
  std::string dir = base::DirName(path, platform::PathRules());
  if (platform::MakeDirs(dir, 0700).ok()) {
    base::Result<std::unique_ptr<platform::PrivateFolder>> opened = platform::OpenPrivateFolder(dir);
    if (opened.ok()) {
      folder = std::move(*opened);
      base::Result<int64_t> old = folder->FileSize(kLogName);
      if (old.ok() && *old > rotate_bytes) {
        // On failure the old file keeps growing until the next rotation.
        (void)folder->Rename(kLogName, kPreviousLogName);
      }
      base::Result<std::unique_ptr<platform::File>> appended = folder->OpenAppend(kLogName, 0600);
      if (appended.ok()) {
        file = std::move(*appended);
        // Measured after opening, since the rename above may have happened, failed or not been
        // needed. An unknown size counts as 0.
        base::Result<int64_t> now = folder->FileSize(kLogName);
        size = now.ok() ? *now : 0;
        log.path = std::move(path);
      }
    }
  }
  // The folder serves only rotation, so it is not kept without a file.
  if (file == nullptr) folder.reset();
  log.writer = std::make_unique<LogWriter>(console, std::move(folder), std::move(file), size, rotate_bytes);
  return log;
}

}  // namespace app
