#include "httpd/httpd.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/net/net.hpp"
#include "util/asio.hpp"
#include "util/strings.hpp"

namespace wendlo::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// After refusing an oversized body, read and discard at most this much of it (bounded by time too)
// so the peer sees the answer instead of a reset.
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

bool isFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// Headers that the server itself decides on.
bool isFramingHeader(std::string_view name) {
  return equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding") ||
         equalFoldASCII(name, "Connection");
}

std::string addrText(const tcp::endpoint& ep) {
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The message that goes out for `res`: the server's own framing, the handler's other headers where
// they can be sent safely. Clears `keepAlive` when the answer asks to close; sets `headerOnly`
// when no body is sent (HEAD, 204, 304).
http::response<http::string_body> toMessage(Response res, bool head, unsigned version,
                                            bool& keepAlive, bool& headerOnly) {
  if (res.status < 100 || res.status > 999) res = Response::text(500, "invalid status\n");
  for (const auto& [k, v] : res.headers) {
    if (equalFoldASCII(k, "Connection") && equalFoldASCII(trimSpace(v), "close")) keepAlive = false;
  }
  const int st = res.status;
  const bool noBody = (st >= 100 && st < 200) || st == 204 || st == 304;
  // A 1xx answer other than the ones the server sends itself would confuse the peer.
  if (st < 200) res = Response::text(500, "invalid status\n");

  http::response<http::string_body> out;
  out.version(version == 10 ? 10 : 11);
  out.result(static_cast<unsigned>(res.status));
  if (http::int_to_status(static_cast<unsigned>(res.status)) == http::status::unknown) {
    out.reason("Status");
  }
  for (auto& [k, v] : res.headers) {
    if (isFramingHeader(k) || !isHTTPToken(k) || !isFieldValue(v)) continue;
    out.insert(k, v);
  }
  if (noBody) {
    if (st == 304 && res.contentLength) {
      out.set(http::field::content_length, std::to_string(*res.contentLength));
    }
  } else if (head) {
    if (res.contentLength || !res.lengthUnknown) {
      out.set(http::field::content_length,
              std::to_string(res.contentLength ? *res.contentLength : res.body.size()));
    }
  } else {
    out.set(http::field::content_length, std::to_string(res.body.size()));
    out.body() = std::move(res.body);
  }
  out.keep_alive(keepAlive);
  headerOnly = head || noBody;
  return out;
}

// Opens, binds and listens; host is an address or a name to look up.
Result<> bindListener(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port) {
  error_code ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(acceptor.get_executor());
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
      return failf("listen {}:{}: resolve: {}", host, port, ec ? ec.message() : "no address");
    }
    addr = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) {
    platform::prepareListener(acceptor);
    acceptor.bind(ep, ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(Error(fmt::format("listen {}:{}: {}", host, port, ec.message()), ErrorKind::Io,
                      ec.value()));
  }
  return {};
}

// One accepted connection, served on its own thread. Its io_context runs only on that thread,
// inside run(); other threads talk to it by posting (which is thread-safe).
struct Conn {
  asio::io_context ioc{1};
  beast::tcp_stream stream{ioc};
  std::jthread thread;
  // From a complete request until its answer is written; touched only on the connection's thread.
  bool answering = false;

  // Runs one asynchronous operation to completion on this thread.
  template <class Start>
  error_code run(Start start) {
    error_code result = asio::error::operation_aborted;
    start([&result](error_code ec, std::size_t) { result = ec; });
    ioc.restart();
    ioc.run();
    return result;
  }

  void close() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

class ServerImpl final : public Server {
 public:
  ServerImpl(Handler handler, Options opts)
      : handler_(std::move(handler)), opts_(std::move(opts)), acceptor_(acceptIoc_) {}

  ~ServerImpl() override { stop(); }

  Result<> open(const std::string& host, std::uint16_t port) {
    if (auto r = bindListener(acceptor_, host, port); !r) return r;
    error_code ec;
    port_ = acceptor_.local_endpoint(ec).port();
    startAccept();
    acceptThread_ = std::jthread([this] {
      // The handlers below catch what they can throw; should anything get through all the same,
      // the loop goes on rather than leaving the port open with nobody accepting on it.
      for (;;) {
        try {
          acceptIoc_.run();
          return;
        } catch (...) {
          acceptIoc_.restart();
          asio::post(acceptIoc_, [this] { startAccept(); });
        }
      }
    });
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    asio::post(acceptIoc_, [this] {
      error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
      work_.reset();
    });
    if (acceptThread_.joinable()) acceptThread_.join();

    std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& [id, c] : conns) {
      Conn* p = c.get();
      // Runs on the connection's thread at its next network wait. An answer being prepared or
      // written is let through; the connection then ends because the server is stopping.
      asio::post(p->ioc, [p] {
        if (!p->answering) p->close();
      });
    }
    for (auto& [id, c] : conns) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

 private:
  // Runs on the accepting thread only, as do the handlers it arms.
  void startAccept() {
    if (!acceptor_.is_open() || accepting_) return;
    if (opts_.maxConnections && live_.load() >= opts_.maxConnections) {
      // Further connections wait in the backlog; the next connection to end calls us again.
      return;
    }
    std::unique_ptr<Conn> conn;
    try {
      conn = std::make_unique<Conn>();
    } catch (...) {
      retryLater();  // no descriptors or memory for one more connection just now
      return;
    }
    Conn* raw = conn.get();
    accepting_ = true;
    acceptor_.async_accept(
        raw->stream.socket(), [this, conn = std::move(conn)](error_code ec) mutable {
          accepting_ = false;
          if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
          reap();
          if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
              ec == asio::error::no_memory) {
            retryLater();
            return;
          }
          if (!ec && admitted(*conn)) {
            try {
              adopt(std::move(conn));
            } catch (...) {
              // No thread for it (resources exhausted): drop the connection.
            }
          }
          startAccept();
        });
  }

  void retryLater() {
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](error_code ec) {
      if (!ec) startAccept();
    });
  }

  bool admitted(Conn& c) {
    if (!opts_.admit) return true;
    error_code e1, e2;
    auto local = c.stream.socket().local_endpoint(e1);
    auto remote = c.stream.socket().remote_endpoint(e2);
    try {
      return !e1 && !e2 && opts_.admit(addrText(local), addrText(remote));
    } catch (...) {
      return false;
    }
  }

  void adopt(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // the connection closes as it goes out of scope
    std::uint64_t id = ++nextId_;
    Conn* c = conn.get();
    conns_.emplace(id, std::move(conn));
    ++live_;
    try {
      c->thread = std::jthread([this, c, id] {
        try {
          serve(*c);
        } catch (...) {
          // A failure inside the network library ends this connection only.
        }
        c->close();
        {
          std::lock_guard l(mu_);
          finished_.push_back(id);
        }
        // A slot is free: the accepting thread takes the next connection if it was waiting.
        --live_;
        asio::post(acceptIoc_, [this] { startAccept(); });
      });
    } catch (...) {
      conns_.erase(id);
      --live_;
      throw;
    }
  }

  // Joins the threads of connections that have ended.
  void reap() {
    std::vector<std::unique_ptr<Conn>> done;
    {
      std::lock_guard lock(mu_);
      for (auto id : finished_) {
        auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        done.push_back(std::move(it->second));
        conns_.erase(it);
      }
      finished_.clear();
    }
    // Each thread has finished its work; join happens in the destructors.
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void serve(Conn& c);
  bool writeResponse(Conn& c, const Request& req, unsigned version, bool keepAlive, Response res);
  void refuse(Conn& c, const Request& seen, unsigned version, int status, std::string_view message,
              bool drain);

  Handler handler_;
  Options opts_;
  asio::io_context acceptIoc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer retry_{acceptIoc_};
  // Keeps the accepting thread waiting while no accept is armed (all slots taken) until stop().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      acceptIoc_.get_executor()};
  bool accepting_ = false;  // an accept is armed; accepting thread only
  std::atomic<std::size_t> live_{0};
  std::jthread acceptThread_;
  std::uint16_t port_ = 0;

  std::mutex mu_;
  bool stopping_ = false;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::uint64_t> finished_;
};

void ServerImpl::serve(Conn& c) {
  std::string remote;
  {
    error_code ec;
    auto ep = c.stream.socket().remote_endpoint(ec);
    if (!ec) remote = addrText(ep);
  }
  Request early;  // what a refusal before the request line has been read reports
  early.remoteAddr = remote;
  beast::flat_buffer buf;
  bool first = true;
  while (!stopping()) {
    // Wait for the start of the next request: the idle limit applies between requests.
    if (buf.size() == 0) {
      c.stream.expires_after(first ? opts_.readTimeout : opts_.idleTimeout);
      std::size_t got = 0;
      error_code ec = c.run([&](auto done) {
        c.stream.async_read_some(buf.prepare(16 * 1024),
                                 [&, done](error_code e, std::size_t n) mutable {
                                   got = n;
                                   done(e, n);
                                 });
      });
      if (ec) return;
      buf.commit(got);
    }
    // A request's time starts with its first byte; the first one's started at the accept, so a
    // peer cannot stretch it by sending the first byte late.
    if (!first) c.stream.expires_after(opts_.readTimeout);
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body's size is judged after the screen has seen the headers (a request it refuses gets
    // its refusal, whatever size it announced).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec = c.run([&](auto done) { http::async_read_header(c.stream, buf, parser, done); });
    if (ec == http::error::header_limit) {
      refuse(c, early, 11, 431, "request header too large\n", false);
      return;
    }
    if (ec) {
      if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
          ec != asio::error::eof && ec != asio::error::operation_aborted &&
          ec != asio::error::connection_reset) {
        refuse(c, early, 11, 400, "bad request\n", false);
      }
      return;
    }
    unsigned version = parser.get().version();
    Request req;
    req.method = std::string(parser.get().method_string());
    req.target = std::string(parser.get().target());
    for (const auto& f : parser.get()) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.remoteAddr = remote;
    if (opts_.screen) {
      std::optional<Response> refused;
      try {
        refused = opts_.screen(req);
      } catch (...) {
        refused = Response::text(500, "internal server error\n");
      }
      if (refused) {
        c.answering = true;
        writeResponse(c, req, version, false, std::move(*refused));
        return;
      }
    }
    if (auto length = parser.content_length(); length && *length > opts_.maxBodyBytes) {
      refuse(c, req, version, 413, "request body too large\n", true);
      return;
    }
    parser.body_limit(opts_.maxBodyBytes);  // a chunked body is counted as it comes
    if (!parser.is_done()) {
      auto expectField = parser.get()[http::field::expect];
      std::string_view expect(expectField.data(), expectField.size());
      if (equalFoldASCII(expect, "100-continue") && version >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        ec = c.run([&](auto done) {
          asio::async_write(c.stream, asio::buffer(kContinue.data(), kContinue.size()), done);
        });
        if (ec) return;
      }
      ec = c.run([&](auto done) { http::async_read(c.stream, buf, parser, done); });
      if (ec == http::error::body_limit) {
        refuse(c, req, version, 413, "request body too large\n", true);
        return;
      }
      if (ec) {
        if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
            ec != asio::error::eof && ec != asio::error::operation_aborted &&
            ec != asio::error::connection_reset && ec != http::error::partial_message) {
          refuse(c, req, version, 400, "bad request\n", false);
        }
        return;
      }
    }

    http::request<http::string_body> msg = parser.release();
    req.body = std::move(msg.body());
    // Runs on this thread while the handler has the connection, when no other operation is on
    // the socket: a non-blocking peek tells a closed (or reset) connection from a quiet one.
    req.peerClosed = [&c] {
      auto& s = c.stream.socket();
      error_code ec;
      const bool wasNonBlocking = s.non_blocking();
      s.non_blocking(true, ec);
      if (ec) return false;
      char b;
      std::size_t n = s.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
      error_code ignored;
      s.non_blocking(wasNonBlocking, ignored);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
      return ec || n == 0;
    };

    c.answering = true;
    Response res;
    try {
      res = handler_(req);
    } catch (...) {
      res = Response::text(500, "internal server error\n");
    }
    bool keep = msg.keep_alive() && !stopping();
    bool more = writeResponse(c, req, version, keep, std::move(res));
    c.answering = false;
    if (!more) return;
  }
}

bool ServerImpl::writeResponse(Conn& c, const Request& req, unsigned version, bool keepAlive,
                               Response res) {
  bool headerOnly = false;
  http::response<http::string_body> out =
      toMessage(std::move(res), req.method == "HEAD", version, keepAlive, headerOnly);

  c.stream.expires_after(
      std::max<std::chrono::steady_clock::duration>(opts_.readTimeout, std::chrono::seconds(30)));
  // The serializer writes the fields as set: the framing chosen above is left alone (a HEAD answer
  // announces a length but carries no body).
  http::serializer<false, http::string_body> sr(out);
  if (headerOnly) {
    error_code ec = c.run([&](auto done) { http::async_write_header(c.stream, sr, done); });
    if (ec) return false;
  } else {
    error_code ec = c.run([&](auto done) { http::async_write(c.stream, sr, done); });
    if (ec) return false;
  }
  if (!keepAlive) {
    error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    return false;
  }
  return true;
}

void ServerImpl::refuse(Conn& c, const Request& seen, unsigned version, int status,
                        std::string_view message, bool drain) {
  Request req;
  req.method = "GET";
  writeResponse(c, req, version ? version : 11, false,
                Response::text(status, std::string(message)));
  if (opts_.refused) {
    try {
      opts_.refused(seen, status, trimSpace(message));
    } catch (...) {
      // Only a report; the refusal has been sent.
    }
  }
  if (!drain) return;
  // Read what the peer is still sending, so that closing does not reset the connection before the
  // answer has reached it.
  c.stream.expires_after(kDrainTime);
  std::size_t total = 0;
  std::vector<char> scratch(64 * 1024);
  while (total < kDrainLimit) {
    std::size_t got = 0;
    error_code ec = c.run([&](auto done) {
      c.stream.async_read_some(asio::buffer(scratch),
                               [&, done](error_code e, std::size_t n) mutable {
                                 got = n;
                                 done(e, n);
                               });
    });
    if (ec) break;
    total += got;
  }
}

// ---- The event-driven server
// ---------------------------------------------------------------------

class Session;

// What must live as long as any connection or any reply not yet given: the network threads'
// io_contexts (one each: a connection stays on the thread that took it, so its steps never hop
// threads), the handler and the list of open connections.
struct AsyncCore {
  AsyncCore(AsyncHandler h, Options o) : handler(std::move(h)), opts(std::move(o)) {
    const std::size_t n = std::max<std::size_t>(1, opts.threads);
    for (std::size_t i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  AsyncHandler handler;
  Options opts;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards sessions and nextId; stopping is set under it (see Reply)
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;
};

// One connection. Everything it does runs on its thread, so it needs no lock of its own; a reply
// given on any thread is posted there.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<AsyncCore> core, tcp::socket socket, std::uint64_t id)
      : core_(std::move(core)), stream_(std::move(socket)), id_(id) {}

  ~Session() {
    std::lock_guard l(core_->mu);
    core_->sessions.erase(id_);
  }

  void start() {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = addrText(ep);
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // Non-blocking at the user level too: the peek that tells a closed peer from a quiet one must
    // never wait.
    stream_.socket().non_blocking(true, ec);
    waitForRequest();
  }

  // Ends the connection at once (server stopping); an answer being written is cut.
  void close() {
    closed_ = true;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  auto executor() { return stream_.get_executor(); }

  // The handler's answer to request number `turn`.
  void deliver(std::uint64_t turn, Response res) {
    if (turn != turn_ || !awaiting_ || closed_) return;
    awaiting_ = false;
    if (watching_) {
      watching_ = false;
      error_code ec;
      stream_.socket().cancel(ec);
    }
    write(std::move(res));
  }

 private:
  const Options& opts() const { return core_->opts; }

  void waitForRequest() {
    if (closed_ || core_->stopping) return;
    if (buf_.size() == 0) {
      // The idle limit applies between requests.
      stream_.expires_after(first_ ? opts().readTimeout : opts().idleTimeout);
      stream_.async_read_some(buf_.prepare(16 * 1024),
                              [self = shared_from_this()](error_code ec, std::size_t n) {
                                if (ec) return;
                                self->buf_.commit(n);
                                self->readHeader();
                              });
      return;
    }
    readHeader();
  }

  void readHeader() {
    // A request's time starts with its first byte; the first one's started at the accept.
    if (!first_) stream_.expires_after(opts().readTimeout);
    first_ = false;
    req_ = Request{};
    req_.remoteAddr = remote_;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec == http::error::header_limit) return refuse(431, "request header too large\n", false);
    if (ec) {
      if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
          ec != asio::error::eof && ec != asio::error::operation_aborted &&
          ec != asio::error::connection_reset) {
        refuse(400, "bad request\n", false);
      }
      return;
    }
    auto& msg = parser_->get();
    version_ = msg.version();
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    for (const auto& f : msg) {
      req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    if (auto length = parser_->content_length(); length && *length > opts().maxBodyBytes) {
      return refuse(413, "request body too large\n", true);
    }
    parser_->body_limit(opts().maxBodyBytes);  // a chunked body is counted as it comes
    if (parser_->is_done()) return dispatch();
    auto expectField = msg[http::field::expect];
    if (equalFoldASCII(std::string_view(expectField.data(), expectField.size()), "100-continue") &&
        version_ >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code e, std::size_t) {
                          if (!e) self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(
        stream_, buf_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
          if (ec == http::error::body_limit) {
            return self->refuse(413, "request body too large\n", true);
          }
          if (ec) {
            if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
                ec != asio::error::eof && ec != asio::error::operation_aborted &&
                ec != asio::error::connection_reset && ec != http::error::partial_message) {
              self->refuse(400, "bad request\n", false);
            }
            return;
          }
          self->dispatch();
        });
  }

  void dispatch() {
    http::request<http::string_body> msg = parser_->release();
    parser_.reset();
    keepAlive_ = msg.keep_alive();
    head_ = req_.method == "HEAD";
    req_.body = std::move(msg.body());
    auto gone = std::make_shared<std::atomic<bool>>(false);
    peerGone_ = gone;
    req_.peerClosed = [gone] { return gone->load(); };
    // No time limit while the handler has the request (a long poll); writing sets its own.
    stream_.expires_never();
    const std::uint64_t turn = ++turn_;
    awaiting_ = true;
    struct Target {
      std::shared_ptr<AsyncCore> core;  // goes last: the session's socket belongs to its context
      std::shared_ptr<Session> session;
      std::uint64_t turn;
      std::atomic<bool> used{false};
    };
    auto target = std::make_shared<Target>();
    target->core = core_;
    target->session = shared_from_this();
    target->turn = turn;
    Reply reply = [target](Response res) {
      if (target->used.exchange(true)) return;
      auto s = target->session;
      // A reply that comes once the server is stopping is dropped: its network thread may be
      // gone, and a reply queued there would keep the connection (and the server's core, which
      // owns the queue) alive for ever. The check and the post are one step under the lock that
      // stop() takes to say it is stopping; what was posted before is run by stop().
      std::lock_guard l(target->core->mu);
      if (target->core->stopping) return;
      asio::post(s->executor(), [s, turn = target->turn, res = std::move(res)]() mutable {
        s->deliver(turn, std::move(res));
      });
    };
    try {
      core_->handler(std::move(req_), std::move(reply));
    } catch (...) {
      deliver(turn, Response::text(500, "internal server error\n"));
      return;
    }
    // Runs after an answer given at once; one given later finds the peer watched meanwhile.
    asio::post(executor(), [self = shared_from_this(), turn] { self->watchPeer(turn); });
  }

  // While the handler holds a request, a peer that hangs up is noticed (a held poll must not be
  // handed anything then).
  void watchPeer(std::uint64_t turn) {
    if (turn != turn_ || !awaiting_ || closed_) return;
    if (peerHasGone()) return;
    if (buf_.size() > 0) return;  // the next request is here already: the peer is still there
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), turn](error_code ec) {
                                  if (ec || turn != self->turn_ || !self->awaiting_) return;
                                  self->watching_ = false;
                                  self->peerHasGone();
                                });
  }

  // A non-blocking peek: true (and the request's flag set) when the peer has closed or reset.
  bool peerHasGone() {
    char b;
    error_code ec;
    std::size_t n = stream_.socket().receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (!ec && n > 0) return false;
    if (peerGone_) peerGone_->store(true);
    return true;
  }

  void write(Response res) {
    bool keep = keepAlive_ && !core_->stopping;
    bool headerOnly = false;
    out_.emplace(toMessage(std::move(res), head_, version_, keep, headerOnly));
    keepAlive_ = keep;
    sr_.emplace(*out_);
    stream_.expires_after(std::max<std::chrono::steady_clock::duration>(opts().readTimeout,
                                                                        std::chrono::seconds(30)));
    auto done = [self = shared_from_this()](error_code ec, std::size_t) { self->onWritten(ec); };
    if (headerOnly) {
      http::async_write_header(stream_, *sr_, std::move(done));
    } else {
      http::async_write(stream_, *sr_, std::move(done));
    }
  }

  void onWritten(error_code ec) {
    sr_.reset();
    out_.reset();
    peerGone_.reset();
    if (ec) return;
    if (refusing_) return drain();
    if (!keepAlive_) {
      error_code e;
      stream_.socket().shutdown(tcp::socket::shutdown_send, e);
      return;
    }
    waitForRequest();
  }

  void refuse(int status, std::string_view message, bool drainAfter) {
    if (opts().refused) {
      try {
        opts().refused(req_, status, trimSpace(message));
      } catch (...) {
        // Only a report.
      }
    }
    refusing_ = true;
    drainAfter_ = drainAfter;
    keepAlive_ = false;
    head_ = false;
    if (version_ == 0) version_ = 11;
    write(Response::text(status, std::string(message)));
  }

  // After refusing an oversized body: read what the peer is still sending, for a while, so that
  // closing does not reset the connection before the answer has reached it.
  void drain() {
    if (!drainAfter_ || drained_ >= kDrainLimit) return;
    if (drained_ == 0) stream_.expires_after(kDrainTime);
    if (!scratch_) scratch_ = std::make_unique<char[]>(64 * 1024);
    stream_.async_read_some(asio::buffer(scratch_.get(), 64 * 1024),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return;
                              self->drained_ += n + 1;
                              self->drain();
                            });
  }

  std::shared_ptr<AsyncCore> core_;
  beast::tcp_stream stream_;
  std::uint64_t id_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  unsigned version_ = 0;
  bool first_ = true;
  bool keepAlive_ = true;
  bool head_ = false;
  bool awaiting_ = false;
  bool watching_ = false;
  bool closed_ = false;
  bool refusing_ = false;
  bool drainAfter_ = false;
  std::size_t drained_ = 0;
  std::unique_ptr<char[]> scratch_;
  std::uint64_t turn_ = 0;
  std::shared_ptr<std::atomic<bool>> peerGone_;
  std::optional<http::response<http::string_body>> out_;
  std::optional<http::serializer<false, http::string_body>> sr_;
};

class AsyncServerImpl final : public Server {
 public:
  AsyncServerImpl(AsyncHandler handler, Options opts)
      : core_(std::make_shared<AsyncCore>(std::move(handler), std::move(opts))),
        acceptor_(*core_->contexts[0]),
        retry_(*core_->contexts[0]) {
    for (auto& c : core_->contexts) work_.emplace_back(c->get_executor());
  }

  ~AsyncServerImpl() override { stop(); }

  Result<> open(const std::string& host, std::uint16_t port) {
    if (auto r = bindListener(acceptor_, host, port); !r) return r;
    error_code ec;
    port_ = acceptor_.local_endpoint(ec).port();
    accept();
    for (std::size_t i = 0; i < core_->contexts.size(); ++i) {
      threads_.emplace_back([core = core_, i] {
        // The handlers catch what they can throw; should anything get through all the same, the
        // thread goes on serving.
        for (;;) {
          try {
            core->contexts[i]->run();
            return;
          } catch (...) {
          }
        }
      });
    }
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void stop() override {
    {
      std::lock_guard l(core_->mu);
      if (core_->stopping.exchange(true)) return;
    }
    asio::post(*core_->contexts[0], [this] {
      error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
    });
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard l(core_->mu);
      for (auto& [id, w] : core_->sessions) {
        if (auto s = w.lock()) open.push_back(std::move(s));
      }
    }
    for (auto& s : open) asio::post(s->executor(), [s] { s->close(); });
    open.clear();
    work_.clear();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    // Replies posted before the stop that no thread ran: each holds its connection, which holds
    // the core. Running them here lets every connection go.
    for (auto& c : core_->contexts) {
      c->restart();
      c->poll();
    }
  }

 private:
  void accept() {
    // Connections are dealt out to the threads in turn.
    auto& ctx = *core_->contexts[nextContext_++ % core_->contexts.size()];
    acceptor_.async_accept(ctx, [this](error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open() || core_->stopping) return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        // No room for one more connection just now: try again shortly.
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](error_code e) {
          if (!e) accept();
        });
        return;
      }
      if (!ec) adopt(std::move(s));
      accept();
    });
  }

  void adopt(tcp::socket socket) {
    const auto& opts = core_->opts;
    if (opts.admit) {
      error_code e1, e2;
      auto local = socket.local_endpoint(e1);
      auto remote = socket.remote_endpoint(e2);
      bool ok = false;
      try {
        ok = !e1 && !e2 && opts.admit(addrText(local), addrText(remote));
      } catch (...) {
      }
      if (!ok) return;
    }
    try {
      std::shared_ptr<Session> s;
      {
        std::lock_guard l(core_->mu);
        const std::uint64_t id = ++core_->nextId;
        s = std::make_shared<Session>(core_, std::move(socket), id);
        core_->sessions.emplace(id, s);
      }
      asio::dispatch(s->executor(), [s] { s->start(); });
    } catch (...) {
      // No memory for it: the connection is dropped.
    }
  }

  std::shared_ptr<AsyncCore> core_;
  tcp::acceptor acceptor_;  // on the first thread, as is everything of the accepting
  asio::steady_timer retry_;
  std::size_t nextContext_ = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::jthread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(const std::string& host, std::uint16_t port,
                                               Handler handler, Options opts) {
  try {
    auto s = std::make_unique<ServerImpl>(std::move(handler), std::move(opts));
    if (auto r = s->open(host, port); !r) return fail(r.error());
    return std::unique_ptr<Server>(std::move(s));
  } catch (const std::exception& e) {
    return failf("listen {}:{}: {}", host, port, e.what());
  }
}

Result<std::unique_ptr<Server>> Server::listenAsync(const std::string& host, std::uint16_t port,
                                                    AsyncHandler handler, Options opts) {
  try {
    auto s = std::make_unique<AsyncServerImpl>(std::move(handler), std::move(opts));
    if (auto r = s->open(host, port); !r) return fail(r.error());
    return std::unique_ptr<Server>(std::move(s));
  } catch (const std::exception& e) {
    return failf("listen {}:{}: {}", host, port, e.what());
  }
}

}  // namespace wendlo::httpd
