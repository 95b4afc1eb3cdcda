/*
 * Tests the local dashboard from the inside out. Requests are first handed straight to the route
 * handler, whose callbacks come from a Recorder that notes the calls, and then to the guard placed
 * around it, which judges host, origin, content type and the account behind the connection. After
 * that, Serve runs on a real port on a thread of its own, mostly through Running, and raw HTTP
 * clients check what goes over the wire, including shutdown, ports in use and requests from
 * another account. The last tests look at how the owner of a loopback connection or listener is
 * found.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "dashboard/dashboard.hpp"
#include "httpd/raw_client.hpp"
#include "platform/net/dial.hpp"
#include "platform/net/peer.hpp"
#include "platform/system/env.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/wait.hpp"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "platform/process/process.hpp"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace wendlo;
using namespace std::chrono_literals;

namespace {

// Every callback present; each records what it was called with.
struct Recorder {
  // Guards calls inside note(), since under Serve the callbacks run on other threads than the
  // test.
  std::mutex m;
  std::vector<std::string> calls;
  // While set, the callbacks that can fail return an error. Status and FolderWarnings cannot fail
  // and ignore it. The flag is read at the time of the call, so it can be switched after the
  // handler was built.
  bool fail = false;

  void note(std::string s) {
    std::lock_guard lock(m);
    calls.push_back(std::move(s));
  }
  Result<> outcome() {
    // The text contains <, & and > so that a test can see them escaped in the JSON answer.
    if (fail) return fail_("service said no <&>");
    return {};
  }
  // The member named fail hides the namespace function of the same name within this struct, hence
  // the qualified call.
  static std::unexpected<Error> fail_(const char* m) { return wendlo::fail(Error(m)); }

  // The callbacks hold a pointer to this Recorder, so it must still exist whenever one of them
  // runs.
  dashboard::Deps deps() {
    dashboard::Deps d;
    d.Status = [this] {
      note("Status");
      dashboard::StatusReport s;
      s.Paired = true;
      s.Version = "1.0";
      return s;
    };
    d.Invalidate = [this](const std::vector<std::string>& paths) {
      // Paths are joined with spaces, so a call with "/a" and "/b" is noted as "Invalidate /a /b".
      std::string s = "Invalidate";
      for (const auto& p : paths) s += " " + p;
      note(s);
      return outcome();
    };
    d.Resync = [this] {
      note("Resync");
      return outcome();
    };
    d.Retry = [this] {
      note("Retry");
      return outcome();
    };
    d.PairStart = [this](const std::string& email) {
      note("PairStart " + email);
      return outcome();
    };
    d.PairFinish = [this](const dashboard::PairRequest& r) {
      // Five text fields separated by bars, then four digits without separators for watch,
      // offline, scan and PHP. "e|1|s|/r|high|1011" thus means offline serving off and the other
      // three on, and an empty request gives "|||||0010".
      note(fmt::format("PairFinish {}|{}|{}|{}|{}|{}{}{}{}", r.Email, r.Code, r.Slug, r.RootPath,
                       r.CacheMode, int(r.WatchChanges), int(r.ServeOffline), int(r.SensitiveScan),
                       int(r.PHPEnabled)));
      return outcome();
    };
    d.UpdateConfig = [this](const dashboard::ConfigRequest& r) -> Result<bool> {
      // Keeps "not sent" apart from "sent empty": an absent field shows as "-", an empty string as
      // nothing at all. A request with php_bin set to "" therefore leaves two spaces in a row in
      // the note.
      auto show = [](const auto& o) {
        if (!o) return std::string("-");
        // The choice is made at compile time for each field type: strings are returned as they
        // are, booleans and numbers are formatted, giving "false" or "4900".
        if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, std::string>) {
          return *o;
        } else {
          return fmt::format("{}", *o);
        }
      };
      note(fmt::format("UpdateConfig {} {} {} {} {} {} {} {} {}", show(r.RootPath),
                       show(r.CacheMode), show(r.WatchChanges), show(r.ServeOffline),
                       show(r.SensitiveScan), show(r.PHPEnabled), show(r.PHPBin), show(r.Server),
                       show(r.DashboardPort)));
      if (fail) return fail_("save failed");
      // The returned flag becomes restart_required in the answer. Here it is true exactly when the
      // request carried a port.
      return r.DashboardPort.has_value();
    };
    // Warns about one folder only, so that the answers show both forms.
    d.FolderWarnings = [](const std::string& root) {
      // The second warning contains angle brackets so that the escaping of warnings is visible
      // too.
      return root == "/home/me" ? std::vector<std::string>{"home folder", "holds <config>"}
                                : std::vector<std::string>{};
    };
    d.Unpair = [this] {
      note("Unpair");
      return outcome();
    };
    d.Autostart = [this](bool on) {
      note(fmt::format("Autostart {}", on));
      return outcome();
    };
    d.Browse = [this](const std::string& start) -> Result<std::string> {
      note("Browse " + start);
      if (fail) return fail_("no picker");
      // The backslash in the path must come out doubled in the JSON reply.
      return std::string("C:\\site");
    };
    d.CheckUpdate = [this] {
      note("CheckUpdate");
      return outcome();
    };
    d.ApplyUpdate = [this] {
      note("ApplyUpdate");
      return outcome();
    };
    return d;
  }
};

// Builds a bare request without headers or peer address, which is enough for the handler. Tests of
// the guard add what it looks at.
httpd::Request req(std::string method, std::string target, std::string body = "") {
  httpd::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

// Gives the first header with that name, ignoring case. A missing header and an empty one both
// give "", so a comparison with a non-empty text also proves that the header is there.
std::string header(const httpd::Response& w, std::string_view name) {
  for (const auto& [k, v] : w.headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

}  // namespace

// One request per row, with the exact status, body and callback call it must lead to. Unknown
// paths, wrong methods and unusable bodies have to be answered without a callback being run.
TEST(Dashboard, RouteTable) {
  struct Case {
    // Bodies are judged differently by route. Starting a pairing answers "email required" for a
    // missing, empty or mistyped address alike, while finishing it, changing the configuration and
    // autostart answer "invalid body" for a wrong type. Key names match without regard to case,
    // and text after the first JSON value is ignored, as the rows with "trailing" and with a
    // second object show.
    std::string method, path, body;
    int status;
    std::string reply;  // exact body
    std::string call;   // the one callback call expected; "" = none
  };
  // Some rows carry a rule that is easy to miss. A purge ignores the paths it was sent and
  // invalidates "*". In a configuration change, null means the same as leaving the key out, while
  // an empty string is passed on as a value. A pairing with no mention of the sensitive scan has
  // it on, unlike the other three switches, and autostart without "on" switches it off.
  const std::vector<Case> cases = {
      {"GET", "/index.html", "", 404, "404 page not found\n", ""},
      {"GET", "/favicon.ico", "", 404, "404 page not found\n", ""},
      {"GET", "/local/", "", 404, "404 page not found\n", ""},
      {"POST", "/local/status", "", 405, "Method Not Allowed\n", ""},
      {"GET", "/local/purge", "", 405, "Method Not Allowed\n", ""},
      {"DELETE", "/", "", 405, "Method Not Allowed\n", ""},
      {"GET", "/local/status", "", 200,
       R"({"paired":true,"online":false,"pending_requests":0,"server":"","dashboard_port":0,)"
       R"("autostart":false,"version":"1.0","php_running":false,"update_available":false,)"
       R"("update_required":false,"update_applying":false)"
       R"(,"link_error":"","link_error_since":"","link_retry_at":"","link_refused":false,"link_back_at":""})"
       "\n",
       "Status"},
      {"HEAD", "/local/status", "", 200, "", "Status"},
      {"POST", "/local/purge", "{\"paths\":[\"/a\"]}", 200, "{\"ok\":true}\n", "Invalidate *"},
      {"POST", "/local/resync", "", 200, "{\"ok\":true}\n", "Resync"},
      {"POST", "/local/retry", "", 200, "{\"ok\":true}\n", "Retry"},
      {"POST", "/local/pair/start", "{}", 400,
       R"({"error":"email required","ok":false})"
       "\n",
       ""},
      {"POST", "/local/pair/start", "", 400,
       R"({"error":"email required","ok":false})"
       "\n",
       ""},
      {"POST", "/local/pair/start", R"({"email":""})", 400,
       R"({"error":"email required","ok":false})"
       "\n",
       ""},
      {"POST", "/local/pair/start", R"({"email":5})", 400,
       R"({"error":"email required","ok":false})"
       "\n",
       ""},
      {"POST", "/local/pair/start", R"({"EMAIL":"a@b.c"} trailing)", 200, "{\"ok\":true}\n",
       "PairStart a@b.c"},
      // The sensitive-file scan stays on unless the request turns it off.
      {"POST", "/local/pair/finish", "{}", 200, "{\"ok\":true}\n", "PairFinish |||||0010"},
      {"POST", "/local/pair/finish", R"({"sensitive_scan":false})", 200, "{\"ok\":true}\n",
       "PairFinish |||||0000"},
      {"POST", "/local/pair/finish", R"({"root_path":"/home/me"})", 200,
       R"({"ok":true,"warnings":["home folder","holds \u003cconfig\u003e"]})"
       "\n",
       "PairFinish |||/home/me||0010"},
      {"PATCH", "/local/config", R"({"root_path":"/home/me"})", 200,
       R"({"ok":true,"restart_required":false,"warnings":["home folder","holds \u003cconfig\u003e"]})"
       "\n",
       "UpdateConfig /home/me - - - - - - - -"},
      {"POST", "/local/pair/finish",
       R"({"email":"e","code":"1","slug":"s","root_path":"/r","cache_mode":"high",)"
       R"("watch_changes":true,"serve_offline":false,"sensitive_scan":true,"php_enabled":true})",
       200, "{\"ok\":true}\n", "PairFinish e|1|s|/r|high|1011"},
      {"POST", "/local/pair/finish", "not json", 400,
       R"({"error":"invalid body","ok":false})"
       "\n",
       ""},
      {"POST", "/local/pair/finish", R"({"watch_changes":"yes"})", 400,
       R"({"error":"invalid body","ok":false})"
       "\n",
       ""},
      {"PATCH", "/local/config", "{}", 200,
       R"({"ok":true,"restart_required":false})"
       "\n",
       "UpdateConfig - - - - - - - - -"},
      {"PATCH", "/local/config",
       R"({"root_path":null,"cache_mode":"high","watch_changes":false,"php_bin":"",)"
       R"("dashboard_port":4900,"unknown":1}{"server":"x"})",
       200,
       R"({"ok":true,"restart_required":true})"
       "\n",
       "UpdateConfig - high false - - -  - 4900"},
      {"PATCH", "/local/config", R"({"dashboard_port":"4900"})", 400,
       R"({"error":"invalid body","ok":false})"
       "\n",
       ""},
      {"PATCH", "/local/config", R"({"dashboard_port":4900.5})", 400,
       R"({"error":"invalid body","ok":false})"
       "\n",
       ""},
      {"PATCH", "/local/config", "", 400,
       R"({"error":"invalid body","ok":false})"
       "\n",
       ""},
      {"PATCH", "/local/config", "[]", 400,
       R"({"error":"invalid body","ok":false})"
       "\n",
       ""},
      {"POST", "/local/unpair", "", 200, "{\"ok\":true}\n", "Unpair"},
      {"POST", "/local/browse", "", 200,
       R"({"ok":true,"path":"C:\\site"})"
       "\n",
       "Browse "},
      {"POST", "/local/browse", R"({"start_dir":"D:\\x"})", 200,
       R"({"ok":true,"path":"C:\\site"})"
       "\n",
       "Browse D:\\x"},
      {"POST", "/local/update/check", "", 200, "{\"ok\":true}\n", "CheckUpdate"},
      {"POST", "/local/update/apply", "", 200, "{\"ok\":true}\n", "ApplyUpdate"},
      {"POST", "/local/autostart", R"({"on":true})", 200, "{\"ok\":true}\n", "Autostart true"},
      {"POST", "/local/autostart", "{}", 200, "{\"ok\":true}\n", "Autostart false"},
      {"POST", "/local/autostart", R"({"on":1})", 400,
       R"({"error":"invalid body","ok":false})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // A new Recorder per row, so that calls holds this row's calls and nothing from the rows
    // before.
    Recorder rec;
    auto h = dashboard::Handler(rec.deps());
    auto w = h(req(c.method, c.path, c.body));
    EXPECT_EQ(w.status, c.status);
    // The body for HEAD is not compared at this level. ServeAnswersAndStops checks on a real
    // connection that none is sent.
    if (c.method != "HEAD") {
      EXPECT_EQ(w.body, c.reply);
    }
    // An empty call means that no callback may have run, so the comparison is with an empty list
    // and not with a list holding one empty string.
    EXPECT_EQ(rec.calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    // Among the rows with 405, purge takes POST, while the status path and the page itself take
    // GET and HEAD.
    if (c.status == 405) {
      EXPECT_EQ(header(w, "Allow"), c.path == "/local/purge" ? "POST" : "GET, HEAD");
    }
    // Routing errors are plain text, in contrast to the errors of the routes themselves, which are
    // JSON like their successful answers.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
    } else if (c.path != "/") {
      EXPECT_EQ(header(w, "Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(header(w, "Cache-Control"), "no-store");
    }
  }
}

TEST(Dashboard, PageAndCallbackErrors) {
  Recorder rec;
  auto h = dashboard::Handler(rec.deps());
  // The handler fills in the page for HEAD just as for GET; dropping the body is left to the
  // server around it.
  for (const char* m : {"GET", "HEAD"}) {
    auto page = h(req(m, "/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(page, "Cache-Control"), "no-store");
    EXPECT_NE(page.body.find("<html"), std::string::npos);
  }

  // The handler built above sees this at once, because its callbacks read the flag from the
  // Recorder.
  rec.fail = true;
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/local/purge"},
                                                        {"POST", "/local/resync"},
                                                        {"POST", "/local/retry"},
                                                        {"POST", "/local/unpair"},
                                                        {"POST", "/local/update/check"}}) {
    // Sent without a body, which these routes accept: the failure must come from the callback and
    // not from parsing.
    auto w = h(req(method, path));
    // An ordinary callback error gives 502. The test after this one shows the kind of error that
    // gives 400 instead.
    EXPECT_EQ(w.status, 502) << path;
    // The callback's text, unchanged, with the markup characters escaped.
    EXPECT_EQ(w.body, R"({"error":"service said no \u003c\u0026\u003e","ok":false})"
                      "\n");
  }
  EXPECT_EQ(h(req("PATCH", "/local/config", "{}")).body, R"({"error":"save failed","ok":false})"
                                                         "\n");
  // The body is broken JSON, yet the answer is the picker's own error. Browsing treats an
  // unreadable body as having no start folder instead of refusing it.
  EXPECT_EQ(h(req("POST", "/local/browse", "{")).body, R"({"error":"no picker","ok":false})"
                                                       "\n");
}

// A refused value is the caller's to mend (400); a change that went through carries what the
// user should know about the chosen folder.
TEST(Dashboard, RefusedValuesAndFolderWarnings) {
  dashboard::Deps d;
  d.UpdateConfig = [](const dashboard::ConfigRequest& r) -> Result<bool> {
    // ErrorKind::Invalid is what turns the answer into 400. The same error without the kind would
    // be reported as 502, as if the service had failed.
    if (r.CacheMode) return fail(Error("unknown cache mode", ErrorKind::Invalid));
    return false;
  };
  d.PairFinish = [](const dashboard::PairRequest& r) -> Result<> {
    if (r.Slug.empty()) return fail(Error("slug required", ErrorKind::Invalid));
    return {};
  };
  d.FolderWarnings = [](const std::string& root) {
    // Warns about any folder but "/plain", an empty one included. The row that changes
    // serve_offline alone gets no warnings, which shows that a change without a root_path does not
    // ask for them.
    return root == "/plain" ? std::vector<std::string>{} : std::vector<std::string>{"no index"};
  };
  auto h = dashboard::Handler(d);
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // The two rows for finishing a pairing share the folder "/site". Without a slug the answer is
  // the bare error, and with one it is a success that carries the warning, so warnings go with
  // accepted changes.
  const std::vector<Case> cases = {
      {"PATCH", "/local/config", R"({"cache_mode":"turbo"})", 400,
       R"({"error":"unknown cache mode","ok":false})"},
      {"PATCH", "/local/config", R"({"root_path":"/site"})", 200,
       R"({"ok":true,"restart_required":false,"warnings":["no index"]})"},
      {"PATCH", "/local/config", R"({"root_path":"/plain"})", 200,
       R"({"ok":true,"restart_required":false})"},
      {"PATCH", "/local/config", R"({"serve_offline":true})", 200,
       R"({"ok":true,"restart_required":false})"},
      {"POST", "/local/pair/finish", R"({"root_path":"/site"})", 400,
       R"({"error":"slug required","ok":false})"},
      {"POST", "/local/pair/finish", R"({"slug":"a","root_path":"/site"})", 200,
       R"({"ok":true,"warnings":["no index"]})"},
  };
  for (const auto& c : cases) {
    auto w = h(req(c.method, c.path, c.body));
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.reply + "\n") << c.body;
  }
}

// A Deps without callbacks is a valid state: the routes exist and answer 503 with a message of
// their own, not 404.
TEST(Dashboard, AbsentCallbacks) {
  auto h = dashboard::Handler({});
  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"POST", "/local/purge", "tunnel not running"},
      {"POST", "/local/resync", "tunnel not running"},
      {"POST", "/local/retry", "daemon is not paired"},
      {"POST", "/local/pair/start", "pairing unavailable"},
      {"POST", "/local/pair/finish", "pairing unavailable"},
      {"PATCH", "/local/config", "config unavailable"},
      {"POST", "/local/unpair", "unpair unavailable"},
      {"POST", "/local/browse", "folder picker unavailable"},
      {"POST", "/local/update/check", "update check unavailable"},
      {"POST", "/local/update/apply", "update unavailable"},
      {"POST", "/local/autostart", "autostart unavailable"},
  };
  for (const auto& [method, path, message] : routes) {
    auto w = h(req(method, path, "not even json"));  // the body is not looked at
    EXPECT_EQ(w.status, 503) << path;
    // Doubled braces in a format string stand for single ones, so this gives {"error":"tunnel not
    // running","ok":false} for the purge route.
    EXPECT_EQ(w.body, fmt::format(R"({{"error":"{}","ok":false}})", message) + "\n") << path;
  }
  // Status is the exception and still answers 200, with a report of default values. Optional keys
  // such as last_heartbeat, public_url and project are left out of it.
  auto status = h(req("GET", "/local/status"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(
      status.body,
      R"({"paired":false,"online":false,"pending_requests":0,"server":"",)"
      R"("dashboard_port":0,"autostart":false,"version":"","php_running":false,)"
      R"("update_available":false,"update_required":false,"update_applying":false)"
      R"(,"link_error":"","link_error_since":"","link_retry_at":"","link_refused":false,"link_back_at":""})"
      "\n");
}

// Fills in the whole report, so the optional keys appear as well. The comparison is on text, which
// also fixes the order of the keys.
TEST(Dashboard, StatusReportOrderAndEscaping) {
  dashboard::StatusReport s;
  s.Paired = true;
  s.Online = true;
  s.LastHeartbeat = "2026-12-14T10:00:00Z";
  s.Pending = 3;
  s.Server = "https://a<b>&c/";
  s.PublicURL = "https://a/x";
  s.Project = dashboard::ProjectView{
      "x", "C:\\site\xe2\x80\xa8\xe2\x80\xa9", "high", true, false, true, false};
  s.DashboardPort = 4817;
  s.Autostart = true;
  s.AutostartInfo = "registry";
  s.Version = "0.9.7";
  s.PHPBin = "php";
  s.PHPVersion = "PHP 8.2";
  s.PHPRunning = true;
  s.PHPAddr = "127.0.0.1:9000";
  s.UpdateAvail = true;
  s.UpdateRequired = true;
  s.UpdateLatest = "1.0.0";
  s.UpdateNotes = "https://n";
  s.UpdateChecked = "2026-12-14T09:00:00Z";
  s.UpdateError = "e";
  s.UpdateApplying = true;
  s.LinkError = "dial tcp <x>: refused";
  s.LinkErrorSince = "2026-12-14T10:01:00Z";
  s.LinkRetryAt = "2026-12-14T10:02:00Z";
  s.LinkRefused = true;
  s.LinkBackAt = "2026-12-14T09:59:00Z";
  httpd::Response w;
  // Writes into a bare response, so that the report is checked without a route or callback in
  // between.
  dashboard::writeJSON(w, 200, dashboard::toJSON(s));
  EXPECT_EQ(
      w.body,
      R"({"paired":true,"online":true,"last_heartbeat":"2026-12-14T10:00:00Z",)"
      R"("pending_requests":3,"server":"https://a\u003cb\u003e\u0026c/",)"
      R"("public_url":"https://a/x","project":{"slug":"x","root_path":"C:\\site\u2028\u2029",)"
      R"("cache_mode":"high","watch_changes":true,"serve_offline":false,)"
      R"("sensitive_scan":true,"php_enabled":false},"dashboard_port":4817,)"
      R"("autostart":true,"autostart_info":"registry","version":"0.9.7","php_bin":"php",)"
      R"("php_version":"PHP 8.2","php_running":true,"php_addr":"127.0.0.1:9000",)"
      R"("update_available":true,"update_required":true,"update_latest":"1.0.0",)"
      R"("update_notes":"https://n","update_checked":"2026-12-14T09:00:00Z",)"
      R"("update_error":"e","update_applying":true,)"
      R"("link_error":"dial tcp \u003cx\u003e: refused","link_error_since":"2026-12-14T10:01:00Z",)"
      R"("link_retry_at":"2026-12-14T10:02:00Z","link_refused":true,)"
      R"("link_back_at":"2026-12-14T09:59:00Z"})"
      "\n");
}

TEST(Dashboard, GuardHostOriginAndPeer) {
  constexpr auto same = dashboard::Peer::SameUser;
  struct Case {
    // An empty text means that the header is not sent at all, not that it is sent empty.
    std::string host, origin;
    dashboard::Peer peer;
    bool passes;
    std::string type = "application/json";  // of the write
    bool localhost = true;                  // the dashboard also holds ::1
  };
  // The near misses matter most here: another port, https in place of http, the origin "null", an
  // address that merely begins like ours, and a Host without a port. The comparison must be on the
  // whole host and port, with letter case ignored in the host name and in the content type, where
  // a charset may follow.
  const std::vector<Case> cases = {
      {"127.0.0.1:4817", "", same, true},
      {"localhost:4817", "", same, true},
      {"LocalHost:4817", "http://127.0.0.1:4817", same, true},
      {"127.0.0.1:4817", "http://localhost:4817", same, true},
      {"127.0.0.1:4817", "https://evil.example", same, false},
      {"127.0.0.1:4817", "http://127.0.0.1:4818", same, false},
      {"127.0.0.1:4817", "https://127.0.0.1:4817", same, false},
      {"127.0.0.1:4817", "null", same, false},
      {"127.0.0.1:4817", "http://127.0.0.1:4817.evil.example", same, false},
      {"127.0.0.1", "", same, false},
      {"", "", same, false},
      {"127.0.0.1:4818", "", same, false},
      {"rebind.example:4817", "", same, false},  // resolves to 127.0.0.1
      {"127.0.0.2:4817", "", same, false},
      {"[::1]:4817", "", same, false},
      {"127.0.0.1:4817", "", dashboard::Peer::OtherUser, false},
      {"127.0.0.1:4817", "", dashboard::Peer::Unknown, false},
      // Without ::1 the name "localhost" may lead elsewhere, so it is not taken for the dashboard.
      {"localhost:4817", "", same, false, "application/json", false},
      {"127.0.0.1:4817", "http://localhost:4817", same, false, "application/json", false},
      {"127.0.0.1:4817", "http://127.0.0.1:4817", same, true, "application/json", false},
      // A page's write must be declared as JSON, which a page elsewhere cannot do unasked
      // (reads are not concerned); programs without an Origin send what they like.
      {"127.0.0.1:4817", "http://127.0.0.1:4817", same, true, "Application/JSON; charset=utf-8"},
      {"127.0.0.1:4817", "http://127.0.0.1:4817", same, false, "text/plain"},
      {"127.0.0.1:4817", "http://127.0.0.1:4817", same, false, ""},
      {"127.0.0.1:4817", "http://127.0.0.1:4817", same, false, "application/x-www-form-urlencoded"},
      {"127.0.0.1:4817", "http://127.0.0.1:4817", same, false, "application/jsonx"},
      {"127.0.0.1:4817", "", same, true, "text/plain"},
  };
  // Picks the rows whose one possible fault is the content type. Such a fault concerns writes, so
  // the GET of the same row is expected to pass: with "text/plain" and an Origin, GET / gives 200
  // and POST /local/unpair gives 403.
  auto typeOnly = [](const Case& c) {
    return c.peer == dashboard::Peer::SameUser && c.type != "application/json" && c.localhost;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " | " + c.origin + " | " + c.type + (c.localhost ? "" : " | no ::1"));
    // Each row is tried as a read of the page and as a write without a body.
    for (std::string target : {"/", "/local/unpair"}) {
      const bool write = target != "/";
      Recorder rec;
      // Counts the requests the guard lets through. The status alone would not show whether a
      // refused request had already reached the routes.
      int reached = 0;
      auto inner = dashboard::Handler(rec.deps());
      auto h = dashboard::guard(
          4817,
          [&](const httpd::Request& r) {
            ++reached;
            return inner(r);
          },
          [&](std::string_view, std::uint16_t port) {
            // The lookup must be given the dashboard's own port, since the client's address alone
            // does not identify the connection.
            EXPECT_EQ(port, 4817);
            return c.peer;
          },
          c.localhost);
      auto r = req(write ? "POST" : "GET", target);
      if (!c.host.empty()) r.headers.emplace_back("Host", c.host);
      if (!c.origin.empty()) r.headers.emplace_back("Origin", c.origin);
      if (write && !c.type.empty()) r.headers.emplace_back("Content-Type", c.type);
      auto w = h(r);
      const bool passes = c.passes || (!write && typeOnly(c));
      if (passes) {
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(reached, 1);
      } else {
        // A refusal is a JSON answer with ok set to false, and neither the inner handler nor a
        // callback may have been touched.
        EXPECT_EQ(w.status, 403);
        EXPECT_EQ(reached, 0);
        EXPECT_TRUE(rec.calls.empty());
        EXPECT_EQ(header(w, "Content-Type"), "application/json; charset=utf-8");
        EXPECT_NE(w.body.find("\"ok\":false"), std::string::npos);
      }
      // Expected on passed and refused requests alike, so the guard has to add it to its own
      // answers as well as to those of the routes.
      EXPECT_EQ(header(w, "X-Frame-Options"), "DENY");
    }
  }
}

// With a name for this run, browsers are served only at "<name>.localhost": elsewhere a page
// load is sent there, and anything else a browser sends is refused; tools keep 127.0.0.1.
TEST(Dashboard, GuardWithOriginName) {
  const std::string own = "http://n0.localhost:4817";
  // The headers a browser sends when the user opens an address in a tab. They are what separates a
  // page load, which may be redirected, from a script's request, which may not.
  const httpd::HeaderList navigate = {
      {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Site", "none"}};
  // What a script on a page sends with a fetch to its own origin.
  const httpd::HeaderList fetchSame = {{"Sec-Fetch-Mode", "cors"},
                                       {"Sec-Fetch-Site", "same-origin"}};
  const httpd::HeaderList json = {{"Content-Type", "application/json"}};
  // Joins two header lists. The first is taken by value, so the shared constants above stay
  // unchanged, and calls can be nested to join three.
  auto with = [](httpd::HeaderList a, const httpd::HeaderList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string what, method, target, host;
    httpd::HeaderList headers;
    int status;            // 200: reaches the route; 302: redirect; 403: refused
    std::string location;  // for 302
  } cases[] = {
      {"a tool at 127.0.0.1", "GET", "/local/status", "127.0.0.1:4817", {}, 200, ""},
      {"a tool at localhost", "POST", "/local/unpair", "localhost:4817", json, 200, ""},
      {"a tool at the name", "GET", "/", "n0.localhost:4817", {}, 200, ""},
      {"a tab opening 127.0.0.1", "GET", "/", "127.0.0.1:4817", navigate, 302, own + "/"},
      {"a bookmark of an API path at localhost", "GET", "/local/status?x=1", "localhost:4817",
       navigate, 302, own + "/local/status?x=1"},
      {"a tab opening [::1]", "GET", "/", "[::1]:4817", navigate, 302, own + "/"},
      {"an older browser's tab",
       "GET",
       "/",
       "127.0.0.1:4817",
       {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}},
       302,
       own + "/"},
      {"a tool asking for anything", "GET", "/", "127.0.0.1:4817", {{"Accept", "*/*"}}, 200, ""},
      {"a bookmark of an old name", "GET", "/", "0ld.localhost:4817", navigate, 302, own + "/"},
      {"a frame at 127.0.0.1",
       "GET",
       "/",
       "127.0.0.1:4817",
       {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}},
       403,
       ""},
      // What a page planted on 127.0.0.1 while the daemon was down tries once it is back.
      {"a planted page reading", "GET", "/local/status", "127.0.0.1:4817", fetchSame, 403, ""},
      {"a planted page learning the address", "GET", "/", "127.0.0.1:4817", fetchSame, 403, ""},
      {"a planted page writing", "PATCH", "/local/config", "127.0.0.1:4817",
       with(with(fetchSame, json), {{"Origin", "http://127.0.0.1:4817"}}), 403, ""},
      {"a planted page's form", "POST", "/local/unpair", "127.0.0.1:4817",
       with(navigate, {{"Origin", "http://127.0.0.1:4817"}}), 403, ""},
      {"a page on an old name writing", "POST", "/local/unpair", "0ld.localhost:4817",
       with(json, {{"Origin", "http://0ld.localhost:4817"}}), 403, ""},
      {"the page's own write", "PATCH", "/local/config", "n0.localhost:4817",
       with(with(fetchSame, json), {{"Origin", own}}), 200, ""},
      {"the page's own write, host in capitals", "POST", "/local/unpair", "N0.LOCALHOST:4817",
       with(json, {{"Origin", own}}), 200, ""},
      {"another origin at the name", "POST", "/local/unpair", "n0.localhost:4817",
       with(json, {{"Origin", "http://127.0.0.1:4817"}}), 403, ""},
      {"another site at the name", "POST", "/local/unpair", "n0.localhost:4817",
       with(json, {{"Origin", "https://evil.example"}}), 403, ""},
      {"a text write from the name",
       "POST",
       "/local/unpair",
       "n0.localhost:4817",
       {{"Origin", own}, {"Content-Type", "text/plain"}},
       403,
       ""},
      {"the name on another port", "GET", "/", "n0.localhost:4818", navigate, 403, ""},
      {"a tool at an old name", "GET", "/local/status", "0ld.localhost:4817", {}, 403, ""},
      {"DNS rebinding", "GET", "/", "rebind.example:4817", navigate, 403, ""},
      {"a name that only ends like ours", "GET", "/", "n0.localhost.example:4817", navigate, 403,
       ""},
      {"a name with odd characters", "GET", "/", "a_b.localhost:4817", navigate, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    int reached = 0;
    auto inner = dashboard::Handler(rec.deps());
    // The last two arguments say that ::1 is held as well and that the name for this run is "n0".
    auto h = dashboard::guard(
        4817,
        [&](const httpd::Request& r) {
          ++reached;
          return inner(r);
        },
        [](std::string_view, std::uint16_t) { return dashboard::Peer::SameUser; }, true, "n0");
    // Requests other than GET carry an empty object, which is a valid body for the routes used in
    // the table.
    auto r = req(c.method, c.target, c.method == "GET" ? "" : "{}");
    // Replaces the whole list, so Host has to be added after it.
    r.headers = c.headers;
    r.headers.emplace_back("Host", c.host);
    auto w = h(r);
    if (c.status == 200) {
      EXPECT_EQ(reached, 1);
      // What the route itself answers is covered elsewhere. Here it is enough that the answer is
      // not one of the guard's own two.
      EXPECT_TRUE(w.status != 403 && w.status != 302) << w.status << " " << w.body;
    } else {
      EXPECT_EQ(w.status, c.status) << w.body;
      EXPECT_EQ(reached, 0);
      EXPECT_TRUE(rec.calls.empty());
    }
    if (c.status == 302) {
      EXPECT_EQ(header(w, "Location"), c.location);
      // The name changes with each run, so a stored redirect would later lead to a name that is no
      // longer served.
      EXPECT_EQ(header(w, "Cache-Control"), "no-store");
    }
    EXPECT_EQ(header(w, "X-Frame-Options"), "DENY");
  }

  // A worker that something else registered on an old address is still replaced by the one
  // that removes itself, whose update check is the only thing a browser may fetch there.
  auto h = dashboard::guard(
      4817, dashboard::Handler(Recorder().deps()),
      [](std::string_view, std::uint16_t) { return dashboard::Peer::SameUser; }, true, "n0");
  auto r = req("GET", "/sw.js");
  r.headers = {{"Host", "127.0.0.1:4817"},
               {"Service-Worker", "script"},
               {"Sec-Fetch-Mode", "same-origin"},
               {"Sec-Fetch-Dest", "serviceworker"}};
  auto w = h(r);
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("unregister()"), std::string::npos) << w.body;

  // Every run has a name of its own that nobody could have guessed.
  const std::string a = dashboard::newOriginName(), b = dashboard::newOriginName();
  // 32 hexadecimal digits stand for 128 bits. Small letters and digits alone also keep the name
  // valid as a part of a host name.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(dashboard::originURL("n0", 4817), own + "/");
}

// The refusal names its reason twice, in the answer and in the log, and the two texts must agree.
// Unreadable and Unknown are kept apart because the user can do something about the first.
TEST(Dashboard, GuardSaysWhichPeerCaseItRefused) {
  struct Case {
    dashboard::Peer peer;
    std::string why;
  };
  const std::vector<Case> cases = {
      {dashboard::Peer::OtherUser, "the connection is not from this user account"},
      {dashboard::Peer::Unreadable,
       "the connecting program's account cannot be checked (it runs as administrator or under "
       "another account)"},
      {dashboard::Peer::Unknown, "the connecting program could not be identified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Must exist before the request is handled, since it collects the lines logged while it is
    // active.
    test::LogCapture logs;
    Recorder rec;
    auto h = dashboard::guard(4817, dashboard::Handler(rec.deps()),
                              [&](std::string_view, std::uint16_t) { return c.peer; });
    auto r = req("GET", "/local/status");
    r.headers.emplace_back("Host", "127.0.0.1:4817");
    // The address is expected in the log line, so that a refusal can be traced to a connection;
    // the answer does not repeat it.
    r.remoteAddr = "127.0.0.1:50123";
    auto w = h(r);
    logs.stop();
    const auto lines = logs.raw();
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "{\"error\":\"forbidden: " + c.why + "\",\"ok\":false}\n");
    // One refused request gives exactly one line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("dashboard: refused a request from 127.0.0.1:50123: " + c.why),
              std::string::npos)
        << lines[0];
  }
}

namespace {

// Serve running on its own thread, with its log lines collected; on a port the system picks
// unless told one.
class Running {
 public:
  explicit Running(dashboard::Deps deps) : Running(0, std::move(deps)) {}
  // port_ starts as the port asked for and is replaced through the last callback once a port is
  // bound. With 0 it stays 0 until then, which up() uses as a sign to keep waiting.
  Running(std::uint16_t port, dashboard::Deps deps) : port_(port) {
    auto [ctx, cancel] = Context::background().withCancel();
    cancel_ = cancel;
    // Serve blocks until its context is cancelled, so it needs a thread of its own. The context,
    // callbacks and port are copied into it, but the object is used through this and so must not
    // move while the thread runs.
    result_ = std::async(std::launch::async, [this, ctx, deps, port] {
      return dashboard::Serve(
          ctx, port, deps,
          [this](std::string_view l) {
            // Log lines arrive on the server's thread while the test may be reading them.
            std::lock_guard lock(m_);
            lines_.emplace_back(l);
          },
          [this](std::uint16_t bound) { port_ = bound; });
    });
  }
  // Cancels first, because waiting for a Serve that nobody stopped would hang. A test that already
  // took the result with get() leaves an invalid future, on which wait() is not allowed, hence the
  // check.
  ~Running() {
    cancel_();
    if (result_.valid()) result_.wait();
  }
  void cancel() { cancel_(); }
  std::future<Result<>>& result() { return result_; }
  // Returns a copy made under the lock, so the caller can look at it while more lines arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }
  // The port bound (or asked for, while none is).
  std::uint16_t port() const { return port_; }
  // Waits until the port accepts connections.
  bool up() {
    for (int i = 0; i < 400; ++i) {
      if (port_ != 0 && platform::tcpConnects("127.0.0.1", port_, 1s)) return true;
      if (result_.wait_for(25ms) == std::future_status::ready) return false;
    }
    return false;
  }

 private:
  // Written by the server's thread and read by the test, hence atomic.
  std::atomic<std::uint16_t> port_;
  std::function<void()> cancel_;
  std::mutex m_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first: the future of std::async waits for its thread, which
  // still uses the members above.
  std::future<Result<>> result_;
};

// Builds a request without a body. Text in extra goes between the other headers, so it must
// consist of whole lines that end in \r\n; otherwise it would run into Content-Length.
std::string rawRequest(std::string_view method, std::string_view target, std::uint16_t port,
                       std::string_view extra = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: 0\r\n\r\n", method,
                     target, port, extra);
}

}  // namespace

// Follows one server from start to stop: the log line, two requests on one connection, then a
// cancel that ends Serve without an error and gives the port back.
TEST(Dashboard, ServeAnswersAndStops) {
  Recorder rec;
  Running s(rec.deps());
  ASSERT_TRUE(s.up());
  const std::uint16_t port = s.port();
  EXPECT_EQ(s.lines(), std::vector<std::string>{
                           fmt::format("dashboard: listening on http://127.0.0.1:{}", port)});

  wendlo::testing::RawClient c;
  ASSERT_TRUE(c.connect(port));
  ASSERT_TRUE(c.send(rawRequest("HEAD", "/local/status", port)));
  // The argument goes with HEAD, whose answer has no body even if its headers announce a length.
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  // Same connection: a cross-origin request is refused before its callback runs.
  ASSERT_TRUE(
      c.send(rawRequest("POST", "/local/unpair", port, "Origin: https://evil.example\r\n")));
  // That this answer arrives at all shows that the connection stayed open after the first one.
  auto refused = c.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // The HEAD request ran Status, and Unpair is missing, so the refusal came before the callback.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"Status"});

  s.cancel();
  ASSERT_EQ(s.result().wait_for(30s), std::future_status::ready);
  // Takes the result out of the future, after which the destructor of Running finds nothing left
  // to wait for.
  EXPECT_TRUE(s.result().get().has_value());
  // The port is free again: a new server takes it at once.
  Running again(port, {});
  EXPECT_TRUE(again.up());
}

// What a browser gets besides the API: no answer that can be framed, the page limited to its own
// script and style, service workers retired; bodies read only after the guard and kept small;
// "localhost" served on both of its addresses.
TEST(Dashboard, ServeHardening) {
  Recorder rec;
  Running s(rec.deps());
  ASSERT_TRUE(s.up());
  const std::uint16_t port = s.port();
  // Opens a new connection for each request. When no answer can be read it returns an empty
  // response, so the checks that follow fail with a message instead of using a missing value.
  auto get = [&](std::string_view target, std::string_view extra = "") {
    wendlo::testing::RawClient c;
    EXPECT_TRUE(c.connect(port));
    EXPECT_TRUE(c.send(rawRequest("GET", target, port, extra)));
    return c.read().value_or(wendlo::testing::RawResponse{});
  };

  auto page = get("/");
  EXPECT_EQ(page.status, 200);
  const std::string policy = page.header("Content-Security-Policy");
  // The page's script and style are allowed by their hashes, so nothing else on the page may run
  // or be styled. The hashes themselves are not compared, which lets the page change without
  // touching this test.
  for (const char* part : {"default-src 'none'", "script-src 'sha256-", "style-src 'sha256-",
                           "frame-ancestors 'none'", "connect-src 'self'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  // The quotes belong to the header's value. It asks the browser to drop what is stored for this
  // origin, service workers included.
  EXPECT_EQ(page.header("Clear-Site-Data"), "\"storage\"");
  // Answers other than the page need no rules for scripts, but must not be framed either. The
  // second path does not exist, so a 404 is covered too.
  for (const char* target : {"/local/status", "/nope"}) {
    auto r = get(target);
    EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'") << target;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << target;
  }
  // The header marks the request as a browser fetching a worker script. The script it gets removes
  // its own registration.
  auto worker = get("/sw.js", "Service-Worker: script\r\n");
  EXPECT_EQ(worker.status, 200);
  EXPECT_EQ(worker.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(worker.body.find("registration.unregister()"), std::string::npos) << worker.body;

  {  // A refused request's body is never asked for, let alone read.
    wendlo::testing::RawClient c;
    ASSERT_TRUE(c.connect(port));
    // Expect: 100-continue makes a client hold back its body until the server agrees. The first
    // answer must be the 403 itself, without an interim "100 Continue" before it.
    ASSERT_TRUE(
        c.send(fmt::format("POST /local/pair/finish HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                           "Origin: https://evil.example\r\nExpect: 100-continue\r\n"
                           "Content-Type: application/json\r\n"
                           "Content-Length: 10000000\r\n\r\n",
                           port)));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    // Ten million bytes were announced and not sent, so the server could not tell where a next
    // request begins. It has to close the connection.
    EXPECT_FALSE(r->keepAlive);
    EXPECT_TRUE(c.readUntilClosed());
  }
  {  // An allowed request's body is limited to what the page could send.
    wendlo::testing::RawClient c;
    ASSERT_TRUE(c.connect(port));
    // The JSON around the address adds 12 characters, so the body is 12 bytes over the limit.
    std::string body = "{\"email\":\"" + std::string(dashboard::kMaxBodyBytes, 'a') + "\"}";
    ASSERT_TRUE(
        c.send(fmt::format("POST /local/pair/start HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                           "Content-Length: {}\r\n\r\n{}",
                           port, body.size(), body)));
    auto r = c.read();
    ASSERT_TRUE(r);
    // The request has no Origin and the right Host, so the guard passes it and the size alone
    // decides. PairStart must not have run, as the list of calls below confirms.
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_EQ(rec.calls, std::vector<std::string>{"Status"});  // the one GET of the status above

  // "localhost" is taken for the dashboard only while ::1 is ours as well.
  wendlo::testing::RawClient v6;
  const std::string hostLine = fmt::format("Host: localhost:{}\r\n", port);
  // Whether ::1 exists depends on the machine, so the test follows what it finds. With it, the
  // name is served and the log has its single line.
  if (v6.connect(port, "::1")) {
    ASSERT_TRUE(v6.send(fmt::format("GET /local/status HTTP/1.1\r\n{}\r\n", hostLine)));
    auto r = v6.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(s.lines().size(), 1u) << s.lines().back();
  } else {
    ASSERT_GE(s.lines().size(), 2u);
    EXPECT_NE(s.lines()[1].find("not localhost"), std::string::npos) << s.lines()[1];
    wendlo::testing::RawClient c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send(fmt::format("GET /local/status HTTP/1.1\r\n{}\r\n", hostLine)));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
}

// Port 0 (any free port): the log names the port bound, and the guard expects that one.
TEST(Dashboard, ServeOnAnyFreePort) {
  Running s(0, {});
  std::uint16_t port = 0;
  // Waits for the log line and not for up(), since the number has to be taken from the text the
  // user would see.
  ASSERT_TRUE(test::eventually([&] {
    auto lines = s.lines();
    if (lines.empty()) return false;
    const std::string prefix = "dashboard: listening on http://127.0.0.1:";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // What follows the prefix is the port alone, so the rest of the line can be turned into a
    // number directly.
    port = static_cast<std::uint16_t>(std::stoi(lines[0].substr(prefix.size())));
    return true;
  }));
  ASSERT_NE(port, 0);
  wendlo::testing::RawClient c;
  ASSERT_TRUE(c.connect(port));
  // The Host header carries the port that was bound. A guard still comparing with the 0 that was
  // asked for would answer 403.
  ASSERT_TRUE(c.send(rawRequest("GET", "/local/status", port)));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Dashboard, ServePortInUse) {
  boost::asio::io_context io;
  // This constructor opens, binds and listens in one go. Port 0 lets the system choose, so the
  // test does not depend on a certain port being free.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = taken.local_endpoint().port();
  Running s(port, {});
  ASSERT_EQ(s.result().wait_for(30s), std::future_status::ready);
  // Asked for by number alone, a port in use is an error that ends Serve and names the port. The
  // test after this one uses options under which Serve moves to another port.
  auto r = s.result().get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(std::to_string(port)), std::string::npos);
  // The line is expected here even though Serve fails, so seeing it in the log is no substitute
  // for up().
  EXPECT_EQ(s.lines(), std::vector<std::string>{
                           fmt::format("dashboard: listening on http://127.0.0.1:{}", port)});
}

// A port held by another program, on either loopback address, gives way to a free one for the
// run, and the log and the status report say so; the held port is never shared, and stays the
// setting.
TEST(Dashboard, ServeTakesAFreePortWhenTheAskedOneIsHeld) {
  boost::asio::io_context io;
  std::vector<std::string> hosts = {"127.0.0.1"};
  {
    boost::system::error_code ec;
    // Finds out whether ::1 can be used by binding a throwaway socket there. Errors land in ec
    // instead of being thrown, and each step is skipped after a failure. The block closes the
    // socket again before the real test starts.
    boost::asio::ip::tcp::acceptor probe(io);
    probe.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
    if (!ec) hosts.push_back("::1");
  }
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address(host), 0});
    const auto held = taken.local_endpoint().port();
    auto [ctx, cancel] = Context::background().withCancel();
    std::mutex m;
    std::vector<std::string> lines;
    // Carries the bound port from the server's thread to the test.
    std::promise<std::uint16_t> bound;
    dashboard::Deps deps;
    // Reports the configured port, as the program would. The port really in use has to be added by
    // Serve.
    deps.Status = [held] {
      dashboard::StatusReport r;
      r.DashboardPort = held;
      return r;
    };
    // The context is copied by name because it comes from a structured binding. The rest is used
    // by reference, which works since these locals are declared before the future and so outlive
    // it.
    auto done = std::async(std::launch::async, [&, ctx = ctx] {
      return dashboard::Serve(
          ctx, dashboard::ServeOptions{held, "n0", true}, deps,
          [&](std::string_view l) {
            std::lock_guard lock(m);
            lines.emplace_back(l);
          },
          [&](std::uint16_t p) { bound.set_value(p); });
    });
    // The port may already have been set by now. The promise keeps it until it is asked for.
    auto f = bound.get_future();
    // A plain get() would wait without end if Serve failed before binding, so the wait has a
    // limit.
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    const auto port = f.get();
    EXPECT_NE(port, held);
    wendlo::testing::RawClient c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send(rawRequest("GET", "/local/status", port)));
    auto r = c.read();
    ASSERT_TRUE(r);
    auto status = json::parse(r->body);
    ASSERT_TRUE(status) << r->body;
    // Two separate keys: dashboard_port stays the setting the user chose, and
    // dashboard_listen_port is where the dashboard can be reached in this run.
    EXPECT_EQ(status->value("dashboard_port", 0), held) << r->body;
    EXPECT_EQ(status->value("dashboard_listen_port", 0), port) << r->body;
    cancel();
    // Serve has ended after this, so no further log lines can come while they are compared.
    EXPECT_TRUE(done.get().has_value());
    std::lock_guard lock(m);
    const std::string said = fmt::format(
        "dashboard: port {} is held by another program{} — the dashboard takes a free port for "
        "this run",
        held, host == "::1" ? " on [::1]" : "");
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    // The notice may stand anywhere in the log, but the line with the address must be the last
    // one, because it names the port finally used.
    EXPECT_NE(std::find(lines.begin(), lines.end(), said), lines.end()) << all;
    EXPECT_EQ(lines.back(),
              fmt::format("dashboard: listening on http://127.0.0.1:{} — the page is at "
                          "http://n0.localhost:{}/",
                          port, port));
  }
}

// Cancels the server while a callback is still running, once letting it finish soon and once
// holding it beyond the time Serve is willing to wait. In both rounds the client must get its
// complete answer.
TEST(Dashboard, CancelWithRequestInFlight) {
  // A callback that runs until the test lets it go.
  struct Gate {
    // entered tells the test that the callback is running, and release lets it return. Both change
    // under the mutex, so a notification cannot be missed between the check and the wait.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
  };
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "longer than the grace period" : "within the grace period");
    // Shared between the test and the callback, because the callback can outlast Serve and must
    // not be left with a Gate that is gone.
    auto gate = std::make_shared<Gate>();
    dashboard::Deps deps;
    deps.Resync = [gate]() -> Result<> {
      std::unique_lock lock(gate->m);
      gate->entered = true;
      gate->cv.notify_all();
      // Waiting gives up the lock, which the test needs in order to set release.
      gate->cv.wait(lock, [&] { return gate->release; });
      return {};
    };
    Running s(deps);
    ASSERT_TRUE(s.up());
    const std::uint16_t port = s.port();
    // The client blocks until the answer comes, so it runs on its own thread. Its limit of 60
    // seconds is well above the time the callback is held.
    auto answer = std::async(std::launch::async, [port] {
      wendlo::testing::RawClient c(60s);
      std::optional<wendlo::testing::RawResponse> r;
      if (c.connect(port) && c.send(rawRequest("POST", "/local/resync", port))) r = c.read();
      return r;
    });
    {
      std::unique_lock lock(gate->m);
      // Cancelling before the callback has started would test an idle server, so the test waits
      // for it here.
      ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->entered; }));
    }
    auto cancelled = std::chrono::steady_clock::now();
    s.cancel();
    if (slow) {
      // Serve gives up waiting after its grace period while the callback still runs; the request
      // is still waited for by whoever asks before the program ends.
      ASSERT_EQ(s.result().wait_for(60s), std::future_status::ready);
      // At least 2.9 seconds must have passed, which shows that Serve did wait for the request
      // before it gave up.
      EXPECT_GE(std::chrono::steady_clock::now() - cancelled, 2900ms);
      // False means that requests are still running when the time is over. Here the callback is
      // certain to be held, as release is set further down.
      EXPECT_FALSE(dashboard::finishRequests(100ms));
    } else {
      // In the short round Serve must still be waiting 200 ms after the cancel; a result by then
      // would mean that it left the request behind.
      EXPECT_NE(s.result().wait_for(200ms), std::future_status::ready);
    }
    {
      std::lock_guard lock(gate->m);
      gate->release = true;
      gate->cv.notify_all();
    }
    // Ready at once in the slow round, where Serve has already returned. In the other round this
    // waits for the callback to finish.
    ASSERT_EQ(s.result().wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(s.result().get().has_value());
    EXPECT_TRUE(dashboard::finishRequests(60s));
    auto r = answer.get();
    ASSERT_TRUE(r);
    // The cancel must not cut off an accepted request: the answer is whole even when Serve itself
    // returned long before.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
  }
}

namespace {

#ifdef _WIN32
// Wine runs Linux programs too: the request is sent by bash, started through setpriv as "nobody".
std::optional<std::string> requestAsNobody(std::uint16_t port, const std::string& request,
                                           std::string& skip) {
  // Wine's ntdll exports wine_get_version and the one of Windows does not, so this tells the two
  // apart. On real Windows the test is skipped, since it would need a second account.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) {
    skip = "needs a second account on this computer";
    return std::nullopt;
  }
  std::error_code ec;
  // Drive Z: is where Wine by default shows the root of the Linux file system. The error code
  // variant of exists reports a problem as "not there" instead of throwing.
  if (!std::filesystem::exists("Z:\\usr\\bin\\setpriv", ec) ||
      !std::filesystem::exists("Z:\\bin\\bash", ec)) {
    skip = "needs setpriv and bash on the Linux host";
    return std::nullopt;
  }
  std::ifstream status("Z:\\proc\\self\\status");
  std::string line;
  bool root = false;
  while (std::getline(status, line)) {
    // The line lists the user ids of the process. It means root when nothing but zeros and white
    // space follows "Uid:"; with an id of 1000 the search stops at the 1.
    if (line.rfind("Uid:", 0) == 0) root = line.find_first_not_of("0\t ", 4) == std::string::npos;
  }
  if (!root) {
    skip = "needs root on the Linux host to run a client as another user";
    return std::nullopt;
  }
  // The process id keeps the files of test programs running at the same time apart.
  std::string name = fmt::format("wendlo-peer-{}", GetCurrentProcessId());
  std::string escaped;
  // Line ends become the escapes that printf turns back into bytes. Other characters go through as
  // they are, so the request must not contain a single quote, a percent sign or a backslash.
  for (char c : request) escaped += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  {
    std::ofstream script("Z:\\tmp\\" + name + ".sh", std::ios::binary);
    // Bash opens the connection itself through /dev/tcp, and the script stops with 3 if that
    // fails. Twelve bytes are enough for "HTTP/1.1 200". They go to a .part file first, and the
    // rename makes the result appear under its final name in one step.
    script << fmt::format(
        "exec 3<>/dev/tcp/127.0.0.1/{0} || exit 3\nprintf '{1}' >&3\n"
        "head -c 12 <&3 >/tmp/{2}.part\nmv /tmp/{2}.part /tmp/{2}.out\n",
        port, escaped, name);
  }
  platform::ProcessSpec spec;
  spec.program = "Z:\\usr\\bin\\setpriv";
  // Drops user, group and extra groups, so that the connection belongs to user 65534 alone.
  spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash",
               "/tmp/" + name + ".sh"};
  spec.contain = false;
  auto p = platform::Process::start(spec);
  // A failure comes back as text and not as nullopt. The caller skips the test on nullopt, but
  // compares text with an empty answer, so a broken client makes the test fail.
  if (!p) return "start: " + p.error().message();
  // Wine neither waits for a Linux program nor passes its exit status on: wait for its output,
  // which is complete once it has its final name (empty when the server closed without a word).
  const std::string outPath = "Z:\\tmp\\" + name + ".out";
  const bool done = test::eventually([&] { return std::filesystem::exists(outPath, ec); }, 30s);
  // Read before the files are removed. The timeout is reported after the cleaning up, so that
  // nothing stays behind in that case either.
  std::string got = test::readFile(outPath);
  std::filesystem::remove("Z:\\tmp\\" + name + ".sh", ec);
  std::filesystem::remove(outPath, ec);
  if (!done) return std::string("no answer from the client");
  return got;
}
#else
// A child process switches to "nobody" and sends the request; it hands back the status line.
std::optional<std::string> requestAsNobody(std::uint16_t port, const std::string& request,
                                           std::string& skip) {
  // Without root, the child could not change to another user.
  if (geteuid() != 0) {
    skip = "needs root to run a client as another user";
    return std::nullopt;
  }
  int fds[2];
  // Text stands for a failure here, since nullopt would make the caller skip the test.
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(fds[0]);
    // The group has to change first: after setuid the process is no longer root and may not change
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    // A server that closes at once may make the write fail: that is an answer too (none).
    if (send(sock, request.data(), request.size(), MSG_NOSIGNAL) < 0) _exit(0);
    // Room for "HTTP/1.1 200", the part of the status line that tells how the request went.
    char buf[12];
    ssize_t n = read(sock, buf, sizeof buf);
    // When the server closes without a word, read gives 0 and nothing is handed back, so the
    // parent ends up with an empty text.
    if (n > 0 && write(fds[1], buf, static_cast<size_t>(n)) != n) _exit(5);
    _exit(0);
  }
  // While the parent keeps its own copy of the write end open, the pipe does not report its end
  // and the read loop below would not stop.
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Collected after the pipe is drained, so the child cannot be stuck on a write while the parent
  // waits for it.
  waitpid(child, &status, 0);
  // The exit codes 2, 3 and 5 mean that the client itself went wrong. Marking them keeps such a
  // run from passing as the empty answer of a refused connection.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "client failed: " + got;
  return got;
}
#endif

}  // namespace

TEST(Dashboard, PeerOfAnotherAccountIsRefused) {
  Recorder rec;
  Running s(rec.deps());
  ASSERT_TRUE(s.up());
  const std::uint16_t port = s.port();
  // The same bytes are sent from both accounts, so the account is the one thing that differs.
  const std::string request = rawRequest("POST", "/local/unpair", port);

  // The request from this account passes.
  {
    wendlo::testing::RawClient c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send(request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // The other account's connection is closed as it is accepted, before a word is read or sent.
  std::string skip;
  auto got = requestAsNobody(port, request, skip);
  // Skips after the first half, so the request from this account has been checked even where no
  // other user is available.
  if (!got) GTEST_SKIP() << skip;
  // Not even a 403 is sent. This refusal happens on the bare connection, before the HTTP guard has
  // a request to judge.
  EXPECT_EQ(*got, "");
  EXPECT_EQ(rec.calls, std::vector<std::string>{"Unpair"});  // only the first
}

TEST(Dashboard, PeerLookup) {
  // Our own connection is ours; an address pair that has no connection has no owner.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io);
  // The system completes the connection from the listener's queue before accept is called, so one
  // thread can play both sides.
  client.connect(a.local_endpoint());
  auto server = a.accept();
  // The client's address as the server sees it, which is what the dashboard has at hand when it
  // asks for the owner.
  auto remote = server.remote_endpoint();
  auto port = a.local_endpoint().port();
  EXPECT_EQ(platform::loopbackPeerUser(fmt::format("127.0.0.1:{}", remote.port()), port),
            platform::PeerUser::Same);
  // The client's port is real, but no connection joins it to this server port. Both ends must
  // match, or the lookup could name the owner of an unrelated connection.
  EXPECT_EQ(platform::loopbackPeerUser(fmt::format("127.0.0.1:{}", remote.port()), port + 1),
            platform::PeerUser::Unknown);
  // Text that is no address and an address outside loopback give Unknown, which the guard refuses
  // like a foreign user.
  EXPECT_EQ(platform::loopbackPeerUser("not an address", port), platform::PeerUser::Unknown);
  EXPECT_EQ(platform::loopbackPeerUser("10.1.2.3:5000", port), platform::PeerUser::Unknown);

  // The listener is ours too; a port nobody listens on has no owner.
  EXPECT_EQ(platform::loopbackListenerUser(port), platform::PeerUser::Same);
  // Bound but not listening: a port on which no program can listen meanwhile.
  boost::asio::ip::tcp::acceptor quiet(io);
  quiet.open(boost::asio::ip::tcp::v4());
  // Binding keeps the port reserved for this socket. Using a port that merely looks free could
  // fail by chance if another program began to listen on it.
  quiet.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_EQ(platform::loopbackListenerUser(quiet.local_endpoint().port()),
            platform::PeerUser::Unknown);

  // The same over IPv6 loopback, where the machine has it.
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor a6(io);
  a6.open(boost::asio::ip::tcp::v6(), ec);
  if (!ec) a6.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
  if (!ec) a6.listen(16, ec);
  // By now the IPv4 checks are done, so skipping leaves out just the IPv6 part.
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  boost::asio::ip::tcp::socket client6(io);
  client6.connect(a6.local_endpoint());
  auto server6 = a6.accept();
  const auto port6 = a6.local_endpoint().port();
  // An IPv6 address is given in brackets, since it contains colons itself and the port follows the
  // last one.
  EXPECT_EQ(
      platform::loopbackPeerUser(fmt::format("[::1]:{}", server6.remote_endpoint().port()), port6),
      platform::PeerUser::Same);
  EXPECT_EQ(platform::loopbackListenerUser(port6), platform::PeerUser::Same);
}

// The listener lookup from the kernel's tables: every listener on the port must be ours, and only
// listeners a loopback client would reach count.
TEST(Dashboard, ListenerOwnersFromTables) {
  // The heading that the kernel puts above its table of TCP sockets. The lookup has to pass over
  // it.
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n";
  // 127.0.0.1:4817 and 0.0.0.0:4817 listening, 127.0.0.1:4817 connected, 10.0.0.1:4817 listening.
  auto row = [](const char* local, const char* st, int uid, int inode = 7) {
    return fmt::format(
        "   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000 {:5} "
        "0 {} 1 0000000000000000 100 0 0 10 0\n",
        local, st, uid, inode);
  };
  struct Case {
    std::string tcp, tcp6;
    platform::PeerUser want;
  };
  // The address ::1 in the same layout, as four 32-bit words. The last word holds the 1 and is
  // swapped, which gives 01000000.
  const std::string v6loop = "00000000000000000000000001000000:12D1";
  const std::vector<Case> cases = {
      {row("0100007F:12D1", "0A", 1000), "", platform::PeerUser::Same},
      {row("0100007F:12D1", "0A", 1000) + row("00000000:12D1", "0A", 65534), "",
       platform::PeerUser::Other},
      {"", row(v6loop.c_str(), "0A", 65534), platform::PeerUser::Other},
      {row("0100007F:12D1", "01", 65534), "", platform::PeerUser::Unknown},     // not listening
      {row("0100000A:12D1", "0A", 65534), "", platform::PeerUser::Unknown},     // another address
      {row("0100007F:12D2", "0A", 65534), "", platform::PeerUser::Unknown},     // another port
      {row("0100007F:12D1", "0A", 65534, 0), "", platform::PeerUser::Unknown},  // closed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcp + c.tcp6);
    // Stands in for the kernel's files and picks the table by name, so the test needs neither real
    // sockets nor a second user.
    auto read = [&](std::string_view t) { return head + (t == "tcp" ? c.tcp : c.tcp6); };
    // The user id 1000 plays the part of our own account, whoever runs the test.
    EXPECT_EQ(platform::detail::procListenerUser(4817, read, 1000), c.want);
  }
}
