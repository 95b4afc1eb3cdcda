// A child program for the process and PHP tests. Its behaviour is picked by its first argument:
//   exit N            ends with exit code N
//   args A...         prints each argument on its own line
//   env NAME          prints the variable's value, or "<unset>"
//   cwd               prints the working folder
//   sleep MS          sleeps, then ends with 0
//   tree FILE         starts a copy of itself that sleeps, writes FILE, then sleeps itself
//   owner FILE        the same, but the copy is contained (it must die when this program dies)
//   -v                a PHP stand-in's version answer: two lines; appends one line to the file
//                     named by TEST_CHILD_COUNT; fails with 2 when TEST_CHILD_FAIL is set
//   -S ADDR ...       a PHP stand-in's built-in server: ends at once with 1 when
//                     TEST_CHILD_FAIL is set or the file named by TEST_CHILD_FAIL_IF exists,
//                     otherwise serves the fake upstream below on ADDR; it answers the
//                     readiness probe as the real router does unless TEST_CHILD_IMPOSTOR is set,
//                     or unless it is the first server to create the folder named by
//                     TEST_CHILD_IMPOSTOR_ONCE; an impostor answers the probe with the forgeries
//                     that need no key
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "httpd/httpd.hpp"
#include "php/php.hpp"
#include "platform/process/process.hpp"
#include "util/strings.hpp"

using namespace wendlo;

namespace {

std::string selfPath;
bool impostor = false;

std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key)
      return eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
  }
  return {};
}

// The fake upstream: /echo reports the request it got, /cookies sets two cookies, /size?n=N
// answers N bytes, /redir?code=C&to=URL redirects, /loop redirects to itself, /hold?file=F&seen=S
// writes the file S, then answers only once the file F exists (or after 30 s).
httpd::Response fakeUpstream(const httpd::Request& req) {
  auto path = req.path();
  const char* key = std::getenv("WENDLO_PROBE_KEY");
  if (key && *key && !impostor && !req.header("X-Wendlo-Probe").empty()) {
    httpd::Response r;
    r.status = 204;
    auto mac = php::probeAnswer(key, req.header("X-Wendlo-Probe"));
    if (mac) r.headers.emplace_back("X-Wendlo-Probe", *mac);
    return r;
  }
  if (impostor && !req.header("X-Wendlo-Probe").empty()) {
    // What a program without the key can make of the probe: the nonce turned round, as the
    // answer once was, and the HMAC under an empty key.
    std::string nonce(req.header("X-Wendlo-Probe"));
    httpd::Response r;
    r.status = 204;
    r.headers.emplace_back("X-Wendlo-Probe", std::string(nonce.rbegin(), nonce.rend()));
    if (auto guess = php::probeAnswer("", nonce)) r.headers.emplace_back("X-Wendlo-Probe", *guess);
    return r;
  }
  if (path == "/cookies") {
    httpd::Response r = httpd::Response::text(200, "cookies\n");
    r.headers.emplace_back("Set-Cookie", "a=1; Path=/");
    r.headers.emplace_back("Set-Cookie", "b=2; HttpOnly");
    r.headers.emplace_back("Vary", "Accept");
    r.headers.emplace_back("Vary", "Cookie");
    r.headers.emplace_back("x-custom-NAME", "v");
    r.headers.emplace_back("Keep-Alive", "timeout=5");
    return r;
  }
  if (path == "/size") {
    return httpd::Response::text(200, std::string(std::stoul(queryValue(req.query(), "n")), 'x'));
  }
  if (path == "/hold") {
    std::ofstream(queryValue(req.query(), "seen")) << "seen\n";
    const std::filesystem::path release = queryValue(req.query(), "file");
    for (int i = 0; i < 3000 && !std::filesystem::exists(release); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return httpd::Response::text(200, "released\n");
  }
  if (path == "/answer") {
    // Every "name=value" of the query (percent-decoded) becomes an answer header; "code" is the
    // status.
    httpd::Response r;
    r.status = 200;
    std::string_view q = req.query();
    while (!q.empty()) {
      auto amp = q.find('&');
      auto part = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      auto eq = part.find('=');
      auto name = std::string(part.substr(0, eq));
      auto value = percentDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
      if (!value) continue;
      if (name == "code") {
        r.status = std::stoi(*value);
      } else {
        r.headers.emplace_back(name, *value);
      }
    }
    r.body = "answer\n";
    return r;
  }
  if (path == "/redir" || path == "/loop") {
    httpd::Response r;
    r.status = path == "/loop" ? 302 : std::stoi(queryValue(req.query(), "code"));
    std::string to = path == "/loop" ? "/loop" : queryValue(req.query(), "to");
    // %2F and %3F in the test's target stand for "/" and "?".
    for (auto [from, ch] : {std::pair{"%2F", '/'}, std::pair{"%3F", '?'}, std::pair{"%26", '&'},
                            std::pair{"%3D", '='}, std::pair{"%3A", ':'}}) {
      for (size_t p = to.find(from); p != std::string::npos; p = to.find(from)) {
        to.replace(p, 3, 1, ch);
      }
    }
    r.headers.emplace_back("Location", to);
    r.body = "moved\n";
    return r;
  }
  std::string out = req.method + " " + req.target + "\n";
  for (const auto& [k, v] : req.headers) out += k + ": " + v + "\n";
  out += "\n" + req.body;
  return httpd::Response::text(200, out);
}

[[noreturn]] void serveForever(const std::string& addr) {
  auto colon = addr.rfind(':');
  auto srv = httpd::Server::listen(addr.substr(0, colon),
                                   static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))),
                                   fakeUpstream);
  if (!srv) std::exit(3);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  cv.wait(lock, [] { return false; });
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  selfPath = argv[0];
  if (!std::filesystem::exists(selfPath) && std::filesystem::exists(selfPath + ".exe")) {
    selfPath += ".exe";
  }
  std::string cmd = argc > 1 ? argv[1] : "";
  std::string arg = argc > 2 ? argv[2] : "";
  if (cmd == "exit") return std::atoi(arg.c_str());
  if (cmd == "args") {
    for (int i = 2; i < argc; ++i) std::cout << argv[i] << "\n";
    return 0;
  }
  if (cmd == "env") {
    const char* v = std::getenv(arg.c_str());
    std::cout << (v ? v : "<unset>") << "\n";
    return 0;
  }
  if (cmd == "cwd") {
    std::cout << std::filesystem::current_path().string() << "\n";
    return 0;
  }
  if (cmd == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    return 0;
  }
  if (cmd == "tree" || cmd == "owner") {
    platform::ProcessSpec spec;
    spec.program = selfPath;
    spec.args = {"sleep", "60000"};
    spec.contain = cmd == "owner";  // "tree": stays in our own group or job
    auto child = platform::Process::start(spec);
    if (!child) return 4;
    { std::ofstream(arg) << (*child)->pid() << "\n"; }
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (cmd == "-v") {
    if (const char* count = std::getenv("TEST_CHILD_COUNT")) {
      std::ofstream(count, std::ios::app) << "run\n";
    }
    if (std::getenv("TEST_CHILD_FAIL")) return 2;
    std::cout << "  PHP 9.9.9 (cli) (fake)  \nCopyright line\n";
    return 0;
  }
  if (cmd == "-S") {
    if (std::getenv("TEST_CHILD_FAIL")) return 1;
    if (const char* flag = std::getenv("TEST_CHILD_FAIL_IF");
        flag && std::filesystem::exists(flag)) {
      return 1;
    }
    std::error_code ec;
    const char* once = std::getenv("TEST_CHILD_IMPOSTOR_ONCE");
    impostor =
        std::getenv("TEST_CHILD_IMPOSTOR") || (once && std::filesystem::create_directory(once, ec));
    serveForever(arg);
  }
  std::cerr << "test_child: unknown command\n";
  return 64;
}
