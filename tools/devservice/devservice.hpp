// The development hosting service: the service's side of every call the program makes (sign-in,
// project registration and settings, purge, heartbeat, poll and respond, release downloads) and the
// visitors' side of the public project addresses, all in memory.
//
// A visitor request for "/<slug>/..." is held for the device that registered the slug; the device's
// next poll (held open while nothing waits) receives it, and the answer it posts is handed back to
// the visitor. Sign-in codes go to the "dev outbox" (a callback, standard output by default, and an
// optional file) instead of e-mail.
//
// Thread safety: handleAsync() is called from any number of threads at once and never blocks: a
// held poll or a visitor waiting for its answer costs no thread, only its reply kept until the
// answer (at most Options::pollHold and Options::visitorTimeout). Each device has its own lock
// for its visitor requests, polls and answers; the tables of devices and projects are read under
// a shared lock and written only by pairing and project calls. shutdown() answers everything held
// at once. handle() is the same call waited for (tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "httpd/httpd.hpp"

namespace wendlo::devservice {

struct Options {
  std::chrono::milliseconds pollHold{25000};        // how long an empty poll is held open
  std::chrono::milliseconds visitorTimeout{30000};  // how long a visitor waits for the answer
  std::chrono::milliseconds offlineAfter{90000};    // a device unseen this long is offline
  std::chrono::milliseconds codeLifetime{10 * 60 * 1000};  // sign-in codes expire after this
  std::string fixedCode;     // when set, every sign-in code is this value (scripted tests)
  std::string outboxPath;    // sign-in code lines are appended here too; empty: not written
  std::string downloadsDir;  // served under /dl/; empty: /dl/ answers 404
  // A release folder, served under /dl/ instead of downloadsDir: "/dl/latest.json" is built from
  // its files on each request (see releaseManifest) and the files are served by name.
  std::string releaseDir;
  bool quiet = false;  // no log line per call
  // Receives each outbox line (without line feed); standard output when empty.
  std::function<void(std::string_view)> outbox;
};

// Body limits: answers posted by a device may be large; a visitor's body (an upload) may be as
// large as a poll reply can carry once it is base64-encoded, with room for the rest of the request;
// everything else is small.
inline constexpr std::size_t kMaxRespondBody = 64 * 1024 * 1024;
// The most of a poll reply the device reads; a reply never grows beyond it.
inline constexpr std::size_t kMaxPollReply = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxVisitorBody = 6 * 1024 * 1024 - 128 * 1024;
inline constexpr std::size_t kMaxBody = 1024 * 1024;

// The release manifest for a folder. A "latest.json" in it (as the release pipeline writes it) is
// the manifest, returned unchanged once it is checked to be a JSON object with a version.
// Otherwise it is computed: "release.json" in the folder gives "version" (required), "notes_url",
// "min_supported" and "released_at"; every other file becomes an entry with its URL ("/dl/" and
// the name), SHA-256 digest and size: "installer.exe" as "installer", any other under its name
// without a trailing ".exe" as the key in "files" ("windows-amd64.exe", "linux-amd64", ...).
// Entries that "release.json" itself gives under "files" or "installer" replace the computed ones
// (to publish a wrong digest on purpose, for instance). Errors: no folder, no readable
// "release.json" or "latest.json", no version.
Result<std::string> releaseManifest(const std::string& dir);

class DevService {
 public:
  explicit DevService(Options opts);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Answers one request through `reply`, at once or when its answer is there; never throws.
  void handleAsync(httpd::Request req, httpd::Reply reply);
  // Answers one request, waiting for the answer.
  httpd::Response handle(const httpd::Request& req);

  // Wakes every held poll and waiting visitor; from now on polls answer at once with no requests
  // and visitors get 503.
  void shutdown();

  // Visitor requests waiting for a poll (not yet handed to their device).
  std::size_t queuedRequests() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace wendlo::devservice
