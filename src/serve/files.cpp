// The static responder: one visitor request answered from the project folder.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "serve/internal.hpp"
#include "util/strings.hpp"

namespace wendlo::serve {
namespace detail {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kPHPRefusal =
    "php files are executed, not served \xE2\x80\x94 enable PHP to run this site";

// A 403 of the sensitive-file policy (or of a file that may not be read).
Answer refusal(std::string_view text) {
  return textAnswer(403, text, Responder::Refused);
}

// Lower-case hexadecimal of a signed number, with "-" before the digits when negative.
void appendHexSigned(std::string& out, std::int64_t v) {
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = ~u + 1;  // magnitude, also for the smallest value
  }
  char buf[16];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[u & 0xF];
    u >>= 4;
  } while (u);
  while (n) out.push_back(buf[--n]);
}

// True when the resolved path's part below the root holds no blocked segment; `dynamic` is set
// when its last segment is a PHP script.
bool resolvedNamesOK(const std::string& rootResolved, const std::string& resolved, bool extended,
                     bool& dynamic) {
  std::string_view below =
      std::string_view(resolved).substr(std::min(rootResolved.size(), resolved.size()));
  dynamic = false;
  if (pathBlocked(below, extended)) return false;
  std::size_t cut = below.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? below : below.substr(cut + 1);
  dynamic = !last.empty() && hasDynamicSuffix(last);
  return !dynamic;
}

// True when the (resolved) root folder can be opened for reading and looked into.
bool rootReachable(const std::string& root) {
  auto f = platform::File::open(root);
  if (!f || !f->readable()) return false;
  auto fi = f->info();
  return fi && fi->isDir && platform::statPath(root + platform::pathSeparator() + ".").has_value();
}

// 301 to the request's last segment with a "/" added, relative so that it holds under any prefix
// the site is published at; the query is kept.
Answer folderRedirect(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query =
      path.size() < target.size() ? target.substr(path.size()) : std::string_view{};
  // Bytes a browser would read otherwise are escaped: a "\" counts as "/" to it, and "\\host"
  // would lead to another site. Control bytes, blanks, "\" and bytes outside ASCII are escaped
  // everywhere, the query included, so the header holds only what a URL may.
  auto escaped = [](std::string_view s, std::string_view also) {
    std::string out;
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f || also.find(c) != std::string_view::npos) {
        out += fmt::format("%{:02X}", u);
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string location = escaped(path.substr(path.rfind('/') + 1), "\\\"<>^`{|}");
  // A name with a ":" would read as a scheme.
  if (location.find(':') != std::string::npos) location.insert(0, "./");
  location += '/';
  if (query.size() > 1) location += escaped(query, "\\");
  Answer r = textAnswer(301, "moved permanently");
  r.Headers.emplace("Location", std::move(location));
  return r;
}

}  // namespace

std::string_view headerVal(const HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::string etag(const platform::FileInfo& fi) {
  std::string s;
  s.reserve(36);
  s.push_back('"');
  appendHexSigned(s, fi.mtimeNs);
  s.push_back('-');
  appendHexSigned(s, fi.size);
  s.push_back('"');
  return s;
}

bool etagMatch(std::string_view ifNoneMatch, std::string_view et) {
  for (std::string_view piece : split(ifNoneMatch, ',')) {
    piece = trimSpace(piece);
    if (piece.size() >= 2 && piece.starts_with("W/")) piece.remove_prefix(2);
    if (piece == "*" || piece == et) return true;
  }
  return false;
}

std::string cleanURLPath(std::string_view s) {
  std::string out = "/";
  out.reserve(s.size() + 1);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view seg = s.substr(i, j - i);
    if (!seg.empty() && seg != ".") {
      if (out.size() > 1) out.push_back('/');
      out.append(seg);
    }
    i = j + 1;
  }
  return out;
}

ByteRange requestedRange(const Request& req, std::string_view tag, std::int64_t size) {
  ByteRange none;
  // Ranges are defined for GET alone.
  if (req.Method != "GET") return none;
  std::string_view spec = trimSpace(headerVal(req.Headers, "Range"));
  if (spec.size() < 6 || !equalFoldASCII(spec.substr(0, 6), "bytes=")) return none;
  spec = trimSpace(spec.substr(6));
  // Several ranges are answered with the whole file.
  if (spec.find(',') != std::string_view::npos) return none;
  // A range that holds only while the file is the one the client saw: a tag of another version,
  // a weak tag, or a date (this responder sends none to compare with) asks for the whole file.
  std::string_view ifRange = trimSpace(headerVal(req.Headers, "If-Range"));
  if (!ifRange.empty() && ifRange != tag) return none;

  // A run of digits; a number too large for the type is as good as the largest one.
  auto number = [](std::string_view t, std::int64_t& v) {
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
    v = 0;
    for (char c : t) {
      if (v > (INT64_MAX - 9) / 10) {
        v = INT64_MAX;
        return true;
      }
      v = v * 10 + (c - '0');
    }
    return true;
  };
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return none;
  std::string_view first = trimSpace(spec.substr(0, dash));
  std::string_view last = trimSpace(spec.substr(dash + 1));
  ByteRange r;
  if (first.empty()) {
    // "-n": the last n bytes.
    std::int64_t n = 0;
    if (!number(last, n)) return none;
    if (n == 0 || size == 0) return ByteRange{ByteRange::Unsatisfiable};
    r.kind = ByteRange::Piece;
    r.first = n >= size ? 0 : size - n;
    r.last = size - 1;
    return r;
  }
  std::int64_t from = 0, to = INT64_MAX;
  if (!number(first, from)) return none;
  if (!last.empty() && (!number(last, to) || to < from)) return none;
  if (from >= size) return ByteRange{ByteRange::Unsatisfiable};
  r.kind = ByteRange::Piece;
  r.first = from;
  r.last = std::min(to, size - 1);
  return r;
}

Answer serveFile(const std::string& fpath, const platform::File& f, const platform::FileInfo& fi,
                 const Request& req, std::int64_t limit, std::string& storage) {
  const std::string tag = etag(fi);
  std::string_view inm = headerVal(req.Headers, "If-None-Match");
  const bool notModified = !inm.empty() && etagMatch(inm, tag);
  const ByteRange range = notModified ? ByteRange{} : requestedRange(req, tag, fi.size);
  // Every answer about the file says that parts of it may be asked for: a player that is told
  // the whole file is too large fetches it in pieces.
  auto withRanges = [](Answer r) {
    r.Headers.emplace("Accept-Ranges", "bytes");
    return r;
  };

  if (range.kind == ByteRange::None && !notModified && fi.size > limit) {
    return withRanges(textAnswer(413, "file too large"));
  }
  if (!f.readable()) return refusal("forbidden");
  // The status in `fi` was read from this very handle, so it needs no second look. Only plain
  // files are answered: a folder, pipe or device is refused like an unopenable file.
  if (!fi.isRegular) return refusal("forbidden");
  if (notModified) {
    // The visitor's copy is current: nothing is read, whatever the file's size. A player that
    // keeps pieces of a large file revalidates them this way, with a range beside the tag.
    Answer r;
    r.Status = 304;
    std::string_view type = contentTypeFor(fpath);
    std::string head;
    if (type.empty()) {
      if (!f.readAt(head, 0, 512)) return textAnswer(500, "read error");
      type = sniffContentType(head);
    }
    r.Headers.emplace("Content-Type", type);
    r.Headers.emplace("ETag", tag);
    r.Headers.emplace("Content-Length", std::to_string(fi.size));
    r.Headers.emplace("Accept-Ranges", "bytes");
    return r;
  }
  if (range.kind == ByteRange::Unsatisfiable) {
    Answer r = withRanges(textAnswer(416, "range not satisfiable"));
    r.Headers.emplace("Content-Range", "bytes */" + std::to_string(fi.size));
    return r;
  }

  Answer r;
  r.Body = std::move(storage);
  std::string_view type = contentTypeFor(fpath);
  if (range.kind == ByteRange::Piece) {
    // At most one answer's worth from the first byte asked for: larger files come in pieces.
    const std::int64_t want = std::min(range.last - range.first + 1, limit);
    if (!f.readAt(r.Body, range.first, want)) return textAnswer(500, "read error");
    // Nothing there any more: the file shrank since its status was read.
    if (r.Body.empty()) return textAnswer(500, "read error");
    if (type.empty()) {
      // The type is the whole file's, told by its first bytes.
      std::string head;
      if (range.first == 0 && r.Body.size() >= 512) {
        type = sniffContentType(r.Body);
      } else if (f.readAt(head, 0, 512)) {
        type = sniffContentType(head);
      } else {
        return textAnswer(500, "read error");
      }
    }
    const std::int64_t lastSent = range.first + static_cast<std::int64_t>(r.Body.size()) - 1;
    r.Status = 206;
    r.Headers.emplace("Content-Type", type);
    r.Headers.emplace("ETag", tag);
    r.Headers.emplace("Content-Length", std::to_string(r.Body.size()));
    r.Headers.emplace("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                           std::to_string(lastSent) + "/" +
                                           std::to_string(fi.size));
    r.Headers.emplace("Accept-Ranges", "bytes");
    return r;
  }

  if (auto rd = f.readAll(r.Body, limit, fi.size); !rd) {
    if (rd.error().kind() == ErrorKind::Exceeded)
      return withRanges(textAnswer(413, "file too large"));
    return textAnswer(500, "read error");
  }

  if (type.empty()) type = sniffContentType(r.Body);
  r.Headers.emplace("Content-Type", type);
  r.Headers.emplace("ETag", tag);
  // The bytes actually read: equal to the status's size unless the file changed in between, and
  // then the length must describe the body that is sent.
  r.Headers.emplace("Content-Length", std::to_string(r.Body.size()));
  r.Headers.emplace("Accept-Ranges", "bytes");

  r.Status = 200;
  if (req.Method == "HEAD") r.Body.clear();
  return r;
}

}  // namespace detail

Answer textAnswer(int status, std::string_view msg, Responder by) {
  Answer r;
  r.Status = status;
  r.By = by;
  r.Headers.emplace("Content-Type", detail::kTextPlain);
  r.Body.reserve(msg.size() + 1);
  r.Body.append(msg);
  r.Body.push_back('\n');
  return r;
}

Answer Serve(const Request& req, const Options& o, std::string reuse) {
  using namespace detail;
  const std::int64_t limit = o.MaxBytes > 0 ? o.MaxBytes : defaultMaxBytes;

  if (req.Method != "GET" && req.Method != "HEAD") {
    Answer r = textAnswer(405, "method not allowed");
    r.Headers.emplace("Allow", "GET, HEAD");
    return r;
  }

  std::string_view raw = req.Path;
  if (auto q = raw.find('?'); q != std::string_view::npos) raw = raw.substr(0, q);
  if (raw.find('\0') != std::string_view::npos) return textAnswer(400, "bad request");
  auto decoded = decodePath(raw);
  if (!decoded || decoded->find('\0') != std::string::npos) return textAnswer(400, "bad request");
  {
    std::string_view d = *decoded;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= d.size(); ++i) {
      if (i == d.size() || d[i] == '/' || d[i] == '\\') {
        if (d.substr(start, i - start) == "..") return textAnswer(400, "bad request");
        start = i + 1;
      }
    }
  }
  // Another spelling of a name (a stream, trailing dots or blanks) is refused before the disk is
  // asked anything, so that what it would reach never matters.
  if (anyOtherSpelling(*decoded)) return refusal("forbidden");
  const std::string cleaned = cleanURLPath(*decoded);
  const std::string_view rel = std::string_view(cleaned).substr(1);

  // PHP scripts are refused before anything else, so their presence is not revealed.
  if (hasDynamicSuffix(rel)) return refusal(kPHPRefusal);
  if (pathBlocked(rel, o.ExtendedBlock)) return refusal("forbidden");

  std::string root;
  std::optional<Resolved> res;
  // A refusal that may come from the root itself being out of reach (no access to the folder):
  // then every path would be refused, and that is the root's fault, not the path's. Checked only
  // on the way to a refusal, so served files pay nothing for it.
  auto refuse = [&](const std::string& text) {
    return rootReachable(root) ? refusal(text) : textAnswer(500, "root unavailable");
  };
  // With no link anywhere on the way, the root and the target are their own resolved paths, and
  // the system is asked nothing more than to open the file.
  std::string direct = platform::joinPath(o.Root, rel);
  if (auto f = platform::File::openDirect(direct)) {
    root = o.Root;
    res.emplace(Resolved{std::move(*f), std::move(direct)});
  } else {
    auto rr = platform::resolvePath(o.Root);
    if (!rr) return textAnswer(500, "root unavailable");
    root = std::move(*rr);
    const std::string target = platform::joinPath(root, rel);
    auto r = openInside(root, target, target != direct);
    if (!r) {
      if (r.error().is(ErrorKind::NotFound)) return textAnswer(404, "not found");
      auto st = platform::statPath(target);
      if (!st && st.error().is(ErrorKind::NotFound)) return textAnswer(404, "not found");
      return refuse("forbidden");
    }
    res.emplace(std::move(*r));
  }

  bool dynamic = false;
  if (!resolvedNamesOK(root, res->path, o.ExtendedBlock, dynamic)) {
    return refusal(dynamic ? kPHPRefusal : "forbidden");
  }

  auto fi = res->file.info();
  if (!fi) {
    if (fi.error().is(ErrorKind::NotFound)) return textAnswer(404, "not found");
    return refuse("forbidden");
  }
  const std::string_view asked = rel.substr(rel.find_last_of("/\\") + 1);
  if (privateOrDenied(root, res->path, fi->isDir, asked, o)) return refusal("forbidden");

  if (fi->isDir) {
    // A folder named without its trailing "/" is sent to the name with it: its index page's
    // relative links must resolve inside the folder.
    if (cleaned != "/" && !raw.empty() && raw.back() != '/') return folderRedirect(req.Path);
    // Index files only: no listing.
    for (std::string_view name : {"index.html", "index.htm"}) {
      std::string cand = platform::joinPath(res->path, name);
      auto c = openInside(root, cand);
      if (!c || !resolvedNamesOK(root, c->path, o.ExtendedBlock, dynamic)) continue;
      auto cfi = c->file.info();
      if (!cfi || cfi->isDir || privateOrDenied(root, c->path, false, name, o)) continue;
      return serveFile(cand, c->file, *cfi, req, limit, reuse);
    }
    // Nothing to send, though no rule refused it: a PHP site may still answer it.
    Answer none = refuse("forbidden");
    if (none.Status == 403) none.By = Responder::Static;
    return none;
  }
  return serveFile(res->path, res->file, *fi, req, limit, reuse);
}

}  // namespace wendlo::serve
