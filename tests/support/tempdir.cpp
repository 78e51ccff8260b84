/*
 * Makes a randomly named folder for a test and deletes it with its contents on destruction; also
 * reads and writes whole files in binary mode. Failing to make the folder or write a file fails
 * the test, while ReadFile answers nullopt for a file it cannot open.
 */
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device random;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "veltrane-test-" << std::hex << random() << random();
    fs::path dir = base / name.str();
    // False without an error means the name already exists, so another is tried. If all 100
    // attempts fail, path_ stays empty and the destructor does nothing.
    if (fs::create_directory(dir, ec)) {
      path_ = dir.string();
      return;
    }
  }
  ADD_FAILURE() << "no temporary folder could be made under " << base << ": " << ec.message();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Folders a test made unwritable must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Runs before increment, which is what opens the folder to descend into it.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const {
  // With this platform's separators, as the program writes its own paths.
  return (fs::path(path_) / fs::path(name).make_preferred()).string();
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  if (!out) ADD_FAILURE() << "writing " << path << " failed";
}

}  // namespace testsupport
