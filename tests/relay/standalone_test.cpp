// The standalone relay mode of the built program: phone and extension both
// over WebSocket.
#include <gtest/gtest.h>

#include <string>

#include "support/wsclient.h"
#include "relay/relay.h"
#include "support/child.h"

namespace {

using testsupport::WsClient;

TEST(StandaloneRelay, ServesPhoneAndExtension) {
  // Port 0 lets the system choose a free port, so the number must be read back from the log before
  // a client can connect.
  testsupport::Child child(testsupport::Binary(), {.args = {"-relay-addr", "127.0.0.1:0"}});
  ASSERT_TRUE(child.WaitForStderr("lanIps="));
  ASSERT_TRUE(child.WaitForStderr("\n"));
  std::string err = child.Stderr();
  const std::string head = " level=INFO msg=\"Veltrane relay listening\" version=1.1.0 addr=ws://127.0.0.1:";
  size_t at = err.find(head);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("time="));
  // `stoi` stops at the first character that isn't a digit, so whatever follows the port on the
  // log line does no harm.
  uint16_t port = static_cast<uint16_t>(std::stoi(err.substr(at + head.size())));

  WsClient ext(port), phone(port);
  ASSERT_TRUE(ext.ok() && phone.ok());
  // Each client takes its greeting first; otherwise the next `Read` would return it in place of
  // the answer to REGISTER.
  ASSERT_TRUE(ext.Read());  // HELLO
  ASSERT_TRUE(phone.Read());
  ext.Send(R"({"type":"REGISTER","sid":"dev-session","role":"extension"})");
  // Only the prefix is compared, because the address list depends on the machine. A missing
  // message becomes "" and fails the check instead of dereferencing an empty optional.
  EXPECT_TRUE(ext.Read().value_or("").starts_with(
      R"({"type":"REGISTERED","role":"extension","lanIps":[)"));
  phone.Send(R"({"type":"REGISTER","sid":"dev-session","role":"android"})");
  EXPECT_TRUE(phone.Read().value_or("").starts_with(
      R"({"type":"REGISTERED","role":"android","lanIps":[)"));
  std::string creds = R"({"type":"CREDENTIALS","sid":"dev-session","ciphertext":"AAEC"})";
  phone.Send(creds);
  // The relayed message has to arrive byte for byte as the phone sent it.
  EXPECT_EQ(ext.Read(), creds);
  ext.Send(R"({"type":"ACK"})");
  EXPECT_EQ(phone.Read(), R"({"type":"ACK"})");
  // The log shows the first eight characters of the session id and an ellipsis: dev-session
  // becomes dev-sess….
  EXPECT_TRUE(child.WaitForStderr("level=INFO msg=\"ACK relayed to android\" session=dev-sess…\n"));
}

TEST(StandaloneRelay, PortInUse) {
  // `taken` holds the port until the test ends, so the child's own bind to it has to fail.
  auto taken = relay::HttpServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  std::string addr = "127.0.0.1:" + std::to_string((*taken)->Port());
  testsupport::Child child(testsupport::Binary(), {.args = {"-relay-addr", addr}});
  EXPECT_EQ(child.Wait(), 1);
  std::string err = child.Stderr();
  EXPECT_NE(err.find(" level=ERROR msg=\"relay failed\" err=\"listen tcp4 " + addr + ": bind: "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Veltrane relay listening"), std::string::npos);
}

}  // namespace
