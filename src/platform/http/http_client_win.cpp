// WinHTTP backend: the system's proxy settings and certificate store.
//
// Every exchange runs on a worker thread that owns its WinHTTP handles. The caller waits for the
// worker, the context and the overall limit; on cancellation or at the limit it closes the request
// handle (WinHTTP's way of aborting a call) and returns at once. Some WinHTTP implementations keep
// a request going after its handle is closed, so the worker may outlive the call; it shares only
// reference-counted state with the caller, and WinHTTP's own timeouts, set from the overall limit,
// make sure it ends. Workers are kept and reused (see Workers).
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/base/handle.hpp"
#include "platform/base/wide.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/http_client_detail.hpp"
#include "util/scope.hpp"
#include "util/strings.hpp"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif
#ifndef WINHTTP_OPTION_TCP_KEEPALIVE
#define WINHTTP_OPTION_TCP_KEEPALIVE 152
#endif

namespace wendlo::platform {
namespace {

using namespace std::chrono_literals;

struct InternetTraits {
  using Handle = HINTERNET;
  static Handle none() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { WinHttpCloseHandle(h); }
};
using UniqueInternet = Owned<InternetTraits>;

// The WinHTTP session all requests of one client share.
class Session {
 public:
  explicit Session(std::chrono::seconds keepAlive) {
    // The automatic setting (system proxy with auto-detection) exists from Windows 8.1 on; older
    // systems and some compatible layers only know the default one.
    h_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!h_) {
      h_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (h_ && keepAlive.count() > 0) {
      // The keep-alive of the session's connections (newer systems; others keep theirs).
      struct {
        ULONG onoff, time, interval;
      } ka{1, static_cast<ULONG>(keepAlive.count() * 1000),
           static_cast<ULONG>(std::max<long long>(1, keepAlive.count() / 3) * 1000)};
      WinHttpSetOption(h_.get(), WINHTTP_OPTION_TCP_KEEPALIVE, &ka, sizeof(ka));
    }
  }
  HINTERNET get() const { return h_.get(); }

 private:
  UniqueInternet h_;
};

// One request, shared between the waiting caller and the worker that runs it.
struct Exchange {
  // Inputs, owned here because the caller may return before the worker is done with them.
  std::string method, url;
  HeaderList headers;
  std::optional<std::string> body;
  std::size_t limit = 0;
  std::function<void(std::uint64_t)> onBody;
  DWORD timeoutMs = 0;  // per WinHTTP step; 0 = none
  bool followRedirects = false;
  int maxRedirects = 10;

  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;   // the caller has given up
  HINTERNET req = nullptr;  // guarded by mu; closed by whoever gets there first
  Result<HttpResponse> result;
  // The request was sent on a connection that may have been kept, and no reply came back: a
  // dead kept connection, worth one more try on a new one.
  bool noReply = false;
};

std::string winhttpMessage(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused or host unreachable";
    case ERROR_WINHTTP_TIMEOUT:
      return "operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "host name not resolved";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failure";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "redirect failed";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "operation cancelled";
    default:
      break;
  }
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = std::string(trimSpace(narrow(std::wstring_view(buf, n))));
  if (buf) LocalFree(buf);
  if (text.empty()) text = fmt::format("winhttp error {}", code);
  return text;
}

Error lastError(std::string_view step) {
  DWORD code = GetLastError();
  ErrorKind kind = code == ERROR_WINHTTP_TIMEOUT ? ErrorKind::Deadline : ErrorKind::Other;
  return Error(fmt::format("{}: {}", step, winhttpMessage(code)), kind, code);
}

bool abandoned(Exchange& x) {
  std::lock_guard lock(x.mu);
  return x.abandoned;
}

// The blocking exchange, on the worker. `req` stays valid in the sense WinHTTP needs: if the caller
// closes it meanwhile, the calls below fail and the result is dropped anyway.
Result<HttpResponse> exchange(Exchange& x, HINTERNET session) {
  std::wstring wurl = widen(x.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &uc)) {
    return fail(Error("invalid URL", ErrorKind::Decode));
  }
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring target(uc.lpszUrlPath, uc.dwUrlPathLength);
  target.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (target.empty() || target.front() != L'/') target.insert(target.begin(), L'/');
  bool secure = uc.nScheme == INTERNET_SCHEME_HTTPS;

  UniqueInternet connection(WinHttpConnect(session, host.c_str(), uc.nPort, 0));
  if (!connection) return fail(lastError("connect"));
  const HINTERNET conn = connection.get();

  std::wstring wmethod = widen(x.method);
  HINTERNET req =
      WinHttpOpenRequest(conn, wmethod.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES,
                         (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                             WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (!req) return fail(lastError("open request"));
  {
    std::lock_guard lock(x.mu);
    if (x.abandoned) {
      WinHttpCloseHandle(req);
      return fail(canceledError());
    }
    x.req = req;
  }
  // Closed by whoever gets there first: this worker, or a caller that gave up on it.
  ScopeExit closeReq([&x] {
    std::lock_guard lock(x.mu);
    if (x.req) WinHttpCloseHandle(x.req);
    x.req = nullptr;
  });

  // No cookie jar: replies are relayed as they are, and one caller's cookies must never reach
  // another's request.
  DWORD features = WINHTTP_DISABLE_COOKIES;
  if (!x.followRedirects) features |= WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
  DWORD policy = x.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                   : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  if (x.followRedirects) {
    DWORD most = static_cast<DWORD>(std::max(0, x.maxRedirects));
    WinHttpSetOption(req, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most, sizeof(most));
  }
  int t = static_cast<int>(x.timeoutMs);
  if (!WinHttpSetTimeouts(req, t, t, t, t)) return fail(lastError("set timeouts"));

  for (const auto& [k, v] : x.headers) {
    std::wstring line = widen(k + ": " + v);
    if (!WinHttpAddRequestHeaders(req, line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      return fail(lastError(fmt::format("header {}", quote(k))));
    }
  }

  void* data = WINHTTP_NO_REQUEST_DATA;
  DWORD len = 0;
  if (x.body && !x.body->empty()) {
    if (x.body->size() > 0xFFFFFFFEu)
      return fail(Error("request body too large", ErrorKind::Exceeded));
    data = x.body->data();
    len = static_cast<DWORD>(x.body->size());
  }
  auto deadConnection = [&x] {
    DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_CONNECTION_ERROR) x.noReply = true;
    SetLastError(code);
  };
  if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, len, len, 0)) {
    deadConnection();
    return fail(lastError("send"));
  }
  if (!WinHttpReceiveResponse(req, nullptr)) {
    deadConnection();
    return fail(lastError("receive"));
  }

  HttpResponse r;
  DWORD status = 0, size = sizeof(status);
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(lastError("status"));
  }
  r.status = static_cast<int>(status);

  size = 0;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
      r.headers = detail::parseHeaderBlock(narrow(raw));
    }
  }

  // Read one byte past the limit at most: enough to know the body is longer.
  std::string buf;
  for (;;) {
    std::size_t want = std::min<std::size_t>(64 * 1024, x.limit + 1 - r.body.size());
    buf.resize(want);
    DWORD got = 0;
    if (!WinHttpReadData(req, buf.data(), static_cast<DWORD>(want), &got)) {
      return fail(lastError("read body"));
    }
    if (got == 0) break;
    r.body.append(buf.data(), got);
    if (x.onBody) x.onBody(r.body.size());
    if (r.body.size() > x.limit) {
      r.body.resize(x.limit);
      r.exceeded = true;
      break;
    }
    if (abandoned(x)) return fail(canceledError());
  }
  return r;
}

// The threads that run exchanges. A thread per call would cost a thread start per request, and
// threads started through the C++ library's threads (detached right after their creation) were
// seen now and then not to begin running for many seconds under a Windows-compatible layer, while
// threads started by the system call directly did not stall. So workers are started with
// CreateThread, kept, and reused: a job goes to an idle worker, a new worker is started only when
// none is idle, and a worker idle for a minute ends. Should a started worker still be slow to
// begin, its job is taken by the first worker that comes free.
class Workers {
 public:
  // The process-wide set. It is never destroyed: its threads may outlive every caller.
  static Workers& shared() {
    static Workers* w = new Workers;
    return *w;
  }

  // Queues `job`; false (and `job` dropped) when no worker is idle and none can be started.
  bool post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (static_cast<std::size_t>(idle_) >= jobs_.size()) {
      cv_.notify_one();
      return true;
    }
    HANDLE h = CreateThread(nullptr, 0, &Workers::run, this, 0, nullptr);
    if (!h) {
      jobs_.pop_back();
      return false;
    }
    CloseHandle(h);
    return true;
  }

 private:
  static DWORD WINAPI run(void* self) {
    static_cast<Workers*>(self)->loop();
    return 0;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, 60s, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the worker waits again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
};

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(const HttpClientOptions& o)
      : opts_(o), session_(std::make_shared<Session>(o.keepAlive)) {}

  // A new session has no kept connections; exchanges still running keep the old one alive.
  void dropIdle() override {
    auto fresh = std::make_shared<Session>(opts_.keepAlive);
    std::lock_guard lock(sessionMu_);
    session_.swap(fresh);
  }

  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req,
                            std::size_t bodyLimit) override {
    const std::string& method = req.method;
    const std::string& url = req.url;
    if (auto ok = detail::checkRequest(req); !ok) return fail(ok.error());
    if (auto e = ctx.err(); !e) return fail(detail::requestError(method, url, e.error()));
    auto until = detail::overallDeadline(ctx, opts_.timeout);
    bool retried = false;
    for (;;) {
      std::shared_ptr<Session> session;
      {
        std::lock_guard lock(sessionMu_);
        session = session_;
      }
      if (!session->get()) {
        return fail(detail::requestError(method, url, lastError("open session")));
      }
      bool noReply = false;
      auto r = once(ctx, req, bodyLimit, until, session, noReply);
      // WinHTTP does not tell whether the connection was a kept one; a connection error before
      // any reply is taken as one, once, and the next try gets a session with none kept.
      if (!r && noReply && !retried && !ctx.done() && (!until || Clock::now() < *until)) {
        retried = true;
        dropIdle();
        continue;
      }
      return r;
    }
  }

 private:
  Result<HttpResponse> once(const Context& ctx, const HttpRequest& req, std::size_t bodyLimit,
                            std::optional<Clock::time_point> until,
                            const std::shared_ptr<Session>& session, bool& noReply) {
    const std::string& method = req.method;
    const std::string& url = req.url;
    auto x = std::make_shared<Exchange>();
    x->method = method;
    x->url = url;
    x->headers = req.headers;
    if (req.body) x->body.emplace(*req.body);
    x->limit = bodyLimit;
    x->onBody = req.onBody;
    x->followRedirects = opts_.followRedirects;
    x->maxRedirects = opts_.maxRedirects;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      x->timeoutMs = static_cast<DWORD>(std::clamp<long long>(left, 1, 0x7FFFFFFF));
    }

    bool posted = Workers::shared().post([x, s = session] {
      Result<HttpResponse> r = exchange(*x, s->get());
      std::lock_guard lock(x->mu);
      x->result = std::move(r);
      x->done = true;
      x->cv.notify_all();
    });
    if (!posted) {
      return fail(detail::requestError(method, url, lastError("start worker thread")));
    }

    std::unique_lock lock(x->mu);
    if (!waitCtx(ctx, x->cv, lock, until, [&] { return x->done; })) {
      x->abandoned = true;
      if (x->req) WinHttpCloseHandle(x->req);
      x->req = nullptr;
      Error cause = ctx.canceled() ? canceledError() : deadlineError();
      if (!ctx.done()) cause = Error("client timeout exceeded", ErrorKind::Deadline);
      return fail(detail::requestError(method, url, cause));
    }
    if (!x->result) {
      noReply = x->noReply;
      Error cause = x->result.error();
      if (cause.is(ErrorKind::Deadline) && ctx.done()) cause = deadlineError();
      return fail(detail::requestError(method, url, cause));
    }
    return std::move(*x->result);
  }

  HttpClientOptions opts_;
  std::mutex sessionMu_;
  std::shared_ptr<Session> session_;
};

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(const HttpClientOptions& opts) {
  return std::make_shared<WinHttpClient>(opts);
}

}  // namespace wendlo::platform
