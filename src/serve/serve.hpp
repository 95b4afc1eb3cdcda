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
#include <string>
#include <string_view>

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
};

// Who made an answer, for the request log. Set where the answer is made, so that nobody has to
// tell it afterwards from the answer's text.
enum class Origin : std::uint8_t {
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
  Origin By = Origin::Static;
};

// A plain-text refusal: `status`, "Content-Type: text/plain; charset=utf-8" and `msg` plus a line
// feed as the body. The PHP proxy answers its own refusals the same way, with its own origin.
Answer textAnswer(int status, std::string_view msg, Origin by = Origin::Static);

// Answers one request. Never fails: every problem is an answer (a plain-text refusal). A file's
// bytes are read into the storage of `reuse` (its contents are dropped), so that a caller
// answering many requests can hand the same buffer back each time instead of allocating anew.
Answer Serve(const Request& req, const Options& o, std::string reuse = {});

// True when the request path (as received, before decoding, no query) names a PHP script.
bool IsDynamic(std::string_view urlPath);

// True when one path segment (no separators) is a sensitive name; `extended` adds the extended
// suffixes. The segment is compared after full Unicode lower-casing.
bool isBlocked(std::string_view name, bool extended);

}  // namespace wendlo::serve
