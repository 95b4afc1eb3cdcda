// A small blocking HTTP/1.1 client over one TCP connection to 127.0.0.1, for tests. Every call is
// bounded by a timeout so that a faulty server fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "util/asio.hpp"
#include "util/strings.hpp"

namespace wendlo::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = false;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFoldASCII(k, name)) return v;
    }
    return {};
  }
  bool hasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFoldASCII(k, name)) return true;
    }
    return false;
  }
};

class RawClient {
 public:
  explicit RawClient(std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {}

  bool connect(std::uint16_t port, const std::string& address = "127.0.0.1") {
    boost::system::error_code ec;
    stream_.socket().connect(
        {boost::asio::ip::make_address(address), static_cast<unsigned short>(port)}, ec);
    return !ec;
  }

  void close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Sends bytes as they are.
  bool send(std::string_view raw) {
    bool ok = false;
    stream_.expires_after(timeout_);
    boost::asio::async_write(stream_, boost::asio::buffer(raw.data(), raw.size()),
                             [&](boost::system::error_code ec, std::size_t) { ok = !ec; });
    runOnce();
    return ok;
  }

  // Reads one response; for the answer to a HEAD request pass head = true. nullopt on a closed
  // connection, a timeout or a malformed response.
  std::optional<RawResponse> read(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    parser.skip(head);
    bool ok = false;
    stream_.expires_after(timeout_);
    http::async_read(stream_, buf_, parser,
                     [&](boost::system::error_code ec, std::size_t) { ok = !ec; });
    runOnce();
    if (!ok) return std::nullopt;
    auto msg = parser.release();
    RawResponse r;
    r.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.body = std::move(msg.body());
    r.keepAlive = msg.keep_alive();
    return r;
  }

  // Reads raw bytes until the peer closes or the timeout; true when the peer closed (end of stream
  // or reset) within the timeout. What arrived is appended to `got`.
  bool readUntilClosed(std::string* got = nullptr) {
    if (got && buf_.size() > 0) got->append(boost::beast::buffers_to_string(buf_.data()));
    buf_.consume(buf_.size());
    stream_.expires_after(timeout_);
    for (;;) {
      char tmp[4096];
      boost::system::error_code result;
      std::size_t n = 0;
      stream_.async_read_some(boost::asio::buffer(tmp),
                              [&](boost::system::error_code ec, std::size_t k) {
                                result = ec;
                                n = k;
                              });
      runOnce();
      if (got) got->append(tmp, n);
      if (result == boost::beast::error::timeout) return false;
      if (result) return true;
    }
  }

  // Sends one request with Content-Length framing and reads its response.
  std::optional<RawResponse> request(std::string_view method, std::string_view target,
                                     std::string_view body = {},
                                     const std::map<std::string, std::string>& headers = {}) {
    std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
    for (const auto& [k, v] : headers) raw += fmt::format("{}: {}\r\n", k, v);
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
      raw += fmt::format("Content-Length: {}\r\n", body.size());
    }
    raw += "\r\n";
    raw.append(body);
    if (!send(raw)) return std::nullopt;
    return read(method == "HEAD");
  }

 private:
  void runOnce() {
    ioc_.restart();
    ioc_.run();
  }

  std::chrono::milliseconds timeout_;
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_{ioc_};
  boost::beast::flat_buffer buf_;
};

}  // namespace wendlo::testing
