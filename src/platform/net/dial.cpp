#include "platform/net/dial.hpp"

#include "util/asio.hpp"

namespace wendlo::platform {

bool tcpConnects(const std::string& host, std::int64_t port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code addrErr;
  auto addr = asio::ip::make_address(host, addrErr);
  if (addrErr) return false;
  bool connected = false;
  sock.async_connect({addr, static_cast<unsigned short>(port)},
                     [&](const boost::system::error_code& ec) { connected = !ec; });
  io.run_for(timeout);
  boost::system::error_code ignore;
  sock.close(ignore);
  return connected;
}

}  // namespace wendlo::platform
