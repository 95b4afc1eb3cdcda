// The PHP upstream: finding a PHP executable, running its built-in web server with our own router
// script, and proxying visitor requests to it.
//
// Find and Version locate PHP and read its version text (cached per executable path and
// modification time). Start runs "php -S" on a free loopback port with a router script that refuses
// the same sensitive names as the static responder (its lists are filled in from the very tables in
// serve/serve.hpp) and sends paths that match no file to the site's index.php. A Runtime is the
// running server; Handle forwards one request to it and returns the complete answer.
//
// The server runs as one contained process unit bound to the token given to Start: cancelling that
// token, Stop, or destroying the Runtime kill the server together with the workers it forked. A
// server that dies on its own (a crash, an outside kill) is noticed at once: the runtime reports
// not ready, logs it, and starts a new server with a growing pause between attempts. Readiness is
// proved by a request that only our router answers, so another program that took the port in the
// meantime is never taken for our server.
//
// Thread safety: Find keeps no state; Version may be called from any thread (its cache is locked).
// A Runtime is created by Start; afterwards only its own supervising thread changes it (the
// current server, under a lock). Ready, Stopped, Addr, process and Handle may be called from any
// number of threads at once, also while another thread calls Stop or a restart happens. The free
// functions accept an empty reference (no PHP).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http_client.hpp"
#include "platform/process.hpp"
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

// How a Runtime brings back a server that died: the first restart comes after `backoffStart`,
// each further one after twice the wait before (at most `backoffMax`); a server that ran for
// `healthyAfter` before it died starts that count anew. Tests shorten these.
struct Supervision {
  std::chrono::milliseconds backoffStart{1000};
  std::chrono::milliseconds backoffMax{60000};
  std::chrono::milliseconds healthyAfter{60000};
};

class Runtime {
 public:
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string Bin;      // the executable that was started
  const std::string Version;  // its version text, may be empty

  // True while a server of ours accepts requests: false from its exit until a restarted one is
  // ready, and for good after Stop or once the token given to Start is cancelled.
  bool Ready() const { return ready_.load(); }
  // False once stopped (Stop, or the token given to Start cancelled). While a dead server waits
  // to be restarted the runtime is neither ready nor stopped.
  bool Stopped() const { return ctx_.canceled(); }
  // "127.0.0.1:<port>" of the current server; a restarted server has a new port.
  std::string Addr() const;
  // Ends the server (and its workers) without waiting for it; no restart follows.
  void Stop();
  // Forwards one visitor request (`path` percent-encoded from "/", `query` without "?") and returns
  // PHP's answer, or a plain-text refusal; never fails.
  serve::Answer Handle(const Context& ctx, std::string_view method, std::string_view path,
                       std::string_view query, const serve::HeaderMap& headers,
                       std::string_view body) const;

  // The current server process (for status and tests).
  std::shared_ptr<platform::Process> process() const;

  // Internal: what starting one server takes, and one started server.
  struct Launch {
    std::string bin, root, routerPath;
    bool extendedBlock = false;
  };
  struct Server {
    std::string addr;
    std::shared_ptr<platform::Process> cmd;
  };

 private:
  friend Result<std::shared_ptr<Runtime>> Start(const Context&, const std::string&,
                                                const std::string&, const std::string&, bool,
                                                const Supervision&);
  Runtime(std::string bin, std::string version, Context ctx, std::function<void()> cancel,
          std::shared_ptr<Launch> launch, std::shared_ptr<platform::HttpClient> hc,
          Supervision sup);
  std::shared_ptr<Server> current() const;
  void supervise(std::shared_ptr<Server> first);

  const Context ctx_;  // the server's token: cancelled by Stop or by Start's parent
  std::function<void()> cancel_;
  std::shared_ptr<Launch> launch_;
  std::shared_ptr<platform::HttpClient> hc_;
  const Supervision sup_;
  mutable std::mutex mu_;  // guards cur_, and orders Stop against a restart becoming ready
  std::shared_ptr<Server> cur_;
  std::atomic<bool> ready_{false};
  std::jthread supervisor_;
};

// Starts the built-in server for `root` and waits (up to 3 seconds) until it answers as ours.
// The router script is written to <cfgDir>/php-router.php first. Cancelling `parent` kills the
// server. `extendedBlock` turns on the extended sensitive suffixes in the router. A server that
// dies afterwards is noticed, logged and restarted as `sup` says, on a new port.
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
                     const serve::HeaderMap& headers, std::string_view body);

// The router script as written to disk, with its lists filled in.
std::string routerScript();

}  // namespace wendlo::php
