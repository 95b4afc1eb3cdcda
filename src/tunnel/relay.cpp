// The request relay: the poll loop, the answering tasks and answer posting.
//
// kTasks tasks take requests from the queue, but only while holding one of four answer slots:
// at most four requests are answered at once, and a request leaves the queue only when a slot is
// free for it. A task gives its slot back as soon as its answer is encoded and sends the answer
// itself, over a kept-alive connection, so that four answers are not held by four round trips to
// the service: up to kInFlight answers travel at the same time, and at most kPostBytes of them (a
// run of 5 MiB answers cannot pile up). When every answer in flight is still on its way, or the
// byte budget is spent, the queue fills and the poll loop waits. No request changes threads
// between being taken from the queue and being posted.
//
// A task that has sent an answer reads the service's reply to it only once nothing else is to be
// done: while requests are queued it takes the next one (up to kOwnPosts answers of its own on
// their way), so that a run of requests costs no thread a sleep on every reply. A request queued
// wakes a waiting task only while fewer than kAtWork tasks are at work, and a task that goes to
// wait for a reply (or for PHP) first wakes another when requests are left waiting.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "tunnel/tunnel.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/timefmt.hpp"

namespace wendlo::tunnel {

namespace {

struct pollReply {
  std::vector<pollRequest> requests;
};

Result<> fromJSON(const json::Value& v, pollReply& out) {
  return json::get(v, "requests", out.requests);
}

// The members of a poll reply that are read; anything else in it is skipped unbuilt.
const json::Shape& pollShape() {
  static const json::Shape shape = json::Shape::members({{
      "requests",
      json::Shape::members({{"id", json::Shape::all()},
                            {"method", json::Shape::all()},
                            {"path", json::Shape::all()},
                            {"query", json::Shape::all()},
                            {"headers", json::Shape::all()},
                            {"body_b64", json::Shape::all()}}),
  }});
  return shape;
}

// The members of the answer before the body's base64: the id, the status and the headers.
void answerHead(const std::string& id, const serve::Answer& res, std::string& out) {
  out += R"({"id":)";
  json::appendString(out, id);
  out += R"(,"status":)";
  fmt::format_to(std::back_inserter(out), "{}", res.Status);
  out += R"(,"headers":{)";
  bool first = true;
  for (const auto& [k, v] : res.Headers) {
    if (!first) out += ',';
    first = false;
    json::appendString(out, k);
    out += ':';
    json::appendString(out, v);
  }
  out += R"(},"body_b64":")";
}
constexpr std::string_view kAnswerTail = R"("})";

// The answer body, written straight into `out` (one allocation once it has grown), the body's
// base64 in place (the alphabet needs no JSON escaping).
void answerJSON(const std::string& id, const serve::Answer& res, std::string& out) {
  std::size_t size = 64 + id.size() + base64::encodedSize(res.Body.size());
  for (const auto& [k, v] : res.Headers) size += k.size() + v.size() + 6;
  out.clear();
  out.reserve(size);
  answerHead(id, res, out);
  base64::encodeTo(res.Body, out);
  out += kAnswerTail;
}

// The same for a large body, written over the body itself: the file's bytes are still in the
// cache where their base64 goes, and no second buffer of the answer's size is written cold.
std::string answerJSONInPlace(const std::string& id, serve::Answer& res) {
  std::string head;
  answerHead(id, res, head);
  const std::size_t size = head.size() + base64::encodedSize(res.Body.size()) + kAnswerTail.size();
  std::string out;
  if (res.Body.capacity() >= size) {
    out = std::move(res.Body);
  } else {
    // Storage of just the answer's size (a string that grows would take twice the body's), so
    // that it is kept for the next answers.
    out.reserve(size);
    out.assign(res.Body);
  }
  base64::encodeInPlace(out, head.size());
  out.replace(0, head.size(), head);
  out += kAnswerTail;
  return out;
}

// A worker keeps its file buffer from request to request, so that a run of large files allocates
// it (and has the system supply its pages) once rather than for every answer. It is kept up
// to the first size (enough for a 1 MiB file and its base64); once the worker has had nothing to
// do for the given time it keeps at most the second, so that an idle daemon holds no megabytes.
constexpr std::size_t kKeptBuffer = 2 * 1024 * 1024;
constexpr std::size_t kIdleBuffer = 64 * 1024;
constexpr auto kKeepBuffersFor = std::chrono::seconds(1);

void shrinkTo(std::string& s, std::size_t cap) {
  if (s.capacity() > cap) std::string().swap(s);
}

constexpr int kTasks = 16;
constexpr int kSlots = 4;
constexpr int kInFlight = 16;  // answers taken and not yet posted (or given up)
constexpr std::size_t kOwnPosts = 4;
// A queued request wakes a waiting task only while fewer tasks than this are at work (serving
// static files, sending answers): those take the next request themselves within microseconds. A
// task that waits for a reply or for PHP counts as resting, so PHP still answers four at once.
constexpr int kAtWork = 2;
constexpr std::size_t kLargeAnswer = 256 * 1024;
constexpr std::size_t kPostBytes = 32 * 1024 * 1024;
// Requests taken from polls and not yet worked on; a full queue holds the next poll back.
constexpr std::size_t kQueued = 64;

}  // namespace

struct Client::Post {
  std::string body;  // the encoded answer
  std::string method, path;
  bool hadQuery = false;
  int status = 0;
  std::int64_t bytes = 0;
  Responder by = Responder::Static;
  Clock::time_point started;
};

// An answer sent, and its call: the reply is read (and the answer posted again once if that
// failed) by deliver().
struct Client::Sent {
  Post p;
  std::unique_ptr<platform::HttpClient::Pending> call;
};

struct Client::Posting {
  std::mutex m;
  std::condition_variable_any room;
  std::size_t held = 0;  // bytes of the answers queued or being posted
  // Storage of posted answers, handed back to the workers: a run of large answers then reuses a
  // few buffers instead of having the system supply (and take back) fresh pages for every one.
  std::vector<std::string> spare;

  std::string takeSpare() {
    std::lock_guard lock(m);
    if (spare.empty()) return {};
    std::string s = std::move(spare.back());
    spare.pop_back();
    return s;
  }
  void giveBack(std::string s) {
    if (s.capacity() > kKeptBuffer) return;
    s.clear();
    std::lock_guard lock(m);
    if (spare.size() < kTasks) spare.push_back(std::move(s));
  }
  // The queue of requests taken from polls, and the four answer slots, each with the file buffer
  // of its answers, under the one lock. A task is woken only when there is an answer for it to
  // work on (a request, a slot and room in flight): never to hold a slot on an empty queue.
  struct Waiter {
    std::condition_variable go;
    bool woken = false;  // under the lock: taken off `waiting` by whoever wakes it
  };
  std::condition_variable_any space;  // the poll loop: the queue has room
  std::deque<pollRequest> queue;
  bool closed = false;
  std::vector<int> freeSlots{0, 1, 2, 3};
  std::array<Client::Buffers, kSlots> buffers;
  int inFlight = 0;              // requests taken and not yet posted or given up
  int atWork = kTasks;           // tasks neither waiting for work nor for a reply
  std::deque<Waiter> waiters;    // one per task
  std::vector<Waiter*> waiting;  // tasks waiting for work, the last to come first
  // Woken under the lock, to be told once it is let go (never more than every task).
  std::vector<Waiter*> toNotify = [] {
    std::vector<Waiter*> v;
    v.reserve(kTasks);
    return v;
  }();

  // Under the lock: a request can be worked on now.
  bool workable() const { return !queue.empty() && !freeSlots.empty() && inFlight < kInFlight; }
  // Under the lock: wakes a task for queued work while fewer than kAtWork are at work (those take
  // the next request themselves); it counts as at work from here on.
  void wakeOne() {
    if (!waiting.empty() && atWork < kAtWork && workable()) wakeLast();
  }
  void wakeAll() {
    while (!waiting.empty()) wakeLast();
  }
  void wakeLast() {
    Waiter* w = waiting.back();
    waiting.pop_back();
    w->woken = true;
    ++atWork;
    toNotify.push_back(w);
  }
  // Gives the notices of the wake-ups decided under the lock, after letting it go, so that a
  // woken task does not wake only to wait for the lock. A task may have left its wait (and its
  // run) by then: the Waiters live as long as this does.
  void notify(std::unique_lock<std::mutex>& lock) {
    std::array<Waiter*, kTasks> ws{};
    const std::size_t n = std::min(toNotify.size(), ws.size());
    std::copy_n(toNotify.begin(), n, ws.begin());
    toNotify.clear();
    lock.unlock();
    for (std::size_t i = 0; i < n; ++i) ws[i]->go.notify_one();
  }
  // A task's Waiter, for as long as this lives.
  Waiter& enlist() {
    std::lock_guard lock(m);
    return waiters.emplace_back();
  }

  // Waits while the queue is full; false when ctx ended first or the queue was closed.
  bool push(const Context& ctx, pollRequest r) {
    std::unique_lock lock(m);
    if (queue.size() >= kQueued &&
        !waitCtx(ctx, space, lock, std::nullopt, [&] { return closed || queue.size() < kQueued; }))
      return false;
    if (closed) return false;
    queue.push_back(std::move(r));
    wakeOne();
    notify(lock);
    return true;
  }
  // Ends the queue: the tasks take what is left in it, then take() gives them nothing.
  void close() {
    std::unique_lock lock(m);
    closed = true;
    wakeAll();
    notify(lock);
    space.notify_all();
  }

  // How a task asks for work: waiting for it, or only if there is some now (and otherwise it
  // goes to wait for a reply, counted as resting until its request is finished()).
  enum class Ask { Wait, OrRest };

  // The next request and a slot to answer it in. With Ask::Wait, waits for them, and gives none
  // only once the queue is closed and empty; while nothing comes for a while, the large buffers of
  // the free slots and the spare ones are given back. With Ask::OrRest, none when there is
  // nothing to do now, and the task is then counted as resting.
  std::optional<std::pair<pollRequest, int>> take(Waiter& me, Ask ask) {
    std::unique_lock lock(m);
    while (!workable()) {
      if (ask == Ask::OrRest) {
        --atWork;
        wakeOne();
        notify(lock);
        return std::nullopt;
      }
      if (closed && queue.empty()) return std::nullopt;
      me.woken = false;
      waiting.push_back(&me);
      --atWork;
      if (!holdsLarge()) {
        me.go.wait(lock, [&] { return me.woken; });
      } else if (!me.go.wait_for(lock, kKeepBuffersFor, [&] { return me.woken; })) {
        std::erase(waiting, &me);
        ++atWork;
        shrinkIdle();
      }
    }
    std::pair<pollRequest, int> out{std::move(queue.front()), freeSlots.back()};
    queue.pop_front();
    freeSlots.pop_back();
    ++inFlight;
    // The last request of a closed queue: the tasks still waiting are to end now.
    if (closed && queue.empty()) {
      wakeAll();
    } else {
      wakeOne();
    }
    notify(lock);
    space.notify_one();
    return out;
  }
  void giveSlot(int i) {
    std::unique_lock lock(m);
    freeSlots.push_back(i);
    wakeOne();
    notify(lock);
  }
  // A request taken is over: its answer was posted, given up, or never made. A task that was
  // resting for its reply is back at work; it asks for work itself next, so the room it made in
  // flight wakes nobody.
  void finished(bool wasResting) {
    std::lock_guard lock(m);
    --inFlight;
    if (wasResting) ++atWork;
  }
  // A task goes to wait for a reply (or for PHP); work left queued meanwhile goes to a waiting
  // task.
  void rest() {
    std::unique_lock lock(m);
    --atWork;
    wakeOne();
    notify(lock);
  }
  // Back from a rest that no finished() ended.
  void back() {
    std::lock_guard lock(m);
    ++atWork;
  }

  // Under the lock: a free slot's buffer or a spare one is larger than an idle daemon keeps.
  bool holdsLarge() const {
    for (int i : freeSlots) {
      if (buffers[static_cast<std::size_t>(i)].body.capacity() > kIdleBuffer) return true;
    }
    return std::any_of(spare.begin(), spare.end(),
                       [](const std::string& s) { return s.capacity() > kIdleBuffer; });
  }
  void shrinkIdle() {
    for (int i : freeSlots) shrinkTo(buffers[static_cast<std::size_t>(i)].body, kIdleBuffer);
    std::erase_if(spare, [](const std::string& s) { return s.capacity() > kIdleBuffer; });
  }

  // Under the lock: `n` more bytes fit (one answer always fits when nothing else is held).
  bool fits(std::size_t n) const { return held == 0 || held + n <= kPostBytes; }
  // `n` more bytes, when they fit now.
  bool tryReserve(std::size_t n) {
    std::lock_guard lock(m);
    if (!fits(n)) return false;
    held += n;
    return true;
  }
  // Waits until `n` more bytes fit; false when ctx ended first.
  bool reserve(const Context& ctx, std::size_t n) {
    std::unique_lock lock(m);
    if (!waitCtx(ctx, room, lock, std::nullopt, [&] { return fits(n); })) return false;
    held += n;
    return true;
  }
  void release(std::size_t n) {
    {
      std::lock_guard lock(m);
      held -= n;
    }
    room.notify_all();
  }
};

Result<> fromJSON(const json::Value& v, pollRequest& r) {
  if (auto e = json::get(v, "id", r.ID); !e) return e;
  if (auto e = json::get(v, "method", r.Method); !e) return e;
  if (auto e = json::get(v, "path", r.Path); !e) return e;
  if (auto e = json::get(v, "query", r.Query); !e) return e;
  if (auto e = json::get(v, "headers", r.Headers); !e) return e;
  return json::get(v, "body_b64", r.BodyB64);
}

Client::Client(Options opts) : opts_(std::move(opts)), posting_(std::make_unique<Posting>()) {
  for (const auto& p : opts_.Private) {
    // Compared with resolved paths; a folder that does not exist yet is kept as it is named.
    auto r = platform::resolvePath(p);
    private_.push_back(r ? *r : p);
  }
  platform::HttpClientOptions apiOpts;
  apiOpts.timeout = kAPITimeout;
  api_ = platform::HttpClient::create(apiOpts);
  platform::HttpClientOptions pollOpts;
  pollOpts.timeout = kPollTimeout;
  // A held poll's connection is silent for long: keep-alive finds a dead path under it.
  pollOpts.keepAlive = opts_.timing.pollKeepAlive;
  poll_ = platform::HttpClient::create(pollOpts);
  std::string_view base = opts_.Server;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  pollReq_ = jsonRequest("GET", std::string(base) + "/api/tunnel/poll", opts_.DeviceToken, false);
  respondReq_ =
      jsonRequest("POST", std::string(base) + "/api/tunnel/respond", opts_.DeviceToken, true);
}

Client::~Client() = default;

std::shared_ptr<Client> New(Options opts) {
  return std::make_shared<Client>(std::move(opts));
}

void Client::logf(const std::string& line) const {
  if (opts_.Logger) opts_.Logger(line);
}

Result<> Client::Run(const Context& ctx) {
  if (opts_.DeviceToken.empty()) return fail(Error("tunnel: no device token"));

  std::vector<std::jthread> tasks;
  tasks.reserve(kTasks + 2);
  for (int i = 0; i < kTasks; ++i) tasks.emplace_back([this, ctx] { worker(ctx); });
  tasks.emplace_back([this, ctx] { heartbeatLoop(ctx); });
  tasks.emplace_back([this, ctx] { linkWatch(ctx); });

  pollLoop(ctx);

  // The tasks take what is still queued, then end.
  posting_->close();
  for (auto& t : tasks) t.join();

  if (auto e = ctx.err(); !e) return e;
  return fail(canceledError());
}

void Client::pollLoop(const Context& ctx) {
  auto backoff = opts_.timing.backoffStart;
  for (;;) {
    // Each poll can be cut by a wake-up (its connection may be dead) without ending the run.
    auto [pctx, cut] = ctx.withCancel();
    const auto wakesBefore = wakeCount();
    {
      std::lock_guard lock(wakeMu_);
      cutPoll_ = cut;
      pollStarted_ = Clock::now();
    }
    auto got = pollOnce(pctx);
    {
      std::lock_guard lock(wakeMu_);
      cutPoll_ = nullptr;
    }
    const bool wasCut = pctx.canceled();
    cut();
    if (!got) {
      if (ctx.done()) return;
      // Cut by a wake-up: poll again at once, on a new connection.
      if (wasCut) continue;
      noteCall(fail(got.error()), ctx);
      // The connections kept for answers and heartbeats most likely share the poll's dead path.
      api_->dropIdle();
      poll_->dropIdle();
      auto wait = backoff;
      {
        std::unique_lock lock(mu_);
        // A device refused on every call for the whole of the ordinary back-off waits longer.
        slowBackoff_ = refusedCalls_ >= 2 && backoff >= opts_.timing.backoffMax;
        if (slowBackoff_) wait = std::max(wait, opts_.timing.refusedBackoff);
        retryAt_ = std::chrono::system_clock::now() + wait;
      }
      logf(fmt::format("tunnel: poll error: {} (retry in {})", log::outside(got.error()),
                       durationText(wait)));
      // A wake-up during the failed poll counts as one during the wait.
      const bool woken = wakeCount() != wakesBefore || waitRetry(ctx, wait);
      {
        std::unique_lock lock(mu_);
        retryAt_.reset();
      }
      if (ctx.done()) return;
      backoff = woken ? opts_.timing.backoffStart : std::min(backoff * 2, opts_.timing.backoffMax);
      continue;
    }
    noteCall({}, ctx);
    {
      std::unique_lock lock(mu_);
      lastPollOK_ = Clock::now();
    }
    for (auto& r : *got) {
      pending_.fetch_add(1);
      // Blocks while the queue is full: no new poll is made until there is room.
      if (!posting_->push(ctx, std::move(r))) {
        pending_.fetch_sub(1);
        return;
      }
    }
    backoff = opts_.timing.backoffStart;
  }
}

Result<std::vector<pollRequest>> Client::pollOnce(const Context& ctx) {
  pollReply reply;
  Decoder dec = decodeInto(reply, pollShape());
  dec.direct = [&reply](std::string_view text) {
    auto got = readPollReply(text);
    if (got) reply.requests = std::move(*got);
    return got.has_value();
  };
  if (auto e = doRequest(ctx, *poll_, pollReq_, &dec); !e) {
    return fail(e.error());
  }
  return std::move(reply.requests);
}

void Client::worker(const Context& runCtx) {
  // Each wait and each call registers a cancellation callback with its context; a context of the
  // task's own keeps the tasks from contending for one shared one on every request.
  const auto ctx = runCtx.scoped();
  Posting& posting = *posting_;
  platform::HttpRequest answer = respondReq_;
  const bool overlaps = api_->overlaps();
  Posting::Waiter& me = posting.enlist();
  std::deque<Sent> own;  // this task's answers on their way, the oldest first
  // The task rests while it waits for the reply: deliver() has it back at work.
  const auto deliverOldest = [&](bool rested) {
    if (!rested) posting.rest();
    deliver(ctx, own.front(), answer);
    own.pop_front();
  };
  for (;;) {
    // The queue is drained after cancellation too; close() ends the last wait.
    std::optional<std::pair<pollRequest, int>> job;
    if (own.empty()) {
      job = posting.take(me, Posting::Ask::Wait);
      if (!job) break;
    } else if (own.size() < kOwnPosts) {
      job = posting.take(me, Posting::Ask::OrRest);
      // Nothing else to do now (take() counts the task as resting): a reply is waited for.
      if (!job) {
        deliverOldest(true);
        continue;
      }
    } else {
      deliverOldest(false);
      continue;
    }
    auto& [r, slot] = *job;
    Buffers& buf = posting.buffers[static_cast<std::size_t>(slot)];
    std::optional<Post> p = handle(ctx, r, buf);
    shrinkTo(buf.body, kKeptBuffer);
    // The slot is held until the answer fits the byte budget: while it does not, no more
    // requests are answered. This task's own answers on their way are the first to make room.
    bool fits = !p || posting.tryReserve(p->body.size());
    while (!fits && !own.empty()) {
      deliverOldest(false);
      fits = posting.tryReserve(p->body.size());
    }
    if (!fits && !posting.reserve(ctx, p->body.size())) {
      posting.giveBack(std::move(p->body));
      p.reset();
    }
    posting.giveSlot(slot);
    if (!p) {
      posting.finished(false);
      pending_.fetch_sub(1);
      continue;
    }
    own.push_back(Sent{std::move(*p), nullptr});
    Sent& sent = own.back();
    answer.body = std::string_view(sent.p.body);
    if (overlaps) {
      // Once the run is cancelled an answer cannot be posted: it is dropped without a word.
      if (!ctx.done()) sent.call = api_->begin(ctx, answer, kMaxReplyBytes);
    } else {
      // This client makes the whole call at once: the task rests while it does.
      posting.rest();
      if (!ctx.done()) sent.call = api_->begin(ctx, answer, kMaxReplyBytes);
      deliver(ctx, sent, answer);
      own.pop_back();
    }
  }
}

std::optional<Client::Post> Client::handle(const Context& ctx, pollRequest& r, Buffers& buf) {
  // Once the run is cancelled no answer can be posted, so a request still queued is not worked on
  // at all: draining stays quick even with large files waiting.
  if (ctx.done()) return std::nullopt;

  const auto started = Clock::now();
  const bool usePHP = opts_.PHP && opts_.PHP->Ready();
  const bool dynamic = serve::IsDynamic(r.Path);
  const bool getLike = r.Method == "GET" || r.Method == "HEAD";

  serve::Answer res;
  serve::Options so;
  so.Root = opts_.RootPath;
  so.ExtendedBlock = opts_.Gate.Sensitive;
  so.MaxBytes = 0;
  so.Private = private_;
  // What the policy refuses stays refused: PHP is asked only for what the static responder did
  // not find or could not send, never for a file it refused, and the policy looks at the path
  // first, so that PHP's server never opens what the static responder would not.
  auto viaPHP = [&] {
    bool plainFile = false;
    if (auto refused = serve::Screen(serve::Request{r.Method, r.Path, r.Headers}, so, &plainFile)) {
      return std::move(*refused);
    }
    if (plainFile && r.Method == "POST") {
      // PHP's server would send this file to a form's POST too, but only after opening it
      // again by its name, which someone who may write into the folder can have swapped for a
      // link meanwhile; the static responder sends what it opened and checked.
      return serve::Serve(serve::Request{"GET", r.Path, r.Headers}, so, std::move(buf.body));
    }
    return proxyPHP(ctx, r);
  };
  if (!usePHP || (!dynamic && getLike)) {
    // The query goes with the path: the responder maps only the path, and keeps the query in a
    // redirect it answers.
    std::string target = r.Query.empty() ? r.Path : r.Path + "?" + r.Query;
    res = serve::Serve(serve::Request{r.Method, std::move(target), r.Headers}, so,
                       std::move(buf.body));
    if (usePHP && (res.Status == 404 || res.Status == 403) && res.By != serve::Responder::Refused) {
      res = serve::Answer{};
      res = viaPHP();
    }
  } else {
    res = viaPHP();
  }
  if (ctx.done()) return std::nullopt;

  Post p;
  p.method = std::move(r.Method);
  p.path = std::move(r.Path);
  p.hadQuery = !r.Query.empty();
  p.status = res.Status;
  p.by = res.By;
  p.bytes = static_cast<std::int64_t>(res.Body.size());
  p.started = started;
  if (res.Body.size() < kLargeAnswer) {
    p.body = posting_->takeSpare();
    answerJSON(r.ID, res, p.body);
    // The body is not needed any more; its storage serves the next file.
    buf.body = std::move(res.Body);
    return p;
  }
  // Encoding a large answer takes a while: other tasks take the requests queued meanwhile. Its
  // storage becomes the answer's, and the next file goes into a spare one.
  posting_->rest();
  p.body = answerJSONInPlace(r.ID, res);
  posting_->back();
  buf.body = posting_->takeSpare();
  return p;
}

void Client::deliver(const Context& ctx, Sent& s, platform::HttpRequest& req) {
  Post& p = s.p;
  const std::size_t size = p.body.size();
  const auto note = [&](bool delivered) {
    if (!opts_.Requests) return;
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p.started);
    opts_.Requests->Record(p.method, p.path, p.hadQuery, p.status, p.bytes, took,
                           delivered ? p.by : Responder::Error);
  };
  // Once the run is cancelled an answer cannot be posted: it is dropped without a word.
  [&] {
    if (!s.call || ctx.done()) return;
    auto first = readReply(s.call->finish(), req.url, nullptr);
    s.call.reset();
    noteCall(first, ctx);
    if (first) return note(true);
    if (!sleepCtx(ctx, opts_.timing.respondRetry)) return;
    req.body = std::string_view(p.body);
    auto second = doRequest(ctx, *api_, req, nullptr);
    noteCall(second, ctx);
    if (second) return note(true);
    if (ctx.done()) return;
    note(false);
    logf(fmt::format("tunnel: respond {} {} -> {} failed: {} (retry: {})", log::outside(p.method),
                     log::outside(p.path), p.status, log::outside(first.error()),
                     log::outside(second.error())));
  }();
  s.call.reset();
  posting_->giveBack(std::move(p.body));
  posting_->release(size);
  posting_->finished(true);
  pending_.fetch_sub(1);
}

serve::Answer Client::proxyPHP(const Context& ctx, const pollRequest& r) {
  std::string body;
  if (!r.BodyB64.empty()) {
    // A body that is not valid base64 is dropped; the request still goes through.
    if (auto d = base64::decode(r.BodyB64)) body = std::move(*d);
  }
  // PHP may take long: other tasks take the requests queued meanwhile.
  posting_->rest();
  serve::Answer res = opts_.PHP->Handle(ctx, r.Method, r.Path, r.Query, r.Headers, std::move(body));
  posting_->back();
  return res;
}

}  // namespace wendlo::tunnel
