// The PHP upstream: finding a PHP executable, running its built-in web server with our own router
// script, and proxying visitor requests to it.
//
// Find and Version locate PHP and read its version text (cached per executable path and
// modification time). Start runs a pool of "php -S" servers, each on a free loopback port of its
// own, with a router script that refuses the same sensitive names as the static responder (its
// lists are filled in from the very tables in serve/serve.hpp) and sends paths that match no file
// to the site's index.php. A Runtime is the running pool; Handle forwards one request to the ready
// server with the fewest requests in flight and returns the complete answer.
//
// The pool's shape (see Shape) makes up for what PHP's server cannot do everywhere: where it forks
// request workers the pool is one server with four workers, on Windows, where it answers one
// request at a time, four servers. All shapes take the same road through this code.
//
// Each server runs as one contained process unit bound to the token given to Start: cancelling
// that token, Stop, or destroying the Runtime kill every server together with the workers it
// forked. A server that dies on its own (a crash, an outside kill) is noticed at once: it takes no
// more requests, the log says so, and a new server takes its place after a growing pause, while
// the others go on serving. Readiness is proved by a request that only our router answers, so
// another program that took a port in the meantime is never taken for one of our servers.
//
// Thread safety: Find keeps no state; Version may be called from any thread (its cache is locked).
// A Runtime is created by Start; afterwards only its own supervising threads change it (the
// current servers, under a lock). Ready, Stopped, Addr, servers and Handle may be called from any
// number of threads at once, also while another thread calls Stop or a restart happens. The free
// functions accept an empty reference (no PHP).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http_client.hpp"
#include "platform/process/process.hpp"
#include "serve/serve.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace wendlo::php {

// The PHP executable to use: `override` when something exists under that path; else
// <dir>/runtime/php/php.exe for exeDir, then cfgDir (the file is named "php" outside Windows;
// empty folders are skipped); else "php" along the search path; else empty text.
std::string Find(const std::string& override, const std::string& exeDir, const std::string& cfgDir);

// The first line of "<bin> -v", or empty text when it cannot be learnt. Answers, failed ones too,
// are remembered per path and reused while the file's modification time stays the same.
std::string Version(const Context& ctx, const std::string& bin);

// Readies a PHP child process so that it shows no window.
void prepareProc(platform::ProcessSpec& spec);

// The largest answer body the proxy hands on.
inline constexpr std::size_t maxResponseBytes = 5242880;

// The address visitors reach the site at: the scheme ("http" or "https"), the host with a port
// only when it is not the scheme's default, and the path prefix before the site's own paths
// ("/<slug>", empty for a site at the root). PHP is shown this address instead of the upstream's
// private one. An empty host means none is known.
struct PublicView {
  std::string scheme, host, prefix;
  bool empty() const { return host.empty(); }
};

// The public view of the project `slug` under the service's base URL `server`
// ("https://host[:port][/base]"); empty when `server` is not an http or https URL with a host.
PublicView publicView(std::string_view server, std::string_view slug);

// How a Runtime brings back a server that died: the first restart comes after `backoffStart`,
// each further one after twice the wait before (at most `backoffMax`); a server that ran for
// `healthyAfter` before it died starts that count anew. A server started or restarted has
// `readyLimit` to answer as ours. Tests shorten these (or lengthen the limit, to tell a server
// noticed as gone from one waited out).
struct Supervision {
  std::chrono::milliseconds backoffStart{1000};
  std::chrono::milliseconds backoffMax{60000};
  std::chrono::milliseconds healthyAfter{60000};
  std::chrono::milliseconds readyLimit{3000};
};

// How the upstream is laid out: `servers` built-in servers side by side, each asked for `workers`
// request workers of its own.
struct Shape {
  int servers = 1;
  int workers = 4;
  bool operator==(const Shape&) const = default;
};

// "<servers>x<workers>", each a whole number from 1 to 16 ("4x1"); nullopt for anything else.
std::optional<Shape> parseShape(std::string_view text);

// The shape for this system. PHP's server forks its request workers where the system can fork;
// on Windows it ignores the request for them and answers one visitor at a time, so there the pool
// is four servers of one worker instead of one server of four. The environment variable
// WENDLO_PHP_SHAPE ("4x1") overrides this, to run either shape anywhere; an invalid value is
// logged and ignored.
Shape shapeForSystem();

class Runtime {
 public:
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string Bin;      // the executable that was started
  const std::string Version;  // its version text, may be empty

  // True while at least one server of the pool is ours and accepts requests: false while every
  // server is down (from its exit until a restarted one is ready), and for good after Stop or
  // once the token given to Start is cancelled.
  bool Ready() const { return readyCount_.load() > 0; }
  // False once stopped (Stop, or the token given to Start cancelled). While dead servers wait to
  // be restarted the runtime is not stopped, even when none is ready.
  bool Stopped() const { return ctx_.canceled(); }
  // "127.0.0.1:<port>" of each ready server, joined with ", "; a restarted server has a new port.
  std::string Addr() const;
  // Ends every server (and its workers) without waiting for them; no restart follows.
  void Stop();
  // Forwards one visitor request (`path` percent-encoded from "/", `query` without "?") to the
  // ready server with the fewest requests in flight and returns PHP's answer, or a plain-text
  // refusal; never fails. PHP is told `view` as the address it is reached at (the visitor's own
  // forwarding headers never reach it); redirects come back as PHP sent them, and any mention of
  // the upstream's private address in the answer's headers is turned into the public one.
  serve::Answer Handle(const Context& ctx, std::string_view method, std::string_view path,
                       std::string_view query, const serve::HeaderMap& headers,
                       std::string_view body, const PublicView& view = {}) const;

  // One server of the pool as it is now (for status and tests).
  struct ServerView {
    std::string addr;  // its current (or last) address
    bool ready = false;
    std::shared_ptr<platform::Process> cmd;
  };
  std::vector<ServerView> servers() const;

  // Internal: what starting one server takes, and one started server.
  struct Launch {
    std::string bin, root, routerPath;
    bool extendedBlock = false;
    int workers = 1;
  };
  struct Server {
    std::string addr;
    std::shared_ptr<platform::Process> cmd;
  };

 private:
  friend Result<std::shared_ptr<Runtime>> Start(const Context&, const std::string&,
                                                const std::string&, const std::string&, bool,
                                                const Supervision&);
  // One place in the pool: the server that holds it now and how busy that server is.
  struct Member {
    std::shared_ptr<Server> cur;  // guarded by mu_
    std::atomic<bool> ready{false};
    std::atomic<int> inFlight{0};
  };

  Runtime(std::string bin, std::string version, Context ctx, std::function<void()> cancel,
          std::shared_ptr<Launch> launch, std::shared_ptr<platform::HttpClient> hc, Supervision sup,
          int servers);
  // The ready member with the fewest requests in flight (ties taken in turn), with its server;
  // the member's count already includes the caller's request. Null when none is ready.
  std::pair<Member*, std::shared_ptr<Server>> pick() const;
  // Whether `addr` is the address of one of the pool's servers.
  bool servesAs(std::string_view addr) const;
  // Puts `up` in the member's place as ready, or (null) marks the member down, then logs `event`
  // and the pool's state. Once the runtime is stopped it logs nothing, takes no new server, and
  // returns false.
  bool change(Member& m, std::shared_ptr<Server> up, const std::string& event);
  // Watches the member's ready `server` (none when it did not start) and brings a new one in
  // whenever it has none, until the runtime is stopped.
  void supervise(Member& m, std::shared_ptr<Server> server);

  const Context ctx_;  // the servers' token: cancelled by Stop or by Start's parent
  std::function<void()> cancel_;
  std::shared_ptr<Launch> launch_;
  std::shared_ptr<platform::HttpClient> hc_;
  const Supervision sup_;
  std::vector<std::unique_ptr<Member>> members_;
  mutable std::mutex mu_;  // guards each member's `cur`, and orders Stop against a restart
  std::atomic<int> readyCount_{0};
  mutable std::atomic<unsigned> next_{0};  // where the next pick starts looking
  std::mutex logMu_;  // keeps the log's pool states in the order of the changes
  std::vector<std::jthread> supervisors_;  // last: they stop before the rest goes
};

// Starts the pool of built-in servers for `root`, in the shape shapeForSystem gives, and waits (up
// to sup.readyLimit) until they answer as ours; fails when none does. The router script is written
// to <cfgDir>/php-router.php first. Cancelling `parent` kills every server. `extendedBlock` turns
// on the extended sensitive suffixes in the router. A server that did not start, or that dies
// afterwards, is logged and restarted as `sup` says, on a new port.
Result<std::shared_ptr<Runtime>> Start(const Context& parent, const std::string& bin,
                                       const std::string& root, const std::string& cfgDir,
                                       bool extendedBlock, const Supervision& sup = {});

// Null-safe forms for an optional runtime.
inline bool Ready(const std::shared_ptr<Runtime>& rt) {
  return rt && rt->Ready();
}
inline void Stop(const std::shared_ptr<Runtime>& rt) {
  if (rt) rt->Stop();
}
serve::Answer Handle(const std::shared_ptr<Runtime>& rt, const Context& ctx,
                     std::string_view method, std::string_view path, std::string_view query,
                     const serve::HeaderMap& headers, std::string_view body,
                     const PublicView& view = {});

// The router script as written to disk, with its lists filled in.
std::string routerScript();

// The answer our router gives to the readiness probe `nonce` when started with the probe key
// `key`: the HMAC-SHA256 of "wendlo-probe <nonce>" under the key, in lower-case hexadecimal.
Result<std::string> probeAnswer(std::string_view key, std::string_view nonce);

}  // namespace wendlo::php
