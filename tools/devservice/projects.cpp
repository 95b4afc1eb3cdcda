// Projects: registering a device's project, changing its settings, and the purges a device asks
// for (kept so that tests can read them back).
#include <cctype>
#include <optional>

#include "state.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace wendlo::devservice {

using namespace detail;

namespace {

// The first value of `key` in a query string.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  for (auto part : split(query, '&')) {
    auto eq = part.find('=');
    auto k = percentDecode(part.substr(0, eq), true);
    // A key that cannot be decoded is passed over like one that does not match; it does not fail
    // the whole query.
    if (!k || *k != key) continue;
    // A bare "slug" counts as present with an empty value, the same as "slug=", while a query
    // without the key gives nullopt.
    if (eq == std::string_view::npos) return std::string();
    return percentDecode(part.substr(eq + 1), true);
  }
  return std::nullopt;
}

// A slug is a single path segment of 1 to 100 bytes. "." and ".." have a special meaning in paths,
// and "api" and "dl" are kept for the service's own paths.
bool validSlug(std::string_view s) {
  if (s.empty() || s.size() > 100 || s == "." || s == ".." || s == "api" || s == "dl") {
    return false;
  }
  // isalnum is undefined for negative values, which a plain char can hold for bytes from 0x80 up;
  // hence unsigned char.
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

}  // namespace

// Leaves out owner and email: owner is a device token and must not appear in a reply.
json::Ordered Project::toJSON() const {
  json::Ordered o;
  o["slug"] = slug;
  o["root_path"] = rootPath;
  o["cache_mode"] = cacheMode;
  o["watch_changes"] = watchChanges;
  o["serve_offline"] = serveOffline;
  o["sensitive_scan"] = sensitiveScan;
  o["php_enabled"] = phpEnabled;
  return o;
}

// Stops at the first bad member with the earlier ones already changed, so callers merge into a
// copy and store it only on success. slug, owner and email are not read here, so a settings change
// cannot rename a project or move it to another account.
Result<> Project::merge(const json::Value& v) {
  if (auto r = json::get(v, "root_path", rootPath); !r) return r;
  if (auto r = json::get(v, "cache_mode", cacheMode); !r) return r;
  if (auto r = json::get(v, "watch_changes", watchChanges); !r) return r;
  if (auto r = json::get(v, "serve_offline", serveOffline); !r) return r;
  if (auto r = json::get(v, "sensitive_scan", sensitiveScan); !r) return r;
  if (auto r = json::get(v, "php_enabled", phpEnabled); !r) return r;
  return {};
}

Response DevService::State::registerProject(const Call& c) {
  auto v = parseObject(c.req.body);
  if (!v) return badRequest(v.error().message());
  // Starts from defaults, not from the stored project: registering a slug again resets the
  // settings the body leaves out.
  Project p;
  if (auto r = json::get(*v, "slug", p.slug); !r) return badRequest(r.error().message());
  if (auto r = p.merge(*v); !r) return badRequest(r.error().message());
  if (!validSlug(p.slug)) return badRequest(fmt::format("invalid slug {}", quote(p.slug)));

  // Held exclusively from the ownership check to the store, so two accounts cannot both find a
  // slug free and claim it.
  std::unique_lock l(regMu);
  auto it = projects.find(p.slug);
  // Only the account is compared, so another device of the same account may take the slug over.
  // This comes before the loop below, so a refused registration leaves the caller's current
  // project in place.
  if (it != projects.end() && it->second.email != c.dev->email) {
    return text(409, fmt::format("slug {} belongs to another account", quote(p.slug)));
  }
  // A device serves one project: a new slug replaces the one it had.
  for (auto i = projects.begin(); i != projects.end();) {
    // If a device serving "blog" registers "shop", "blog" is removed here and "shop" is stored
    // below.
    if (i->second.owner == c.token && i->first != p.slug) {
      i = projects.erase(i);
    } else {
      ++i;
    }
  }
  p.owner = c.token;
  p.email = c.dev->email;
  projects[p.slug] = p;
  return okJSON(p.toJSON());
}

Response DevService::State::patchProject(const Call& c) {
  auto v = parseObject(c.req.body);
  if (!v) return badRequest(v.error().message());
  std::unique_lock l(regMu);
  auto it = projects.find(std::string(c.rest));
  if (it == projects.end()) return text(404, "no such project");
  if (it->second.email != c.dev->email) return text(403, "project belongs to another account");
  // Edits a copy, so a body that fails halfway through leaves the stored project as it was.
  Project p = it->second;
  if (auto r = p.merge(*v); !r) return badRequest(r.error().message());
  it->second = p;
  return okJSON(p.toJSON());
}

Response DevService::State::invalidate(const Call& c) {
  auto v = parseObject(c.req.body);
  if (!v) return badRequest(v.error().message());
  std::string slug;
  std::vector<std::string> paths;
  if (auto r = json::get(*v, "slug", slug); !r) return badRequest(r.error().message());
  // The paths are read only to check their type; what is kept is the whole body.
  if (auto r = json::get(*v, "paths", paths); !r) return badRequest(r.error().message());
  {
    // Released before purgeMu is taken, so the two locks are never held together here.
    std::shared_lock l(regMu);
    auto it = projects.find(slug);
    if (it == projects.end()) return text(404, "no such project");
    if (it->second.email != c.dev->email) return text(403, "project belongs to another account");
  }
  {
    std::lock_guard l(purgeMu);
    // parseObject has accepted this body, which is what lets invalidations() paste it into a JSON
    // list without parsing it again.
    purges[slug].push_back(c.req.body);
  }
  log::printf("devservice: invalidate {}", log::outside(c.req.body));
  json::Ordered out;
  out["ok"] = true;
  return okJSON(out);
}

Response DevService::State::invalidations(const Call& c) {
  auto slug = queryValue(c.req.query(), "slug");
  if (!slug) return badRequest("missing slug");
  // The bodies are valid JSON as received; they are put into the list unchanged.
  std::string out = "{\"invalidations\":[";
  std::lock_guard l(purgeMu);
  // find, unlike operator[], adds no entry for an unknown slug; the answer is then an empty list.
  // Reading does not clear the purges, so a second call returns them again.
  auto it = purges.find(*slug);
  if (it != purges.end()) {
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      if (i) out += ',';
      out += it->second[i];
    }
  }
  out += "]}";
  return Response::json(200, std::move(out));
}

}  // namespace wendlo::devservice
