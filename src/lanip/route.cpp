// The default-route probe, the only use of sockets in this module.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "lanip/rank.h"

namespace lanip {

// Connecting a UDP socket sends nothing: the system only picks, by its
// routing table, the local address it would send from. 192.0.2.1 is a
// documentation address and 9 the discard port. The probe is called for
// every message that lists the addresses: its sockets share one I/O context,
// made once, rather than each making its own (descriptors and all).
std::string DefaultRouteIP() {
  namespace ip = boost::asio::ip;
  try {
    static boost::asio::io_context io;
    ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(ip::udp::v4(), ec);
    if (ec) return {};
    socket.connect(ip::udp::endpoint(ip::address_v4({192, 0, 2, 1}), 9), ec);
    if (ec) return {};
    ip::udp::endpoint local = socket.local_endpoint(ec);
    if (ec || !local.address().is_v4()) return {};
    return local.address().to_v4().to_string();  // the socket closes on its way out
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace lanip
