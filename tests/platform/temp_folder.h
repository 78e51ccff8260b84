// A fresh folder under the system's temporary folder, removed with its
// content at the end of the test. Made with the platform layer itself and
// read with UTF-8 paths, so that names with non-ASCII letters mean the same
// file on Windows as in the platform layer (testsupport's narrow paths take
// the ANSI code page there).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace platform {

inline std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = TempDir() + PathSeparator() + "veltrane-platform-" + std::to_string(ProcessId()) +
            "-" + std::to_string(counter++);
    base::Status made = MakeDirs(path_, 0700);
    EXPECT_TRUE(made.ok()) << made.error().text();
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(FsPath(path_), ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const {
    return path_ + PathSeparator() + std::string(name);
  }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace platform
