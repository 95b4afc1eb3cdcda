// Host name lookup for the Linux HTTP client. getaddrinfo cannot be interrupted, so it runs on a
// detached thread that the call waits for together with the context: a lookup that hangs holds
// only that thread, which ends by itself once the system's lookup gives up.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/http_client_posix.hpp"

namespace wendlo::platform::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Shared by the waiting call and the lookup thread, which may outlive it.
struct Lookup {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

}  // namespace

Result<std::vector<tcp::endpoint>> resolve(const Context& ctx, const std::string& host,
                                           std::uint16_t port,
                                           std::optional<Clock::time_point> until) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{{addr, port}};

  auto l = std::make_shared<Lookup>();
  try {
    std::thread([l, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
      std::vector<tcp::endpoint> eps;
      std::string err;
      if (rc != 0) {
        err = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc);
      } else {
        for (addrinfo* a = res; a; a = a->ai_next) {
          if (a->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sa->sin_addr, 4);
            eps.emplace_back(asio::ip::address_v4(b), port);
          } else if (a->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, 16);
            eps.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id), port);
          }
        }
        ::freeaddrinfo(res);
        if (eps.empty()) err = "no address";
      }
      std::lock_guard lock(l->mu);
      l->endpoints = std::move(eps);
      l->error = std::move(err);
      l->done = true;
      l->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error(fmt::format("lookup {}: {}", host, e.what())));
  }
  std::unique_lock lock(l->mu);
  if (!waitCtx(ctx, l->cv, lock, until, [&] { return l->done; })) {
    return fail(Error("lookup", ErrorKind::Deadline));  // told apart by the caller
  }
  if (!l->error.empty()) return fail(Error(fmt::format("lookup {}: {}", host, l->error)));
  return std::move(l->endpoints);
}

}  // namespace wendlo::platform::detail
