// A small HTTP/1.1 server for loopback use: the development hosting service, the dashboard and test
// servers.
//
// listen(): each connection is served on its own thread with keep-alive; the handler is called
// synchronously and may block (long polls), so it must be safe to call from many threads at once.
// Requests larger than Options::maxBodyBytes get 413 without reaching the handler; every read is
// bounded by a timeout. stop() (also run by the destructor) stops accepting, closes open
// connections and waits for their threads. Accepting never ends on its own: a connection that
// cannot be taken on (no memory, no descriptors) is dropped and the next one tried.
//
// stop() cannot interrupt a handler that is running: it waits for it to return. Handlers that block
// (long polls) must therefore be bounded in time or be woken by their owner before stop() is
// called. The server sets the framing headers itself ("Content-Length", "Transfer-Encoding",
// "Connection" given by a handler are ignored, except that "Connection: close" closes the
// connection after the answer); header names and values that could not be sent safely are dropped.
// A HEAD request reaches the handler like a GET; its answer is sent without the body. Writing an
// answer is bounded by the larger of readTimeout and 30 seconds. A handler that throws produces a
// 500 answer.
//
// listenAsync() serves the same protocol event-driven (below), for handlers that hold many
// requests open at once: the development hosting service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace wendlo::httpd {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // request target as received: path, "?" and query
  HeaderList headers;  // in arrival order, repeated names kept
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer
  // Set by the server: whether the peer has closed its side of the connection since sending this
  // request. For handlers that hold a request open (a long poll), so that they hand nothing to a
  // peer that has gone. Requests made by hand leave it empty and count as connected.
  std::function<bool()> peerClosed;

  std::string_view path() const;   // target up to "?"
  std::string_view query() const;  // after "?", without it; empty when none
  // First value of the header, compared without regard to ASCII case; empty when absent.
  std::string_view header(std::string_view name) const;
  bool peerGone() const { return peerClosed && peerClosed(); }
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // For HEAD answers: the Content-Length to announce while sending no body. When unset the server
  // announces body.size(), unless lengthUnknown is set: then it announces no length at all (a
  // relayed answer to HEAD whose producer did not say how long the GET answer would be).
  std::optional<std::uint64_t> contentLength;
  bool lengthUnknown = false;

  // A plain-text answer: "Content-Type: text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  // A JSON answer: "Content-Type: application/json".
  static Response json(int status, std::string body);
};

using Handler = std::function<Response(const Request&)>;

// Sends the answer to one request handed to an AsyncHandler. Call it once (later calls do
// nothing), from any thread, at once or much later; after the connection has gone or the server
// has stopped it does nothing.
using Reply = std::function<void(Response)>;
// A handler that never blocks: it is called on one of the server's network threads and answers
// through the Reply, at once or later (a long poll holds it).
using AsyncHandler = std::function<void(Request, Reply)>;

struct Options {
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
  // For one request's header and body, counted from its first byte (from the accept for a
  // connection's first request).
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds idleTimeout{75};  // between requests on a kept-alive connection
  // At most this many connections are served at once; further ones wait in the listen backlog
  // until one ends. 0: no limit.
  std::size_t maxConnections = 0;
  // Asked on the accepting thread for each new connection, before anything is spent on it, with
  // the local and remote addresses ("ip:port", "[ip]:port" for IPv6); false closes it at once.
  // Must be quick: every accept waits for it.
  std::function<bool(const std::string& local, const std::string& remote)> admit;
  // Asked once a request's headers have arrived, before its body is read (and before any
  // "100 Continue"), with the body still empty. An answer given here is sent instead of calling
  // the handler, the body is never read, and the connection is closed after it.
  std::function<std::optional<Response>(const Request&)> screen;
  // Told of each request the server refuses itself (a malformed request, a header or body over
  // its limit) as it sends the refusal: the request as far as it was read (method and target
  // empty when not even its first line was), the status and the reason.
  std::function<void(const Request&, int status, std::string_view reason)> refused;
  // listenAsync only: how many network threads serve all connections.
  std::size_t threads = 1;
};

class Server {
 public:
  // Listens on host:port; port 0 picks a free port. Errors when the address is in use.
  static Result<std::unique_ptr<Server>> listen(const std::string& host, std::uint16_t port,
                                                Handler handler, Options opts = {});
  // The event-driven form: Options::threads threads serve every connection, each connection on
  // one of them (dealt out in turn), so a held request costs no thread. The handler is told
  // whether the peer has gone while it holds a request (Request::peerClosed). maxConnections and
  // screen are not used; the rest of Options and of the rules above hold as for listen(). stop()
  // does not wait for held requests: their connections are closed and later replies dropped.
  static Result<std::unique_ptr<Server>> listenAsync(const std::string& host, std::uint16_t port,
                                                     AsyncHandler handler, Options opts = {});
  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  virtual void stop() = 0;
};

}  // namespace wendlo::httpd
