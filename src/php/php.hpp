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
// token, Stop, or destroying the Runtime kill the server together with the workers it forked.
//
// Thread safety: Find keeps no state; Version may be called from any thread (its cache is locked).
// A Runtime is created by Start and then only read: Ready, Addr and Handle may be called from any
// number of threads at once, also while another thread calls Stop. The free functions accept an
// empty reference (no PHP).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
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

class Runtime {
 public:
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string Bin;      // the executable that was started
  const std::string Version;  // its version text, may be empty

  // True once the server accepted a connection, until Stop.
  bool Ready() const { return ready_.load(); }
  // "127.0.0.1:<port>".
  const std::string& Addr() const { return addr_; }
  // Ends the server (and its workers) without waiting for it.
  void Stop();
  // Forwards one visitor request (`path` percent-encoded from "/", `query` without "?") and returns
  // PHP's answer, or a plain-text refusal; never fails.
  serve::Result Handle(const Context& ctx, std::string_view method, std::string_view path,
                       std::string_view query, const serve::HeaderMap& headers,
                       std::string_view body) const;

  // The server process (for status and tests).
  platform::Process& process() const { return *cmd_; }

 private:
  friend Result<std::shared_ptr<Runtime>> Start(const Context&, const std::string&,
                                                const std::string&, const std::string&, bool);
  Runtime(std::string bin, std::string version, std::string addr, std::function<void()> cancel,
          std::shared_ptr<platform::Process> cmd, std::shared_ptr<platform::HttpClient> hc);

  std::string addr_;
  std::function<void()> cancel_;
  std::shared_ptr<platform::Process> cmd_;
  std::shared_ptr<platform::HttpClient> hc_;
  std::atomic<bool> ready_{false};
  std::jthread waiter_;
};

// Starts the built-in server for `root` and waits (up to 3 seconds) until it accepts connections.
// The router script is written to <cfgDir>/php-router.php first. Cancelling `parent` kills the
// server. `extendedBlock` turns on the extended sensitive suffixes in the router.
Result<std::shared_ptr<Runtime>> Start(const Context& parent, const std::string& bin,
                                       const std::string& root, const std::string& cfgDir,
                                       bool extendedBlock);

// Null-safe forms for an optional runtime.
inline bool Ready(const std::shared_ptr<Runtime>& rt) {
  return rt && rt->Ready();
}
inline void Stop(const std::shared_ptr<Runtime>& rt) {
  if (rt) rt->Stop();
}
serve::Result Handle(const std::shared_ptr<Runtime>& rt, const Context& ctx,
                     std::string_view method, std::string_view path, std::string_view query,
                     const serve::HeaderMap& headers, std::string_view body);

// The router script as written to disk, with its lists filled in.
std::string routerScript();

}  // namespace wendlo::php
