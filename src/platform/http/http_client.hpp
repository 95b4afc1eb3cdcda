// The platform's HTTP(S) client: on Windows WinHTTP (the system's proxy settings and certificate
// store); elsewhere a client on Boost.Asio and OpenSSL that trusts the system's certificates
// (OpenSSL's default locations; SSL_CERT_FILE and SSL_CERT_DIR add to them) and takes proxies from
// the environment (http_proxy, https_proxy, all_proxy, no_proxy) when the client is created.
//
// One HttpClient carries an overall time limit per request and a redirect policy; it keeps
// connections for reuse and is safe for concurrent use from many threads. A request that fails on a
// reused connection before any byte of a reply came back is tried once more, at once, on a new
// connection. Every call is bound to a
// Context: cancellation makes a call in progress return promptly (within about 100 ms, also while
// connecting or reading the body) with an error of kind Canceled; the overall limit or the
// context's deadline give kind Deadline. The reply body is read up to the caller's limit; a longer
// body is cut there and flagged `exceeded`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace wendlo::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  HeaderList headers;
  // The request body, sent with its length when present. The caller keeps the bytes alive for the
  // duration of the call (so a retry can resend them without a copy).
  std::optional<std::string_view> body;
  // Told how much of the reply body has arrived so far, as it arrives, for a progress display.
  // Called on the calling thread or on the client's own worker, possibly for a moment after a
  // cancelled call has returned: it must hold what it reaches. May be empty.
  std::function<void(std::uint64_t received)> onBody;
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;     // in arrival order, repeated names kept, names as received
  std::string body;       // at most the caller's limit
  bool exceeded = false;  // the body was longer than the limit and was cut

  // First value of the header, compared without regard to ASCII case; empty when absent.
  std::string_view header(std::string_view name) const;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{15000};  // overall limit per request; zero means none
  bool followRedirects = false;              // otherwise 3xx replies are returned as they are
  int maxRedirects = 10;
  // TCP keep-alive: a connection silent this long is probed, and found dead after two more
  // probes a third of it apart (so a path that died under a long-held request is noticed after
  // about 1.7 times this). Where the server has lately held its replies for longer (a long poll),
  // probing starts only a little past that time, as long as a dead path is still found within the
  // overall limit. Zero leaves the system's slow defaults.
  std::chrono::seconds keepAlive{0};
};

class HttpClient {
 public:
  static std::shared_ptr<HttpClient> create(const HttpClientOptions& opts);
  virtual ~HttpClient() = default;

  virtual Result<HttpResponse> send(const Context& ctx, const HttpRequest& req,
                                    std::size_t bodyLimit) = 0;

  // A request on its way whose reply is still to be read: finish() reads it, waiting as send()
  // does, and gives what send() would have. It is finished on the thread that began it, at most
  // once, while its client lives; one dropped unfinished closes its connection.
  class Pending {
   public:
    virtual ~Pending() = default;
    virtual Result<HttpResponse> finish() = 0;
  };
  // Sends the request and returns before its reply is read, so that the caller can work on
  // something else meanwhile (a client that overlaps() at all does so for requests that follow no
  // redirects and report no progress; any other request is made whole here, and finish() gives its
  // result). The body's bytes stay alive and unchanged until finish() returned; the request itself
  // may change or go at once.
  virtual std::unique_ptr<Pending> begin(const Context& ctx, const HttpRequest& req,
                                         std::size_t bodyLimit);
  virtual bool overlaps() const { return false; }

 protected:
  // A Pending whose call is over: finish() gives `r`.
  static std::unique_ptr<Pending> made(Result<HttpResponse> r);

 public:
  // Closes the connections kept for reuse, so that the next requests open new ones (after the
  // network changed under them). Requests in progress are not touched. A client that keeps
  // nothing has nothing to do.
  virtual void dropIdle() {}

  // The addresses (as text) that this client's direct connections to `host`, kept or in use, are
  // connected to; none when the client cannot tell (connections through a proxy are left out).
  virtual std::optional<std::vector<std::string>> peerAddresses(std::string_view /*host*/) const {
    return std::nullopt;
  }
};

}  // namespace wendlo::platform
