// Static file serving: the sensitive-file policy and the static responder.
//
// Serve answers one relayed visitor request from the project folder in one piece: it maps the
// request path onto a file inside the document root, refuses PHP scripts, sensitive names and
// anything whose links lead out of the root, reads the whole file up to a size limit and returns
// the complete answer as an Answer record (which the PHP proxy also returns and the relay posts).
// A folder named without its trailing "/" is redirected to the name with it. A GET may ask for one
// byte range of a file ("Range", "If-Range"); a file larger than the limit is served that way only,
// in pieces of at most the limit.
//
// The policy lists below are fixed at build time and held in lower case; the PHP router script is
// generated from these same tables, so both ways of serving refuse the same names.
//
// Thread safety: nothing here keeps state between calls. Serve, IsDynamic and isBlocked may be
// called from any number of threads at once; every call resolves the root and the target anew.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendlo::serve {

// Exact names that are always refused.
inline constexpr std::array<std::string_view, 11> blockedNames = {
    ".env",   ".htaccess", ".htpasswd",  "web.config", "wp-config.php", "id_rsa",
    "id_dsa", "id_ecdsa",  "id_ed25519", ".npmrc",     ".netrc",
};
// A name that begins with one of these is always refused.
inline constexpr std::array<std::string_view, 3> blockedPrefixes = {".git", ".ssh", "id_rsa"};
// A name that ends with one of these is always refused.
inline constexpr std::array<std::string_view, 3> blockedSuffixes = {".pem", ".key", ".p12"};
// A name that ends with one of these is refused when extended blocking is on.
inline constexpr std::array<std::string_view, 21> extendedSuffixes = {
    ".env",  ".sql", ".sqlite", ".sqlite3", ".db",  ".bak",        ".old",
    ".orig", ".swp", ".swo",    ".log",     ".ini", ".conf",       ".cfg",
    ".pfx",  ".crt", ".der",    ".asc",     ".pgp", ".sh_history", "~",
};
// The program's own files and the user's credentials, refused wherever they lie below the root
// (a published home folder holds them all). Exact names, as blockedNames.
inline constexpr std::array<std::string_view, 17> privateNames = {
    ".wendlo-key",
    "accepted-release.json",
    "php-router.php",
    ".aws",
    ".azure",
    ".kube",
    ".gnupg",
    ".pgpass",
    ".git-credentials",
    ".pypirc",
    ".bash_history",
    ".zsh_history",
    ".python_history",
    ".psql_history",
    ".mysql_history",
    "pgpass.conf",
    "consolehost_history.txt",
};
// Folders (and files) known only by the folders they sit in: consecutive segments, "/" between,
// matched anywhere in a path; everything below them is refused too. The program's configuration
// folder, and the Windows profile's places for the same credentials.
inline constexpr std::array<std::string_view, 7> privatePaths = {
    ".config/wendlo",
    "appdata/roaming/wendlo",
    ".docker/config.json",
    ".config/gcloud",
    "appdata/roaming/gcloud",
    "appdata/roaming/gnupg",
    "appdata/roaming/postgresql",
};
// Always refused as well: names that begin with these (every copy of WordPress's configuration
// file: "wp-config.txt", "wp-config.old"), and names that end with these (compressed dumps, and
// PHP sources that the built-in server would send as text).
inline constexpr std::array<std::string_view, 1> variantPrefixes = {"wp-config."};
inline constexpr std::array<std::string_view, 8> dumpSuffixes = {
    ".sql.gz", ".sql.bz2", ".sql.xz", ".sql.zst", ".sql.zip", ".dump", ".inc", ".phar",
};
// Editor swap files: a name that begins with "." and ends with one of these.
inline constexpr std::array<std::string_view, 2> swapSuffixes = {".swp", ".swo"};

// A path that ends with one of these is a PHP script.
inline constexpr std::array<std::string_view, 7> dynamicSuffixes = {
    ".php", ".phtml", ".php3", ".php4", ".php5", ".php7", ".php8",
};

// Largest file served when Options::MaxBytes is 0 or less.
inline constexpr std::int64_t defaultMaxBytes = 5242880;

// Header names as keys, one value each. Response names are in canonical form ("Content-Type");
// request names may be in any case (look them up with headerVal).
using HeaderMap = std::map<std::string, std::string>;

// One visitor request as the relay hands it over.
struct Request {
  std::string Method;  // exactly as received; only "GET" and "HEAD" are served
  // Percent-encoded, starting with "/"; a query after the first "?" is not used to find the file,
  // only kept in the redirect that adds a folder's trailing "/".
  std::string Path;
  HeaderMap Headers;
};

// How to serve.
struct Options {
  std::string Root;            // the document root (the project folder)
  bool ExtendedBlock = false;  // refuse the extended sensitive suffixes as well
  std::int64_t MaxBytes = 0;   // largest file served; 0 or less means defaultMaxBytes
  // Folders (with all below them) and files never served, wherever the root lies (the program's
  // configuration folder and file); compared with the resolved paths.
  std::vector<std::string> Private;
};

// Who made an answer, for the request log. Set where the answer is made, so that nobody has to
// tell it afterwards from the answer's text.
enum class Responder : std::uint8_t {
  Static,   // the static responder
  PHP,      // the PHP upstream
  Refused,  // the sensitive-file policy, of the static responder or of the PHP router
  Error,    // no answer from the responder (no upstream, an answer too large to relay), or the
            // answer could not be delivered
};

// One complete answer: status, headers and the whole body.
struct Answer {
  int Status = 0;
  HeaderMap Headers;
  std::string Body;  // bytes; empty for HEAD and 304 answers of a file
  Responder By = Responder::Static;
};

// A plain-text refusal: `status`, "Content-Type: text/plain; charset=utf-8" and `msg` plus a line
// feed as the body. The PHP proxy answers its own refusals the same way, naming itself.
Answer textAnswer(int status, std::string_view msg, Responder by = Responder::Static);

// Answers one request. Never fails: every problem is an answer (a plain-text refusal). A file's
// bytes are read into the storage of `reuse` (its contents are dropped), so that a caller
// answering many requests can hand the same buffer back each time instead of allocating anew.
Answer Serve(const Request& req, const Options& o, std::string reuse = {});

// True when the request path (as received, before decoding, no query) names a PHP script.
bool IsDynamic(std::string_view urlPath);

// True when one path segment (no separators) is a sensitive name; `extended` adds the extended
// suffixes. The segment is compared after full Unicode lower-casing. Besides the exact names, a
// name that begins with a blocked or private name followed by "." or "~" (".env.local",
// "wp-config.php.save") is a copy of it and blocked too.
bool isBlocked(std::string_view name, bool extended);

// True when the system reads another name into this decoded segment (Windows: "name:stream"
// names a stream of the file, and trailing dots and blanks are dropped). Such segments are refused
// before anything is looked up; elsewhere they are names like any other.
bool otherSpelling(std::string_view segment);

// The policy alone, for a request that PHP will answer: a refusal when the path names something
// the static responder would refuse to send whatever the file (a sensitive name, another
// spelling, a folder or file the folder's own .htaccess rules deny, a link out of the root), or
// nullopt when PHP may have it. Only looks, never reads a file but the rules. `plainFile`, when
// given, is set when the path names an existing regular file that is no PHP script: such a file
// is best sent by Serve, from the handle it checks, than opened again by PHP's server.
std::optional<Answer> Screen(const Request& req, const Options& o, bool* plainFile = nullptr);

}  // namespace wendlo::serve
