#include "browser/zip.h"

#include <array>
#include <cstdint>

namespace browsertest {
namespace {

uint32_t Crc32(const std::string& data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The fields that a local header and its central directory entry share,
// from "version needed" to "extra field length".
void PutEntryFields(std::string& out, const std::string& name, const std::string& content) {
  Put16(out, 20);    // version needed: 2.0
  Put16(out, 0);     // flags
  Put16(out, 0);     // method: stored
  Put16(out, 0);     // time 00:00:00
  Put16(out, 0x21);  // date 1980-01-01
  Put32(out, Crc32(content));
  Put32(out, static_cast<uint32_t>(content.size()));  // compressed size
  Put32(out, static_cast<uint32_t>(content.size()));  // size
  Put16(out, static_cast<uint32_t>(name.size()));
  Put16(out, 0);  // extra field length
}

}  // namespace

std::string ZipStored(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string archive, directory;
  for (const auto& [name, content] : files) {
    uint32_t offset = static_cast<uint32_t>(archive.size());
    Put32(archive, 0x04034b50);  // local file header
    PutEntryFields(archive, name, content);
    archive += name;
    archive += content;

    Put32(directory, 0x02014b50);  // central directory entry
    Put16(directory, 20);          // made by: 2.0
    PutEntryFields(directory, name, content);
    Put16(directory, 0);  // comment length
    Put16(directory, 0);  // disk number
    Put16(directory, 0);  // internal attributes
    Put32(directory, 0);  // external attributes
    Put32(directory, offset);
    directory += name;
  }
  uint32_t directory_offset = static_cast<uint32_t>(archive.size());
  archive += directory;
  Put32(archive, 0x06054b50);  // end of central directory
  Put16(archive, 0);           // this disk
  Put16(archive, 0);           // disk of the directory
  Put16(archive, static_cast<uint32_t>(files.size()));
  Put16(archive, static_cast<uint32_t>(files.size()));
  Put32(archive, static_cast<uint32_t>(directory.size()));
  Put32(archive, directory_offset);
  Put16(archive, 0);  // comment length
  return archive;
}

}  // namespace browsertest
