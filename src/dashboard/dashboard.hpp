// The local dashboard: a loopback HTTP server with a JSON API under "/local/" and the embedded page
// at "/".
//
// The dashboard knows nothing of the daemon: every action goes through the callbacks of a Deps
// record. An absent callback makes its route answer 503 with a fixed message, so the dashboard runs
// in any reduced setting without special cases. Every request first passes the request guard: it
// must come from a process of the account that runs this program, be addressed to the dashboard by
// its loopback name and port, and, when it carries an Origin, come from the dashboard's own page.
//
// Thread-safety: Handler and Serve copy the callbacks; each connection is served on its own
// thread, so callbacks may run concurrently with each other and must guard their own state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "httpd/httpd.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace wendlo::dashboard {

// The project part of the status report: the stored settings, written with config::toJSON (every
// key always present).
using ProjectView = config::Project;

// The reply of "GET /local/status". Times are RFC 3339 in UTC; empty strings are left out where the
// wire form allows it.
struct StatusReport {
  bool Paired = false;
  bool Online = false;
  std::string LastHeartbeat;
  std::int64_t Pending = 0;
  std::string Server;
  std::string PublicURL;
  std::optional<ProjectView> Project;
  std::int64_t DashboardPort = 0;  // the setting
  // The port the dashboard listens on in this run, filled in by Serve (0, and left out of the
  // reply, elsewhere). Another than the setting when another program held that one.
  std::int64_t DashboardListenPort = 0;
  bool Autostart = false;
  std::string AutostartInfo;
  std::string Version;
  std::string PHPBin;
  std::string PHPVersion;
  bool PHPRunning = false;
  std::string PHPAddr;
  std::string PHPNote;   // while PHP is enabled and found but no server runs: why
  std::string PHPError;  // PHP is enabled but does not run: why
  bool UpdateAvail = false;
  bool UpdateRequired = false;
  std::string UpdateLatest;
  std::string UpdateNotes;
  std::string UpdateChecked;
  std::string UpdateError;
  bool UpdateApplying = false;
  bool UpdateManaged = false;  // the system's package manager updates this copy
  std::uint64_t UpdateDownloaded = 0, UpdateSize = 0;  // a release's download under way
  // The link beside the online rule: the last failed service call ("" once one succeeds), since
  // when the calls fail, the next retry while the poll waits, whether the service refuses the
  // device, and when the link last came back. Always present.
  std::string LinkError;
  std::string LinkErrorSince;
  std::string LinkRetryAt;
  bool LinkRefused = false;
  std::string LinkBackAt;
};
json::Ordered toJSON(const StatusReport& s);

// A partial settings change: an absent key (or JSON null) leaves the setting unchanged. The
// project's settings are named as in config::Project, for the settings list to read them.
struct ConfigRequest {
  std::optional<std::string> RootPath;
  std::optional<std::string> CacheMode;
  std::optional<bool> WatchChanges;
  std::optional<bool> ServeOffline;
  std::optional<bool> SensitiveScan;
  std::optional<bool> PHPEnabled;
  std::optional<std::string> PHPBin;
  std::optional<std::string> Server;
  std::optional<std::int64_t> DashboardPort;
};
Result<> fromJSON(const json::Value& v, ConfigRequest& r);

// The pairing-finish request; absent keys give empty strings and false, except the sensitive-file
// scan, which stays on as in a new configuration. The project's settings are named as in
// config::Project, for the settings list to read them.
struct PairRequest {
  std::string Email, Code, Slug, RootPath, CacheMode;
  bool WatchChanges = false, ServeOffline = false, SensitiveScan = true, PHPEnabled = false;
};
Result<> fromJSON(const json::Value& v, PairRequest& r);

// One recent visitor request, as "GET /local/requests" lists it.
struct RequestView {
  std::uint64_t Seq = 0;
  std::string Time;  // RFC 3339, UTC
  std::string Method;
  std::string Path;    // without the query string
  bool Query = false;  // the request had a query string (its text is not kept)
  int Status = 0;
  std::int64_t Bytes = 0;
  std::int64_t DurationUs = 0;
  std::string Responder;  // "static", "php", "refused" or "error"
};
// The reply of "GET /local/requests?since=N": the requests numbered above N, newest first, and
// the number to ask from next time.
struct RequestsPage {
  std::uint64_t Last = 0;
  std::vector<RequestView> Requests;
};
json::Ordered toJSON(const RequestsPage& p);

// The daemon's operations as the dashboard sees them. Each may be empty (absent). An error's
// message is passed to the page unchanged; one of kind Invalid (the request's values were
// refused) answers 400, any other 502.
struct Deps {
  std::function<StatusReport()> Status;
  std::function<Result<>(const std::vector<std::string>& paths)> Invalidate;
  std::function<Result<>()> Resync;
  std::function<Result<>(const std::string& email)> PairStart;
  std::function<Result<>(const PairRequest&)> PairFinish;
  // The value is whether the change takes full effect only after a restart of the program.
  std::function<Result<bool>(const ConfigRequest&)> UpdateConfig;
  std::function<Result<>()> Unpair;
  std::function<Result<>(bool on)> Autostart;
  // The chosen folder; empty when the user cancelled.
  std::function<Result<std::string>(const std::string& startDir)> Browse;
  std::function<Result<>()> CheckUpdate;
  std::function<Result<>()> ApplyUpdate;
  // Ends the tunnel's back-off wait at once and reconnects.
  std::function<Result<>()> Retry;
  // The recent visitor requests numbered above `since`.
  std::function<RequestsPage(std::uint64_t since)> Requests;
  // What the user should know about the served folder just chosen (by pairing or a settings
  // change); answered as "warnings" beside the outcome.
  std::function<std::vector<std::string>(const std::string& rootPath)> FolderWarnings;
  // The program's last log lines, oldest first, with nothing secret in them.
  std::function<std::vector<std::string>()> Log;
};

// Writes an API reply: JSON, "Cache-Control: no-store", compact encoding and a newline.
void writeJSON(httpd::Response& w, int status, const json::Ordered& value);
void writeJSON(httpd::Response& w, int status, const json::Value& value);
// {"error": message, "ok": false}.
void writeErr(httpd::Response& w, int status, std::string_view message);

// The router: the page, the API routes, plain-text 404, 405 with "Allow". No guard.
httpd::Handler Handler(const Deps& deps);

// Who runs the process at the other end of a connection, as far as the guard is concerned.
// Unreadable: the process was found but its account may not be read (on Windows, a program
// running as administrator or under another account).
enum class Peer { SameUser, OtherUser, Unreadable, Unknown };
// Decides for a connection (its remote address, "ip:port" or "[ip]:port", and the dashboard's
// port).
using PeerCheck = std::function<Peer(std::string_view remoteAddr, std::uint16_t port)>;
// The check the server uses: the operating system's owner of the peer's socket.
Peer socketOwner(std::string_view remoteAddr, std::uint16_t port);

// The dashboard's own address for browsers, fresh at every start: "<name>.localhost" with the
// port. Browsers take every "*.localhost" name for the loopback interface, and no other program
// can have served a page (or left a service worker) on an origin whose name nobody knew before
// the start. `newOriginName` is 32 lower-case hexadecimal characters from the system's random
// source.
std::string newOriginName();
// "http://<name>.localhost:<port>/".
std::string originURL(std::string_view name, std::uint16_t port);

// The request guard on a request's headers alone: nullopt lets it through, otherwise the answer to
// send (403, or a redirect). It refuses a Host other than 127.0.0.1 or (when `localhost` is
// accepted) localhost with the port, an Origin other than the page's, and a write from a web page
// (one with an Origin) whose body is not declared as JSON, since a page on another origin can send
// plain text without asking but cannot set that type.
//
// With an origin `name`, web pages are served only at the name: a browser's request (one with an
// Origin or a Sec-Fetch-* header) must be addressed to "<name>.localhost:<port>" and, when it
// carries an Origin, come from there. At any other loopback name (127.0.0.1, localhost, [::1],
// other *.localhost names such as an old bookmark) a browser's top-level load of a page is sent
// there by a redirect, which another origin cannot read; everything else a browser sends there
// is refused. Programs that are not browsers keep using 127.0.0.1 (and localhost) as without a
// name.
std::optional<httpd::Response> screen(const httpd::Request& r, std::uint16_t port,
                                      bool localhost = true, std::string_view name = {});

// Puts the peer check and the request guard in front of `next`.
httpd::Handler guard(std::uint16_t port, httpd::Handler next, PeerCheck peer = socketOwner,
                     bool localhost = true, std::string name = {});

// The largest request body the dashboard reads; its own requests are a few hundred bytes.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Connections served at once; more wait in the listen backlog.
inline constexpr std::size_t kMaxConnections = 64;

// Serves the dashboard on 127.0.0.1:port until ctx is cancelled (then success, after an orderly
// stop that waits at most 3 seconds for requests in progress) or the server fails (its error, e.g.
// the port is taken). It also holds [::1] on the same port, since browsers try that first for
// "localhost"; where it cannot, "localhost" is not accepted and the log says so. Connections from
// another account are closed as they are accepted, a request's body is read only once its headers
// have passed the guard, and every answer forbids framing. The status report names the port it
// listens on (DashboardListenPort). `logger` receives the "listening" line, written before the
// socket opens (after it, with the port chosen, when `port` is 0). `listening` is called once the
// socket is open, with its port.
Result<> Serve(const Context& ctx, std::int64_t port, const Deps& deps,
               const std::function<void(std::string_view)>& logger,
               const std::function<void(std::uint16_t)>& listening = nullptr);

// Waits, for at most `bound`, for the requests that were still running when a Serve returned
// (after its grace period); true when none is left. A program calls it before it ends, so that the
// end does not cut such a request off while its bound still holds.
bool finishRequests(std::chrono::milliseconds bound);

// How the daemon serves its dashboard.
struct ServeOptions {
  std::int64_t port = 0;
  std::string name;  // the origin's name (see screen); empty: none
  // When `port` is held by any other program, on 127.0.0.1 or on [::1], the dashboard takes a
  // free port for this run (and says so in the log) instead of failing.
  bool freePortWhenHeld = false;
};
// Serve as above; with a name the "listening" line also names the page's address.
Result<> Serve(const Context& ctx, const ServeOptions& o, const Deps& deps,
               const std::function<void(std::string_view)>& logger,
               const std::function<void(std::uint16_t)>& listening = nullptr);

}  // namespace wendlo::dashboard
