// Temporary folders and the files in them, for tests that use real files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// A new empty folder under the system's temporary folder, removed with
// everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` joined with the relative path `name`, whose slashes become this
  // platform's separator.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of a file; nullopt when it can't be read.
std::optional<std::string> ReadFile(const std::string& path);

// Creates or replaces a file, with its missing parent folders; fails the test
// when it can't.
void WriteFile(const std::string& path, std::string_view data);

}  // namespace testsupport
