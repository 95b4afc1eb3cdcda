#include "platform/net/net.hpp"

namespace wendlo::platform {

void prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  // On POSIX systems SO_REUSEADDR only permits binding over connections in TIME_WAIT; a live
  // listener still makes bind fail.
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace wendlo::platform
