#include "base/log.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The line without its time stamp: from " level=" on.
std::string Body(const std::string& line) { return line.substr(line.find(" level=")); }

TEST(Logger, LineLayout) {
  StringWriter w;
  Logger log = Logger(w).With({{"pid", 4242}});
  std::vector<std::string> ips = {"192.168.1.20", "10.0.0.5"};
  log.Info("start", {{"version", "1.1.0"}, {"log", "D:\\Profiles\\Local\\host.log"}, {"lanIps", ips}});
  EXPECT_EQ(Body(w.data()),
            " level=INFO msg=start pid=4242 version=1.1.0 log=D:\\Profiles\\Local\\host.log "
            "lanIps=\"[192.168.1.20 10.0.0.5]\"\n");
}

}  // namespace
}  // namespace base
