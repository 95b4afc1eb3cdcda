#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/base/handle.hpp"
#include "platform/net/peer.hpp"

namespace wendlo::platform {
namespace {

std::string readProcTable(std::string_view table) {
  std::ifstream in("/proc/net/" + std::string(table));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifdef __linux__
bool isV4Mapped(const detail::Addr16& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), prefix, sizeof prefix) == 0;
}

// Asks the kernel for the one TCP socket whose local end is the client's and whose remote end is
// the server's. nullopt when the kernel cannot be asked (no netlink here), so the caller can fall
// back to the full tables.
std::optional<PeerUser> diagPeerUser(const detail::Addr16& client, std::uint16_t clientPort,
                                     const detail::Addr16& server, std::uint16_t serverPort) {
  UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock) return std::nullopt;
  const int fd = sock.get();
  timeval tv{1, 0};  // the kernel answers at once; this only guards against the unexpected
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its ends: no dump
  msg.nlh.nlmsg_seq = 1;
  const bool v4 = isV4Mapped(client);
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(clientPort);
  msg.req.id.idiag_dport = htons(serverPort);
  if (v4) {
    std::memcpy(msg.req.id.idiag_src, client.data() + 12, 4);
    std::memcpy(msg.req.id.idiag_dst, server.data() + 12, 4);
  } else {
    std::memcpy(msg.req.id.idiag_src, client.data(), 16);
    std::memcpy(msg.req.id.idiag_dst, server.data(), 16);
  }
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return std::nullopt;
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    // No such socket: the client has gone, or it never was a local connection.
    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT) {
      return PeerUser::Unknown;
    }
    return std::nullopt;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // A socket without an inode is one its process has already closed.
  if (d->idiag_inode == 0) return PeerUser::Unknown;
  return d->idiag_uid == ::geteuid() ? PeerUser::Same : PeerUser::Other;
}
#endif

}  // namespace

PeerUser loopbackPeerUser(std::string_view client, std::uint16_t serverPort) {
#ifdef __linux__
  detail::Addr16 clientAddr, serverAddr;
  std::uint16_t clientPort = 0;
  if (!detail::loopbackEnds(client, clientAddr, clientPort, serverAddr)) return PeerUser::Unknown;
  if (auto r = diagPeerUser(clientAddr, clientPort, serverAddr, serverPort)) return *r;
#endif
  return detail::procPeerUser(client, serverPort, readProcTable, geteuid());
}

PeerUser loopbackListenerUser(std::uint16_t port) {
  return detail::procListenerUser(port, readProcTable, geteuid());
}

}  // namespace wendlo::platform
