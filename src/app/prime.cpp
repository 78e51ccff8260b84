#include "app/prime.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

namespace app {

base::Status PrimeFirewall(int64_t seconds) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor listener(io);
  const ip::tcp::endpoint any(ip::address_v4::any(), 0);
  boost::system::error_code ec;
  listener.open(any.protocol(), ec);
  if (!ec) listener.bind(any, ec);
  if (!ec) listener.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error("listen tcp 0.0.0.0:0: " + ec.message());

  // In steps of at most a day, so that no duration overflows.
  for (int64_t left = seconds; left > 0;) {
    int64_t step = std::min<int64_t>(left, 24 * 60 * 60);
    std::this_thread::sleep_for(std::chrono::seconds(step));
    left -= step;
  }
  listener.close(ec);  // a close error changes nothing
  return base::Ok();
}

}  // namespace app
