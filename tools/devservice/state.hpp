// Inside the development service: the state every area shares, the helpers their answers are
// made with, and one handler per call. devservice.cpp routes a request to its handler; the
// handlers live in one file per area (signin.cpp, projects.cpp, tunnel.cpp, visitors.cpp,
// downloads.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "devservice.hpp"
#include "util/asio.hpp"
#include "util/json.hpp"

namespace wendlo::devservice {

using Clock = std::chrono::steady_clock;
using httpd::Request;
using httpd::Response;

namespace detail {

// Where a handler's answer goes: the reply of the request, with whether the answer is a
// device's, passed on to a visitor (the service's own refusals are logged).
using Done = std::function<void(Response, bool relayed)>;

// A text answer with its line feed.
Response text(int status, std::string_view msg);
// 400 with the reason.
Response badRequest(std::string_view why);
Response okJSON(const json::Ordered& v);
// Parses a request body that must be a JSON object.
Result<json::Value> parseObject(std::string_view body);
// `bytes` random bytes in hex.
std::string randomHex(std::size_t bytes);

// The project record as stored and returned; members in their wire order.
struct Project {
  std::string slug;
  std::string owner;  // the device token that serves it
  std::string email;  // the account the device belongs to
  std::string rootPath;
  std::string cacheMode;
  bool watchChanges = false;
  bool serveOffline = false;
  bool sensitiveScan = false;
  bool phpEnabled = false;

  json::Ordered toJSON() const;
  // Reads the settings members present in `v` (absent or null ones stay as they are).
  Result<> merge(const json::Value& v);
};

// One visitor request, from its arrival until it is answered, times out or the service stops.
// Guarded by its device's lock.
struct Pending {
  std::string id;
  std::string wire;    // the request as handed to the device, JSON-encoded; emptied once handed
  bool queued = true;  // in its device's queue, not yet handed to a poll
  bool head = false;   // the visitor asked with HEAD
  bool done = false;   // answered, timed out or refused
  Clock::time_point deadline;
  Done reply;  // the visitor's
};

// A poll held open while nothing waits for its device.
struct HeldPoll {
  Done reply;
  std::function<bool()> peerClosed;
  Clock::time_point until;
};

// A paired device and the visitor requests for its project. email and label are set at pairing
// and never change; everything else is guarded by mu, which is the only lock a visitor request,
// a poll and an answer take once the device is known.
struct Device {
  std::string email;
  std::string label;
  std::mutex mu;
  std::optional<Clock::time_point> lastSeen;
  std::deque<std::shared_ptr<Pending>> queue;  // not yet handed to a poll, in arrival order
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;  // by id, until done
  std::deque<std::shared_ptr<Pending>> byDeadline;  // in arrival order, which is deadline order
  std::deque<HeldPoll> polls;
  std::unordered_set<std::string> answered;  // ids answered, to refuse a second answer
  std::deque<std::string> answeredOrder;
};

struct Code {
  std::string code;
  Clock::time_point expires;
};

// What a handler is given: the request, the rest of the path after its route's prefix, and for
// the routes that need one the calling device (never removed, so the pointer stays valid) and its
// token.
struct Call {
  const Request& req;
  std::string_view rest;
  std::string token;
  Device* dev = nullptr;
};

}  // namespace detail

struct DevService::State {
  using Call = detail::Call;
  using Done = detail::Done;

  Options opts;
  std::atomic<bool> shuttingDown{false};
  std::mutex accountsMu;                                 // guards codes and userIds (sign-in only)
  std::unordered_map<std::string, detail::Code> codes;   // by lower-case e-mail address
  std::unordered_map<std::string, std::string> userIds;  // lower-case e-mail -> id
  // Guards devices and projects: taken shared on the request path, to find a device or a
  // project, and exclusively only to pair a device or register or change a project.
  std::shared_mutex regMu;
  std::unordered_map<std::string, std::unique_ptr<detail::Device>> devices;  // by token
  std::map<std::string, detail::Project> projects;                           // by slug
  std::mutex purgeMu;
  std::map<std::string, std::vector<std::string>> purges;  // by slug: bodies as received
  std::string idPrefix = detail::randomHex(4);
  std::atomic<std::uint64_t> nextId{0};
  std::mutex outboxMu;

  // The time limits of held polls and waiting visitors are kept by one sweep, a few times per
  // limit, on a thread of its own; downloads (whole files read and hashed) run on another.
  boost::asio::io_context timerIo;
  boost::asio::steady_timer sweepTimer{timerIo};
  std::chrono::milliseconds sweepEvery{100};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> timerWork;
  std::jthread timerThread;
  boost::asio::thread_pool slow{1};

  explicit State(Options o);
  ~State();

  // Hands the request to its route's handler, or to visitor() when it is for a project.
  void route(const std::shared_ptr<const Request>& req, Done done);
  // The device for the request's bearer token; nullptr when unknown.
  detail::Device* deviceFor(const Request& req, std::string* token);
  // The routes answered with a fixed text: "/" and an API path that has no route of its own.
  Response home(const Call& c);
  Response notFound(const Call& c);

  // sign-in
  void emitOutbox(const std::string& line);
  Response requestCode(const Call& c);
  Response verifyCode(const Call& c);

  // projects
  Response registerProject(const Call& c);
  Response patchProject(const Call& c);
  Response invalidate(const Call& c);
  Response invalidations(const Call& c);

  // tunnel
  void rememberAnswered(detail::Device& dev, const std::string& id);
  Response heartbeat(const Call& c);
  void poll(const Call& c, Done done);
  Response respond(const Call& c);
  // Takes from the device's queue what one poll reply carries (lock held).
  static std::vector<std::shared_ptr<detail::Pending>> takeBatch(detail::Device& dev);
  static Response pollReply(const std::vector<std::shared_ptr<detail::Pending>>& batch);
  // Ends held polls and waiting visitors whose time is up (and, on shutdown, all of them).
  void sweep();
  void armSweep();

  // visitors
  void visitor(const Request& req, std::string_view slug, std::string_view rest, Done done);

  // downloads
  Response download(const Call& c);
};

}  // namespace wendlo::devservice
