// Who is at the other end of a loopback TCP connection.
//
// The dashboard has no login of its own: on a computer shared by several accounts it serves only
// programs of the account that runs it. The operating system knows which process owns the client
// side of a loopback connection; this asks it. Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace wendlo::platform {

enum class PeerUser {
  Same,        // the client socket belongs to this process's user account
  Other,       // it belongs to another account
  Unreadable,  // its process was found, but we may not read its account (Windows: a program
               // running as administrator, or another account's)
  Unknown,     // no owner could be found (closed meanwhile, not loopback, ...)
};

// `client` is the connection's remote address as "ip:port" or "[ip]:port"; `serverPort` is the
// port it connected to, on 127.0.0.1 for an IPv4 client and on ::1 for an IPv6 one. On Linux the
// kernel is asked for that one socket, so the answer stays cheap however many connections exist.
PeerUser loopbackPeerUser(std::string_view client, std::uint16_t serverPort);

// Who owns the sockets listening on `port` where a loopback client would reach them (127.0.0.1,
// ::1 or any address): Same when every one found is this account's, Other when one is not,
// Unknown when none is found or an owner cannot be told.
PeerUser loopbackListenerUser(std::uint16_t port);

namespace detail {
// Splits "ip:port" / "[ip]:port"; false when malformed.
bool splitHostPort(std::string_view s, std::string_view& host, std::uint16_t& port);
// The answer from the kernel's connection lists in the /proc/net/tcp format ("tcp" and "tcp6",
// read through `readTable`) compared with the user id `ownUid`. Used on Linux, and under a Windows
// compatibility layer on Linux whose own TCP table names no owners.
PeerUser procPeerUser(std::string_view client, std::uint16_t serverPort,
                      const std::function<std::string(std::string_view)>& readTable,
                      unsigned long ownUid);
// The two ends of a loopback connection from its client's address: the client's address and the
// server's (127.0.0.1 for an IPv4 client, ::1 for an IPv6 one), both as IPv6 bytes with IPv4
// mapped (::ffff:a.b.c.d). False when `client` is malformed or not a loopback address.
using Addr16 = std::array<unsigned char, 16>;
bool loopbackEnds(std::string_view client, Addr16& clientAddr, std::uint16_t& clientPort,
                  Addr16& serverAddr);
// loopbackListenerUser from the same tables.
PeerUser procListenerUser(std::uint16_t port,
                          const std::function<std::string(std::string_view)>& readTable,
                          unsigned long ownUid);
}  // namespace detail

}  // namespace wendlo::platform
