// Internals of the serve module, shared by its sources and its tests. Not for other modules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs/fs.hpp"
#include "serve/serve.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace wendlo::serve::detail {

// ---- text ------------------------------------------------------------------------------------

// Every code point mapped by the Unicode simple lower-case mapping; bytes that are not valid UTF-8
// are kept as they are.
std::string lowerUnicode(std::string_view s);
// Equal under Unicode simple case folding, code point by code point.
bool equalFold(std::string_view a, std::string_view b);
// The single code point mappings behind the two functions above.
char32_t lowerRune(char32_t c);
char32_t foldRune(char32_t c);

// ---- path policy -----------------------------------------------------------------------------

// The one error resolveInside gives for a path that leads out of the root.
inline const Error errEscape{"path escapes document root", ErrorKind::Escape};

// True when `p` is `root` or lies below it, with `sep` as the separator. Both are paths as the
// system's final-path call names them, so they are compared exactly. within() uses this system's
// separator.
bool withinPath(std::string_view root, std::string_view p, char sep);
bool within(std::string_view root, std::string_view p);

// True when a segment of `rel` (split at "/" and "\", empty ones skipped) is blocked, or a run of
// its segments is one of privatePaths.
bool pathBlocked(std::string_view rel, bool extended);
// otherSpelling without asking the system whether it has such spellings.
bool spellingAliased(std::string_view segment);
// True when a segment of `path` (split at "/" and "\") is otherSpelling.
bool anyOtherSpelling(std::string_view path);
// True when the lower-cased text ends with a PHP suffix.
bool hasDynamicSuffix(std::string_view s);

// A target opened through all its links, with the path it resolved to.
struct Resolved {
  platform::File file;
  std::string path;
};
// Opens `target` and checks that what it resolved to lies within `rootResolved`. Errors: the
// system's own (kind NotFound when missing), or errEscape. `tryDirect` first tries the one-call
// open of a link-free path (pointless when that just failed for the same path).
Result<Resolved> openInside(const std::string& rootResolved, const std::string& target,
                            bool tryDirect = true);
// The resolved path of `target` when it stays inside `rootResolved`; errors as openInside.
Result<std::string> resolveInside(const std::string& rootResolved, const std::string& target);

// ---- the folders' own access rules (.htaccess) -----------------------------------------------

enum class Access : std::uint8_t { None, Deny, Grant };
// One <Files> or <FilesMatch> block that denies or grants.
struct FilesRule {
  std::string pattern;                   // a wildcard pattern, unless `re` is set
  std::shared_ptr<const std::regex> re;  // the block's regular expression
  bool ignoreCase = false;               // names compared without case (Windows)
  Access access = Access::None;
  bool matches(std::string_view name) const;
};
struct AccessRules {
  Access folder = Access::None;  // for everything below the folder
  std::vector<FilesRule> files;  // in the file's order; the last match decides
};
// The rules of one .htaccess text; what is not understood is added to `notApplied` (once each)
// and denies nothing.
AccessRules parseAccessRules(std::string_view text, bool ignoreCase,
                             std::vector<std::string>& notApplied);
// The rules of `folder`'s .htaccess (null when it has none), read again only when its status
// changed; rules not applied are logged when a file is read.
std::shared_ptr<const AccessRules> folderRules(const std::string& folder);
// True when the rules of the folders from `rootResolved` down to `resolved` deny it, by the
// resolved name or by the name it was asked for (`requestName`, empty when the same).
bool accessDenied(const std::string& rootResolved, const std::string& resolved, bool isDir,
                  std::string_view requestName);

// True when `resolved` lies in one of o.Private, or the folders' rules deny it.
bool privateOrDenied(const std::string& rootResolved, const std::string& resolved, bool isDir,
                     std::string_view requestName, const Options& o);

// ---- request handling ------------------------------------------------------------------------

// Percent-decodes a whole path as one segment ("+" stays); nullopt for a malformed escape.
inline std::optional<std::string> decodePath(std::string_view s) {
  return percentDecode(s);
}
// "/" + s cleaned as a URL path ("/" separators only): runs of "/" collapse, "." segments go, no
// trailing "/" unless the result is "/". ".." segments must have been refused before.
std::string cleanURLPath(std::string_view s);

std::string_view headerVal(const HeaderMap& h, std::string_view name);
std::string etag(const platform::FileInfo& fi);
bool etagMatch(std::string_view ifNoneMatch, std::string_view et);
// The part of a file a GET asks for with "Range": none (the whole file is answered), one piece
// (first and last byte, the last within the file), or none that the file has (416).
struct ByteRange {
  enum Kind : std::uint8_t { None, Piece, Unsatisfiable } kind = None;
  std::int64_t first = 0, last = 0;
};
ByteRange requestedRange(const Request& req, std::string_view tag, std::int64_t size);
// Answers from one opened file whose status is known; `fpath` names it (for its extension). The
// body is read into `storage`, which the answer takes over.
Answer serveFile(const std::string& fpath, const platform::File& f, const platform::FileInfo& fi,
                 const Request& req, std::int64_t limit, std::string& storage);

// ---- content types ---------------------------------------------------------------------------

using ContentTypes = std::unordered_map<std::string, std::string>;
// The built-in table, keyed by lower-case extension with its dot.
ContentTypes builtinContentTypes();
// Applies (extension key, value) pairs from the system's registry to the table.
void completeContentTypes(ContentTypes& table,
                          const std::vector<std::pair<std::string, std::string>>& entries);
// The type for the extension of `fpath` (the last "." of its final component on), or empty text.
std::string_view contentTypeFor(std::string_view fpath);
// Sniffs the type of `data` (its first 512 bytes).
std::string_view sniffContentType(std::string_view data);

}  // namespace wendlo::serve::detail
