// Inside the Linux HTTP client: the TLS set-up (http_client_tls_posix.cpp) and the host lookup
// (http_client_lookup_posix.cpp) that the client itself (http_client_posix.cpp) builds on.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace wendlo::platform::detail {

// ---- TLS ---------------------------------------------------------------------------------------

// The one client context of the process, made at the first call, trusting the system's
// certificates; an error when none can be found.
Result<boost::asio::ssl::context*> tlsContext();

// Makes the connection ask for `host` (a name or an address literal) and accept only a
// certificate made out to it.
void expectPeer(SSL* s, const std::string& host);

// Offers the session kept from an earlier connection with the same key (host, port and proxy),
// and keeps the sessions the server sends on this one under that key, which must outlive `s`.
void resumeSession(SSL* s, const std::string& key);

// Why a handshake on `s` failed with `ec`: the certificate check's verdict when it refused the
// peer, otherwise OpenSSL's reason.
std::string tlsFailure(SSL* s, const boost::system::error_code& ec);

// ---- host lookup -------------------------------------------------------------------------------

// The addresses of `host` (an address literal as it is). When the context ends or `until` passes
// first the error has kind Deadline, and the caller tells which of the two it was.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve(const Context& ctx,
                                                            const std::string& host,
                                                            std::uint16_t port,
                                                            std::optional<Clock::time_point> until);

// The system's lookup that resolve() runs on a thread of its own: the addresses of a name, or the
// reason there are none. Replaceable (tests put a slow one in its place); returns the one before.
using NameLookup = std::function<Result<std::vector<boost::asio::ip::tcp::endpoint>>(
    const std::string& host, std::uint16_t port)>;
NameLookup setNameLookup(NameLookup lookup);

}  // namespace wendlo::platform::detail
