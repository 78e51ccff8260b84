// A minimal zip writer, enough to pack an unsigned Firefox extension (.xpi).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace browsertest {

// The bytes of a zip archive that holds `files` (name, content) in this
// order, stored without compression.
std::string ZipStored(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace browsertest
