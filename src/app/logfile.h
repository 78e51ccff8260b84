// The diagnostic log of the native mode: the file <base>/Sorvani/Veltrane/
// host.log. <base> is LOCALAPPDATA; when that is unset, on Linux the user's
// state folder (XDG_STATE_HOME, else ~/.local/state), and else the system's
// temporary folder. Records go to standard error and are appended to the
// file.
//
// The file is bounded: a file above 1 MiB moves to host.log.1 at start
// (replacing the one there), and during the session a record that would take
// it past 1 MiB first moves it there and starts a new host.log. The two
// files together never hold more than 2 MiB and one record, however long the
// session and whatever peers make it log.
//
// The folder and the file are taken only when no one else can have put
// them there: on POSIX the folder must belong to the user and be writable by
// no one else, and a symbolic link at host.log or host.log.1 is never
// followed (platform::OpenPrivateFolder), at start or at a later rotation.
// A log that another user could redirect, in a shared temporary folder say,
// is not written at all.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/io.h"
#include "platform/platform.h"

namespace app {

// A file larger than this is rotated.
inline constexpr int64_t kLogRotateBytes = 1 << 20;

// The log file's path, cleaned, with the platform's separator.
std::string LogPath();

// Passes each write, whole records, to the console and then to the log
// file, rotating the file first when a record would take it past its bound
// (of several records, those that still fit end the old file). After a write to the file that failed, perhaps part-way (a full
// disk), the next record there starts on a line of its own. When a rotation
// fails the file is given up: records go on to the console alone, after one
// record there that says why. Write always succeeds. One caller at a time
// (the logger's lock).
class LogWriter : public base::Writer {
 public:
  // The line of the record that reports a failed rotation; the writer has
  // no logger of its own.
  using Warning = std::function<std::string(const base::Error& err)>;

  LogWriter(base::Writer& console, std::unique_ptr<platform::PrivateFolder> folder,
            std::unique_ptr<platform::File> file, int64_t size, int64_t rotate_bytes);

  base::Status Write(std::string_view bytes) override;

  // Whether records still reach the file.
  bool HasFile() const { return file_ != nullptr; }

  // Until this is called a failed rotation is reported by a bare line.
  void SetWarning(Warning warning) { warning_ = std::move(warning); }

 private:
  base::Status Rotate();
  void Append(std::string_view bytes);

  base::Writer& console_;
  std::unique_ptr<platform::PrivateFolder> folder_;
  std::unique_ptr<platform::File> file_;
  int64_t size_;  // of the file, counting every byte of a failed write
  const int64_t rotate_bytes_;
  bool cut_ = false;  // the last write to the file failed
  Warning warning_;
};

// The open log: the writer, and the file's path (empty when there is no
// file and records go to the console alone).
struct Log {
  std::unique_ptr<LogWriter> writer;
  std::string path;
};

// Makes the folder (0700), rotates, and opens the file for appending (0600).
// Never fails: a folder or file that can't be had, or that is not the
// user's own, leaves the console alone.
Log OpenLog(base::Writer& console, int64_t rotate_bytes = kLogRotateBytes);

}  // namespace app
