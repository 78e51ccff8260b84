#include "app/relay_mode.h"

#include <memory>
#include <string>
#include <vector>

#include "app/entry.h"
#include "lanip/lanip.h"
#include "relay/relay.h"

namespace app {

base::Status RunRelay(const base::Logger& log, const std::string& addr) {
  auto http = relay::HttpServer::Listen(addr, relay::ProcessLimits());
  if (!http.ok()) return http.error();
  std::vector<std::string> lan_ips = lanip::IPv4s();
  log.Info("Veltrane relay listening", {{"version", kVersion},
                                        {"addr", "ws://" + (*http)->Address()},
                                        {"lanIps", lan_ips}});
  // A tool for development: every record, on standard error alone, where
  // its users read them connection by connection.
  std::unique_ptr<relay::Server> server = relay::Server::New(
      log, lanip::IPv4s, relay::Config{.lan_extension = true, .limit_peer_records = false});
  return (*http)->Serve(*server, log);
}

}  // namespace app
