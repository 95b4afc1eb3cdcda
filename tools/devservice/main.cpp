// wendlo-devservice: the development hosting service on a loopback address.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "devservice.hpp"
#include "httpd/httpd.hpp"
#include "platform/console/console.hpp"
#include "platform/fs/fs.hpp"
#include "platform/signals/signals.hpp"
#include "platform/system/memory.hpp"
#include "util/flags.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

using namespace wendlo;

namespace {

// Reads the command line, checks the settings, then runs one DevService behind one HTTP server
// until an interrupt arrives. The server passes each request it accepts to the service, which
// answers through the reply object that comes with it. Once set up, the main thread waits on a
// flag that the interrupt hook sets under a mutex. Declaration order matters: the server is
// destroyed before the service its callback refers to, and the hook before the flag, mutex and
// condition variable it uses.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// "host:port" with an optional [bracketed] IPv6 host.
bool splitHostPort(const std::string& s, std::string* host, std::uint16_t* port) {
  // The last colon separates the port, so an IPv6 host keeps its own: "[::1]:8080" splits into
  // "[::1]" and 8080, and the brackets then come off to leave "::1".
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = s.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  std::string why;
  auto p = parseInt(s.substr(colon + 1), &why);
  if (!p || *p < 0 || *p > 65535) return false;
  *port = static_cast<std::uint16_t>(*p);
  return !host->empty();
}

}  // namespace

// Returns 0 after help or an interrupt, 2 when the command line or a setting is refused, and 1
// when the server cannot listen.
int main(int argc, char** argv) {
  platform::initStdio();
  platform::keepLargeBlocks();
  FlagSet flags("wendlo-devservice");
  std::string* listen = flags.String("listen", "127.0.0.1:8080",
                                     "address to listen on (host:port; port 0 picks a free one)");
  std::string* outbox = flags.String("outbox", "", "also append sign-in code lines to this file");
  std::string* downloads = flags.String("downloads", "", "folder served under /dl/");
  std::string* release = flags.String(
      "release", "",
      "release folder: its files are served under /dl/, and /dl/latest.json is the folder's "
      "own latest.json as it is (scripts/release writes one) or else built from its files "
      "(digests and sizes) and release.json");
  std::int64_t* pollHold = flags.Int("poll-hold", 25000, "milliseconds an empty poll is held open");
  std::int64_t* visitorTimeout =
      flags.Int("visitor-timeout", 30000, "milliseconds a visitor waits for the device's answer");
  std::string* addrFile =
      flags.String("addr-file", "", "write the service's base URL to this file once listening");
  bool* quiet = flags.Bool("quiet", false, "no log line per request (refusals are still logged)");
  std::int64_t* threads = flags.Int(
      "threads", 0, "network threads serving all connections (0: one per core, at most 4)");
  std::string* code = flags.String(
      "code", "", "issue this sign-in code every time instead of a random one (tests)");

  auto parsed = flags.Parse(platform::commandLineArgs(argc, argv));
  if (parsed.outcome == FlagSet::Outcome::Help) {
    std::string usage = flags.Usage();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    std::string msg = parsed.error + "\n" + flags.Usage();
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 2;
  }
  std::string host;
  std::uint16_t port = 0;
  if (!splitHostPort(*listen, &host, &port)) {
    log::printf("devservice: invalid -listen {}", quote(*listen));
    return 2;
  }
  if (!downloads->empty() && !release->empty()) {
    log::printf("devservice: give either -downloads or -release, not both");
    return 2;
  }
  if (!release->empty()) {
    // Called only to see whether it succeeds: the manifest itself is dropped, and an unusable
    // folder stops the start instead of failing a later download.
    if (auto m = devservice::releaseManifest(*release); !m) {
      log::printf("devservice: -release: {}", m.error());
      return 2;
    }
  }
  if (*threads < 0 || *threads > 64) {
    log::printf("devservice: -threads must be between 0 and 64");
    return 2;
  }
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1, and
  // 16 cores into 4.
  if (*threads == 0) *threads = std::clamp<std::int64_t>(std::thread::hardware_concurrency(), 1, 4);
  // A zero poll hold is allowed: poll() then answers an empty poll at once instead of keeping it
  // open.
  if (*pollHold < 0 || *visitorTimeout <= 0) {
    log::printf(
        "devservice: -poll-hold must not be negative and -visitor-timeout must be positive");
    return 2;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool interrupted = false;
  // Declared after what it uses: it goes first, and going waits for a call in progress, so an
  // interrupt during shutdown never reaches these once they are gone.
  platform::InterruptHook hook([&] {
    // The flag changes under the lock the waiter holds while testing it. Otherwise the
    // notification could fall between its test and its sleep, and be lost.
    std::lock_guard l(mu);
    interrupted = true;
    cv.notify_all();
  });

  devservice::Options opts;
  opts.pollHold = std::chrono::milliseconds(*pollHold);
  opts.visitorTimeout = std::chrono::milliseconds(*visitorTimeout);
  opts.outboxPath = *outbox;
  opts.downloadsDir = *downloads;
  opts.releaseDir = *release;
  opts.quiet = *quiet;
  opts.fixedCode = *code;
  devservice::DevService svc(opts);

  httpd::Options hopts;
  hopts.maxBodyBytes = devservice::kMaxRespondBody;
  hopts.refused = [](const httpd::Request& r, int status, std::string_view why) {
    log::printf("devservice: {} {} from {} -> {} {}", log::outside(r.method),
                quote(log::outside(r.target)), r.remoteAddr, status, why);
  };
  hopts.threads = static_cast<std::size_t>(*threads);
  auto srv = httpd::Server::listenAsync(
      host, port,
      [&svc](httpd::Request r, httpd::Reply reply) {
        svc.handleAsync(std::move(r), std::move(reply));
      },
      hopts);
  if (!srv) {
    log::printf("devservice: {}", srv.error());
    return 1;
  }
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string base = fmt::format("http://{}:{}", shown, (*srv)->port());
  say("listening on " + base);
  // Replaced as a whole: a script that waits for the file never reads half an address.
  if (!addrFile->empty() && !platform::replaceFile(*addrFile, base + "\n")) {
    log::printf("devservice: cannot write {}", *addrFile);
  }

  {
    std::unique_lock l(mu);
    // The predicate is tested before sleeping, so an interrupt that came during startup is not
    // missed, and a spurious wake-up goes back to waiting.
    cv.wait(l, [&] { return interrupted; });
  }
  log::printf("devservice: shutting down");
  // The service goes first, while the server that carries its replies is still running, so held
  // polls and waiting visitors can still be answered.
  svc.shutdown();
  (*srv)->stop();
  return 0;
}
