#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/handle.hpp"
#include "platform/net/peer.hpp"

namespace wendlo::platform {
namespace {

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

GetExtendedTcpTableFn tcpTableFn() {
  static const GetExtendedTcpTableFn fn = [] {
    HMODULE lib = LoadLibraryW(L"iphlpapi.dll");
    return lib ? reinterpret_cast<GetExtendedTcpTableFn>(
                     reinterpret_cast<void*>(GetProcAddress(lib, "GetExtendedTcpTable")))
               : nullptr;
  }();
  return fn;
}

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<unsigned char> userSid(HANDLE process) {
  UniqueHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return {};
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  if (!IsValidSid(user->User.Sid)) return {};
  DWORD len = GetLengthSid(user->User.Sid);
  auto* p = static_cast<unsigned char*>(user->User.Sid);
  return std::vector<unsigned char>(p, p + len);
}

// The table of TCP connections (or listeners) with their owning process ids, for one address
// family.
std::vector<unsigned char> tcpTable(ULONG family,
                                    TCP_TABLE_CLASS kind = TCP_TABLE_OWNER_PID_CONNECTIONS) {
  auto fn = tcpTableFn();
  if (!fn) return {};
  std::vector<unsigned char> buf;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD rc = fn(buf.empty() ? nullptr : buf.data(), &size, FALSE, family, kind, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));  // room for connections opened meanwhile
    size = static_cast<DWORD>(buf.size());
  }
  return {};
}

bool isV4Mapped(const detail::Addr16& a) {
  static const UCHAR prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), prefix, sizeof prefix) == 0;
}

// The process that owns the client end: local = the client's address, remote = the server's
// (127.0.0.1 or ::1) and port. An IPv4 client may be a dual-stack socket, listed in the IPv6
// table with mapped addresses.
std::optional<DWORD> ownerPid(const detail::Addr16& client, std::uint16_t clientPort,
                              const detail::Addr16& server, std::uint16_t serverPort) {
  auto port = [](DWORD p) { return ntohs(static_cast<u_short>(p)); };
  if (isV4Mapped(client)) {
    DWORD c4 = 0, s4 = 0;
    std::memcpy(&c4, client.data() + 12, 4);
    std::memcpy(&s4, server.data() + 12, 4);
    auto v4 = tcpTable(AF_INET);
    if (!v4.empty()) {
      auto* t = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(v4.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        if (r.dwLocalAddr == c4 && port(r.dwLocalPort) == clientPort && r.dwRemoteAddr == s4 &&
            port(r.dwRemotePort) == serverPort) {
          return r.dwOwningPid;
        }
      }
    }
  }
  auto v6 = tcpTable(AF_INET6);
  if (!v6.empty()) {
    auto* t = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      if (std::memcmp(r.ucLocalAddr, client.data(), 16) == 0 && port(r.dwLocalPort) == clientPort &&
          std::memcmp(r.ucRemoteAddr, server.data(), 16) == 0 &&
          port(r.dwRemotePort) == serverPort) {
        return r.dwOwningPid;
      }
    }
  }
  return std::nullopt;
}

// The owners of the sockets listening on `port` on a loopback or any address.
std::vector<DWORD> listenerPids(std::uint16_t port) {
  std::vector<DWORD> pids;
  auto portOf = [](DWORD p) { return ntohs(static_cast<u_short>(p)); };
  auto v4 = tcpTable(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
  if (!v4.empty()) {
    auto* t = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      const DWORD a = ntohl(r.dwLocalAddr);
      if (portOf(r.dwLocalPort) == port && (a == INADDR_ANY || (a >> 24) == 127)) {
        pids.push_back(r.dwOwningPid);
      }
    }
  }
  auto v6 = tcpTable(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER);
  if (!v6.empty()) {
    auto* t = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    static const UCHAR any[16] = {};
    static const UCHAR loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      if (portOf(r.dwLocalPort) == port && (std::memcmp(r.ucLocalAddr, any, 16) == 0 ||
                                            std::memcmp(r.ucLocalAddr, loopback, 16) == 0)) {
        pids.push_back(r.dwOwningPid);
      }
    }
  }
  return pids;
}

// Whether a process runs under this process's account.
PeerUser pidUser(DWORD pid) {
  if (pid == 0) return PeerUser::Unknown;
  if (pid == GetCurrentProcessId()) return PeerUser::Same;
  static const std::vector<unsigned char> own = userSid(GetCurrentProcess());
  if (own.empty()) return PeerUser::Unknown;
  // The programs that reach the dashboard run as the user: a browser's connections come from its
  // network process, started by the browser with the user's token (sandboxed, its integrity is
  // at most ours and its token still names the user); the window's web view is a child of this
  // program, with our token. A process of ours at the same or a lower integrity level may be
  // opened for querying, and its token read. An elevated program (its token belongs to the
  // Administrators group) and another account's program may not: those are unreadable, and
  // refused as such.
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    return GetLastError() == ERROR_ACCESS_DENIED ? PeerUser::Unreadable : PeerUser::Unknown;
  }
  auto sid = userSid(process.get());
  if (sid.empty()) return PeerUser::Unreadable;
  return sid == own ? PeerUser::Same : PeerUser::Other;
}

// Wine on Linux lists TCP connections without their owners (every owning process id is 0), but the
// host's own lists are readable through its drive for "/".
bool underWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::string readHostFile(const std::string& path) {
  std::ifstream in("Z:" + path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The effective user id of this process on the host, from its status file.
std::optional<unsigned long> hostUid() {
  std::istringstream in(readHostFile("\\proc\\self\\status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream f(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (f >> real >> effective) return effective;
  }
  return std::nullopt;
}

std::string readHostTable(std::string_view table) {
  return readHostFile("\\proc\\net\\" + std::string(table));
}

const std::optional<unsigned long>& hostUidOnce() {
  static const std::optional<unsigned long> uid = hostUid();
  return uid;
}

}  // namespace

PeerUser loopbackPeerUser(std::string_view client, std::uint16_t serverPort) {
  if (underWine()) {
    const auto& uid = hostUidOnce();
    return uid ? detail::procPeerUser(client, serverPort, readHostTable, *uid) : PeerUser::Unknown;
  }
  detail::Addr16 clientAddr, serverAddr;
  std::uint16_t clientPort = 0;
  if (!detail::loopbackEnds(client, clientAddr, clientPort, serverAddr)) return PeerUser::Unknown;
  auto pid = ownerPid(clientAddr, clientPort, serverAddr, serverPort);
  return pid ? pidUser(*pid) : PeerUser::Unknown;
}

PeerUser loopbackListenerUser(std::uint16_t port) {
  if (underWine()) {
    const auto& uid = hostUidOnce();
    return uid ? detail::procListenerUser(port, readHostTable, *uid) : PeerUser::Unknown;
  }
  PeerUser verdict = PeerUser::Unknown;
  bool any = false;
  for (DWORD pid : listenerPids(port)) {
    const PeerUser owner = pidUser(pid);
    if (owner == PeerUser::Other) return owner;
    if (!any || owner != PeerUser::Same) verdict = owner;
    any = true;
  }
  return verdict;
}

}  // namespace wendlo::platform
