// Linux backend on Boost.Asio/Beast and OpenSSL.
//
// Every connection owns a small io_context. A call takes a kept-alive connection from the pool (or
// opens one), runs that connection's asynchronous steps on the calling thread and hands it back
// when the reply was read to its end and the server keeps the connection open. Cancellation stops
// the io_context from the cancelling thread, which wakes the call at once whatever step it is in;
// the connection is then closed. Host names are looked up on a helper thread that the call waits
// for together with the context, so a lookup that hangs cannot hold the call either.
//
// Proxies come from the environment as most Unix programs read it: http_proxy, https_proxy or
// HTTPS_PROXY, all_proxy or ALL_PROXY, and no_proxy or NO_PROXY (HTTP_PROXY is not read: a CGI
// program's environment carries a visitor's "Proxy:" header under that name). Plain http goes to
// the proxy with the absolute URL as the target; https through a CONNECT tunnel. Loopback
// addresses never go through a proxy.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/http/http_client.hpp"
#include "platform/http/http_client_detail.hpp"
#include "platform/http/http_client_posix.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using namespace std::chrono_literals;

// A kept-alive connection this old is checked for a close by the server before it is used.
constexpr auto kCheckIdleAfter = 2s;
constexpr std::size_t kMaxIdlePerOrigin = 8;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kLargeBody = 256 * 1024;
constexpr int kLargeSendBuffer = 2 * 1024 * 1024;

// Asio's own "until all is written" writes at most 64 KiB a call, so a large body costs a system
// call (and often a readiness wait) every 64 KiB; this lets each call take all the send buffer can.
std::size_t untilAllWritten(const error_code& e, std::size_t) {
  return e ? 0 : std::numeric_limits<std::size_t>::max();
}

// ---- connections -------------------------------------------------------------------------------

// The peers of one client's live connections (kept and in use), counted by host and address.
struct PeerBook {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, int> live;
};

// A connection's entry in its client's book, for as long as the connection lives.
class PeerMark {
 public:
  PeerMark() = default;
  PeerMark(const PeerMark&) = delete;
  PeerMark& operator=(const PeerMark&) = delete;
  ~PeerMark() { clear(); }

  void set(std::shared_ptr<PeerBook> book, std::string host, std::string addr) {
    clear();
    key_ = {std::move(host), std::move(addr)};
    book_ = std::move(book);
    std::lock_guard lock(book_->mu);
    ++book_->live[key_];
  }

 private:
  void clear() {
    // Taken out first: this may be the book's last owner, and its lock must be let go before
    // the book goes.
    std::shared_ptr<PeerBook> book = std::move(book_);
    if (!book) return;
    std::lock_guard lock(book->mu);
    auto it = book->live.find(key_);
    if (it != book->live.end() && --it->second <= 0) book->live.erase(it);
  }

  std::shared_ptr<PeerBook> book_;
  std::pair<std::string, std::string> key_;
};

struct Conn {
  asio::io_context io{1};
  tcp::socket sock{io};
  std::string key;  // before tls: the TLS session refers to it
  std::optional<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buf;
  Clock::time_point idleSince{};
  std::atomic<bool> interrupted{false};
  bool largeSendBuffer = false;
  bool nonBlocking = false;            // the socket is in non-blocking mode for direct writes
  int keepIdle = 0, keepInterval = 0;  // the keep-alive set on the socket (seconds)
  PeerMark peer;                       // set once connected directly (not through a proxy)

  // Closes the socket and lets every pending operation finish (with an error) while the state
  // its handlers point to is still alive.
  void abandon() {
    error_code ignore;
    sock.close(ignore);
    io.restart();
    io.poll();
  }
};

// Registers the context's cancellation with one connection for as long as it lives.
class CancelWatch {
 public:
  CancelWatch(const Context& ctx, Conn& c)
      : cb_(ctx.onCancel([&c] {
          c.interrupted = true;
          c.io.stop();
        })) {}

 private:
  std::unique_ptr<Context::CancelCallback> cb_;
};

enum class Phase { Connect, Proxy, Handshake, Exchange };

std::string_view phaseName(Phase p) {
  switch (p) {
    case Phase::Connect:
      return "connecting";
    case Phase::Proxy:
      return "opening the proxy tunnel";
    case Phase::Handshake:
      return "in the TLS handshake";
    case Phase::Exchange:
      return "awaiting the reply";
  }
  return "";
}

Error stopError(const Context& ctx, Phase p) {
  if (ctx.canceled()) return canceledError();
  if (ctx.done()) return deadlineError();
  return Error(fmt::format("client timeout exceeded while {}", phaseName(p)), ErrorKind::Deadline);
}

// Runs the connection's handlers until `done` holds. On cancellation or at the time limit the
// connection is abandoned and the error says which.
template <class Done>
Result<> drive(Conn& c, const Context& ctx, std::optional<Clock::time_point> until, Phase phase,
               Done done) {
  while (!done()) {
    if (c.io.stopped()) c.io.restart();
    if (ctx.canceled() || (until && Clock::now() >= *until)) {
      c.abandon();
      return fail(stopError(ctx, phase));
    }
    std::size_t n = until ? c.io.run_one_until(*until) : c.io.run_one();
    if (n == 0 && c.io.stopped() && !c.interrupted && !done() &&
        (!until || Clock::now() < *until)) {
      c.abandon();
      return fail(Error("no operation in progress"));  // cannot happen: every step waits for one
    }
  }
  return {};
}

// The reply body, kept up to a limit: a longer body stops the read with `exceeded` set.
struct LimitedBody {
  struct value_type {
    std::string data;
    std::size_t limit = 0;
    bool exceeded = false;
    const std::function<void(std::uint64_t)>* onBody = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(http::header<isRequest, Fields>&, value_type& b) : b_(b) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length)
        b_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, b_.limit)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        asio::const_buffer b = *it;
        std::size_t room = b_.limit - b_.data.size();
        if (b.size() > room) {
          b_.data.append(static_cast<const char*>(b.data()), room);
          b_.exceeded = true;
          ec = http::error::body_limit;
          return taken + room;
        }
        b_.data.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
      if (b_.onBody && *b_.onBody && taken > 0) (*b_.onBody)(b_.data.size());
      ec = {};
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& b_;
  };
};

// One request on one connection: the connection with its cancellation, and the state of the
// request's write and of the reply's read, which their handlers refer to.
struct Exchange {
  std::unique_ptr<Conn> conn;
  std::optional<CancelWatch> watch;
  bool reused = false;
  bool stale = false;  // failed on a reused connection before any byte of a reply came
  Clock::time_point sent{};
  std::string method;
  std::size_t bodyLimit = 0;
  const std::function<void(std::uint64_t)>* onBody = nullptr;
  bool wrote = false, read = false;
  error_code wec, rec;
  // Interim replies (1xx) come before the real one; each gets a parser of its own.
  std::optional<http::response_parser<LimitedBody>> parser;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // An exchange left unfinished ends its operations while the state they refer to lives.
  ~Exchange() {
    watch.reset();
    if (conn) conn->abandon();
  }
};

bool hasHeader(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return equalFoldASCII(kv.first, name); });
}

// Read and write failures that a server's close of an idle connection produces.
bool closedByPeer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == ssl::error::stream_truncated;
}

struct Proxy {
  std::string host;
  std::uint16_t port = 0;
  std::string hostPort;
  std::string authorization;  // "Basic ..." or empty
  std::string error;          // set when the configured proxy cannot be used
};

class AsioClient final : public HttpClient {
 public:
  explicit AsioClient(const HttpClientOptions& o) : opts_(o) {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    auto either = [&](const char* a, const char* b) {
      std::string v = env(a);
      return v.empty() ? env(b) : v;
    };
    proxyEnv_.http = env("http_proxy");
    proxyEnv_.https = either("https_proxy", "HTTPS_PROXY");
    proxyEnv_.all = either("all_proxy", "ALL_PROXY");
    proxyEnv_.noProxy = either("no_proxy", "NO_PROXY");
  }

  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req,
                            std::size_t bodyLimit) override {
    auto u = checked(ctx, req);
    if (!u) return fail(u.error());
    auto until = detail::overallDeadline(ctx, opts_.timeout);

    std::string method = req.method;
    std::optional<std::string_view> body = req.body;
    HeaderList extra;  // headers changed by redirects
    const HeaderList* headers = &req.headers;
    for (int redirects = 0;; ++redirects) {
      auto r = roundTrip(ctx, until, *u, method, *headers, body, bodyLimit, req.onBody);
      if (!r) return fail(detail::requestError(req.method, req.url, r.error()));
      int st = r->status;
      std::string_view location = r->header("Location");
      bool redirect = opts_.followRedirects && !location.empty() &&
                      (st == 301 || st == 302 || st == 303 || st == 307 || st == 308);
      if (!redirect) return r;
      if (redirects >= opts_.maxRedirects) {
        return fail(detail::requestError(
            req.method, req.url, Error(fmt::format("stopped after {} redirects", redirects))));
      }
      std::string next = detail::resolveReference(*u, location);
      auto nu = detail::splitURL(next, "");
      if (!nu || nu->hasUserInfo || !detail::validURL(next)) {
        return fail(detail::requestError(
            req.method, req.url, Error(fmt::format("invalid redirect to {}", quote(location)))));
      }
      if (u->https && !nu->https) {
        return fail(detail::requestError(
            req.method, req.url,
            Error(fmt::format("refused redirect from https to {}", quote(next)))));
      }
      if ((st == 303 && method != "HEAD") || ((st == 301 || st == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      if (nu->https != u->https || !equalFoldASCII(nu->hostPort, u->hostPort)) {
        // Credentials stay with the origin they were meant for.
        extra.clear();
        for (const auto& h : *headers) {
          if (!equalFoldASCII(h.first, "Authorization") && !equalFoldASCII(h.first, "Cookie")) {
            extra.push_back(h);
          }
        }
        headers = &extra;
      }
      u = std::move(nu);
    }
  }

 private:
  Proxy proxyFor(const detail::URLParts& u) const {
    Proxy p;
    std::string url = detail::proxyFor(proxyEnv_, u.https, u.host);
    if (url.empty()) return p;
    auto pu = detail::splitURL(url, "http");
    if (!pu) {
      p.error = fmt::format("proxy {}: {}", quote(url), pu.error().message());
    } else if (pu->https) {
      p.error = fmt::format("proxy {}: only http:// proxies are supported", quote(url));
    } else {
      p.host = pu->host;
      // Without a port in the URL a proxy listens on 1080.
      p.port = pu->portGiven ? pu->port : 1080;
      p.hostPort = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
      p.hostPort += ":" + std::to_string(p.port);
      if (pu->hasUserInfo) {
        p.authorization = "Basic " + base64::encode(pu->user + ":" + pu->password);
      }
    }
    if (!p.error.empty()) p.host.clear();
    return p;
  }

  // One request and its reply on a kept-alive connection, or on a new one; a kept-alive
  // connection that the server closed meanwhile is replaced once.
  Result<HttpResponse> roundTrip(const Context& ctx, std::optional<Clock::time_point> until,
                                 const detail::URLParts& u, const std::string& method,
                                 const HeaderList& headers, std::optional<std::string_view> body,
                                 std::size_t bodyLimit,
                                 const std::function<void(std::uint64_t)>& onBody) {
    Proxy proxy = proxyFor(u);
    if (!proxy.error.empty()) return fail(Error(proxy.error));
    const std::string key = connKey(u, proxy);
    const std::string head = requestHead(u, proxy, method, headers, body);
    for (int attempt = 0;; ++attempt) {
      auto ex = open(ctx, until, u, proxy, key, attempt == 0);
      if (!ex) return fail(ex.error());
      start(**ex, head, method, body, bodyLimit, &onBody);
      auto r = complete(ctx, until, **ex);
      if (!r && (*ex)->stale && attempt == 0) continue;
      return r;
    }
  }

 public:
  bool overlaps() const override { return true; }

  std::unique_ptr<Pending> begin(const Context& ctx, const HttpRequest& req,
                                 std::size_t bodyLimit) override {
    if (opts_.followRedirects || req.onBody) return HttpClient::begin(ctx, req, bodyLimit);
    auto failed = [&](const Error& e) -> std::unique_ptr<Pending> {
      return HttpClient::made(fail(detail::requestError(req.method, req.url, e)));
    };
    auto u = checked(ctx, req);
    if (!u) return HttpClient::made(fail(u.error()));
    auto p = std::make_unique<Started>(*this, ctx);
    p->until = detail::overallDeadline(ctx, opts_.timeout);
    p->u = std::move(*u);
    p->proxy = proxyFor(p->u);
    if (!p->proxy.error.empty()) return failed(Error(p->proxy.error));
    p->key = connKey(p->u, p->proxy);
    p->head = requestHead(p->u, p->proxy, req.method, req.headers, req.body);
    p->method = req.method;
    p->url = req.url;
    p->body = req.body;
    p->bodyLimit = bodyLimit;
    auto ex = open(ctx, p->until, p->u, p->proxy, p->key, true);
    if (!ex) return failed(ex.error());
    start(**ex, p->head, p->method, p->body, bodyLimit, nullptr);
    p->ex = std::move(*ex);
    return p;
  }

 private:
  // A request begun: what a second try on a new connection needs, and the exchange under way.
  struct Started final : Pending {
    Started(AsioClient& client, Context c) : owner(client), ctx(std::move(c)) {}
    Result<HttpResponse> finish() override {
      auto r = owner.complete(ctx, until, *ex);
      if (!r && ex->stale) {
        ex.reset();
        auto again = owner.open(ctx, until, u, proxy, key, false);
        if (again) {
          owner.start(**again, head, method, body, bodyLimit, nullptr);
          r = owner.complete(ctx, until, **again);
        } else {
          r = fail(again.error());
        }
      }
      if (!r) return fail(detail::requestError(method, url, r.error()));
      return r;
    }

    AsioClient& owner;
    Context ctx;
    std::optional<Clock::time_point> until;
    detail::URLParts u;
    Proxy proxy;
    std::string key, head, method, url;
    std::optional<std::string_view> body;
    std::size_t bodyLimit = 0;
    std::unique_ptr<Exchange> ex;
  };

  // The request's own checks, then its URL's parts.
  static Result<detail::URLParts> checked(const Context& ctx, const HttpRequest& req) {
    if (auto ok = detail::checkRequest(req); !ok) return fail(ok.error());
    if (auto e = ctx.err(); !e) return fail(detail::requestError(req.method, req.url, e.error()));
    auto u = detail::splitURL(req.url, "");
    if (!u || u->hasUserInfo) {
      return fail(detail::badRequest(req.method, req.url,
                                     u ? "credentials in the URL" : u.error().message()));
    }
    return u;
  }

  static std::string connKey(const detail::URLParts& u, const Proxy& proxy) {
    return fmt::format("{}://{}:{}|{}", u.https ? "https" : "http", asciiLower(u.host), u.port,
                       proxy.hostPort);
  }

  // A connection for one request: a kept-alive one when `mayReuse` and one is there, otherwise a
  // new one.
  Result<std::unique_ptr<Exchange>> open(const Context& ctx, std::optional<Clock::time_point> until,
                                         const detail::URLParts& u, const Proxy& proxy,
                                         const std::string& key, bool mayReuse) {
    auto ex = std::make_unique<Exchange>();
    if (mayReuse) ex->conn = takeIdle(key);
    ex->reused = ex->conn != nullptr;
    if (!ex->conn) {
      ex->conn = std::make_unique<Conn>();
      ex->conn->key = key;
    }
    ex->watch.emplace(ctx, *ex->conn);
    if (!ex->reused) {
      if (auto ok = dial(ctx, until, *ex->conn, u, proxy); !ok) return fail(ok.error());
    }
    if (opts_.keepAlive.count() > 0 && ex->reused) applyKeepAlive(*ex->conn);
    return ex;
  }

  // Sends a request and what it must wait for to read the reply: `head` and the body's bytes stay
  // alive until the exchange is complete.
  void start(Exchange& ex, const std::string& head, const std::string& method,
             std::optional<std::string_view> body, std::size_t bodyLimit,
             const std::function<void(std::uint64_t)>* onBody) {
    Conn& c = *ex.conn;
    ex.method = method;
    ex.bodyLimit = bodyLimit;
    ex.onBody = onBody;
    ex.sent = Clock::now();
    std::array<asio::const_buffer, 2> out{
        asio::buffer(head), body ? asio::buffer(body->data(), body->size()) : asio::const_buffer()};
    // A large body goes out in fewer, larger writes (each waiting for room) through a larger
    // send buffer than the kernel starts a connection with; small requests never pay for one.
    if (body && body->size() >= kLargeBody && !c.largeSendBuffer) {
      int size = kLargeSendBuffer;
      ::setsockopt(c.sock.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
      c.largeSendBuffer = true;
    }
    auto onWrite = [&ex](const error_code& e, std::size_t) {
      ex.wec = e;
      ex.wrote = true;
    };
    if (c.tls) {
      asio::async_write(*c.tls, out, untilAllWritten, onWrite);
    } else {
      // What the socket takes at once is sent here, without a turn of the event loop; the rest
      // (a large body) goes out as the socket makes room.
      error_code ec;
      if (!c.nonBlocking) {
        c.sock.non_blocking(true, ec);
        c.nonBlocking = !ec;
      }
      std::size_t sent = ec ? 0 : c.sock.write_some(out, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      const std::size_t total = asio::buffer_size(out);
      if (ec) {
        ex.wec = ec;
        ex.wrote = true;
      } else if (sent == total) {
        ex.wrote = true;
      } else {
        auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 2>>(out);
        rest.consume(sent);
        asio::async_write(c.sock, rest, untilAllWritten, onWrite);
      }
    }
    startRead(ex);
  }

  static void startRead(Exchange& ex) {
    Conn& c = *ex.conn;
    ex.parser.emplace();
    auto& p = *ex.parser;
    p.header_limit(kHeaderLimit);
    // The limit is the body type's own (cut, not refused).
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.get().body().limit = ex.bodyLimit;
    p.get().body().onBody = ex.onBody;
    if (ex.method == "HEAD") p.skip(true);
    ex.read = false;
    auto onRead = [&ex](const error_code& e, std::size_t) {
      ex.rec = e;
      ex.read = true;
    };
    if (c.tls) {
      http::async_read(*c.tls, c.buf, p, onRead);
    } else {
      http::async_read(c.sock, c.buf, p, onRead);
    }
  }

  std::string requestHead(const detail::URLParts& u, const Proxy& proxy, const std::string& method,
                          const HeaderList& headers, std::optional<std::string_view> body) const {
    std::string h;
    std::size_t size = 64 + method.size() + u.target.size() + u.hostPort.size();
    for (const auto& [k, v] : headers) size += k.size() + v.size() + 4;
    h.reserve(size);
    h += method;
    h += ' ';
    if (!proxy.host.empty() && !u.https) {
      h += "http://";
      h += u.hostPort;
    }
    h += u.target;
    h += " HTTP/1.1\r\n";
    if (!hasHeader(headers, "Host")) {
      h += "Host: ";
      h += u.hostPort;
      h += "\r\n";
    }
    for (const auto& [k, v] : headers) {
      // The framing is this client's: the length comes from the body itself.
      if (equalFoldASCII(k, "Content-Length") || equalFoldASCII(k, "Transfer-Encoding")) continue;
      h += k;
      h += v.empty() ? ":" : ": ";
      h += v;
      h += "\r\n";
    }
    if (!proxy.host.empty() && !u.https && !proxy.authorization.empty()) {
      h += "Proxy-Authorization: ";
      h += proxy.authorization;
      h += "\r\n";
    }
    // A POST without a body still says so, as servers expect a length on one.
    if (body || method == "POST") {
      h += "Content-Length: ";
      h += std::to_string(body ? body->size() : 0);
      h += "\r\n";
    }
    h += "\r\n";
    return h;
  }

  Result<> dial(const Context& ctx, std::optional<Clock::time_point> until, Conn& c,
                const detail::URLParts& u, const Proxy& proxy) {
    bool viaProxy = !proxy.host.empty();
    const std::string& host = viaProxy ? proxy.host : u.host;
    std::uint16_t port = viaProxy ? proxy.port : u.port;
    std::string where = viaProxy ? "proxy " + proxy.hostPort : u.hostPort;

    auto eps = detail::resolve(ctx, host, port, until);
    if (!eps) {
      if (eps.error().is(ErrorKind::Deadline)) return fail(stopError(ctx, Phase::Connect));
      return fail(eps.error());
    }

    bool done = false;
    error_code ec;
    tcp::endpoint last;
    asio::async_connect(c.sock, *eps, [&](const error_code& e, const tcp::endpoint& ep) {
      ec = e;
      last = ep;
      done = true;
    });
    if (auto ok = drive(c, ctx, until, Phase::Connect, [&] { return done; }); !ok) {
      return fail(ok.error());
    }
    if (ec) {
      return fail(
          Error(fmt::format("dial tcp {}: {}", where, ec.message()), ErrorKind::Io, ec.value()));
    }
    if (!viaProxy) c.peer.set(peers_, asciiLower(u.host), last.address().to_string());
    error_code ignore;
    c.sock.set_option(tcp::no_delay(true), ignore);
    c.sock.set_option(asio::socket_base::keep_alive(true), ignore);
    const int fd = c.sock.native_handle();
    if (opts_.keepAlive.count() > 0) {
      applyKeepAlive(c);
    } else {
      int idle = 60;
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof(idle));
    }

    if (!u.https) return {};
    if (viaProxy) {
      if (auto ok = openTunnel(ctx, until, c, u, proxy); !ok) return fail(ok.error());
    }
    auto tctx = detail::tlsContext();
    if (!tctx) return fail(tctx.error());
    c.tls.emplace(c.sock, **tctx);
    detail::expectPeer(c.tls->native_handle(), u.host);
    detail::resumeSession(c.tls->native_handle(), c.key);
    done = false;
    c.tls->async_handshake(ssl::stream_base::client, [&](const error_code& e) {
      ec = e;
      done = true;
    });
    if (auto ok = drive(c, ctx, until, Phase::Handshake, [&] { return done; }); !ok) {
      return fail(ok.error());
    }
    if (ec)
      return fail(Error(fmt::format("TLS handshake with {}: {}", u.hostPort,
                                    detail::tlsFailure(c.tls->native_handle(), ec))));
    return {};
  }

  // The keep-alive a connection about to carry a request gets: probed once silent for the
  // configured time, or, with a server that holds its replies (a long poll), only once it has been
  // silent a little longer than the server took to answer lately, so that a usual wait sees no
  // probe; the later start is taken only while a dead path is still found within the overall
  // limit.
  void applyKeepAlive(Conn& c) {
    int idle = static_cast<int>(opts_.keepAlive.count());
    int interval = std::max(1, idle / 3);
    constexpr int kCount = 2, kOverdueInterval = 2, kPastHeld = 2;
    const auto held = std::chrono::ceil<std::chrono::seconds>(longestWait()).count();
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(opts_.timeout).count();
    const int late = static_cast<int>(held) + kPastHeld;
    if (late > idle && limit > 0 && late + kCount * kOverdueInterval < limit) {
      idle = late;
      interval = kOverdueInterval;
    }
    if (c.keepIdle == idle && c.keepInterval == interval) return;
    c.keepIdle = idle;
    c.keepInterval = interval;
    const int fd = c.sock.native_handle();
    int count = kCount;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
    // Sent data that stays unacknowledged this long ends the connection too.
    unsigned int userTimeout = static_cast<unsigned int>(idle + count * interval) * 1000;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout));
  }

  // How long the server took to answer, the longest of the last few replies.
  Clock::duration longestWait() const {
    std::lock_guard lock(waitMu_);
    return *std::max_element(waits_.begin(), waits_.end());
  }
  void noteWait(Clock::duration d) {
    std::lock_guard lock(waitMu_);
    waits_[nextWait_] = d;
    nextWait_ = (nextWait_ + 1) % waits_.size();
  }

  Result<> openTunnel(const Context& ctx, std::optional<Clock::time_point> until, Conn& c,
                      const detail::URLParts& u, const Proxy& proxy) {
    std::string authority = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    authority += ":" + std::to_string(u.port);
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.authorization.empty())
      head += "Proxy-Authorization: " + proxy.authorization + "\r\n";
    head += "\r\n";
    http::response_parser<http::empty_body> p;
    p.skip(true);
    bool wrote = false, read = false;
    error_code wec, rec;
    asio::async_write(c.sock, asio::buffer(head), [&](const error_code& e, std::size_t) {
      wec = e;
      wrote = true;
    });
    http::async_read(c.sock, c.buf, p, [&](const error_code& e, std::size_t) {
      rec = e;
      read = true;
    });
    if (auto ok = drive(c, ctx, until, Phase::Proxy, [&] { return read && wrote; }); !ok) {
      return fail(ok.error());
    }
    std::string where = "proxy " + proxy.hostPort;
    if (rec || wec) {
      return fail(
          Error(fmt::format("{}: CONNECT {}: {}", where, authority, (rec ? rec : wec).message())));
    }
    int st = static_cast<int>(p.get().result_int());
    if (st < 200 || st > 299) {
      return fail(Error(fmt::format("{}: CONNECT {} refused: {} {}", where, authority, st,
                                    std::string(p.get().reason()))));
    }
    if (c.buf.size() != 0)
      return fail(Error(fmt::format("{}: unexpected data after CONNECT", where)));
    return {};
  }

  // Reads the reply of a started exchange; the connection goes back to the kept ones when it may
  // carry another request. A failure before any byte of a reply on a reused connection sets
  // `stale`: the server closed the kept-alive connection (or the path under it died while it was
  // kept), and a new one is worth a try.
  Result<HttpResponse> complete(const Context& ctx, std::optional<Clock::time_point> until,
                                Exchange& ex) {
    Conn& c = *ex.conn;
    for (;;) {
      if (auto ok = drive(c, ctx, until, Phase::Exchange, [&] { return ex.read; }); !ok) {
        return fail(ok.error());
      }
      const auto st = ex.parser->get().result_int();
      if (!ex.rec && st >= 100 && st < 200 && st != 101) {
        startRead(ex);
        continue;
      }
      break;
    }

    auto& p = *ex.parser;
    auto& msg = p.get();
    error_code rec = ex.rec;
    bool exceeded = msg.body().exceeded;
    if (rec == ssl::error::stream_truncated && p.got_some() && p.need_eof()) {
      // A TLS server that ends a close-delimited body without a closing alert.
      error_code eofErr;
      p.put_eof(eofErr);
      if (!eofErr && p.is_done()) rec = {};
    }
    if (rec && !exceeded) {
      bool nothing = !p.got_some() && c.buf.size() == 0;
      if (ex.reused && nothing) ex.stale = true;
      c.abandon();
      std::string why = nothing && closedByPeer(rec) ? "connection closed before the reply"
                        : rec == http::error::partial_message
                            ? "connection closed in the middle of the reply"
                            : rec.message();
      return fail(Error(fmt::format("read reply: {}", why), ErrorKind::Io, rec.value()));
    }
    // The reply may come before the whole request was sent (a refusal of a large body): the
    // connection cannot be used again then.
    bool reusable = !exceeded && ex.wrote && !ex.wec && msg.keep_alive() && c.buf.size() == 0;
    if (!ex.wrote || exceeded) c.abandon();

    HttpResponse r;
    r.status = static_cast<int>(msg.result_int());
    r.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.body = std::move(msg.body().data);
    r.exceeded = exceeded;
    noteWait(Clock::now() - ex.sent);
    // No cancellation may reach the connection once another call can have it.
    ex.watch.reset();
    if (reusable) putIdle(std::move(ex.conn));
    return r;
  }

  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    std::unique_ptr<Conn> c;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        c = std::move(it->second.back());
        it->second.pop_back();
      }
      if (Clock::now() - c->idleSince < kCheckIdleAfter) return c;
      // A connection idle for a while may have been closed by the server (or got stray bytes).
      char b;
      ssize_t n = ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return c;
      c.reset();
    }
  }

  void dropIdle() override {
    std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> drop;
    std::lock_guard lock(mu_);
    drop.swap(idle_);
  }

  std::optional<std::vector<std::string>> peerAddresses(std::string_view host) const override {
    const std::string name = asciiLower(host);
    std::vector<std::string> out;
    std::lock_guard lock(peers_->mu);
    for (const auto& [key, n] : peers_->live) {
      if (key.first == name) out.push_back(key.second);
    }
    return out;
  }

  void putIdle(std::unique_ptr<Conn> c) {
    c->idleSince = Clock::now();
    c->interrupted = false;
    std::unique_ptr<Conn> drop;
    std::lock_guard lock(mu_);
    auto& list = idle_[c->key];
    if (list.size() >= kMaxIdlePerOrigin) {
      drop = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(c));
  }

  HttpClientOptions opts_;
  detail::ProxyEnv proxyEnv_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  std::shared_ptr<PeerBook> peers_ = std::make_shared<PeerBook>();
  mutable std::mutex waitMu_;
  std::array<Clock::duration, 8> waits_{};
  std::size_t nextWait_ = 0;
};

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(const HttpClientOptions& opts) {
  return std::make_shared<AsioClient>(opts);
}

}  // namespace wendlo::platform
