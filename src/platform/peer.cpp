#include "platform/peer.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string>

#include "util/asio.hpp"

namespace wendlo::platform::detail {

bool splitHostPort(std::string_view s, std::string_view& host, std::uint16_t& port) {
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:8080" gives
  // "::1" and 8080.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  host = s.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  std::string_view digits = s.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Parsing into 16 bits rejects 65536 and above, and the end check rejects trailing text such as
  // "80x". By now `host` has been written, so callers must not use the outputs after false.
  return ec == std::errc() && end == digits.data() + digits.size() && port != 0;
}

namespace {

using Addr = boost::asio::ip::address_v6;

bool parseHex(std::string_view s, std::uint32_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// An address as the kernel lists it: 32-bit words in hexadecimal, each printed as the host reads
// the word from memory. IPv4 comes back mapped (::ffff:a.b.c.d).
bool parseProcAddr(std::string_view field, Addr& addr, std::uint16_t& port) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<unsigned char, 16> raw{};
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    std::uint32_t v = 0;
    if (!parseHex(hex.substr(w * 8, 8), v)) return false;
    // Copying the word's memory back undoes the way it was printed. On a little-endian host
    // "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(raw.data() + w * 4, &v, 4);
  }
  Addr::bytes_type bytes{};
  if (hex.size() == 8) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, raw.data(), 4);
  } else {
    std::memcpy(bytes.data(), raw.data(), 16);
  }
  addr = Addr(bytes);
  std::uint32_t p = 0;
  // Unlike the address, the port is printed as a plain number and needs no byte swap: "1F90" is
  // 8080.
  if (!parseHex(field.substr(colon + 1), p) || p > 0xffff) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

Addr asV6(const boost::asio::ip::address& a) {
  return a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4())
                   : a.to_v6();
}

}  // namespace

PeerUser procPeerUser(std::string_view client, std::uint16_t serverPort,
                      const std::function<std::string(std::string_view)>& readTable,
                      unsigned long ownUid) {
  std::string_view hostText;
  std::uint16_t clientPort = 0;
  if (!splitHostPort(client, hostText, clientPort)) return PeerUser::Unknown;
  boost::system::error_code ec;
  auto host = boost::asio::ip::make_address(std::string(hostText), ec);
  if (ec) return PeerUser::Unknown;
  const Addr clientAddr = asV6(host);
  if (!clientAddr.is_v4_mapped() || !clientAddr.to_v4().is_loopback()) return PeerUser::Unknown;
  const Addr serverAddr = asV6(boost::asio::ip::make_address("127.0.0.1"));

  // The client's own socket is the row whose local end is the client's address and whose remote
  // end is ours. A row without an inode is a connection its process has already closed.
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream in(readTable(table));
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
      if (!parseProcAddr(local, la, lp) || !parseProcAddr(remote, ra, rp)) continue;
      if (lp != clientPort || la != clientAddr || rp != serverPort || ra != serverAddr) continue;
      unsigned long owner = 0;
      auto [end, err] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
      if (inode == "0" || err != std::errc() || end != uid.data() + uid.size()) {
        return PeerUser::Unknown;
      }
      return owner == ownUid ? PeerUser::Same : PeerUser::Other;
    }
  }
  return PeerUser::Unknown;
}

}  // namespace wendlo::platform::detail
