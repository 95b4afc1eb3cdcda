#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/peer.hpp"

namespace wendlo::platform {

PeerUser loopbackPeerUser(std::string_view client, std::uint16_t serverPort) {
  auto read = [](std::string_view table) {
    std::ifstream in("/proc/net/" + std::string(table));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  return detail::procPeerUser(client, serverPort, read, geteuid());
}

}  // namespace wendlo::platform
