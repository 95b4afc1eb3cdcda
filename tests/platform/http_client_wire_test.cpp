// The HTTP client against servers that misbehave or speak TLS, and through proxies: framing,
// redirects, certificate checks, proxies from the environment, and cancellation in every step.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "httpd/httpd.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/http_client_detail.hpp"
#include "platform/system/memory.hpp"
#include "util/asio.hpp"

#ifndef _WIN32
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ssl.hpp>
#include <cstdlib>

#include "test_support/env.hpp"
#include "test_support/tempdir.hpp"
#include "util/base64.hpp"
#endif

namespace wendlo::platform {
namespace {

using namespace std::chrono_literals;

// ---- URL pieces and proxy choice (shared by both backends' callers) ---------------------------

TEST(HttpClientURL, NoProxyListsAndProxyChoice) {
  struct Case {
    std::string_view list, host;
    bool match;
  };
  for (const Case& tc : std::vector<Case>{{"*", "anything.example", true},
                                          {"example.com", "example.com", true},
                                          {"example.com", "www.Example.COM", true},
                                          {".example.com", "www.example.com", true},
                                          {"example.com", "badexample.com", false},
                                          {"a.test, example.com", "example.com", true},
                                          {"10.0.0.0/8", "10.1.2.3", true},
                                          {"10.0.0.0/8", "11.1.2.3", false},
                                          {"192.168.1.7", "192.168.1.7", true},
                                          {"[fd00::1]", "fd00::1", true},
                                          {"fd00::/16", "fd00::5", true},
                                          {"", "example.com", false}}) {
    SCOPED_TRACE(std::string(tc.list) + " / " + std::string(tc.host));
    EXPECT_EQ(detail::noProxyMatches(tc.list, tc.host), tc.match);
  }

  detail::ProxyEnv env{
      .http = "http://p1:3128", .https = "", .all = "http://p2:8080", .noProxy = "internal.test"};
  EXPECT_EQ(detail::proxyFor(env, false, "example.com"), "http://p1:3128");
  EXPECT_EQ(detail::proxyFor(env, true, "example.com"), "http://p2:8080");  // falls back to all
  EXPECT_EQ(detail::proxyFor(env, true, "x.internal.test"), "");
  for (std::string_view loop : {"127.0.0.1", "127.3.4.5", "::1", "localhost", "app.localhost"}) {
    EXPECT_EQ(detail::proxyFor(env, false, loop), "") << loop;
  }
}

TEST(HttpClientURL, SplitAndResolveReferences) {
  auto u = detail::splitURL("HTTPS://User:p%40ss@[::1]:8443/a/b?c=d#frag", "");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(u->https);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->hostPort, "[::1]:8443");
  EXPECT_EQ(u->target, "/a/b?c=d");
  EXPECT_EQ(u->user, "User");
  EXPECT_EQ(u->password, "p@ss");

  auto plain = detail::splitURL("proxy.example", "http");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, 80);
  EXPECT_FALSE(plain->portGiven);
  EXPECT_EQ(plain->target, "/");
  for (std::string_view bad : {"ftp://x/", "http://:80/", "http://x:0/", "http://x:99999/",
                               "http://x:8a/", "http://[::1/"}) {
    auto r = detail::splitURL(bad, "");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrorKind::Decode)) << bad;
  }

  auto base = detail::splitURL("http://h:81/dir/page?q=1", "");
  ASSERT_TRUE(base);
  struct Ref {
    std::string_view ref, want;
  };
  for (const Ref& r : std::vector<Ref>{{"https://o/x", "https://o/x"},
                                       {"//other/y", "http://other/y"},
                                       {"/abs", "http://h:81/abs"},
                                       {"rel", "http://h:81/dir/rel"},
                                       {"?q=2", "http://h:81/dir/page?q=2"}}) {
    EXPECT_EQ(detail::resolveReference(*base, r.ref), r.want) << r.ref;
  }
}

#ifndef _WIN32

// ---- redirects --------------------------------------------------------------------------------

TEST(HttpClientRedirects, MethodRulesLimitAndCredentials) {
  auto s = httpd::Server::listen("127.0.0.1", 0, [](const httpd::Request& r) {
    std::string path(r.path());
    if (path.starts_with("/to/")) {
      httpd::Response resp;
      resp.status = std::stoi(path.substr(4));
      resp.headers = {{"Location", "/seen"}};
      return resp;
    }
    if (path == "/loop") {
      httpd::Response resp;
      resp.status = 302;
      resp.headers = {{"Location", "loop"}};
      return resp;
    }
    return httpd::Response::text(
        200, r.method + "|" + r.body + "|" + std::string(r.header("Authorization")));
  });
  ASSERT_TRUE(s) << s.error().message();
  std::string base = "http://127.0.0.1:" + std::to_string((*s)->port());
  auto c = HttpClient::create({.followRedirects = true, .maxRedirects = 3});
  struct Case {
    int status;
    std::string method, want;
  };
  for (const Case& tc : std::vector<Case>{{301, "POST", "GET||tok"},
                                          {302, "POST", "GET||tok"},
                                          {303, "PUT", "GET||tok"},
                                          {302, "PUT", "PUT|b|tok"},
                                          {307, "POST", "POST|b|tok"},
                                          {308, "POST", "POST|b|tok"}}) {
    SCOPED_TRACE(tc.status);
    auto r = c->send(Context::background(),
                     {.method = tc.method,
                      .url = base + "/to/" + std::to_string(tc.status),
                      .headers = {{"Authorization", "tok"}},
                      .body = "b"},
                     1024);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.want);
  }
  auto r = c->send(Context::background(), {.url = base + "/loop"}, 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("stopped after 3 redirects"), std::string::npos)
      << r.error().message();
}

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A loopback TCP server that runs `serve` on its own thread for every connection it accepts.
// stop() wakes blocked accepts and reads by shutting the sockets down, then joins every thread.
class TestServer {
 public:
  using Serve = std::function<void(TestServer&, tcp::socket&)>;
  explicit TestServer(Serve serve)
      : serve_(std::move(serve)), acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acc_.local_endpoint().port();
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (auto& s : socks_) ::shutdown(s->native_handle(), SHUT_RDWR);
      cv_.notify_all();
    }
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    accepter_.join();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view scheme, std::string_view host, std::string_view path) const {
    return fmt::format("{}://{}:{}{}", scheme, host, port_, path);
  }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  bool waitAccepted(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return accepted_ >= n; });
  }
  // For servers that hold a connection open without a word: returns when the server stops.
  void waitStop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
  }
  void note(std::string s) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  bool waitNotes(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return notes_.size() >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      error_code ec;
      acc_.accept(*s, ec);
      std::lock_guard lock(mu_);
      if (ec || stopped_) return;
      ++accepted_;
      socks_.push_back(s);
      cv_.notify_all();
      threads_.emplace_back([this, s] {
        serve_(*this, *s);
        ::shutdown(s->native_handle(), SHUT_RDWR);  // the peer sees the close
      });
    }
  }

  Serve serve_;
  asio::io_context io_;
  tcp::acceptor acc_;
  std::uint16_t port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int accepted_ = 0;
  std::vector<std::shared_ptr<tcp::socket>> socks_;
  std::vector<std::thread> threads_;
  std::vector<std::string> notes_;
};

// ---- certificates made for the test run --------------------------------------------------------

struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  KeyAndCert() = default;
  KeyAndCert(const KeyAndCert&) = delete;
  ~KeyAndCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string certPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
};

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` with the given subjectAltName, signed by `issuer` (itself when null).
std::unique_ptr<KeyAndCert> makeCert(const char* cn, const char* san, const KeyAndCert* issuer,
                                     bool ca) {
  static std::atomic<long> serial{1};
  auto kc = std::make_unique<KeyAndCert>();
  kc->key = EVP_EC_gen("P-256");
  kc->cert = X509_new();
  X509_set_version(kc->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(kc->cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(kc->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(kc->cert), 86400);
  X509_set_pubkey(kc->cert, kc->key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(kc->cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert : kc->cert;
  X509_set_issuer_name(kc->cert, X509_get_subject_name(issuerCert));
  if (ca) {
    addExt(kc->cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(kc->cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  if (san) addExt(kc->cert, issuerCert, NID_subject_alt_name, san);
  X509_sign(kc->cert, issuer ? issuer->key : kc->key, EVP_sha256());
  return kc;
}

// Serves "tls <method> <target>" over TLS with keep-alive.
// Notes "resumed" or "full" for each handshake.
TestServer::Serve tlsServe(ssl::context& ctx) {
  return [&ctx](TestServer& self, tcp::socket& sock) {
    ssl::stream<tcp::socket&> s(sock, ctx);
    error_code ec;
    s.handshake(ssl::stream_base::server, ec);
    if (!ec) self.note(SSL_session_reused(s.native_handle()) ? "resumed" : "full");
    boost::beast::flat_buffer buf;
    while (!ec) {
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) break;
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() =
          fmt::format("tls {} {}", std::string(req.method_string()), std::string(req.target()));
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(s, res, ec);
    }
  };
}

std::unique_ptr<ssl::context> serverContext(const KeyAndCert& kc) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX_use_certificate(ctx->native_handle(), kc.cert);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), kc.key);
  return ctx;
}

// The trusted test CA and certificates it signed, or not. The CA file is named in SSL_CERT_FILE
// (where OpenSSL programs look for extra trusted certificates) before any test runs, so before the
// process's first https call whatever order the tests run in.
class TestCerts : public ::testing::Environment {
 public:
  void SetUp() override {
    // The library started as the program starts it, so that the error texts below are the ones a
    // user would read.
    platform::startTLSLibrary();
    ca = makeCert("wendlo test CA", nullptr, nullptr, true);
    good = makeCert("origin", "DNS:localhost,DNS:origin.test,IP:127.0.0.1", ca.get(), false);
    otherName = makeCert("other", "DNS:other.test", ca.get(), false);
    selfSigned = makeCert("self", "DNS:localhost,IP:127.0.0.1", nullptr, false);
    std::string caFile = (dir.path() / "ca.pem").string();
    std::ofstream(caFile) << ca->certPEM();
    test::setEnv("SSL_CERT_FILE", caFile);
  }

  test::TempDir dir;
  std::unique_ptr<KeyAndCert> ca, good, otherName, selfSigned;
};

TestCerts* const certs =
    static_cast<TestCerts*>(::testing::AddGlobalTestEnvironment(new TestCerts));

class HttpClientTls : public ::testing::Test {
 protected:
  KeyAndCert* good_ = certs->good.get();
  KeyAndCert* otherName_ = certs->otherName.get();
  KeyAndCert* selfSigned_ = certs->selfSigned.get();
};

TEST_F(HttpClientTls, VerifiesTheServerAndReusesTheConnection) {
  auto goodCtx = serverContext(*good_), otherCtx = serverContext(*otherName_),
       selfCtx = serverContext(*selfSigned_);
  TestServer good(tlsServe(*goodCtx)), other(tlsServe(*otherCtx)), self(tlsServe(*selfCtx));
  auto c = HttpClient::create({.timeout = 10000ms});

  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto r = c->send(Context::background(), {.url = good.url("https", host, "/a?b")}, 1024);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "tls GET /a?b");
  }
  // The second name reached the same server over a new connection; more calls reuse them.
  for (int i = 0; i < 3; ++i) {
    auto r =
        c->send(Context::background(),
                {.method = "POST", .url = good.url("https", "localhost", "/p"), .body = "x"}, 1024);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "tls POST /p");
  }
  EXPECT_EQ(good.accepted(), 2);

  struct Bad {
    TestServer& server;
    std::string host, why;
  };
  for (const Bad& b : std::vector<Bad>{{other, "127.0.0.1", "IP address mismatch"},
                                       {other, "localhost", "hostname mismatch"},
                                       {self, "localhost", "self-signed certificate"}}) {
    SCOPED_TRACE(b.why);
    auto r = c->send(Context::background(), {.url = b.server.url("https", b.host, "/")}, 1024);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(ErrorKind::Canceled));
    EXPECT_FALSE(r.error().is(ErrorKind::Deadline));
    EXPECT_NE(r.error().message().find("certificate verify failed: " + b.why), std::string::npos)
        << r.error().message();
  }
  // A TLS failure of another kind is named by the library's own words too.
  TestServer plain([](TestServer&, tcp::socket& sock) {
    error_code ec;
    asio::write(sock, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
  });
  auto r = c->send(Context::background(), {.url = plain.url("https", "localhost", "/")}, 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("wrong version number"), std::string::npos)
      << r.error().message();
}

// Answers each request with its body's length and FNV-1a hash, over TLS when given a context.
TestServer::Serve hashServe(ssl::context* ctx) {
  return [ctx](TestServer&, tcp::socket& sock) {
    auto serve = [](auto& stream) {
      boost::beast::flat_buffer buf;
      error_code ec;
      while (!ec) {
        http::request_parser<http::string_body> p;
        p.body_limit(64 * 1024 * 1024);
        http::read(stream, buf, p, ec);
        if (ec) break;
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : p.get().body()) h = (h ^ c) * 1099511628211ull;
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = fmt::format("{} {:x}", p.get().body().size(), h);
        res.keep_alive(p.get().keep_alive());
        res.prepare_payload();
        http::write(stream, res, ec);
      }
    };
    if (!ctx) return serve(sock);
    ssl::stream<tcp::socket&> s(sock, *ctx);
    error_code ec;
    s.handshake(ssl::stream_base::server, ec);
    if (!ec) serve(s);
  };
}

// A body larger than the send buffer, of bytes that differ, arrives whole and in order, over
// plain HTTP and TLS, on a new connection and again on the kept one.
TEST_F(HttpClientTls, LargeBodiesArriveWhole) {
  std::string body(5 * 1024 * 1024 + 5, '\0');
  std::uint64_t x = 88172645463325252ull, want = 14695981039346656037ull;
  for (auto& c : body) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
    want = (want ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  auto goodCtx = serverContext(*good_);
  TestServer plain(hashServe(nullptr)), tls(hashServe(goodCtx.get()));
  auto c = HttpClient::create({.timeout = 30000ms});
  for (TestServer* server : {&plain, &tls}) {
    const std::string scheme = server == &plain ? "http" : "https";
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(scheme + " " + std::to_string(i));
      auto r = c->send(
          Context::background(),
          {.method = "POST", .url = server->url(scheme, "localhost", "/"), .body = body}, 1024);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, fmt::format("{} {:x}", body.size(), want));
    }
    EXPECT_EQ(server->accepted(), 1);
  }
}

// A new connection to a server spoken with before resumes the TLS session instead of a full
// handshake; another server (another port) gets a full one.
TEST_F(HttpClientTls, ResumesTheSessionOnNewConnections) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    auto ctx = serverContext(*good_);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), version);
    TestServer first(tlsServe(*ctx)), second(tlsServe(*ctx));
    auto c = HttpClient::create({.timeout = 10000ms});
    auto call = [&](TestServer& s) {
      auto r = c->send(Context::background(), {.url = s.url("https", "localhost", "/")}, 1024);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "tls GET /");
      c->dropIdle();
    };
    for (int i = 0; i < 3; ++i) call(first);
    call(second);
    EXPECT_EQ(first.accepted(), 3);
    EXPECT_EQ(first.notes(), (std::vector<std::string>{"full", "resumed", "resumed"}));
    EXPECT_EQ(second.notes(), std::vector<std::string>{"full"});
  }
}

// A forward proxy: absolute-form requests are answered by the proxy itself ("proxied <target>"),
// CONNECT opens a tunnel to `tunnelPort` on loopback whatever host is named. Every request line
// and its Proxy-Authorization are noted; a wrong one gets 407.
TestServer::Serve proxyServe(std::uint16_t tunnelPort, std::string wantAuth) {
  return [tunnelPort, wantAuth](TestServer& self, tcp::socket& sock) {
    boost::beast::flat_buffer buf;
    error_code ec;
    for (;;) {
      http::request_parser<http::string_body> p;
      http::read(sock, buf, p, ec);
      if (ec) return;
      auto& req = p.get();
      std::string auth(req[http::field::proxy_authorization]);
      self.note(fmt::format("{} {} auth={}", std::string(req.method_string()),
                            std::string(req.target()), auth));
      if (auth != wantAuth) {
        http::response<http::string_body> res{http::status::proxy_authentication_required, 11};
        res.prepare_payload();
        http::write(sock, res, ec);
        return;
      }
      if (req.method() != http::verb::connect) {
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = "proxied " + std::string(req.target());
        res.prepare_payload();
        http::write(sock, res, ec);
        if (ec) return;
        continue;
      }
      tcp::socket up(sock.get_executor());
      up.connect({asio::ip::make_address("127.0.0.1"), tunnelPort}, ec);
      if (ec) return;
      asio::write(
          sock, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
      std::thread back([&] {
        char b[16384];
        error_code e;
        for (;;) {
          std::size_t n = up.read_some(asio::buffer(b), e);
          if (e || !asio::write(sock, asio::buffer(b, n), e) || e) break;
        }
        ::shutdown(sock.native_handle(), SHUT_RDWR);
      });
      char b[16384];
      for (;;) {
        std::size_t n = sock.read_some(asio::buffer(b), ec);
        if (ec || !asio::write(up, asio::buffer(b, n), ec) || ec) break;
      }
      ::shutdown(up.native_handle(), SHUT_RDWR);
      back.join();
      return;
    }
  };
}

TEST_F(HttpClientTls, ProxiesFromTheEnvironment) {
  auto goodCtx = serverContext(*good_);
  TestServer origin(tlsServe(*goodCtx));
  const std::string auth = "Basic " + base64::encode("user:p@ss");
  TestServer proxy(proxyServe(origin.port(), auth));
  auto direct = httpd::Server::listen(
      "127.0.0.1", 0, [](const httpd::Request&) { return httpd::Response::text(200, "direct"); });
  ASSERT_TRUE(direct);

  std::string proxyURL = fmt::format("http://user:p%40ss@127.0.0.1:{}", proxy.port());
  std::shared_ptr<HttpClient> c, wrongAuth;
  {
    test::ScopedEnv http("http_proxy", proxyURL), https("HTTPS_PROXY", proxyURL),
        none("no_proxy", "");
    c = HttpClient::create({.timeout = 10000ms});
  }
  {
    test::ScopedEnv env("https_proxy", fmt::format("127.0.0.1:{}", proxy.port()));
    wrongAuth = HttpClient::create({.timeout = 10000ms});
  }

  auto r = c->send(Context::background(), {.url = "http://origin.test/a?b"}, 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "proxied http://origin.test/a?b");

  std::string tlsURL = origin.url("https", "origin.test", "/secret");
  for (int i = 0; i < 2; ++i) {
    r = c->send(Context::background(), {.url = tlsURL}, 1024);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "tls GET /secret");
  }
  // Loopback is never proxied.
  r = c->send(Context::background(),
              {.url = fmt::format("http://127.0.0.1:{}/", (*direct)->port())}, 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "direct");

  r = wrongAuth->send(Context::background(), {.url = tlsURL}, 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("407"), std::string::npos) << r.error().message();

  std::string tunnel = fmt::format("CONNECT origin.test:{} auth={}", origin.port(), auth);
  EXPECT_EQ(proxy.notes(), (std::vector<std::string>{
                               "GET http://origin.test/a?b auth=" + auth, tunnel,
                               "CONNECT origin.test:" + std::to_string(origin.port()) + " auth="}));
}

// ---- framing and kept-alive connections the server drops ---------------------------------------

// Reads one request (head and a Content-Length body) and writes `reply`; closes afterwards when
// `close` is set, else serves the next request the same way.
// Reads one request (its head, and its body by its Content-Length) and gives the body; none once
// the connection has ended.
std::optional<std::string> readRequest(tcp::socket& sock, asio::streambuf& in) {
  error_code ec;
  std::size_t n = asio::read_until(sock, in, "\r\n\r\n", ec);
  if (ec) return std::nullopt;
  std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
  in.consume(n);
  std::size_t len = 0;
  if (auto at = head.find("Content-Length: "); at != std::string::npos) {
    len = std::stoul(head.substr(at + 16));
  }
  if (in.size() < len) asio::read(sock, in, asio::transfer_exactly(len - in.size()), ec);
  len = std::min(len, in.size());
  std::string body(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + len);
  in.consume(len);
  return body;
}

TestServer::Serve scripted(std::string reply, bool close) {
  return [reply, close](TestServer&, tcp::socket& sock) {
    asio::streambuf in;
    while (readRequest(sock, in)) {
      error_code ec;
      asio::write(sock, asio::buffer(reply), ec);
      if (ec || close) return;
    }
  };
}

TEST(HttpClientFraming, ChunkedCloseDelimitedInterimAndDroppedConnections) {
  struct Case {
    std::string name, reply;
    bool close;
    std::size_t limit;
    int status;
    std::string body;
    bool exceeded;
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n";
  for (const Case& tc : std::vector<Case>{
           {"chunked", chunked, false, 1024, 200, "hello, world", false},
           {"chunked, cut", chunked, false, 7, 200, "hello, ", true},
           {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", true,
            1024, 200, "until the end", false},
           {"interim replies first",
            "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
            "HTTP/1.1 100 Continue\r\n\r\n"
            "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok",
            false, 1024, 202, "ok", false},
           // The server closes every connection after its answer without saying so: each
           // kept-alive connection is found dead and replaced.
           {"silent close", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, 1024, 200,
            "abc", false},
       }) {
    // Sent whole, or begun and finished later: the same replies on the same connections.
    for (bool begun : {false, true}) {
      SCOPED_TRACE(tc.name + (begun ? ", begun" : ""));
      TestServer s(scripted(tc.reply, tc.close));
      auto c = HttpClient::create({.timeout = 10000ms});
      for (int i = 0; i < 3; ++i) {
        const HttpRequest req{
            .method = "POST", .url = s.url("http", "127.0.0.1", "/"), .body = "abc"};
        auto r = begun ? c->begin(Context::background(), req, tc.limit)->finish()
                       : c->send(Context::background(), req, tc.limit);
        ASSERT_TRUE(r) << i << ": " << r.error().message();
        EXPECT_EQ(r->status, tc.status);
        EXPECT_EQ(r->body, tc.body);
        EXPECT_EQ(r->exceeded, tc.exceeded);
      }
      EXPECT_EQ(s.accepted(), tc.close || tc.exceeded ? 3 : 1);
    }
  }

  // A server that answers half a reply and closes: an error, not a short body.
  TestServer half(scripted("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true));
  auto c = HttpClient::create({.timeout = 10000ms});
  auto r = c->send(Context::background(), {.url = half.url("http", "127.0.0.1", "/")}, 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("closed in the middle of the reply"), std::string::npos)
      << r.error().message();
}

// Requests begun one after another are all on their way before any reply is read: each on a
// connection of its own, each finished (in any order) with its own reply, the connections kept
// for the next ones. A request cancelled between its start and its finish ends as cancelled.
TEST(HttpClientFraming, BegunRequestsOverlap) {
  // Answers every request with its own body.
  TestServer s([](TestServer& server, tcp::socket& sock) {
    asio::streambuf in;
    while (auto body = readRequest(sock, in)) {
      server.note(*body);
      std::string reply =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body->size(), *body);
      error_code ec;
      asio::write(sock, asio::buffer(reply), ec);
      if (ec) return;
    }
  });
  auto c = HttpClient::create({.timeout = 10000ms});
  ASSERT_TRUE(c->overlaps());
  const std::vector<std::string> bodies = {"first", "second", "third"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<HttpClient::Pending>> calls;
    for (const auto& b : bodies) {
      HttpRequest req{.method = "POST", .url = s.url("http", "127.0.0.1", "/"), .body = b};
      calls.push_back(c->begin(Context::background(), req, 1024));
    }
    ASSERT_TRUE(s.waitNotes(3 * (round + 1), 10s)) << "not every request reached the server";
    for (std::size_t i = bodies.size(); i-- > 0;) {
      auto r = calls[i]->finish();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, bodies[i]);
    }
    EXPECT_EQ(s.accepted(), 3);
  }

  auto [ctx, cancel] = Context::background().withCancel();
  const std::string body = "late";
  auto call =
      c->begin(ctx, {.method = "POST", .url = s.url("http", "127.0.0.1", "/"), .body = body}, 1024);
  cancel();
  auto r = call->finish();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled)) << r.error().message();
}

// A body that arrives in parts is reported as it comes: the server sends the rest only once the
// first part has been told.
TEST(HttpClientFraming, ReportsTheBodyAsItArrives) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint64_t> told;
  TestServer s([&](TestServer&, tcp::socket& sock) {
    asio::streambuf in;
    error_code ec;
    asio::read_until(sock, in, "\r\n\r\n", ec);
    std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n" + std::string(1000, 'a');
    asio::write(sock, asio::buffer(first), ec);
    {
      std::unique_lock l(m);
      cv.wait_for(l, 30s, [&] { return !told.empty() && told.back() >= 1000; });
    }
    asio::write(sock, asio::buffer(std::string(5000, 'b')), ec);
  });
  auto c = HttpClient::create({.timeout = 30000ms});
  HttpRequest req{.url = s.url("http", "127.0.0.1", "/")};
  req.onBody = [&](std::uint64_t n) {
    std::lock_guard l(m);
    told.push_back(n);
    cv.notify_all();
  };
  auto r = c->send(Context::background(), req, 1 << 20);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), 6000u);
  std::lock_guard l(m);
  ASSERT_GE(told.size(), 2u);
  // The first part was told whole before the rest came, however it was split on the way.
  EXPECT_NE(std::find(told.begin(), told.end(), 1000u), told.end());
  EXPECT_EQ(told.back(), 6000u);
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
}

// After the network changed, kept connections are let go: the next call opens a new one. The
// client tells which addresses its connections to a host go to, while they live.
TEST(HttpClientFraming, DropIdleOpensNewConnections) {
  TestServer s(scripted("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false));
  auto c = HttpClient::create({.timeout = 10000ms});
  auto call = [&] {
    auto r = c->send(Context::background(), {.url = s.url("http", "localhost", "/")}, 1024);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  };
  auto peers = [&](std::string_view host) {
    auto p = c->peerAddresses(host);
    EXPECT_TRUE(p.has_value());
    return p.value_or(std::vector<std::string>{"?"});
  };
  EXPECT_TRUE(peers("localhost").empty());
  call();
  call();
  EXPECT_EQ(s.accepted(), 1);
  EXPECT_EQ(peers("LocalHost"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(peers("127.0.0.1").empty());
  c->dropIdle();
  EXPECT_TRUE(peers("localhost").empty());
  call();
  call();
  EXPECT_EQ(s.accepted(), 2);
}

// ---- cancellation and time limits in every step ------------------------------------------------

TEST(HttpClientStops, CancelAndDeadlineInEveryStep) {
  // Accepts and then says nothing and reads nothing. It looks (without reading) at what arrives
  // and notes when the client has reached the step where it waits for the server: a TLS hello
  // (the client now waits for the server's), or a request's whole header (the client now waits
  // for the answer, or, with a body larger than the socket buffers take, is stuck writing it).
  auto silence = [](TestServer& self, tcp::socket& s) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_PEEK);
      if (n <= 0) return;
      const std::string_view seen(buf, static_cast<std::size_t>(n));
      if (seen[0] == 0x16 || seen.find("\r\n\r\n") != std::string_view::npos) break;
      // More is on its way: the header is larger than one segment, or still being written.
      std::this_thread::sleep_for(5ms);
    }
    self.note("waiting");
    self.waitStop();
  };
  // One for the cancelled calls, whose notes the test waits for, and one for the timed-out ones.
  TestServer silent(silence), timed(silence);
  const std::string big(64 << 20, 'x');  // more than the socket buffers take
  struct Step {
    std::string name, scheme;  // no scheme: through a proxy
    std::optional<std::string_view> body;
  };
  const std::vector<Step> steps{
      {"TLS handshake", "https", std::nullopt},
      {"writing the request", "http", big},
      {"awaiting the reply", "http", std::nullopt},
      {"proxy tunnel", "", std::nullopt},
  };
  auto client = [](const Step& st, TestServer& server, std::chrono::milliseconds timeout) {
    if (!st.scheme.empty()) return HttpClient::create({.timeout = timeout});
    test::ScopedEnv env("https_proxy", fmt::format("http://127.0.0.1:{}", server.port()));
    return HttpClient::create({.timeout = timeout});
  };
  auto request = [](const Step& st, TestServer& server) {
    return HttpRequest{
        .method = st.body ? "POST" : "GET",
        .url = st.scheme.empty() ? "https://origin.test/" : server.url(st.scheme, "127.0.0.1", "/"),
        .body = st.body};
  };
  std::size_t reached = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    std::shared_ptr<HttpClient> c = client(st, silent, 0ms);
    auto [ctx, cancel] = Context::background().withCancel();
    Result<HttpResponse> r = fail(Error("not run"));
    std::jthread caller([&, ctx = ctx] { r = c->send(ctx, request(st, silent), 1024); });
    // The cancellation must find the call in the step that waits.
    ASSERT_TRUE(silent.waitNotes(++reached, 10s));
    auto start = Clock::now();
    cancel();
    caller.join();
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Canceled)) << r.error().message();
    // Without the cancellation the call would wait for ever (the client has no time limit).
    EXPECT_LT(took, 5s);

    auto limited = client(st, timed, 300ms);
    start = Clock::now();
    r = limited->send(Context::background(), request(st, timed), 1024);
    took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Deadline)) << r.error().message();
    EXPECT_NE(r.error().message().find("client timeout exceeded"), std::string::npos)
        << r.error().message();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }
}

#else

TEST(HttpClientWire, Skipped) {
  GTEST_SKIP() << "WinHTTP takes certificates and proxies from the system's settings and follows "
                  "redirects by its own rules (Wine's cannot follow a redirected POST at all); the "
                  "test certificates, proxy variables and redirect rules checked on Linux do not "
                  "apply";
}

#endif

}  // namespace
}  // namespace wendlo::platform
