// Inside the development service: the state every area shares, the helpers their answers are
// made with, and one handler per call. devservice.cpp routes a request to its handler; the
// handlers live in one file per area (signin.cpp, projects.cpp, tunnel.cpp, visitors.cpp,
// downloads.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "devservice.hpp"
#include "util/json.hpp"

namespace wendlo::devservice {

using Clock = std::chrono::steady_clock;
using httpd::Request;
using httpd::Response;

namespace detail {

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

// One visitor request waiting for its device.
struct Pending {
  std::string id;
  std::string device;  // token of the device that must answer
  std::string wire;    // the request as handed to the device, JSON-encoded
  bool answered = false;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::condition_variable cv;
};

struct Device {
  std::string email;
  std::string label;
  std::optional<Clock::time_point> lastSeen;
  std::deque<std::shared_ptr<Pending>> queue;  // not yet handed to a poll, in arrival order
  std::condition_variable cv;                  // a request was queued, or shutdown
};

struct Code {
  std::string code;
  Clock::time_point expires;
};

// What a handler is given: the request, the rest of the path after its route's prefix, and for
// the routes that need one the calling device (never removed, so the pointer stays valid; its
// fields are read under the lock) and its token.
struct Call {
  const Request& req;
  std::string_view rest;
  std::string token;
  Device* dev = nullptr;
};

}  // namespace detail

struct DevService::State {
  using Call = detail::Call;

  Options opts;
  std::mutex mu;
  bool shuttingDown = false;
  std::unordered_map<std::string, detail::Code> codes;   // by lower-case e-mail address
  std::unordered_map<std::string, std::string> userIds;  // lower-case e-mail -> id
  std::unordered_map<std::string, std::unique_ptr<detail::Device>> devices;   // by token
  std::map<std::string, detail::Project> projects;                            // by slug
  std::unordered_map<std::string, std::shared_ptr<detail::Pending>> pending;  // by id
  std::unordered_set<std::string> answered;
  std::deque<std::string> answeredOrder;
  std::map<std::string, std::vector<std::string>> purges;  // by slug: bodies as received
  std::string idPrefix = detail::randomHex(4);
  std::uint64_t nextId = 0;
  std::mutex outboxMu;

  explicit State(Options o) : opts(std::move(o)) {}

  // Hands the request to its route's handler, or to visitor() when it is for a project. `relayed`
  // is set when the answer is a device's, passed on to a visitor.
  Response route(const Request& req, bool* relayed);
  // The device for the request's bearer token, with the lock held; nullptr when unknown.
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
  void rememberAnswered(const std::string& id);
  Response heartbeat(const Call& c);
  Response poll(const Call& c);
  Response respond(const Call& c);

  // visitors
  Response visitor(const Request& req, std::string_view slug, std::string_view rest, bool* relayed);

  // downloads
  Response download(const Call& c);
};

}  // namespace wendlo::devservice
