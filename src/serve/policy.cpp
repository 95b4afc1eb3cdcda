// The sensitive-file policy: blocked names, PHP suffixes, and the containment test for resolved
// paths. Also the Unicode case mapping the name tests need.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "serve/internal.hpp"
#include "util/strings.hpp"

namespace wendlo::serve {
namespace detail {
namespace {

struct CaseRange {
  std::uint32_t first;
  std::uint32_t last;
  std::int32_t delta;
  std::uint32_t stride;
};

#include "serve/case_tables.inc"

template <std::size_t N>
char32_t mapRune(const CaseRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), static_cast<std::uint32_t>(c),
                             [](std::uint32_t v, const CaseRange& r) { return v < r.first; });
  if (it == std::begin(table)) return c;
  const CaseRange& r = *(it - 1);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
}

// One step of a case-insensitive walk: the folded code point at s[i] (an invalid byte stands for
// itself, offset past the valid range so it never equals a real code point) and its length.
std::size_t foldedAt(std::string_view s, std::size_t i, char32_t& out) {
  std::size_t n = decodeUTF8(s, i, out);
  if (n == 0) {
    out = 0x110000 + static_cast<unsigned char>(s[i]);
    return 1;
  }
  out = foldRune(out);
  return n;
}

// Matches all of `prefix` against the start of `s` without regard to case; returns the byte
// length of the matched part of `s`, or nullopt.
std::optional<std::size_t> foldPrefix(std::string_view s, std::string_view prefix) {
  std::size_t i = 0, j = 0;
  while (j < prefix.size()) {
    if (i >= s.size()) return std::nullopt;
    char32_t a, b;
    i += foldedAt(s, i, a);
    j += foldedAt(prefix, j, b);
    if (a != b) return std::nullopt;
  }
  return i;
}

bool endsWithAny(std::string_view s, const auto& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view x) { return s.ends_with(x); });
}

}  // namespace

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return mapRune(kLowerRanges, c);
}

char32_t foldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return mapRune(kFoldRanges, c);
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    char32_t r;
    std::size_t n = decodeUTF8(s, i, r);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    appendUTF8(out, lowerRune(r));
    i += n;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  auto n = foldPrefix(a, b);
  return n && *n == a.size();
}

bool withinPath(std::string_view root, std::string_view p, char sep) {
  // Both paths come from the same final-path call, so the root's names appear in `p` exactly as
  // stored: an exact comparison is the system's own. Folding case here would let a sibling whose
  // name differs only in case, by a rule the file system does not share (KELVIN SIGN against
  // "k"), pass for the root.
  if (p == root) return true;
  if (!p.starts_with(root) || p.size() <= root.size()) return false;
  // A root that already ends with a separator (a drive's root) needs none after it.
  if (!root.empty() && root.back() == sep) return true;
  return p[root.size()] == sep;
}

bool within(std::string_view root, std::string_view p) {
  return withinPath(root, p, platform::pathSeparator());
}

bool privatePath(const std::vector<std::string>& lowered) {
  for (std::string_view entry : privatePaths) {
    std::vector<std::string_view> want = split(entry, '/');
    if (want.size() > lowered.size()) continue;
    for (std::size_t i = 0; i + want.size() <= lowered.size(); ++i) {
      if (std::equal(want.begin(), want.end(), lowered.begin() + static_cast<std::ptrdiff_t>(i)))
        return true;
    }
  }
  return false;
}

bool pathBlocked(std::string_view rel, bool extended) {
  std::vector<std::string> lowered;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/' || rel[i] == '\\') {
      if (i > start) {
        std::string_view seg = rel.substr(start, i - start);
        if (isBlocked(seg, extended)) return true;
        lowered.push_back(lowerUnicode(seg));
      }
      start = i + 1;
    }
  }
  return privatePath(lowered);
}

bool spellingAliased(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return segment.find(':') != std::string_view::npos || segment.back() == '.' ||
         segment.back() == ' ';
}

bool anyOtherSpelling(std::string_view path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (otherSpelling(path.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

bool hasDynamicSuffix(std::string_view s) {
  return endsWithAny(lowerUnicode(s), dynamicSuffixes);
}

Result<Resolved> openInside(const std::string& rootResolved, const std::string& target,
                            bool tryDirect) {
  if (auto d = tryDirect ? platform::File::openDirect(target) : std::nullopt) {
    if (!within(rootResolved, target)) return fail(errEscape);
    return Resolved{std::move(*d), target};
  }
  auto f = platform::File::open(target);
  if (!f) return fail(f.error());
  auto p = f->finalPath();
  if (!p) return fail(p.error());
  if (!within(rootResolved, *p)) return fail(errEscape);
  return Resolved{std::move(*f), std::move(*p)};
}

Result<std::string> resolveInside(const std::string& rootResolved, const std::string& target) {
  auto r = openInside(rootResolved, target);
  if (!r) return fail(r.error());
  return std::move(r->path);
}

}  // namespace detail

bool isBlocked(std::string_view name, bool extended) {
  const std::string s = detail::lowerUnicode(name);
  const std::string_view v(s);
  auto isName = [&](const auto& list) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  if (isName(blockedNames) || isName(privateNames)) return true;
  for (std::string_view p : blockedPrefixes) {
    if (v.starts_with(p)) return true;
  }
  for (std::string_view p : variantPrefixes) {
    if (v.starts_with(p)) return true;
  }
  if (detail::endsWithAny(v, blockedSuffixes) || detail::endsWithAny(v, dumpSuffixes)) return true;
  // A copy of a blocked file under a longer name: a backup, an editor's, a variant.
  auto copyOf = [&](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view n) {
      return v.size() > n.size() && v.starts_with(n) && (v[n.size()] == '.' || v[n.size()] == '~');
    });
  };
  if (copyOf(blockedNames) || copyOf(privateNames)) return true;
  if (v.size() > 1 && v.front() == '.' && detail::endsWithAny(v, swapSuffixes)) return true;
  return extended && detail::endsWithAny(v, extendedSuffixes);
}

bool otherSpelling(std::string_view segment) {
  return platform::namesHaveAliases() && detail::spellingAliased(segment);
}

bool IsDynamic(std::string_view urlPath) {
  return detail::hasDynamicSuffix(urlPath);
}

}  // namespace wendlo::serve
