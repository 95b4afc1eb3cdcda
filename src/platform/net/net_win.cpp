#include "platform/net/net.hpp"

#include <winsock2.h>

namespace wendlo::platform {

void prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  // Windows lets lingering connections be rebound without any option, and SO_REUSEADDR there would
  // allow stealing a port in use; ask for exclusive use instead.
  BOOL on = TRUE;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace wendlo::platform
