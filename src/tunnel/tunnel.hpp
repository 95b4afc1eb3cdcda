// The tunnel client: every conversation with the hosting service.
//
// Transport: doJSON is the one road to the service (headers, 8 MiB reply limit, 2xx rule,
// HTTPError, "decode %s: %w"); Client::do_ joins a path to the client's base URL. Project calls,
// sign-in calls, the relay (poll loop, four workers, up to 16 answer posts in flight) and the
// heartbeat with the link status.
//
// Thread-safety: doJSON and the free functions keep no state. A Client is shared (std::shared_ptr):
// its project calls, HeartbeatOnce and Status may be called from any thread at any time, also while
// Run is active; Run is called at most once per client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "config/config.hpp"
#include "platform/http/http_client.hpp"
#include "serve/serve.hpp"
#include "tunnel/request_log.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace wendlo::tunnel {

inline constexpr std::string_view kUserAgent = "wendlod/0.1";
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;
// Replies from this size on give their memory back to the system once decoded.
inline constexpr std::size_t kReleaseAfterBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kAPITimeout{15};
inline constexpr std::chrono::seconds kPollTimeout{35};

using HeaderMap = std::map<std::string, std::string>;

// ---- transport --------------------------------------------------------------------------------

// An error for a reply outside 200..299: kind HttpStatus, code() = status, detail() = the whole
// trimmed body, message "server returned %d: %s" with the body cut to 200 bytes + "...".
Error HTTPError(int status, const std::string& body);

// Decodes a successful reply into a record. `shape` names the members the record reads; the rest
// of the reply is skipped while parsing, never built.
struct Decoder {
  template <class F>
  requires std::is_invocable_r_v<Result<>, F&, const json::Value&> Decoder(
      F f, json::Shape s = json::Shape::all())
      : decode(std::move(f)), shape(std::move(s)) {}
  Result<> operator()(const json::Value& v) const { return decode(v); }

  std::function<Result<>(const json::Value&)> decode;
  json::Shape shape;
  // Tried on the reply's text first; when it returns true the record is read and decode is not
  // called.
  std::function<bool(std::string_view)> direct;
};
template <class T>
Decoder decodeInto(T& out, json::Shape shape = json::Shape::all()) {
  return Decoder([&out](const json::Value& v) { return json::decodeValue(v, "", out); },
                 std::move(shape));
}

// One call. `payload` is the already-encoded JSON body (none: no body, no Content-Type); `out` may
// be null (reply ignored). An empty token sends no Authorization header.
Result<> doJSON(const Context& ctx, platform::HttpClient& hc, std::string_view method,
                const std::string& url, std::string_view token,
                std::optional<std::string_view> payload, const Decoder* out);

// The request doJSON sends, without its body: for a call made again and again, built once and
// given its body (when `withBody`) before each doRequest.
platform::HttpRequest jsonRequest(std::string_view method, std::string url, std::string_view token,
                                  bool withBody);
Result<> doRequest(const Context& ctx, platform::HttpClient& hc, const platform::HttpRequest& req,
                   const Decoder* out);
// What doRequest makes of the reply to a request for `url` (sent with the same limit).
Result<> readReply(Result<platform::HttpResponse> resp, const std::string& url, const Decoder* out);

// The project as sent to the service: the configuration's project settings, with the cache mode
// normalised; written with config::toJSON, all seven members always present.
using ProjectPayload = config::Project;

// Registers the project with a token that has no running client yet (pairing). The base URL is
// used unchanged.
Result<> RegisterProjectToken(const Context& ctx, const std::string& server,
                              const std::string& token, const ProjectPayload& p);

// ---- sign-in ----------------------------------------------------------------------------------

Result<> RequestOTP(const Context& ctx, const std::string& server, const std::string& email);

struct Verified {
  std::string token;
  std::string user;  // raw JSON text of the reply's "user" member; empty when absent
};
Result<Verified> VerifyOTP(const Context& ctx, const std::string& server, const std::string& email,
                           const std::string& code, const std::string& label);

// ---- relay ------------------------------------------------------------------------------------

// The project's settings; only Sensitive has an effect inside the client.
struct GateConfig {
  std::string CacheMode;
  bool Watch = false, Offline = false, Sensitive = false;
};

// A dynamic upstream (the PHP built-in server) as the relay sees it.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // True while the upstream accepts requests; read anew for every request.
  virtual bool Ready() const = 0;
  // Forwards one request and always returns an answer (failures as 4xx/5xx answers).
  virtual serve::Answer Handle(const Context& ctx, const std::string& method,
                               const std::string& path, const std::string& query,
                               const HeaderMap& headers, std::string body) = 0;
};

// Time constants of the relay; tests shorten them.
struct Timing {
  std::chrono::milliseconds backoffStart{1000};
  std::chrono::milliseconds backoffMax{60000};
  std::chrono::milliseconds respondRetry{1500};
  std::chrono::milliseconds heartbeatEvery{60000};
  std::chrono::milliseconds onlineWindow{90000};
  // A device the service refuses (401/403 on every call) waits this long between polls once the
  // ordinary back-off has reached its longest wait.
  std::chrono::milliseconds refusedBackoff{600000};
  // While the link is failing, the service's address is tried with a bare TCP connect this often
  // (each try bounded by probeTimeout); the first success after a failed try ends the wait.
  std::chrono::milliseconds probeEvery{2000};
  std::chrono::milliseconds probeTimeout{2000};
  // The service's name is looked up afresh this often (each lookup bounded by movedTimeout); a
  // connection to an address it no longer gives, where a new connection does not open within
  // movedTimeout either, says the service moved: the link wakes. A name this machine cannot
  // answer from its hosts file or a resolver cache of its own is looked up once a minute.
  std::chrono::milliseconds addressEvery{2000};
  std::chrono::milliseconds movedTimeout{800};
  // The link watch looks at the clocks this often; a tick that comes this much late, or a sleep
  // of the system this long, says the connections may be dead. Zero: no link watch at all (no
  // system notices, clocks or probes), for tests that must not see the machine's own events.
  std::chrono::milliseconds watchTick{1000};
  std::chrono::milliseconds lateTick{5000};
  // TCP keep-alive of the poll's connection: a dead path under a held poll is found after about
  // 1.7 times this; while the service holds its polls longer, probing starts just past its usual
  // hold (a held poll then sees no probe, and a dead path is found about 6 s after that).
  std::chrono::seconds pollKeepAlive{15};
};

struct Options {
  std::string Server;
  std::string DeviceToken;
  std::string ProjectSlug;
  std::string RootPath;
  // Folders never served from, wherever the root lies (the program's own: configuration, key,
  // router); resolved once when the client is made.
  std::vector<std::string> Private;
  std::shared_ptr<Upstream> PHP;  // none when PHP is disabled or failed to start
  GateConfig Gate;
  std::function<void(const std::string&)> Logger;  // none: lines are discarded
  std::shared_ptr<RequestLog> Requests;            // none: answered requests are not recorded
  Timing timing;
};

// One relayed visitor request.
struct pollRequest {
  std::string ID, Method, Path, Query;
  HeaderMap Headers;
  std::string BodyB64;
};
Result<> fromJSON(const json::Value& v, pollRequest& r);
// The requests of a poll reply ({"requests":[...]}) read straight from its text, for the form the
// service writes; none for anything else, which the general decoding (json::decode into the
// reply's records) then reads alike or refuses.
std::optional<std::vector<pollRequest>> readPollReply(std::string_view text);

struct Status {
  bool Online = false;
  std::optional<std::chrono::system_clock::time_point> LastHeartbeat;
  std::int64_t Pending = 0;

  // The link's health beside the online rule. LinkError: the last failed service call (poll,
  // heartbeat, answer post), empty once a call succeeds; ErrorSince: when the current run of
  // failures began; RetryAt: the next poll while the poll loop waits in back-off; Refused: the
  // service refuses the device (401/403 on every call since the failures began); BackAt: when the
  // link last came back after a failure.
  std::string LinkError;
  std::optional<std::chrono::system_clock::time_point> ErrorSince, RetryAt, BackAt;
  bool Refused = false;
};

class Client {
 public:
  explicit Client(Options opts);  // New: starts nothing, never fails
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the relay until ctx is done; returns "tunnel: no device token" at once without a token,
  // otherwise the context's error.
  Result<> Run(const Context& ctx);

  Result<> RegisterProject(const Context& ctx, const ProjectPayload& p);
  // `patch` holds only the members that change.
  Result<> UpdateProject(const Context& ctx, const json::Ordered& patch);
  // paths == nullptr sends "paths": null.
  Result<> Invalidate(const Context& ctx, const std::vector<std::string>* paths);
  Result<> HeartbeatOnce(const Context& ctx);
  tunnel::Status Status() const;

  // Something suggests the link can work again (or that its connections died): the network
  // changed, the system resumed, the service answers again, or the user asked. Drops the kept
  // connections, ends a back-off wait at once, cuts a poll held on an old connection and has a
  // heartbeat sent at once. Safe from any thread; wake-ups close together count as one. With
  // `cutHealthy` false (a network change seen while every call succeeds) a held poll is left
  // alone: cutting it could lose a visitor request the service is handing over on it, and a poll
  // on a path that died is still found by the connection's keep-alive.
  void Wake(std::string_view why, bool cutHealthy = true);

  const Options& options() const { return opts_; }

  // The URL is Server without trailing "/" + path; the token is the client's.
  Result<> do_(const Context& ctx, platform::HttpClient& hc, std::string_view method,
               std::string_view path, std::optional<std::string_view> payload, const Decoder* out);

 private:
  void pollLoop(const Context& ctx);
  Result<std::vector<pollRequest>> pollOnce(const Context& ctx);
  void worker(const Context& ctx);
  // An answer slot's buffer, kept from request to request: a file's bytes.
  struct Buffers {
    std::string body;
  };
  // The queue of requests, the answer slots, the byte budget and the spare answer buffers.
  struct Posting;
  struct Post;
  struct Sent;
  // The encoded answer; none when the run ended first.
  std::optional<Post> handle(const Context& ctx, pollRequest& r, Buffers& buf);
  // Reads the reply to an answer sent, posts it once more 1.5 s after a failure, logs one that
  // failed twice, and lets go of the request; the task, resting meanwhile, is back at work. `req`
  // is the task's own copy of respondReq_.
  void deliver(const Context& ctx, Sent& s, platform::HttpRequest& req);
  serve::Answer proxyPHP(const Context& ctx, const pollRequest& r);
  void heartbeatLoop(const Context& ctx);
  Result<> heartbeat(const Context& ctx);
  void logf(const std::string& line) const;

  // Link state: every service call's outcome goes through noteCall.
  void noteCall(const Result<>& r, const Context& ctx);
  bool refusedSlow() const;
  // Waits `d` in back-off: true when woken, false when the time passed; ctx.done() tells of
  // cancellation.
  bool waitRetry(const Context& ctx, std::chrono::milliseconds d);
  std::uint64_t wakeCount() const;
  // The link watch task: clocks and the reachability probe.
  void linkWatch(const Context& ctx);

  Options opts_;
  std::vector<std::string> private_;  // opts_.Private resolved (as given where that fails)
  std::shared_ptr<platform::HttpClient> api_;
  std::shared_ptr<platform::HttpClient> poll_;
  // The poll and the answer post, made once (the answer's body is set for each post).
  platform::HttpRequest pollReq_, respondReq_;
  std::unique_ptr<Posting> posting_;
  std::atomic<std::int64_t> pending_{0};
  mutable std::shared_mutex mu_;
  std::optional<Clock::time_point> lastHB_;                          // for the online rule
  std::optional<std::chrono::system_clock::time_point> lastHBWall_;  // for display
  std::optional<Clock::time_point> lastPollOK_;

  // Link health, under mu_.
  std::string linkError_;
  std::optional<std::chrono::system_clock::time_point> errorSince_, retryAt_, backAt_;
  int refusedCalls_ = 0;               // 401/403 failures in a row
  bool otherFailure_ = false;          // a failure of another kind since the run began
  bool slowBackoff_ = false;           // the poll loop waits the refused back-off
  std::atomic<bool> linkClean_{true};  // no failure since the last success (read unlocked)

  // Wake-ups, under wakeMu_.
  mutable std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  std::uint64_t wakes_ = 0;
  bool beatWanted_ = false;
  std::function<void()> cutPoll_;  // cancels the poll in progress
  Clock::time_point pollStarted_{}, lastWake_{};
  bool inRetryWait_ = false;
};

std::shared_ptr<Client> New(Options opts);

}  // namespace wendlo::tunnel
