/*
 * Sets TCP_MAXSEG through Asio's integer option wrapper and reports a failure in ec.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "load/client.h"

namespace loadtest {

void SetSegmentSize(tcp::socket& s, int bytes, error_code& ec) {
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>(bytes), ec);
}

}  // namespace loadtest
