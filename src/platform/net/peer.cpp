/*
 * Tells which user account owns the client end of a loopback TCP connection, or a listening port,
 * from text tables in the /proc/net/tcp format. The caller supplies the table reader and the user
 * id to compare with. Rows are parsed into a ProcRow and passed to a matcher that decides whether
 * to go on. Addresses are held in IPv6 form, IPv4 ones mapped, so one comparison serves both
 * tables. A malformed client address, or no matching row, gives Unknown.
 */
#include "platform/net/peer.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string>

#include "util/asio.hpp"

namespace wendlo::platform::detail {

// host is a view into s, so s must outlive it. The last colon separates the port: "[::1]:8080"
// gives "::1" and 8080. Missing digits, trailing characters, port 0 and values past 65535 are
// refused; host may already have been written by then.
bool splitHostPort(std::string_view s, std::string_view& host, std::uint16_t& port) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  host = s.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  std::string_view digits = s.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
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
    // Copying the value back into memory undoes the kernel's reading on either byte order. On a
    // little-endian host "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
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
  // The port is printed as a plain number and needs no byte swap: "1F90" is 8080.
  std::uint32_t p = 0;
  if (!parseHex(field.substr(colon + 1), p) || p > 0xffff) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

Addr asV6(const boost::asio::ip::address& a) {
  return a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4())
                   : a.to_v6();
}

}  // namespace

namespace {

struct ProcRow {
  Addr local, remote;
  std::uint16_t localPort = 0, remotePort = 0;
  std::string state;  // hexadecimal TCP state; "0A" is listening
  std::string uid, inode;
};

// Calls `visit` with each row of the "tcp" and "tcp6" tables until it returns true.
template <class Visit>
void forEachRow(const std::function<std::string(std::string_view)>& readTable, Visit visit) {
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream in(readTable(table));
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream row(line);
      // Columns that only need stepping over. The queue and timer pairs are each one word, joined
      // by a colon, so uid is the eighth word and inode the tenth.
      std::string sl, local, remote, queues, timer, retr, timeout;
      ProcRow r;
      if (!(row >> sl >> local >> remote >> r.state >> queues >> timer >> retr >> r.uid >>
            timeout >> r.inode)) {
        continue;
      }
      if (!parseProcAddr(local, r.local, r.localPort) ||
          !parseProcAddr(remote, r.remote, r.remotePort)) {
        continue;
      }
      if (visit(r)) return;
    }
  }
}

// A row's owner against ours; a row without an inode is a socket its process has already closed.
PeerUser rowOwner(const ProcRow& r, unsigned long ownUid) {
  unsigned long owner = 0;
  auto [end, err] = std::from_chars(r.uid.data(), r.uid.data() + r.uid.size(), owner);
  // Linux lists a connection in TIME_WAIT with uid 0 and inode 0; without the inode test it would
  // pass for root's.
  if (r.inode == "0" || err != std::errc() || end != r.uid.data() + r.uid.size()) {
    return PeerUser::Unknown;
  }
  return owner == ownUid ? PeerUser::Same : PeerUser::Other;
}

}  // namespace

bool loopbackEnds(std::string_view client, Addr16& clientAddr, std::uint16_t& clientPort,
                  Addr16& serverAddr) {
  std::string_view hostText;
  if (!splitHostPort(client, hostText, clientPort)) return false;
  boost::system::error_code ec;
  auto host = boost::asio::ip::make_address(std::string(hostText), ec);
  if (ec) return false;
  const Addr c = asV6(host);
  Addr s;
  if (c.is_v4_mapped() && c.to_v4().is_loopback()) {
    s = asV6(boost::asio::ip::make_address("127.0.0.1"));
  } else if (c.is_loopback()) {
    s = c;
  } else {
    return false;
  }
  clientAddr = c.to_bytes();
  serverAddr = s.to_bytes();
  return true;
}

PeerUser procPeerUser(std::string_view client, std::uint16_t serverPort,
                      const std::function<std::string(std::string_view)>& readTable,
                      unsigned long ownUid) {
  Addr16 clientBytes, serverBytes;
  std::uint16_t clientPort = 0;
  if (!loopbackEnds(client, clientBytes, clientPort, serverBytes)) return PeerUser::Unknown;
  const Addr clientAddr(clientBytes), serverAddr(serverBytes);
  // The client's own socket is the row whose local end is the client's address and whose remote
  // end is ours.
  PeerUser found = PeerUser::Unknown;
  // An IPv4 connection made through an IPv6 socket is listed in tcp6 with mapped addresses, which
  // still equal the mapped clientAddr. The first matching row decides.
  forEachRow(readTable, [&](const ProcRow& r) {
    if (r.localPort != clientPort || r.local != clientAddr || r.remotePort != serverPort ||
        r.remote != serverAddr) {
      return false;
    }
    found = rowOwner(r, ownUid);
    return true;
  });
  return found;
}

PeerUser procListenerUser(std::uint16_t port,
                          const std::function<std::string(std::string_view)>& readTable,
                          unsigned long ownUid) {
  const Addr v4Loopback = asV6(boost::asio::ip::make_address("127.0.0.1"));
  const Addr v4Any = asV6(boost::asio::ip::make_address("0.0.0.0"));
  const Addr v6Loopback = boost::asio::ip::address_v6::loopback();
  const Addr v6Any = boost::asio::ip::address_v6::any();
  PeerUser verdict = PeerUser::Unknown;
  bool any = false;
  forEachRow(readTable, [&](const ProcRow& r) {
    if (r.state != "0A" || r.localPort != port) return false;
    if (r.local != v4Loopback && r.local != v4Any && r.local != v6Loopback && r.local != v6Any) {
      return false;
    }
    const PeerUser owner = rowOwner(r, ownUid);
    // Same stands only while every listener found is ours. Same then Unknown gives Unknown, and a
    // later Same does not restore it; Other ends the search at once.
    if (!any || owner != PeerUser::Same) verdict = owner;
    any = true;
    return owner == PeerUser::Other;
  });
  return verdict;
}

}  // namespace wendlo::platform::detail
