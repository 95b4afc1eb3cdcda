#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/peer.hpp"
#include "util/asio.hpp"

namespace wendlo::platform {
namespace {

using Addr = boost::asio::ip::address_v6;

// An address as the kernel lists it in /proc/net/tcp{,6}: 32-bit words in hexadecimal, each
// printed as the host reads the word from memory. Mapped to IPv6 (IPv4 as ::ffff:a.b.c.d).
bool parseProcAddr(std::string_view field, Addr& addr, std::uint16_t& port) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  Addr::bytes_type bytes{};
  std::array<unsigned char, 16> raw{};
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    std::uint32_t v = std::stoul(std::string(hex.substr(w * 8, 8)), nullptr, 16);
    std::memcpy(raw.data() + w * 4, &v, 4);
  }
  if (hex.size() == 8) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, raw.data(), 4);
  } else {
    std::memcpy(bytes.data(), raw.data(), 16);
  }
  addr = Addr(bytes);
  port = static_cast<std::uint16_t>(std::stoul(std::string(field.substr(colon + 1)), nullptr, 16));
  return true;
}

Addr asV6(const boost::asio::ip::address& a) {
  return a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4())
                   : a.to_v6();
}

}  // namespace

PeerUser loopbackPeerUser(std::string_view client, std::uint16_t serverPort) {
  std::string_view hostText;
  std::uint16_t clientPort = 0;
  if (!detail::splitHostPort(client, hostText, clientPort)) return PeerUser::Unknown;
  boost::system::error_code ec;
  auto host = boost::asio::ip::make_address(std::string(hostText), ec);
  const bool loopback =
      !ec && (host.is_loopback() ||
              (host.is_v6() && host.to_v6().is_v4_mapped() && host.to_v6().to_v4().is_loopback()));
  if (!loopback) {
    return PeerUser::Unknown;
  }
  const Addr clientAddr = asV6(host);
  const Addr serverAddr = asV6(boost::asio::ip::make_address("127.0.0.1"));

  // The client's own socket is the row whose local end is the client's address and whose remote
  // end is ours. A row without an inode is a connection its process has already closed.
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(row >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode)) {
        continue;
      }
      Addr la, ra;
      std::uint16_t lp = 0, rp = 0;
      try {
        if (!parseProcAddr(local, la, lp) || !parseProcAddr(remote, ra, rp)) continue;
      } catch (const std::exception&) {
        continue;
      }
      if (lp != clientPort || la != clientAddr || rp != serverPort || ra != serverAddr) continue;
      if (inode == "0") return PeerUser::Unknown;
      try {
        return std::stoul(uid) == geteuid() ? PeerUser::Same : PeerUser::Other;
      } catch (const std::exception&) {
        return PeerUser::Unknown;
      }
    }
  }
  return PeerUser::Unknown;
}

}  // namespace wendlo::platform
