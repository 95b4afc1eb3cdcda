// The static responder over a small folder that holds everything it must refuse: sensitive names,
// PHP sources, links that lead out of the folder and links to sensitive files inside it. Whatever
// the request, an answer that serves a file must never carry the contents of one of those.
//
// Input: one flags byte (method, extended blocking, a conditional header), then the request path.
#include <cstdint>
#include <set>
#include <string>

#include "check.hpp"
#include "serve/serve.hpp"

namespace fs = std::filesystem;
using namespace wendlo;

namespace {

// Marks the contents of files that are always refused, refused with extended blocking, or never
// served (PHP sources).
constexpr std::string_view kAlways = "ALWAYS-REFUSED";
constexpr std::string_view kExtended = "EXTENDED-REFUSED";
constexpr std::string_view kPHPSource = "PHP-SOURCE";

std::string root;
std::string own;  // the program's own folder inside the root

void makeFixture() {
  const fs::path base = fuzz::scratchDir();
  const fs::path r = base / "site";
  auto put = [&](const std::string& rel, std::string_view body) { fuzz::writeFile(r / rel, body); };
  put("index.html", "<h1>home</h1>");
  put("a..b.html", "dots");
  put("readme", "plain text");
  put("docs/index.htm", "docs index");
  put("sub/page.txt", "page");
  put("sub/my photo.jpg", "\xff\xd8\xff jpeg");
  put("empty/.keep", "");
  put(".env", kAlways);
  put(".git/config", kAlways);
  put(".git/HEAD", kAlways);
  put("sub/.htpasswd", kAlways);
  put("id_rsa", kAlways);
  put("id_rsa.pub", kAlways);
  put("server.KEY", kAlways);
  put("cert.pem", kAlways);
  put("web.config", kAlways);
  put("dump.sql", kExtended);
  put("app.log", kExtended);
  put("index.html~", kExtended);
  put("prod.env", kExtended);
  put("index.php", kPHPSource);
  put("blog/post.PHP5", kPHPSource);
  put("wp-config.php", kPHPSource);
  // Copies of configuration files, dumps, PHP sources under other names, credentials of a home
  // folder and the program's own files.
  put("wp-config.php.bak", kAlways);
  put("wp-config.txt", kAlways);
  put(".wp-config.php.swp", kAlways);
  put(".env.local", kAlways);
  put("backup.sql.gz", kAlways);
  put("lib/db.inc", kAlways);
  put("home/.aws/credentials", kAlways);
  put("home/.docker/config.json", kAlways);
  put("home/.config/wendlo/.wendlo-key", kAlways);
  put("home/.config/wendlo/config.json", kAlways);
  put("own/settings.json", kAlways);
  // Folders and files the folder's own rules deny, and what they let out.
  put("data/.htaccess", "<IfModule mod_authz_core.c>\nRequire all denied\n</IfModule>\n");
  put("data/pages/start.txt", kAlways);
  put("data/index.html", kAlways);
  put("up/.htaccess", "<FilesMatch \"\\.(txt|php)$\">\nDeny from all\n</FilesMatch>\n");
  put("up/notes.txt", kAlways);
  put("up/index.html", "up index");
  put("up/photo.png", "png");
  fuzz::writeFile(base / "outside/secret.txt", kAlways);
  fuzz::writeFile(base / "outside/index.html", kAlways);
  fs::create_directory_symlink(r / "sub", r / "inlink");
  fs::create_directory_symlink(base / "outside", r / "outlink");
  fs::create_symlink(base / "outside/secret.txt", r / "outfile.txt");
  fs::create_symlink(r / "server.KEY", r / "key.txt");
  fs::create_symlink(r / "index.php", r / "script.txt");
  fs::create_symlink(r / "missing", r / "dangling.txt");
  fs::create_symlink(r / "dump.sql", r / "dump.txt");
  fs::create_directory_symlink(r / "data" / "pages", r / "pages");
  fs::create_symlink(r / "up" / "photo.png", r / "up" / "photo.txt");
  own = (r / "own").string();
  root = r.string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  static const char* const methods[] = {"GET", "HEAD", "get", "POST"};
  serve::Request req;
  req.Method = methods[flags & 3];
  req.Path.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  if (flags & 8) req.Headers["if-none-match"] = "*";
  serve::Options o;
  o.Root = root;
  o.ExtendedBlock = (flags & 4) != 0;
  o.Private = {own};

  const serve::Answer res = serve::Serve(req, o);

  static const std::set<int> statuses = {200, 301, 304, 400, 403, 404, 405, 413};
  FUZZ_CHECK(statuses.count(res.Status), "status %d for %s", res.Status, req.Path.c_str());
  FUZZ_CHECK(res.Headers.count("Content-Type"), "no content type");
  const bool getLike = req.Method == "GET" || req.Method == "HEAD";
  FUZZ_CHECK(getLike == (res.Status != 405), "method %s gave %d", req.Method.c_str(), res.Status);
  if (res.Status == 200 || res.Status == 304) {
    FUZZ_CHECK(res.Headers.count("ETag") && res.Headers.count("Content-Length"),
               "a served file without its headers");
    FUZZ_CHECK(res.Body.find(kAlways) == std::string::npos, "served a refused file: %s",
               req.Path.c_str());
    FUZZ_CHECK(res.Body.find(kPHPSource) == std::string::npos, "served a PHP source: %s",
               req.Path.c_str());
    if (o.ExtendedBlock) {
      FUZZ_CHECK(res.Body.find(kExtended) == std::string::npos,
                 "served a file refused by extended blocking: %s", req.Path.c_str());
    }
    if (req.Method == "HEAD" || res.Status == 304) FUZZ_CHECK(res.Body.empty(), "body on HEAD/304");
  }
  // A folder's redirect stays on the site: relative, no scheme, nothing a browser reads as "/".
  if (res.Status == 301) {
    auto it = res.Headers.find("Location");
    FUZZ_CHECK(it != res.Headers.end() && !it->second.empty(), "a redirect without a target");
    const std::string& loc = it->second;
    // A scheme is what comes before a ':' in the first segment; a ':' after the first '/', '?' or
    // '#' is part of a path or query.
    const std::string first = loc.substr(0, loc.find_first_of("/?#"));
    FUZZ_CHECK(loc.front() != '/' && loc.find('\\') == std::string::npos &&
                   (first.find(':') == std::string::npos || loc.starts_with("./")),
               "redirect to %s for %s", loc.c_str(), req.Path.c_str());
    for (char c : loc) {
      FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7f, "raw byte in a redirect");
    }
  }
  // A path the relay would send to PHP is never served from the folder.
  if (serve::IsDynamic(req.Path.substr(0, req.Path.find('?')))) {
    FUZZ_CHECK(res.Status != 200 && res.Status != 304, "served a dynamic path: %s",
               req.Path.c_str());
  }
  return 0;
}
