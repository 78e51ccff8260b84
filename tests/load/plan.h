// What the load scenarios share: how long they run, how big they are under
// the sanitizers, and the messages the phones send.
//
// The test command runs a short load (about 10 seconds per scenario, fewer
// connections under AddressSanitizer and ThreadSanitizer). A longer run:
//
//   VELTRANE_LOAD_SECONDS=60 build/release/test_load
//
// runs each scenario's load phase for that many seconds. Every scenario
// prints its figures (connections held, messages delivered and lost, peak
// resident memory of the program, time) on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace loadtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The load phase's length: VELTRANE_LOAD_SECONDS, or `short_run` for the
// test command.
inline std::chrono::seconds LoadSeconds(std::chrono::seconds short_run) {
  const char* v = std::getenv("VELTRANE_LOAD_SECONDS");
  if (v == nullptr || *v == '\0') return short_run;
  long n = std::strtol(v, nullptr, 10);
  return n > 0 ? std::chrono::seconds(n) : short_run;
}

inline constexpr std::string_view kHelloHead = R"({"type":"HELLO","lanIps":)";
inline constexpr std::string_view kRegisteredHead = R"({"type":"REGISTERED","role":"android","lanIps":)";
inline constexpr std::string_view kAck = R"({"type":"ACK"})";
inline constexpr std::string_view kExtensionGone = R"({"type":"ERROR","reason":"extension_not_connected"})";

// The relay's resident memory on a hostile LAN, at most, whatever the LAN's
// hosts hold or send.
inline constexpr uint64_t kHostilePeakKiB = 48 * 1024;

// Relayed messages here stay under this size, which the memory bounds use.
inline constexpr size_t kMaxRelayed = 4400;

// The n-th message of phone `k`: CREDENTIALS, every tenth a KEY_EXCHANGE,
// every third without "sid" (the registered session is meant), 64 to 4,063
// characters of payload with multi-byte UTF-8 in it. The extension compares
// what arrives with this, byte for byte.
inline std::string PhoneMessage(const std::string& sid, uint64_t k, uint64_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string m = n % 10 == 9 ? R"({"type":"KEY_EXCHANGE",)" : R"({"type":"CREDENTIALS",)";
  if (n % 3 != 0) m += R"("sid":")" + sid + R"(",)";
  m += R"("n":)" + std::to_string(n) + R"(,"blob":")";
  size_t len = 64 + (k * 7919 + n * 104729) % 4000;
  m.reserve(m.size() + len + 2 * (len / 100) + 2);
  for (size_t i = 0; i < len; ++i) {
    if ((i + n) % 100 == 0) {
      m += "\xE2\x82\xAC";  // €
    } else {
      m += kAlphabet[(i + n + k) % 64];
    }
  }
  m += "\"}";
  return m;
}

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace loadtest
