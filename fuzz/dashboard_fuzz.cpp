// The dashboard's request bodies, through the router exactly as the server hands a request to it:
// the input is the body of every route that reads one (pair start and finish, settings change,
// folder picker, autostart) and the query of the recent-requests route.
//
// Properties, for any input: the router answers with a JSON reply that parses, ends in a newline
// and never carries "<", ">", "&", U+2028 or U+2029 as themselves; a callback is called exactly
// when the route's decoding succeeds, and every text it receives is valid UTF-8. For an input that
// is a whole JSON document, each route's outcome and the record its callback receives are those
// that a separate reading of the document gives (key matched exactly, else without regard to ASCII
// case; null as absent; a value of another JSON type refused), and text after the first value
// changes nothing.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "dashboard/dashboard.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

using namespace wendlo;

namespace {

// What the callbacks were given. PairStart fails with the address as its error text and Browse
// answers the start folder as the chosen one, so both reply paths carry input text.
struct Calls {
  std::optional<std::string> email;
  std::optional<dashboard::PairRequest> pair;
  std::optional<dashboard::ConfigRequest> config;
  std::optional<std::string> browse;
  std::optional<bool> autostart;
  std::optional<std::uint64_t> since;

  dashboard::Deps deps() {
    dashboard::Deps d;
    d.PairStart = [this](const std::string& e) -> Result<> {
      email = e;
      return fail(Error(e));
    };
    d.PairFinish = [this](const dashboard::PairRequest& r) -> Result<> {
      pair = r;
      return {};
    };
    d.UpdateConfig = [this](const dashboard::ConfigRequest& r) -> Result<bool> {
      config = r;
      return r.DashboardPort.has_value();
    };
    d.Browse = [this](const std::string& dir) -> Result<std::string> {
      browse = dir;
      return dir;
    };
    d.Autostart = [this](bool on) -> Result<> {
      autostart = on;
      return {};
    };
    d.Requests = [this](std::uint64_t n) {
      since = n;
      return dashboard::RequestsPage{};
    };
    return d;
  }
};

httpd::Request request(std::string method, std::string target, std::string body) {
  httpd::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = {{"Host", "127.0.0.1:4817"}};
  r.body = std::move(body);
  r.remoteAddr = "127.0.0.1:50000";
  return r;
}

// The reply's checks shared by every route; returns the parsed reply.
json::Value checkReply(const httpd::Response& w, const char* route) {
  FUZZ_CHECK(w.status == 200 || w.status == 400 || w.status == 502, "%s: status %d", route,
             w.status);
  FUZZ_CHECK(!w.body.empty() && w.body.back() == '\n', "%s: reply without newline", route);
  FUZZ_CHECK(w.body.find_first_of("<>&") == std::string::npos, "%s: unescaped <, > or &", route);
  FUZZ_CHECK(w.body.find("\xE2\x80\xA8") == std::string::npos &&
                 w.body.find("\xE2\x80\xA9") == std::string::npos,
             "%s: unescaped line or paragraph separator", route);
  auto v = json::parse(w.body);
  FUZZ_CHECK(v.has_value() && v->is_object(), "%s: reply is not a JSON object", route);
  // Every reply but the request list says whether it succeeded.
  if (w.status != 200 || std::string_view(route) != "requests") {
    const auto& ok = (*v)["ok"];
    FUZZ_CHECK(ok.is_boolean() && ok.get<bool>() == (w.status == 200), "%s: ok disagrees", route);
  }
  return *v;
}

void checkText(const std::string& s, const char* what) {
  FUZZ_CHECK(validUTF8(s), "%s: invalid UTF-8 passed on", what);
}

// ---- A separate reading of a whole document, to compare the routes with. ----

// The member for `key`: exact match first, else the first one equal without regard to ASCII case.
const json::Value* member(const json::Value& o, const std::string& key) {
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it.key() == key) return &it.value();
  }
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// A field's value: nullopt with ok = true when absent or null; ok = false for a wrong type.
struct Field {
  bool ok = true;
  const json::Value* v = nullptr;
};
Field field(const json::Value& o, const std::string& key, json::Value::value_t want) {
  const json::Value* v = member(o, key);
  if (!v || v->is_null()) return {};
  bool integer = v->is_number_integer() &&
                 (!v->is_number_unsigned() ||
                  v->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max());
  bool right = want == json::Value::value_t::number_integer ? integer : v->type() == want;
  return {right, right ? v : nullptr};
}

using T = json::Value::value_t;

// Decoding a record needs an object or null.
bool recordShape(const json::Value& doc) {
  return doc.is_object() || doc.is_null();
}
const json::Value& asObject(const json::Value& doc) {
  static const json::Value empty = json::Value::object();
  return doc.is_object() ? doc : empty;
}

std::optional<dashboard::PairRequest> expectPair(const json::Value& doc) {
  if (!recordShape(doc)) return std::nullopt;
  const auto& o = asObject(doc);
  dashboard::PairRequest r;
  for (auto [key, out] :
       {std::pair{"email", &r.Email}, std::pair{"code", &r.Code}, std::pair{"slug", &r.Slug},
        std::pair{"root_path", &r.RootPath}, std::pair{"cache_mode", &r.CacheMode}}) {
    auto f = field(o, key, T::string);
    if (!f.ok) return std::nullopt;
    if (f.v) *out = f.v->get<std::string>();
  }
  for (auto [key, out] :
       {std::pair{"watch_changes", &r.WatchChanges}, std::pair{"serve_offline", &r.ServeOffline},
        std::pair{"sensitive_scan", &r.SensitiveScan}, std::pair{"php_enabled", &r.PHPEnabled}}) {
    auto f = field(o, key, T::boolean);
    if (!f.ok) return std::nullopt;
    if (f.v) *out = f.v->get<bool>();
  }
  return r;
}

std::optional<dashboard::ConfigRequest> expectConfig(const json::Value& doc) {
  if (!recordShape(doc)) return std::nullopt;
  const auto& o = asObject(doc);
  dashboard::ConfigRequest r;
  for (auto [key, out] :
       {std::pair{"root_path", &r.RootPath}, std::pair{"cache_mode", &r.CacheMode},
        std::pair{"php_bin", &r.PHPBin}, std::pair{"server", &r.Server}}) {
    auto f = field(o, key, T::string);
    if (!f.ok) return std::nullopt;
    if (f.v) *out = f.v->get<std::string>();
  }
  for (auto [key, out] :
       {std::pair{"watch_changes", &r.WatchChanges}, std::pair{"serve_offline", &r.ServeOffline},
        std::pair{"sensitive_scan", &r.SensitiveScan}, std::pair{"php_enabled", &r.PHPEnabled}}) {
    auto f = field(o, key, T::boolean);
    if (!f.ok) return std::nullopt;
    if (f.v) *out = f.v->get<bool>();
  }
  auto f = field(o, "dashboard_port", T::number_integer);
  if (!f.ok) return std::nullopt;
  if (f.v) r.DashboardPort = f.v->get<std::int64_t>();
  return r;
}

// A one-key body: the value when it decodes (default when absent or null), else nullopt.
template <class V>
std::optional<V> expectOne(const json::Value& doc, const char* key, T type) {
  if (!recordShape(doc)) return std::nullopt;
  auto f = field(asObject(doc), key, type);
  if (!f.ok) return std::nullopt;
  return f.v ? f.v->get<V>() : V{};
}

bool same(const dashboard::PairRequest& a, const dashboard::PairRequest& b) {
  return a.Email == b.Email && a.Code == b.Code && a.Slug == b.Slug && a.RootPath == b.RootPath &&
         a.CacheMode == b.CacheMode && a.WatchChanges == b.WatchChanges &&
         a.ServeOffline == b.ServeOffline && a.SensitiveScan == b.SensitiveScan &&
         a.PHPEnabled == b.PHPEnabled;
}

bool same(const dashboard::ConfigRequest& a, const dashboard::ConfigRequest& b) {
  return a.RootPath == b.RootPath && a.CacheMode == b.CacheMode &&
         a.WatchChanges == b.WatchChanges && a.ServeOffline == b.ServeOffline &&
         a.SensitiveScan == b.SensitiveScan && a.PHPEnabled == b.PHPEnabled &&
         a.PHPBin == b.PHPBin && a.Server == b.Server && a.DashboardPort == b.DashboardPort;
}

// Sends `body` to every body-reading route; checks the replies against what the callbacks got and,
// when `doc` is given (the body is that whole document), against the separate reading.
void run(const std::string& body, const json::Value* doc) {
  Calls c;
  auto h = dashboard::Handler(c.deps());

  // Pair start: a usable address reaches the callback, whose error comes back as the reply.
  auto w = h(request("POST", "/local/pair/start", body));
  auto reply = checkReply(w, "pair/start");
  FUZZ_CHECK(c.email.has_value() == (w.status == 502), "pair/start: call and reply disagree");
  if (c.email) {
    checkText(*c.email, "pair/start");
    FUZZ_CHECK(!c.email->empty(), "pair/start: empty address passed on");
    FUZZ_CHECK(reply["error"] == *c.email, "pair/start: error text changed on its way out");
  } else {
    FUZZ_CHECK(reply["error"] == "email required", "pair/start: wrong refusal");
  }
  if (doc) {
    auto want = expectOne<std::string>(*doc, "email", T::string);
    if (want && want->empty()) want.reset();
    FUZZ_CHECK(c.email == want, "pair/start: decoded differently");
  }

  // Pair finish.
  w = h(request("POST", "/local/pair/finish", body));
  checkReply(w, "pair/finish");
  FUZZ_CHECK(c.pair.has_value() == (w.status == 200), "pair/finish: call and reply disagree");
  if (c.pair) {
    for (const auto* s :
         {&c.pair->Email, &c.pair->Code, &c.pair->Slug, &c.pair->RootPath, &c.pair->CacheMode})
      checkText(*s, "pair/finish");
  }
  if (doc) {
    auto want = expectPair(*doc);
    FUZZ_CHECK(want.has_value() == c.pair.has_value() && (!want || same(*want, *c.pair)),
               "pair/finish: decoded differently");
  }

  // Settings change; the reply's restart flag is the callback's answer.
  w = h(request("PATCH", "/local/config", body));
  reply = checkReply(w, "config");
  FUZZ_CHECK(c.config.has_value() == (w.status == 200), "config: call and reply disagree");
  if (c.config) {
    FUZZ_CHECK(reply["restart_required"] == c.config->DashboardPort.has_value(),
               "config: restart flag");
    for (const auto* s :
         {&c.config->RootPath, &c.config->CacheMode, &c.config->PHPBin, &c.config->Server}) {
      if (*s) checkText(**s, "config");
    }
  }
  if (doc) {
    auto want = expectConfig(*doc);
    FUZZ_CHECK(want.has_value() == c.config.has_value() && (!want || same(*want, *c.config)),
               "config: decoded differently");
  }

  // Folder picker: always called; a body it cannot read starts the picker at its default.
  w = h(request("POST", "/local/browse", body));
  reply = checkReply(w, "browse");
  FUZZ_CHECK(w.status == 200 && c.browse.has_value(), "browse: not called");
  checkText(*c.browse, "browse");
  FUZZ_CHECK(reply["path"] == *c.browse, "browse: path changed on its way out");
  if (doc) {
    auto want = expectOne<std::string>(*doc, "start_dir", T::string);
    FUZZ_CHECK(*c.browse == want.value_or(""), "browse: decoded differently");
  }

  // Autostart.
  w = h(request("POST", "/local/autostart", body));
  checkReply(w, "autostart");
  FUZZ_CHECK(c.autostart.has_value() == (w.status == 200), "autostart: call and reply disagree");
  if (doc) {
    FUZZ_CHECK(c.autostart == expectOne<bool>(*doc, "on", T::boolean),
               "autostart: decoded differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto doc = json::parse(text);
  run(text, doc ? &*doc : nullptr);
  // Whatever follows the first value is not read.
  if (doc) run(text + "\n]{\"x", &*doc);

  // The recent-requests route reads a number from the query.
  Calls c;
  auto w = dashboard::Handler(c.deps())(request("GET", "/local/requests?" + text, ""));
  checkReply(w, "requests");
  FUZZ_CHECK(c.since.has_value() == (w.status == 200), "requests: call and reply disagree");
  return 0;
}
