// The access rules of a folder's ".htaccess" file, as far as they deny: many PHP applications keep
// their data, configuration and libraries in folders that only such a file protects, and PHP's
// built-in server reads none of them. The common forms are understood ("Require all denied",
// "Deny from all" with or without "Order", inside <IfModule> wrappers, <Files> and <FilesMatch>
// blocks that deny or grant); anything else denies nothing and is named once in the log.
//
// Files are read once per change: requests look at the status of the rule files on their way (at
// most once a second per file), and only a file whose size or time changed is read and parsed
// again.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <unordered_map>

#include "serve/internal.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace wendlo::serve::detail {
namespace {

// Directives that grant or deny nothing here, so leaving them out changes no answer.
constexpr std::array<std::string_view, 17> kNoAccessEffect = {
    "options",
    "indexignore",
    "directoryindex",
    "adddefaultcharset",
    "addcharset",
    "addtype",
    "addencoding",
    "header",
    "expiresactive",
    "expiresbytype",
    "expiresdefault",
    "fileetag",
    "errordocument",
    "satisfy",
    "defaulttype",
    "serversignature",
    "addoutputfilterbytype",
};

// Words of a directive line: blanks separate, double quotes group.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') ++i;
        w.push_back(line[i++]);
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') w.push_back(line[i++]);
    }
    out.push_back(std::move(w));
  }
  return out;
}

// What one scope (the folder, or one <Files> block) says, before it is summed up.
struct Scope {
  bool requireDenied = false, requireGranted = false;
  bool denyAll = false, allowAll = false;
  bool allowFirst = false;  // "Order Allow,Deny": a deny wins over an allow

  Access access() const {
    Access legacy = Access::None;
    if (denyAll && allowAll) {
      legacy = allowFirst ? Access::Deny : Access::Grant;
    } else if (denyAll) {
      legacy = Access::Deny;
    } else if (allowAll) {
      legacy = Access::Grant;
    }
    Access modern = requireDenied ? Access::Deny : requireGranted ? Access::Grant : Access::None;
    // The two generations are written side by side for either server; a deny in either holds.
    if (legacy == Access::Deny || modern == Access::Deny) return Access::Deny;
    if (legacy == Access::Grant || modern == Access::Grant) return Access::Grant;
    return Access::None;
  }
};

// Apache's wildcards for <Files>: "*", "?" and "[...]" within one name.
bool globMatch(std::string_view pat, std::string_view s) {
  std::size_t p = 0, i = 0, starP = std::string_view::npos, starI = 0;
  auto classMatch = [&](std::size_t& pp, char c) {
    std::size_t q = pp + 1;
    bool neg = q < pat.size() && (pat[q] == '!' || pat[q] == '^');
    if (neg) ++q;
    bool hit = false;
    std::size_t first = q;
    while (q < pat.size() && (pat[q] != ']' || q == first)) {
      if (q + 2 < pat.size() && pat[q + 1] == '-' && pat[q + 2] != ']') {
        if (c >= pat[q] && c <= pat[q + 2]) hit = true;
        q += 3;
      } else {
        if (c == pat[q]) hit = true;
        ++q;
      }
    }
    if (q >= pat.size()) return false;  // no closing bracket: no match
    pp = q + 1;
    return hit != neg;
  };
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starI = i;
      continue;
    }
    if (p < pat.size()) {
      if (pat[p] == '?') {
        ++p;
        ++i;
        continue;
      }
      if (pat[p] == '[') {
        std::size_t pp = p;
        if (classMatch(pp, s[i])) {
          p = pp;
          ++i;
          continue;
        }
      } else if (pat[p] == s[i]) {
        ++p;
        ++i;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    p = starP + 1;
    i = ++starI;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

bool FilesRule::matches(std::string_view name) const {
  if (name.empty()) return false;
  const std::string n = ignoreCase ? lowerUnicode(name) : std::string(name);
  if (!re) return globMatch(pattern, n);
  return std::regex_search(n, *re);
}

AccessRules parseAccessRules(std::string_view text, bool ignoreCase,
                             std::vector<std::string>& notApplied) {
  AccessRules rules;
  Scope folder;
  std::optional<Scope> files;  // inside a <Files> block
  FilesRule current;
  // The open containers: "" for a transparent wrapper, "files", or the name of one whose contents
  // are not applied.
  std::vector<std::string> open;
  auto note = [&](std::string what) {
    if (std::find(notApplied.begin(), notApplied.end(), what) == notApplied.end()) {
      notApplied.push_back(std::move(what));
    }
  };
  auto skipping = [&] {
    return std::any_of(open.begin(), open.end(),
                       [](const std::string& c) { return !c.empty() && c != "files"; });
  };

  std::string joined;
  for (std::string_view raw : split(text, '\n')) {
    std::string_view line = trimSpace(raw);
    // A line that ends in "\" goes on in the next one.
    if (!line.empty() && line.back() == '\\') {
      joined.append(line.substr(0, line.size() - 1));
      joined.push_back(' ');
      continue;
    }
    std::string whole = joined + std::string(line);
    joined.clear();
    line = trimSpace(whole);
    if (line.empty() || line.front() == '#') continue;

    if (line.starts_with("</")) {
      std::string name = asciiLower(trimSpace(line.substr(2, line.find('>') - 2)));
      if (open.empty()) continue;
      if (open.back() == "files" && files) {
        current.access = files->access();
        if (current.access != Access::None) rules.files.push_back(std::move(current));
        current = FilesRule{};
        files.reset();
      }
      open.pop_back();
      continue;
    }
    if (line.front() == '<') {
      std::string_view inner = line.substr(1);
      if (auto gt = inner.rfind('>'); gt != std::string_view::npos) inner = inner.substr(0, gt);
      auto w = words(inner);
      std::string name = w.empty() ? std::string() : asciiLower(w[0]);
      if (skipping()) {
        open.push_back(name.empty() ? "?" : name);
        continue;
      }
      if (name == "ifmodule" || name == "ifversion" || name == "ifdefine") {
        // Both branches of a wrapper are read: applications write the same rule for either
        // server generation, and a deny in a branch this server would not take denies too.
        open.emplace_back();
        continue;
      }
      if ((name == "files" || name == "filesmatch") && !files && w.size() >= 2) {
        bool regex = name == "filesmatch" || (w.size() >= 3 && w[1] == "~");
        std::string pat = name == "files" && w[1] == "~" ? (w.size() >= 3 ? w[2] : "") : w[1];
        current = FilesRule{};
        current.pattern = ignoreCase ? lowerUnicode(pat) : pat;
        current.ignoreCase = ignoreCase;
        if (regex) {
          try {
            auto flags = std::regex::ECMAScript | std::regex::optimize;
            if (ignoreCase) flags |= std::regex::icase;
            // The regular-expression compiler of this standard library fills the locale's
            // character cache unguarded as it goes: two compiling at once race on it. Rules are
            // compiled once per change of their file, so one at a time costs nothing.
            static std::mutex compiling;
            std::lock_guard one(compiling);
            current.re = std::make_shared<const std::regex>(pat, flags);
          } catch (const std::regex_error&) {
            note(fmt::format("<{} {}>", w[0], pat));
            open.emplace_back("bad-files");
            continue;
          }
        }
        files.emplace();
        open.emplace_back("files");
        continue;
      }
      note(fmt::format("<{}>", w.empty() ? std::string("?") : w[0]));
      open.push_back(name.empty() ? "?" : name);
      continue;
    }
    if (skipping()) continue;

    auto w = words(line);
    if (w.empty()) continue;
    std::string d = asciiLower(w[0]);
    std::vector<std::string> args;
    for (std::size_t i = 1; i < w.size(); ++i) args.push_back(asciiLower(w[i]));
    Scope& s = files ? *files : folder;
    bool understood = true;
    if (d == "require") {
      // Limited to certain hosts or signed-in users denies too: no visitor here can be told apart
      // as one.
      if (args == std::vector<std::string>{"all", "denied"} ||
          (!args.empty() && (args[0] == "local" || args[0] == "ip" || args[0] == "host" ||
                             args[0] == "valid-user" || args[0] == "user" || args[0] == "group"))) {
        s.requireDenied = true;
      } else if (args == std::vector<std::string>{"all", "granted"}) {
        s.requireGranted = true;
      } else {
        understood = false;
      }
    } else if (d == "order") {
      std::string o;
      for (const auto& a : args) o += a;
      if (o == "allow,deny") {
        s.allowFirst = true;
      } else if (o == "deny,allow") {
        s.allowFirst = false;
      } else {
        understood = false;
      }
    } else if (d == "deny") {
      if (args == std::vector<std::string>{"from", "all"}) {
        s.denyAll = true;
      } else {
        understood = false;
      }
    } else if (d == "allow") {
      // "Allow from <host>" only lets certain hosts in, which no visitor here is known to be.
      if (args == std::vector<std::string>{"from", "all"}) s.allowAll = true;
    } else {
      understood =
          std::find(kNoAccessEffect.begin(), kNoAccessEffect.end(), d) != kNoAccessEffect.end();
    }
    if (!understood) note(std::string(trimSpace(line)));
  }
  rules.folder = folder.access();
  return rules;
}

namespace {

struct Cached {
  bool exists = false;
  std::int64_t size = 0, mtimeNs = 0;
  std::shared_ptr<const AccessRules> rules;
  std::chrono::steady_clock::time_point looked;  // when the status was last read
};

// How long a rule file's status is trusted: a busy site then pays for one look per folder and
// second instead of one per request, and a rule written or changed holds within that time.
constexpr auto kRecheck = std::chrono::seconds(1);

std::mutex cacheMu;
std::unordered_map<std::string, Cached>& cache() {
  static std::unordered_map<std::string, Cached> c;
  return c;
}

constexpr std::size_t kMaxCached = 4096;

}  // namespace

std::shared_ptr<const AccessRules> folderRules(const std::string& folder) {
  const std::string file = platform::joinPath(folder, ".htaccess");
  const auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(cacheMu);
    auto it = cache().find(file);
    if (it != cache().end() && started - it->second.looked < kRecheck) return it->second.rules;
  }
  auto st = platform::statPath(file);
  Cached now;
  now.looked = started;
  if (st && st->isRegular) {
    now.exists = true;
    now.size = st->size;
    now.mtimeNs = st->mtimeNs;
  }
  {
    std::lock_guard lock(cacheMu);
    auto it = cache().find(file);
    if (it != cache().end() && it->second.exists == now.exists && it->second.size == now.size &&
        it->second.mtimeNs == now.mtimeNs) {
      it->second.looked = started;
      return it->second.rules;
    }
  }
  std::vector<std::string> notApplied;
  if (now.exists) {
    if (auto text = platform::readSmallFile(file)) {
      now.rules = std::make_shared<const AccessRules>(
          parseAccessRules(*text, platform::pathsIgnoreCase(), notApplied));
    } else {
      // A rule file that cannot be read may deny anything: the folder is refused until it can.
      auto denyAll = std::make_shared<AccessRules>();
      denyAll->folder = Access::Deny;
      now.rules = std::move(denyAll);
      notApplied.push_back(fmt::format("(unreadable: {}; the folder is refused)", text.error()));
    }
  }
  {
    std::lock_guard lock(cacheMu);
    auto& slot = cache()[file];
    // Another request may have read the same version meanwhile: it told the log already.
    if (slot.rules && slot.exists == now.exists && slot.size == now.size &&
        slot.mtimeNs == now.mtimeNs) {
      slot.looked = started;
      return slot.rules;
    }
    if (cache().size() >= kMaxCached) {
      cache().clear();
      cache()[file] = now;
    } else {
      slot = now;
    }
  }
  if (!notApplied.empty()) {
    std::string list;
    for (const auto& n : notApplied) list += (list.empty() ? "" : "; ") + n;
    log::printf("wendlod: {}: rules not applied: {}", log::outside(file), log::outside(list));
  }
  return now.rules;
}

bool accessDenied(const std::string& rootResolved, const std::string& resolved, bool isDir,
                  std::string_view requestName) {
  const char sep = platform::pathSeparator();
  // The folders from the root down to the one holding the target (the target itself when it is a
  // folder).
  std::vector<std::string> chain{rootResolved};
  std::string_view below =
      std::string_view(resolved).substr(std::min(rootResolved.size(), resolved.size()));
  std::vector<std::string_view> segs;
  for (std::string_view s : split(below, sep)) {
    if (!s.empty()) segs.push_back(s);
  }
  std::string_view name = segs.empty() ? std::string_view() : segs.back();
  std::string folder = rootResolved;
  for (std::size_t i = 0; i + (isDir ? 0 : 1) < segs.size(); ++i) {
    folder = platform::joinPath(folder, segs[i]);
    chain.push_back(folder);
  }
  std::vector<std::shared_ptr<const AccessRules>> rules;
  Access dir = Access::None;
  for (const auto& f : chain) {
    auto r = folderRules(f);
    if (!r) continue;
    if (r->folder != Access::None) dir = r->folder;
    rules.push_back(std::move(r));
  }
  // <Files> blocks come after the folders' own rules, from the root down, the last match deciding.
  auto decide = [&](std::string_view n) {
    Access a = dir;
    for (const auto& r : rules) {
      for (const auto& fr : r->files) {
        if (fr.matches(n)) a = fr.access;
      }
    }
    return a;
  };
  if (decide(name) == Access::Deny) return true;
  return !requestName.empty() && requestName != name && decide(requestName) == Access::Deny;
}

}  // namespace wendlo::serve::detail
