// Host name lookup for the Linux HTTP client. getaddrinfo cannot be interrupted, so it runs on a
// thread of its own that the call waits for together with the context. A lookup that ends in time
// is joined; one that outlasts its caller is left to end by itself once the system's lookup gives
// up. It holds its own share of everything it touches (the lookup function, the name, the record
// it answers into), and it does not log, so it can outlive the call, and the program's statics,
// without reaching anything freed.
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

#include "platform/http/http_client_posix.hpp"

namespace wendlo::platform::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

Result<std::vector<tcp::endpoint>> systemLookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return fail(Error(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> eps;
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
  if (eps.empty()) return fail(Error("no address"));
  return eps;
}

// The lookup in use, shared with the threads running it so that replacing it never frees one that
// still runs.
struct Lookups {
  std::mutex m;
  std::shared_ptr<const NameLookup> fn = std::make_shared<const NameLookup>(systemLookup);
};
Lookups& lookups() {
  static Lookups* const l = new Lookups;  // never destroyed: a lookup may outlast the statics
  return *l;
}

// Shared by the waiting call and the lookup thread, which may outlive it.
struct Lookup {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  Result<std::vector<tcp::endpoint>> answer;
};

}  // namespace

NameLookup setNameLookup(NameLookup lookup) {
  auto& l = lookups();
  auto next = std::make_shared<const NameLookup>(lookup ? std::move(lookup) : systemLookup);
  std::lock_guard g(l.m);
  NameLookup old = *l.fn;
  l.fn = std::move(next);
  return old;
}

Result<std::vector<tcp::endpoint>> resolve(const Context& ctx, const std::string& host,
                                           std::uint16_t port,
                                           std::optional<Clock::time_point> until) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{{addr, port}};

  std::shared_ptr<const NameLookup> fn;
  {
    std::lock_guard g(lookups().m);
    fn = lookups().fn;
  }
  auto l = std::make_shared<Lookup>();
  std::thread worker;
  try {
    worker = std::thread([l, fn, host, port] {
      auto answer = (*fn)(host, port);
      std::lock_guard lock(l->mu);
      l->answer = std::move(answer);
      l->done = true;
      l->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail(Error(fmt::format("lookup {}: {}", host, e.what())));
  }
  std::unique_lock lock(l->mu);
  if (!waitCtx(ctx, l->cv, lock, until, [&] { return l->done; })) {
    // Nothing can stop getaddrinfo: the thread is let go with what it holds (see above).
    lock.unlock();
    worker.detach();
    return fail(Error("lookup", ErrorKind::Deadline));  // told apart by the caller
  }
  lock.unlock();
  worker.join();  // it has answered, and only returns now
  if (!l->answer)
    return fail(Error(fmt::format("lookup {}: {}", host, l->answer.error().message())));
  return std::move(*l->answer);
}

}  // namespace wendlo::platform::detail
