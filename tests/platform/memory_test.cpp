// Freed heap memory handed back to the system. Checked on Linux, where the
// process's resident size can be read from /proc; the sanitizers bring
// allocators of their own, which this does not concern. (Under Wine the
// Windows build reads the file too, but not what its own heap holds.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// VmRSS in KiB; 0 when it cannot be read.
uint64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

TEST(ReleaseFreeMemory, GivesBackBlocksFreedAmongLiveOnes) {
#ifdef _WIN32
  GTEST_SKIP() << "no resident size to read";
#endif
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator";
  if (ResidentKiB() == 0) GTEST_SKIP() << "no /proc/self/status here";
  // 32 MiB in blocks of 64 KiB, the size of a message being joined, each
  // followed by a small block that stays, as a connection's records stay
  // while others come and go: the allocator cannot simply shrink its heap.
  constexpr size_t kBlocks = 512;
  std::vector<std::unique_ptr<char[]>> large, small;
  for (size_t i = 0; i < kBlocks; ++i) {
    large.emplace_back(new char[65000]);
    std::memset(large.back().get(), 'x', 65000);
    small.emplace_back(new char[200]);
    std::memset(small.back().get(), 'y', 200);
  }
  uint64_t full = ResidentKiB();
  large.clear();
  ReleaseFreeMemory();
  uint64_t after = ResidentKiB();
  EXPECT_LE(after + 24 * 1024, full) << "resident " << full << " KiB with the blocks, " << after
                                     << " KiB after freeing them and releasing";
  EXPECT_EQ(small[kBlocks - 1][199], 'y');
}

}  // namespace
}  // namespace platform
