// libcurl backend. Each call borrows a (multi, easy) pair from a small pool: the multi handle keeps
// the pair's connections and DNS entries for the next call, and driving the transfer through
// curl_multi_poll lets a cancellation wake the call at once through curl_multi_wakeup.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/http_client_detail.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {
namespace {

using namespace std::chrono_literals;

struct Pair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Pair() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Pair() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

struct Slist {
  curl_slist* head = nullptr;
  ~Slist() { curl_slist_free_all(head); }
  bool add(const std::string& line) {
    curl_slist* n = curl_slist_append(head, line.c_str());
    if (!n) return false;
    head = n;
    return true;
  }
};

// What the callbacks fill in while a transfer runs.
struct Transfer {
  std::size_t limit = 0;
  std::string body;
  bool exceeded = false;
  std::string headerBlock;  // the latest response's status line and header lines
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->limit - t->body.size();
  if (len > room) {
    // One byte past the limit is enough to know; keep exactly `limit` and stop the transfer.
    t->body.append(data, room);
    t->exceeded = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Every response (interim 1xx, each redirect hop, a proxy's CONNECT answer) starts with its
  // status line; only the last one's headers are kept.
  if (hasPrefix(line, "HTTP/")) t->headerBlock.clear();
  t->headerBlock.append(line);
  return size * n;
}

bool hasHeader(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return equalFoldASCII(kv.first, name); });
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(const HttpClientOptions& o) : opts_(o) {}

  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req,
                            std::size_t bodyLimit) override {
    const std::string& method = req.method;
    const std::string& url = req.url;
    if (auto ok = detail::checkRequest(req); !ok) return fail(ok.error());

    Slist headers;
    for (const auto& [k, v] : req.headers) {
      // "Name;" is curl's way of sending a header with an empty value.
      if (!headers.add(v.empty() ? k + ";" : k + ": " + v)) return fail(Error("out of memory"));
    }
    // curl adds these on its own unless told otherwise; send only what the caller asked for.
    if (!hasHeader(req.headers, "Accept")) headers.add("Accept:");
    if (!hasHeader(req.headers, "Expect")) headers.add("Expect:");
    // A POST without a body is sent as one with an empty body: curl would label it a form.
    if ((req.body || method == "POST") && !hasHeader(req.headers, "Content-Type")) {
      headers.add("Content-Type:");
    }

    if (auto e = ctx.err(); !e) return fail(detail::requestError(method, url, e.error()));
    auto until = detail::overallDeadline(ctx, opts_.timeout);

    std::unique_ptr<Pair> p = acquire();
    if (!p->multi || !p->easy) return fail(Error("curl: cannot create a handle"));
    CURL* h = p->easy;
    curl_easy_reset(h);

    Transfer t;
    t.limit = bodyLimit;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Paths are forwarded exactly as given ("/a/../b" included).
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.head);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    if (opts_.followRedirects) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts_.maxRedirects));
    }
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.body || method == "POST") {
      std::string_view b = req.body.value_or(std::string_view{});
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.empty() ? "" : b.data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<long long>(1, left.count())));
    }

    enum class Stop { None, Canceled, Deadline } stop = Stop::None;
    CURLcode rc = CURLE_OK;
    CURLM* m = p->multi;
    curl_multi_add_handle(m, h);
    {
      // Wakes curl_multi_poll when the context is cancelled; gone before the pair is reused.
      auto wake = ctx.onCancel([m] { curl_multi_wakeup(m); });
      for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
          curl_multi_remove_handle(m, h);
          return fail(detail::requestError(method, url, Error(curl_multi_strerror(mc))));
        }
        if (running == 0) break;
        if (ctx.canceled()) {
          stop = Stop::Canceled;
          break;
        }
        auto wait = 1000ms;
        if (until) {
          auto now = Clock::now();
          if (now >= *until) {
            stop = Stop::Deadline;
            break;
          }
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
        }
        curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      }
    }
    if (stop == Stop::None) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(m, h);
    release(std::move(p));

    if (stop == Stop::Canceled) return fail(detail::requestError(method, url, canceledError()));
    if (stop == Stop::Deadline || rc == CURLE_OPERATION_TIMEDOUT) {
      Error cause = deadlineError();
      if (!ctx.done()) {
        std::string why = rc == CURLE_OPERATION_TIMEDOUT && errbuf[0] ? errbuf : "timeout exceeded";
        cause = Error(fmt::format("client timeout: {}", why), ErrorKind::Deadline);
      }
      return fail(detail::requestError(method, url, cause));
    }
    if (rc == CURLE_WRITE_ERROR && t.exceeded) rc = CURLE_OK;
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return fail(detail::requestError(method, url, Error(why, ErrorKind::Other, rc)));
    }

    HttpResponse r;
    r.status = static_cast<int>(status);
    r.headers = detail::parseHeaderBlock(t.headerBlock);
    r.body = std::move(t.body);
    r.exceeded = t.exceeded;
    return r;
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;

  std::unique_ptr<Pair> acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return std::make_unique<Pair>();
  }

  void release(std::unique_ptr<Pair> p) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(p));
  }

  HttpClientOptions opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Pair>> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(const HttpClientOptions& opts) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlClient>(opts);
}

}  // namespace wendlo::platform
