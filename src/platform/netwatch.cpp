#include <algorithm>

#include "platform/netwatch.hpp"
#include "util/asio.hpp"

namespace wendlo::platform {

bool tcpReachable(const Context& ctx, const std::string& host, std::uint16_t port,
                  std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  if (ctx.done() || port == 0) return false;
  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket sock(io);
  bool finished = false, connected = false;
  resolver.async_resolve(
      host, std::to_string(port),
      [&](const boost::system::error_code& ec, const tcp::resolver::results_type& eps) {
        if (ec) {
          finished = true;
          return;
        }
        asio::async_connect(sock, eps,
                            [&](const boost::system::error_code& cec, const tcp::endpoint&) {
                              connected = !cec;
                              finished = true;
                            });
      });
  auto stop = ctx.onCancel([&io] { io.stop(); });
  auto until = Clock::now() + timeout;
  if (auto left = ctx.remaining()) until = std::min(until, Clock::now() + *left);
  while (!finished && !io.stopped() && Clock::now() < until) io.run_one_until(until);
  boost::system::error_code ignore;
  resolver.cancel();
  sock.close(ignore);
  // Let the cancelled steps finish while what they point to is alive.
  io.restart();
  io.poll();
  return connected;
}

}  // namespace wendlo::platform
