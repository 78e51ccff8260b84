// What the load tests do with the program as the browser: its native
// messages and the session's start.
#include <gtest/gtest.h>

#include "load/program.h"
#include "support/child.h"

namespace loadtest {

// The length comes in four bytes with the lowest first, so the loop goes from byte 3 down to byte
// 0: 05 01 00 00 gives 1 << 8 | 5 = 261. The cast to uint8_t keeps a byte of 0x80 or more from
// being sign-extended into n. The timeout applies to header and body separately.
std::optional<std::string> Program::ReadMessage(std::chrono::milliseconds timeout, size_t chunk,
                                                std::chrono::milliseconds pause) {
  std::optional<std::string> header = ReadStdout(4, timeout, chunk, pause);
  if (!header) return std::nullopt;
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>((*header)[i]);
  if (n == 0) return "";
  return ReadStdout(n, timeout, chunk, pause);
}

uint16_t StartSession(Program& browser, const std::vector<std::string>& sids) {
  constexpr std::string_view kReadyHead = R"({"type":"READY","hostVersion":"1.1.0","protocolVersion":1,"port":)";
  std::optional<std::string> ready = browser.ReadMessage(std::chrono::seconds(10));
  if (!ready || !ready->starts_with(kReadyHead)) {
    ADD_FAILURE() << "no READY: " << ready.value_or("(nothing)");
    return 0;
  }
  // Each bind waits for its answer before the next goes out, so the replies must come in the order
  // of sids.
  for (const std::string& sid : sids) {
    EXPECT_TRUE(browser.WriteStdin(testsupport::NativeFrame(R"({"type":"BIND_SESSION","sid":")" + sid + R"("})")));
    EXPECT_EQ(browser.ReadMessage(std::chrono::seconds(10)), R"({"type":"BOUND","sid":")" + sid + R"("})");
  }
  return static_cast<uint16_t>(std::stoi(ready->substr(kReadyHead.size())));
}

}  // namespace loadtest
