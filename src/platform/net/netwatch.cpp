/*
 * Bounds two network operations by a timeout and by the caller's context: opening a TCP
 * connection, and looking up a name. The probe drives asynchronous steps on the calling thread
 * through a private io_context. The lookup blocks, so it runs on a detached thread that hands its
 * result back through a shared record guarded by a mutex. The two share no state; a static counter
 * limits the lookups in progress.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/net/netwatch.hpp"
#include "util/asio.hpp"

namespace wendlo::platform {

bool tcpReachable(const Context& ctx, const std::string& host, std::uint16_t port,
                  std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  if (ctx.done() || port == 0) return false;
  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket sock(io);
  bool finished = false, connected = false;
  resolver.async_resolve(
      host, std::to_string(port),
      [&](const boost::system::error_code& ec, const tcp::resolver::results_type& eps) {
        if (ec) {
          finished = true;
          return;
        }
        asio::async_connect(sock, eps,
                            [&](const boost::system::error_code& cec, const tcp::endpoint&) {
                              connected = !cec;
                              finished = true;
                            });
      });
  // Stopping io makes run_one_until return and ends the loop below. This object is declared after
  // io and so is destroyed before it.
  auto stop = ctx.onCancel([&io] { io.stop(); });
  auto until = Clock::now() + timeout;
  if (auto left = ctx.remaining()) until = std::min(until, Clock::now() + *left);
  while (!finished && !io.stopped() && Clock::now() < until) io.run_one_until(until);
  boost::system::error_code ignore;
  resolver.cancel();
  sock.close(ignore);
  // Let the cancelled steps finish while what they point to is alive.
  io.restart();
  // A stopped io_context runs no handlers, hence the restart before this. A connect that completed
  // right at the deadline can still set connected here, so the result is read only afterwards.
  io.poll();
  return connected;
}

std::vector<std::string> lookupAddresses(const Context& ctx, const std::string& host,
                                         std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  // The system's lookup cannot be interrupted: it runs on a thread of its own that the caller
  // waits for together with the context, so a lookup that hangs holds only that thread (and a few
  // such at most: past them a lookup fails at once).
  struct Lookup {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::vector<std::string> addresses;
  };
  static std::atomic<int> inFlight{0};
  constexpr int kMostInFlight = 4;
  if (ctx.done() || host.empty() || inFlight.load() >= kMostInFlight) return {};
  // Shared ownership keeps the record alive for the thread when the caller has timed out and
  // returned.
  auto l = std::make_shared<Lookup>();
  ++inFlight;
  try {
    std::thread([l, host] {
      std::vector<std::string> found;
      try {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        boost::system::error_code ec;
        auto eps = resolver.resolve(host, "", ec);
        if (!ec) {
          for (const auto& e : eps) {
            std::string a = e.endpoint().address().to_string();
            if (std::find(found.begin(), found.end(), a) == found.end()) {
              found.push_back(std::move(a));
            }
          }
        }
      } catch (const std::exception&) {
        found.clear();
      }
      // Counted off before the result is published, so a caller that has its answer no longer
      // finds its own lookup counted.
      --inFlight;
      std::lock_guard lock(l->mu);
      l->addresses = std::move(found);
      l->done = true;
      l->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread started, so nothing else would take this lookup off the count.
    --inFlight;
    return {};
  }
  std::unique_lock lock(l->mu);
  if (!waitCtx(ctx, l->cv, lock, Clock::now() + timeout, [&] { return l->done; })) return {};
  return std::move(l->addresses);
}

}  // namespace wendlo::platform
