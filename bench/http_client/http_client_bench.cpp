// CPU per small call of the tunnel's HTTP client, against the least an HTTP/1.1 client can do.
//
// A local server (the project's own) answers every request with a small JSON reply. BM_Client makes
// the calls through platform::HttpClient (one kept-alive connection, the headers doJSON
// sends, a 1 KiB JSON body); BM_Beast sends the same request over one kept-alive connection with a
// bare synchronous Boost.Beast client (no time limits, no cancellation, no error reporting: the
// floor for a client on that library). CPU time is the calling thread's own, so the server's work
// is not counted.
//
//   bench_http_client --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>

#include "httpd/httpd.hpp"
#include "platform/http/http_client.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"

using namespace wendlo;
namespace http = boost::beast::http;

namespace {

const std::string kBody = "{\"id\":\"abc\",\"status\":200,\"headers\":{},\"body_b64\":\"" +
                          std::string(1000, 'A') + "\"}";
const std::string kToken = std::string(43, 't');

httpd::Server& server() {
  static auto s = [] {
    auto r = httpd::Server::listen("127.0.0.1", 0, [](const httpd::Request&) {
      return httpd::Response::json(200, "{\"ok\":true}");
    });
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *s;
}

void BM_Client(benchmark::State& state) {
  auto hc = platform::HttpClient::create({.timeout = std::chrono::seconds(15)});
  std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + "/api/tunnel/respond";
  auto ctx = Context::background();
  for (auto _ : state) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = kBody;
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "application/json");
    req.headers.emplace_back("User-Agent", "wendlod/0.1");
    req.headers.emplace_back("Authorization", "Bearer " + kToken);
    auto r = hc->send(ctx, req, 8 << 20);
    if (!r || r->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Client)->MinTime(2.0);

void BM_Beast(benchmark::State& state) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), server().port()});
  sock.set_option(boost::asio::ip::tcp::no_delay(true));
  boost::beast::flat_buffer buf;
  for (auto _ : state) {
    http::request<http::string_body> req{http::verb::post, "/api/tunnel/respond", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json");
    req.set(http::field::user_agent, "wendlod/0.1");
    req.set(http::field::authorization, "Bearer " + kToken);
    req.body() = kBody;
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(sock, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(sock, buf, res, ec);
    if (ec || res.result_int() != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_Beast)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
