// Content types by file extension: a built-in table, completed once per process from the system's
// registry where there is one.
#include <algorithm>
#include <map>

#include "platform/system/registry.hpp"
#include "serve/internal.hpp"
#include "util/strings.hpp"

namespace wendlo::serve::detail {
namespace {

// One type with all its extensions. Each extension must be lower case, start with a dot and be
// parted from the next by a single space, because lookups use the lowered extension and the split
// looks for one space at a time.
struct TypeRow {
  std::string_view type;
  std::string_view exts;  // space-separated
};

constexpr TypeRow kBuiltin[] = {
    {"text/html; charset=utf-8", ".htm .html .ehtml .shtml"},
    {"text/css; charset=utf-8", ".css"},
    {"text/javascript; charset=utf-8", ".js .mjs"},
    {"application/json", ".json"},
    {"text/xml; charset=utf-8", ".xml .xsl .xbl"},
    {"application/xhtml+xml", ".xht .xhtml"},
    {"text/plain; charset=utf-8", ".txt .text"},
    {"text/csv; charset=utf-8", ".csv"},
    {"text/calendar; charset=utf-8", ".ics"},
    {"text/vtt; charset=utf-8", ".vtt"},
    {"image/png", ".png"},
    {"image/apng", ".apng"},
    {"image/jpeg", ".jpg .jpeg .jfif .pjp .pjpeg"},
    {"image/gif", ".gif"},
    {"image/webp", ".webp"},
    {"image/avif", ".avif"},
    {"image/svg+xml", ".svg"},
    {"image/bmp", ".bmp"},
    {"image/vnd.microsoft.icon", ".ico"},
    {"image/tiff", ".tif .tiff"},
    {"image/x-xbitmap", ".xbm"},
    {"audio/mpeg", ".mp3"},
    {"audio/mp4", ".m4a"},
    {"audio/ogg", ".oga .ogg .opus"},
    {"audio/flac", ".flac"},
    {"audio/wav", ".wav"},
    {"audio/webm", ".weba"},
    {"video/mp4", ".mp4"},
    {"video/ogg", ".ogv"},
    {"video/webm", ".webm"},
    {"application/wasm", ".wasm"},
    {"application/pdf", ".pdf"},
    {"application/postscript", ".ai .eps .ps"},
    {"application/rtf", ".rtf"},
    {"application/rdf+xml", ".rdf"},
    {"message/rfc822", ".eml"},
    {"application/zip", ".zip"},
    {"application/gzip", ".gz"},
    {"application/octet-stream", ".bin .com .exe"},
    {"application/vnd.android.package-archive", ".apk"},
    {"application/msword", ".doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
};

// Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
// unsigned, they fail the second. Either way only printable ASCII outside the separators passes.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

// Takes the longest run of token characters and leaves `i` on the first character after it. An
// empty result means `i` has not moved, which callers treat as a syntax error.
std::string_view token(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  return s.substr(start, i - start);
}

void skipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && isSpace(s[i])) ++i;
}

// A media type "type/subtype" with optional "; name=value" parameters (value a token or a quoted
// string). Returns false when `s` is not one.
bool parseMediaType(std::string_view s, std::string& essence,
                    std::map<std::string, std::string>& params) {
  std::size_t i = 0;
  skipSpace(s, i);
  std::string_view type = token(s, i);
  if (type.empty() || i >= s.size() || s[i] != '/') return false;
  ++i;
  std::string_view sub = token(s, i);
  if (sub.empty()) return false;
  // Type, subtype and parameter names are lowered so that later comparisons are exact; parameter
  // values keep their case. From here on a false return can leave the outputs partly filled, so
  // callers must drop them.
  essence = asciiLower(type) + "/" + asciiLower(sub);
  params.clear();
  for (;;) {
    skipSpace(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skipSpace(s, i);
    if (i == s.size()) return true;  // a trailing ";"
    std::string_view name = token(s, i);
    if (name.empty() || i >= s.size() || s[i] != '=') return false;
    ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string.
        if (c == '\\' && i < s.size()) c = s[i++];
        value.push_back(c);
      }
      if (!closed) return false;
    } else {
      std::string_view v = token(s, i);
      if (v.empty()) return false;
      value.assign(v);
    }
    // emplace refuses a name already present, so a repeated parameter, even in other letter case,
    // makes the whole text invalid.
    if (!params.emplace(asciiLower(name), std::move(value)).second) return false;
  }
}

// Writes the parameters in the map's order, sorted by name, not in the order they were parsed. A
// value that is empty or holds a non-token character is quoted, with quotes and backslashes
// escaped: a b becomes "a b", while utf-8 stays bare.
std::string formatMediaType(const std::string& essence,
                            const std::map<std::string, std::string>& params) {
  std::string out = essence;
  for (const auto& [k, v] : params) {
    out += "; ";
    out += k;
    out += '=';
    bool plain = !v.empty() && std::all_of(v.begin(), v.end(), isTokenChar);
    if (plain) {
      out += v;
    } else {
      out += '"';
      for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

// Built on first use and then constant. The language makes concurrent first callers wait for one
// initialisation, and the views handed out by contentTypeFor point into this table's strings.
const ContentTypes& table() {
  static const ContentTypes t = [] {
    ContentTypes m = builtinContentTypes();
    completeContentTypes(m, platform::registryContentTypes());
    return m;
  }();
  return t;
}

}  // namespace

ContentTypes builtinContentTypes() {
  ContentTypes m;
  for (const TypeRow& row : kBuiltin) {
    std::string_view exts = row.exts;
    while (!exts.empty()) {
      std::size_t sp = exts.find(' ');
      // With no space left, `sp` is npos and substr takes the whole rest; the line after then
      // empties `exts` and ends the loop. emplace keeps the first type if an extension is listed
      // twice.
      m.emplace(std::string(exts.substr(0, sp)), std::string(row.type));
      exts = sp == std::string_view::npos ? std::string_view() : exts.substr(sp + 1);
    }
  }
  return m;
}

// Merges system entries into `t`. A valid entry replaces the type already held for its extension,
// and a later entry replaces an earlier one; entries that do not parse leave the table as it was.
void completeContentTypes(ContentTypes& t,
                          const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& [key, value] : entries) {
    if (key.size() < 2 || key[0] != '.') continue;
    std::string ext = lowerUnicode(key);
    // Some systems register scripts as plain text, which browsers refuse to run.
    if (ext == ".js" && (value == "text/plain" || value == "text/plain; charset=utf-8")) continue;
    std::string essence;
    std::map<std::string, std::string> params;
    if (!parseMediaType(value, essence, params)) continue;
    std::string type = value;
    // Text types without a charset get utf-8: "text/html" is stored as "text/html; charset=utf-8".
    // Other values are stored exactly as registered, not in the parser's lowered form.
    if (value.starts_with("text/") && params.find("charset") == params.end()) {
      params.emplace("charset", "utf-8");
      type = formatMediaType(essence, params);
    }
    t[ext] = std::move(type);
  }
}

// Looks up the part from the last dot on, so "a.tar.gz" is found under ".gz". The result is empty
// for an unknown extension, which tells serveFile to judge the type by the content instead.
std::string_view contentTypeFor(std::string_view fpath) {
  std::size_t dot = fpath.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::size_t sep = fpath.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: in "v1.2/readme" the dot is at 2 and the
  // separator at 4, so there is no extension.
  if (sep != std::string_view::npos && sep > dot) return {};
  std::string ext = lowerUnicode(fpath.substr(dot));
  const ContentTypes& t = table();
  auto it = t.find(ext);
  return it == t.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace wendlo::serve::detail
