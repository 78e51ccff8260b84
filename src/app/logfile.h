// The diagnostic log of the native mode: the file <base>/Sorvani/Veltrane/
// host.log. <base> is LOCALAPPDATA; when that is unset, on Linux the user's
// state folder (XDG_STATE_HOME, else ~/.local/state), and else the system's
// temporary folder. At start a file above 1 MiB moves to host.log.1
// (replacing the one there); records then go to standard error and are
// appended to the file.
//
// The folder and the file are taken only when no one else can have put
// them there: on POSIX the folder must belong to the user and be writable by
// no one else, and a symbolic link at host.log or host.log.1 is never
// followed (platform::OpenPrivateFolder). A log that another user could
// redirect, in a shared temporary folder say, is not written at all.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"
#include "platform/platform.h"

namespace app {

// A file larger than this is rotated at start.
inline constexpr int64_t kLogRotateBytes = 1 << 20;

// The log file's path, cleaned, with the platform's separator.
std::string LogPath();

// The open log. `writer` passes each write to the console and then to the
// file; when the file could not be made or opened, to the console alone, and
// `path` is empty. After a write to the file that failed, the next record
// there starts on a line of its own.
struct Log {
  std::unique_ptr<platform::File> file;
  std::unique_ptr<base::LineWriter> lines;  // over file
  std::unique_ptr<base::Writer> writer;
  std::string path;
};

// Makes the folder (0700), rotates, and opens the file for appending (0600).
// Never fails: a folder or file that can't be had, or that is not the
// user's own, leaves the console alone.
Log OpenLog(base::Writer& console);

}  // namespace app
