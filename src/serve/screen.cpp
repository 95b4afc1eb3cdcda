// The policy on its own, for requests that PHP answers: the same refusals the static responder
// makes whatever the file, so that a visitor cannot reach through PHP what it would not send.
#include "serve/internal.hpp"
#include "util/strings.hpp"

namespace wendlo::serve {
namespace detail {

bool privateOrDenied(const std::string& rootResolved, const std::string& resolved, bool isDir,
                     std::string_view requestName, const Options& o) {
  for (const auto& p : o.Private) {
    if (!p.empty() && within(p, resolved)) return true;
  }
  return accessDenied(rootResolved, resolved, isDir, requestName);
}

}  // namespace detail

std::optional<Answer> Screen(const Request& req, const Options& o, bool* plainFile) {
  using namespace detail;
  if (plainFile) *plainFile = false;
  auto forbidden = [] { return textAnswer(403, "forbidden", Responder::Refused); };
  std::string_view raw = req.Path;
  if (auto q = raw.find('?'); q != std::string_view::npos) raw = raw.substr(0, q);
  auto decoded = decodePath(raw);
  // What cannot be decoded PHP cannot be asked for either; the proxy refuses it.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  if (pathBlocked(*decoded, o.ExtendedBlock) || anyOtherSpelling(*decoded)) return forbidden();

  // The segments as PHP's server reads them, ".." applied.
  std::vector<std::string> segs;
  std::size_t start = 0;
  const std::string& d = *decoded;
  for (std::size_t i = 0; i <= d.size(); ++i) {
    if (i == d.size() || d[i] == '/' || d[i] == '\\') {
      std::string seg = d.substr(start, i - start);
      start = i + 1;
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (!segs.empty()) segs.pop_back();
        continue;
      }
      segs.push_back(std::move(seg));
    }
  }

  auto root = platform::resolvePath(o.Root);
  if (!root) return std::nullopt;
  // The longest leading part of the path that exists is what the server answers from (the rest is
  // path info for a script, or nothing); its folders' rules hold for all of it.
  std::string rel;
  std::string lastFound;
  std::size_t found = 0;
  for (const auto& seg : segs) {
    std::string next = rel;
    if (!next.empty()) next += '/';
    next += seg;
    if (!platform::statPath(platform::joinPath(*root, next))) break;
    rel = std::move(next);
    lastFound = seg;
    ++found;
  }
  std::string resolved = *root;
  bool isDir = true;
  if (found > 0) {
    auto r = openInside(*root, platform::joinPath(*root, rel));
    if (!r) {
      if (r.error().is(ErrorKind::Escape)) return forbidden();
      return std::nullopt;
    }
    std::string_view below =
        std::string_view(r->path).substr(std::min(root->size(), r->path.size()));
    if (pathBlocked(below, o.ExtendedBlock)) return forbidden();
    auto fi = r->file.info();
    if (!fi) return std::nullopt;
    isDir = fi->isDir;
    resolved = std::move(r->path);
  }
  if (privateOrDenied(*root, resolved, isDir, lastFound, o)) return forbidden();
  if (plainFile && found == segs.size() && found > 0 && !isDir && !hasDynamicSuffix(lastFound) &&
      !hasDynamicSuffix(resolved)) {
    *plainFile = true;
  }
  return std::nullopt;
}

}  // namespace wendlo::serve
